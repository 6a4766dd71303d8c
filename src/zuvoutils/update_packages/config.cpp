/*
 * Builds the package updater's configuration from default settings, values passed in, the main INI
 * file and the ".repo" files of a directory. ConfigurationParser::parse overlays the settings in
 * that order and has getRepository make a record from each repository section. An error in the
 * settings ends the parse, while a failing repository section or ".repo" file is logged and left
 * out. Section order in the main file matters, because a repository section sees only the settings
 * read before it. The remaining functions select and order the records, and LinksExtractor
 * collects link targets from HTML pages.
 */
#include "zuvoutils/update_packages/config.hpp"

#include <libxml/HTMLparser.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/ini_file.hpp"
#include "zuvocommon/client/http_defaults.hpp"
#include "zuvocommon/client/jsonrpc.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/environment.hpp"
#include "zuvocommon/utils/pytext.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils::update_packages {

namespace fs = std::filesystem;
using legacy::IniDocument;
using legacy::IniFile;

// Set up during static initialisation. DEFAULT_CONFIG reads it when called, so a call from another
// file's static initialiser could come too early.
const std::string DEFAULT_USER_AGENT = std::string("zuvo-package-updater/") + ZUVO_LEGACY_VERSION;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.package_updater"); }

// Prefers text() for the project's own exceptions and falls back to what() for others.
std::string causeOf(const std::exception& e) {
  if (const auto* z = dynamic_cast<const Exception*>(&e)) return z->text();
  return e.what();
}

using common::pytext::strip;

/// "webdav..." becomes "http...", so that "webdavs" gives "https".
std::string rewriteWebdav(std::string url) {
  if (url.starts_with("webdav")) url = "http" + url.substr(6);
  return url;
}

// The comma separates patterns and so cannot be part of one: "a{1,2}" would be split into "a{1"
// and "2}". Empty items are dropped, so an empty text gives no patterns.
ProductRepositoryInfo::Patterns compilePatterns(std::string_view text) {
  ProductRepositoryInfo::Patterns patterns;
  for (const auto& item : splitAndStrip(text, ","))
    patterns.push_back(std::make_shared<const common::Regex>(item));
  return patterns;
}

/// HH:MM with one or two digits each.
bool isWindowTime(std::string_view text) {
  // Only the shape is tested, one or two digits on each side of a colon; the range of hours and
  // minutes is not looked at.
  static const common::Regex pattern(R"(^\d{1,2}:\d{1,2}$)", common::Regex::dollarEndOnly);
  return pattern.matches(text);
}

/// The general proxy value: "system" exactly, or a URL.
Value proxyValue(const std::string& value) {
  // None stands for no proxy. The word "system" is kept as it is, since forceUrl is meant for URLs
  // only.
  if (value.empty()) return Value();
  if (value == "system") return Value(value);
  return Value(common::forceUrl(Value(value)));
}

// What getRepository needs from outside its section. The depot ID and key are held as references,
// so the strings passed to inputsOf must outlive this record.
struct RepositoryInputs {
  // May be null; a section that names a depot then fails, while one with a base URL still works.
  common::client::ServiceClient* service;
  const std::string& depotId;
  const std::string& depotKey;
  bool forceActivation;
  // None when no repository was singled out.
  Value repositoryName;
  bool installAllAvailable;
  // Used for sections without a proxy of their own; None when there is none.
  Value generalProxy;
};

// Asks the backend for the host with this ID and the depot server type. With create_objects off
// the code expects plain maps; an empty answer, or a first element of another kind, counts as not
// found.
Map lookupDepot(common::client::ServiceClient& service, const std::string& depotId) {
  common::client::JsonRpcOptions options;
  options.create_objects = false;
  Value hosts = service.jsonrpc(
      "host_getObjects", Value(List{Value(List{}), Value(Map{{"type", Value("ZuvoDepotserver")}, {"id", Value(depotId)}})}),
      options);
  if (!hosts.isList() || hosts.asList().empty() || !hosts.asList().front().isMap())
    throw ConfigurationError(fmt::format("Depot '{}' not found in backend", depotId));
  return hosts.asList().front().asMap();
}

// Goes through the section twice. The first pass gathers what decides the kind of repository and
// its URL, which the record's constructor needs; the second fills in the rest and may replace
// values set in between. Keys it does not know are passed over.
RepositoryPtr getRepository(const IniDocument& doc, const std::string& section, const RepositoryInputs& in) {
  const auto items = doc.items(section);
  bool active = false;
  std::string baseUrl;
  std::optional<std::string> depotId;
  std::optional<std::string> proxy;
  // The general proxy is the starting value. A non-empty "proxy" in the section replaces it, an
  // empty one leaves it in force.
  if (!in.generalProxy.isNone()) proxy = std::string(in.generalProxy.asText());
  bool verifyCert = true;
  for (const auto& [key, raw] : items) {
    const std::string value = strip(raw);
    if (key == "active") {
      active = common::forceBool(Value(value));
    } else if (key == "baseurl") {
      common::add_url_password_secret(value);
      if (!value.empty()) baseUrl = rewriteWebdav(common::forceUrl(Value(value)));
    } else if (key == "zuvodepotid") {
      if (!value.empty()) depotId = common::forceHostId(Value(value));
    } else if (key == "proxy") {
      // Done before the info line further down prints the proxy.
      common::add_url_password_secret(value);
      if (!value.empty()) proxy = value == "system" ? value : common::forceUrl(Value(value));
    } else if (key == "verifycert") {
      verifyCert = common::forceBool(Value(value));
    }
  }

  std::string name = section;
  // The 11 characters of "repository_" are cut out, so "repository_main" becomes "main". A section
  // without that text keeps its whole name.
  if (const auto at = name.find("repository_"); at != std::string::npos) name.erase(at, 11);
  // Forced activation overrides the section's own "active": the repository with the wanted name is
  // switched on and the others off. The name has to match exactly here, whereas getRepositories
  // ignores case and surrounding blanks.
  if (in.forceActivation) active = !in.repositoryName.isNone() && name == in.repositoryName.asText();

  RepositoryPtr repo;
  // A depot ID takes precedence; a base URL in the same section is then not used.
  if (depotId) {
    if (!in.service)
      throw RequiringBackendError(
          fmt::format("Repository section '{}' supplied an depot ID but we have no backend to check.", section));
    const Map depot = lookupDepot(*in.service, *depotId);
    const Value remote = depot.get("repositoryRemoteUrl", Value());
    if (remote.isNone() || remote.str().empty())
      throw ConfigurationError(fmt::format("Repository remote url for depot '{}' not found in backend", *depotId));
    repo = std::make_shared<ProductRepositoryInfo>(name, rewriteWebdav(remote.str()));
    repo->dirs = {"/"};
    // The own depot's ID and key are the default login at the other depot. "username" and
    // "password" in the section replace them in the second pass.
    repo->username = in.depotId;
    repo->password = in.depotKey;
    repo->zuvoDepotId = depotId;
  } else if (!baseUrl.empty()) {
    repo = std::make_shared<ProductRepositoryInfo>(name, baseUrl);
    // The proxy is stored for repositories with a base URL only; a depot repository does not
    // receive it, even when the section sets one.
    repo->proxy = proxy;
    if (proxy) logger().info(fmt::format("Repository {} is using proxy {}", name, *proxy));
  } else {
    throw MissingConfigurationValueError(
        fmt::format("Repository section '{}': neither baseUrl nor zuvoDepotId set", section));
  }
  repo->active = active;
  repo->verifyCert = verifyCert;

  for (const auto& [key, raw] : items) {
    const std::string value = strip(raw);
    if (key == "username") {
      repo->username = value;
    } else if (key == "password") {
      repo->password = value;
      if (!value.empty()) common::logging::add_secret(value);
    } else if (key == "authcertfile") {
      repo->authcertfile = value;
    } else if (key == "authkeyfile") {
      repo->authkeyfile = value;
    } else if (key == "autoinstall") {
      repo->autoInstall = common::forceBool(Value(value));
    } else if (key == "autoupdate") {
      repo->autoUpdate = common::forceBool(Value(value));
    } else if (key == "autosetup") {
      repo->autoSetup = common::forceBool(Value(value));
    } else if (key == "onlydownload") {
      repo->onlyDownload = common::forceBool(Value(value));
    } else if (key == "inheritproductproperties") {
      // Only a depot repository can pass on product properties; elsewhere the key brings a warning
      // and changes nothing.
      if (repo->isDepotRepository())
        repo->inheritProductProperties = common::forceBool(Value(value));
      else
        logger().warning("InheritProductProperties not possible with normal http ressource.");
    } else if (key == "dirs") {
      // Replaces the list that was there. An empty value leaves no directories, and
      // getDownloadUrls then returns no URLs.
      repo->dirs = splitAndStrip(value, ",");
    } else if (key == "excludes") {
      repo->excludes = compilePatterns(value);
    } else if (key == "includeproductids") {
      repo->includes = compilePatterns(value);
    } else if (key == "autosetupexcludes") {
      repo->autoSetupExcludes = compilePatterns(value);
    } else if (key == "customversions") {
      // Each item is a pattern and a version parted by the first '~': "prod.*~custom1" gives the
      // pattern "prod.*" and the version "custom1". An item without '~' is logged and skipped, and
      // the others still count.
      for (const auto& item : splitAndStrip(value, ",")) {
        const auto tilde = item.find('~');
        if (tilde == std::string::npos) {
          logger().error(fmt::format("Invalid custom version entry '{}' in repository '{}'", item, name));
          continue;
        }
        repo->customVersions.emplace_back(std::make_shared<const common::Regex>(strip(item.substr(0, tilde))),
                                          strip(item.substr(tilde + 1)));
      }
    } else if (key == "description") {
      repo->description = value;
    }
  }

  // Comes last so that it wins over the section's own autoinstall, autoupdate and excludes. The
  // include patterns stay in force.
  if (in.installAllAvailable) {
    repo->autoInstall = true;
    repo->autoUpdate = true;
    repo->excludes.clear();
  }
  return repo;
}

/// Turns the repository sections of a document into records; a failing
/// section is logged (with " in <file>" when `file` is given) and dropped.
void readRepositorySections(const IniDocument& doc, const std::vector<std::string>& sections,
                            const RepositoryInputs& inputs, const std::string& file, UpdaterConfig& config) {
  const std::string where = file.empty() ? std::string() : " in " + file;
  for (const auto& section : sections) {
    try {
      // The record is added only once getRepository has returned, so a failing section leaves
      // nothing half-built in the list.
      config.repositories.push_back(getRepository(doc, section, inputs));
    } catch (const MissingConfigurationValueError& e) {
      // An incomplete section is reported at debug level only, the other failures as errors. In
      // each case the loop goes on with the next section.
      logger().debug(fmt::format("Configuration for {}{} incomplete: {}", section, where, causeOf(e)));
    } catch (const ConfigurationError& e) {
      logger().error(fmt::format("Configuration problem in {}{}: {}", section, where, causeOf(e)));
    } catch (const std::exception& e) {
      logger().error(fmt::format("Can't load repository from {}{}: {}", section, where, causeOf(e)));
    }
  }
}

// Takes the settings as they stand at the moment of the call; later changes to the configuration
// do not reach the result.
RepositoryInputs inputsOf(const UpdaterConfig& config, common::client::ServiceClient* service,
                          const std::string& depotId, const std::string& depotKey) {
  const Map& v = config.values;
  return RepositoryInputs{service,
                          depotId,
                          depotKey,
                          common::forceBool(v.get("forceRepositoryActivation", Value(false))),
                          v.get("repositoryName", Value()),
                          common::forceBool(v.get("installAllAvailable", Value(false))),
                          v.get("proxy", Value())};
}

// Sections with other names in a ".repo" file are passed over without a message.
std::vector<std::string> repositorySectionsOf(const IniDocument& doc) {
  std::vector<std::string> sections;
  for (const auto& section : doc.sections())
    if (section.starts_with("repository")) sections.push_back(section);
  return sections;
}

IniDocument readIni(const std::string& path) { return IniFile(path, 2000, true, true).parse(); }

}  // namespace

// ---- Repository record ---------------------------------------------------------

ProductRepositoryInfo::ProductRepositoryInfo(std::string name_, std::string baseUrl_)
    : name(std::move(name_)), baseUrl(std::move(baseUrl_)) {}

// For a base URL B, the directories "/" and "pkg" give "B/" and "B/pkg/". An empty directory, "/"
// and "." all mean the base itself, and the set keeps that URL once. Each result ends with a
// slash.
std::set<std::string> ProductRepositoryInfo::getDownloadUrls() const {
  std::set<std::string> urls;
  for (const auto& dir : dirs) {
    std::string url = (dir.empty() || dir == "/" || dir == ".") ? baseUrl : baseUrl + "/" + dir;
    if (!url.ends_with("/")) url += "/";
    urls.insert(std::move(url));
  }
  return urls;
}

// Puts repositories that are not depots first and the depots after them, keeping the given order
// within both groups.
std::vector<RepositoryPtr> sort_repository_list(const std::vector<RepositoryPtr>& repositories) {
  std::vector<RepositoryPtr> sorted;
  for (const auto& r : repositories)
    if (!r->isDepotRepository()) sorted.push_back(r);
  for (const auto& r : repositories)
    if (r->isDepotRepository()) sorted.push_back(r);
  return sorted;
}

// ---- Settings ----------------------------------------------------------------

Map DEFAULT_CONFIG() {
  // Each call builds a new map, which parse may then change. A Value() without content marks a
  // setting that is known but unset. "logFile", "logLevel", "timeout" and "tempdir" have no entry
  // here, so whoever reads them needs a fallback of their own.
  return Map{
      {"userAgent", Value(DEFAULT_USER_AGENT)},
      {"packageDir", Value("/var/lib/zuvo/products")},
      {"configFile", Value("/etc/zuvo/zuvo-package-updater.conf")},
      {"repositoryConfigDir", Value("/etc/zuvo/package-updater.repos.d")},
      {"notification", Value(false)},
      {"smtphost", Value("localhost")},
      {"smtpport", Value(25)},
      {"smtpuser", Value()},
      {"smtppassword", Value()},
      {"subject", Value("zuvo-package-updater")},
      {"use_starttls", Value(false)},
      {"sender", Value("zuvo-package-updater@localhost")},
      {"receivers", Value(List{})},
      {"wolAction", Value(false)},
      {"wolActionExcludeProductIds", Value(List{})},
      {"wolShutdownWanted", Value(false)},
      {"wolStartGap", Value(0)},
      {"installationWindowStartTime", Value()},
      {"installationWindowEndTime", Value()},
      {"installationWindowExceptions", Value()},
      {"repositories", Value(List{})},
      {"repositoryName", Value()},
      {"forceRepositoryActivation", Value(false)},
      {"installAllAvailable", Value(false)},
      {"useZsync", Value(true)},
      {"processProductIds", Value()},
      {"forceChecksumCalculation", Value(false)},
      {"forceDownload", Value(false)},
      {"proxy", Value()},
      {"ignoreErrors", Value(false)},
  };
}

// Without a wanted name all repositories are returned. With one, names are compared without case
// and surrounding blanks, so several records or none may match.
std::vector<RepositoryPtr> getRepositories(const UpdaterConfig& config) {
  const Value wanted = config.values.get("repositoryName", Value());
  if (wanted.isNone()) return config.repositories;
  const std::string name = common::toLower(strip(wanted.str()));
  std::vector<RepositoryPtr> result;
  for (const auto& r : config.repositories)
    if (common::toLower(strip(r->name)) == name) result.push_back(r);
  return result;
}

std::vector<RepositoryPtr> getActiveRepositories(const UpdaterConfig& config) {
  std::vector<RepositoryPtr> result;
  for (const auto& r : getRepositories(config))
    if (r->active) result.push_back(r);
  return result;
}

// Empty items are left out: "a, ,b," gives "a" and "b". The separator must not be empty, as the
// search position would then never move on.
std::vector<std::string> splitAndStrip(std::string_view text, std::string_view separator) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    std::string item = strip(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!item.empty()) items.push_back(std::move(item));
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return items;
}

// Returns the regular files ending in ".repo" in the order the directory yields them, which is not
// sorted. Subdirectories are not entered.
std::vector<std::string> getRepoConfigs(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    // Kept apart from `ec`, so that a file whose type cannot be read is skipped without ending the
    // listing.
    std::error_code typeError;
    if (path.filename().string().ends_with(".repo") && fs::is_regular_file(path, typeError))
      files.push_back(path.string());
  }
  // A directory that cannot be opened lands here, and so does an error half-way; in that case the
  // files found so far are given up as well.
  if (ec) {
    logger().warning(fmt::format("Problem listing {}: {}", directory, ec.message()));
    return {};
  }
  return files;
}

// ---- Configuration file ----------------------------------------------------------

ConfigurationParser::ConfigurationParser(std::string configFile, common::client::ServiceClient* service,
                                         std::string depotId, std::string depotKey)
    : configFile_(std::move(configFile)), service_(service), depotId_(std::move(depotId)),
      depotKey_(std::move(depotKey)) {}

// Reads the general proxy without parsing the rest of the configuration. A missing or blank value
// gives nullopt, and the text is returned as written, without the URL check that parse applies.
std::optional<std::string> ConfigurationParser::get_proxy(const std::string& configFile) {
  std::error_code ec;
  // A file that is simply absent leaves the error code clear, so ENOENT is supplied for it.
  if (!fs::exists(configFile, ec)) OSError::raiseFromErrno(ec ? ec.value() : ENOENT, configFile);
  const IniDocument doc = readIni(configFile);
  if (!doc.hasOption("general", "proxy")) return std::nullopt;
  std::string value = strip(doc.get("general", "proxy"));
  if (value.empty()) return std::nullopt;
  common::add_url_password_secret(value);
  return value;
}

// Later layers win: the defaults come first, then `predefined`, then what the file sets. The
// result is built in a local record and handed back only when everything has been read.
UpdaterConfig ConfigurationParser::parse(const Map& predefined) {
  logger().info(fmt::format("Reading config file '{}'", configFile_));
  std::error_code ec;
  if (!fs::is_regular_file(configFile_, ec)) {
    // A missing file, or a path that is no regular file, falls through to the "not found" text.
    // Other failures, such as refused access, are raised with their own error number.
    if (ec && ec != std::errc::no_such_file_or_directory) OSError::raiseFromErrno(ec.value(), configFile_);
    throw OSError(fmt::format("Configuration file '{}' not found", configFile_));
  }

  UpdaterConfig config;
  config.values = DEFAULT_CONFIG();
  for (const auto& entry : predefined) config.values.set(entry.first, entry.second);
  // `predefined` may carry the names from an earlier parse; the list starts empty and is filled at
  // the end.
  config.values.set("repositories", Value(List{}));

  try {
    const IniDocument doc = readIni(configFile_);
    Map& v = config.values;
    for (const auto& section : doc.sections()) {
      if (section.starts_with("repository")) {
        // The inputs are taken afresh for each section, so a proxy from "general" reaches only the
        // repository sections that stand below it in this file.
        readRepositorySections(doc, {section}, inputsOf(config, service_, depotId_, depotKey_), {}, config);
        continue;
      }
      if (section != "general" && section != "notification" && section != "wol" && section != "installation") {
        logger().error(fmt::format("Unhandled section '{}'", section));
        continue;
      }
      for (const auto& [key, raw] : doc.items(section)) {
        const std::string value = strip(raw);
        if (section == "general") {
          if (key == "packagedir") {
            v.set("packageDir", Value(value));
          } else if (key == "logfile") {
            v.set("logFile", Value(value));
            if (!value.empty()) {
              // File logging starts here, at the level read so far (or the loggers' own).
              common::logging::LoggingConfig logging;
              logging.log_file = value;
              // Without a level read so far, file_level is left alone. A "loglevel" that follows
              // "logfile" is applied by its own branch below.
              if (const Value level = v.get("logLevel", Value()); !level.isNone())
                logging.file_level = static_cast<int>(level.asInt());
              common::logging::logging_config(logging);
            }
          } else if (key == "loglevel") {
            const std::int64_t level = common::forceInt(Value(value));
            v.set("logLevel", Value(level));
            common::logging::LoggingConfig logging;
            logging.file_level = static_cast<int>(level);
            common::logging::logging_config(logging);
          } else if (key == "timeout") {
            const double seconds = common::forceFloat(Value(value));
            // Handed to the HTTP layer right away, besides being stored, and so in effect before
            // the ".repo" files are read.
            common::http::set_default_connect_timeout(seconds);
            v.set("timeout", Value(seconds));
          } else if (key == "tempdir") {
            v.set("tempdir", Value(value));
          } else if (key == "repositoryconfigdir") {
            v.set("repositoryConfigDir", Value(value));
          } else if (key == "proxy") {
            common::add_url_password_secret(value);
            // An empty entry does not clear a proxy that was set earlier, for instance by
            // `predefined`.
            if (!value.empty()) v.set("proxy", proxyValue(value));
          } else if (key == "ignoreerrors") {
            if (!value.empty()) v.set("ignoreErrors", Value(common::forceBool(Value(value))));
          }
        } else if (section == "notification") {
          if (key == "active") {
            v.set("notification", Value(common::forceBool(Value(value))));
          } else if (key == "smtphost") {
            v.set("smtphost", Value(common::forceHostAddress(Value(value))));
          } else if (key == "smtpport") {
            v.set("smtpport", Value(common::forceInt(Value(value))));
          } else if (key == "smtpuser") {
            v.set("smtpuser", Value(value));
          } else if (key == "smtppassword") {
            // Registered before the password is stored, so that it is known as a secret from then
            // on.
            common::logging::add_secret(value);
            v.set("smtppassword", Value(value));
          } else if (key == "subject") {
            v.set("subject", Value(value));
          } else if (key == "use_starttls") {
            v.set("use_starttls", Value(common::forceBool(Value(value))));
          } else if (key == "sender") {
            v.set("sender", Value(common::forceEmailAddress(Value(value))));
          } else if (key == "receivers") {
            List receivers;
            for (const auto& item : splitAndStrip(value, ","))
              receivers.push_back(Value(common::forceEmailAddress(Value(item))));
            v.set("receivers", Value(std::move(receivers)));
          }
        } else if (section == "wol") {
          if (key == "active") {
            v.set("wolAction", Value(common::forceBool(Value(value))));
          } else if (key == "excludeproductids") {
            List ids;
            for (const auto& item : splitAndStrip(value, ",")) ids.push_back(Value(common::forceProductId(Value(item))));
            v.set("wolActionExcludeProductIds", Value(std::move(ids)));
          } else if (key == "shutdownwanted") {
            v.set("wolShutdownWanted", Value(common::forceBool(Value(value))));
          } else if (key == "startgap") {
            // Negative gaps are raised to 0, so -5 is stored as 0.
            v.set("wolStartGap", Value(std::max<std::int64_t>(0, common::forceInt(Value(value)))));
          }
        } else {  // installation
          if (key == "windowstart" || key == "windowend") {
            const bool start = key == "windowstart";
            // Goes on to the next key, so an empty time keeps the value set before.
            if (value.empty()) continue;
            // A malformed time is not skipped: the exception reaches the handler below and ends
            // the whole parse.
            if (!isWindowTime(value))
              throw ValueError(fmt::format("{} time '{}' not in needed format 'HH:MM'", start ? "Start" : "End", value));
            v.set(start ? "installationWindowStartTime" : "installationWindowEndTime", Value(value));
          } else if (key == "exceptproductids") {
            List ids;
            for (const auto& item : splitAndStrip(value, ",")) ids.push_back(Value(common::forceProductId(Value(item))));
            v.set("installationWindowExceptions", Value(std::move(ids)));
          }
        }
      }
    }
  } catch (const std::exception& e) {
    // Errors in the settings come out as one RuntimeError naming the file. Failures of repository
    // sections do not get here, because readRepositorySections handles them itself.
    throw RuntimeError(fmt::format("Failed to read config file '{}': {}", configFile_, causeOf(e)));
  }

  // Must follow the main file, which may set the directory, the proxy and the other values the
  // ".repo" sections depend on.
  readRepositoryFiles(config);
  List names;
  // Lists only the repositories that could be loaded, those of the main file first.
  for (const auto& r : config.repositories) names.push_back(Value(r->name));
  config.values.set("repositories", Value(std::move(names)));
  return config;
}

// Works with one set of inputs for all files, so each section here sees the final settings, unlike
// those in the main file.
void ConfigurationParser::readRepositoryFiles(UpdaterConfig& config) {
  const std::string directory = config.values.get("repositoryConfigDir", Value()).str();
  const RepositoryInputs inputs = inputsOf(config, service_, depotId_, depotKey_);
  for (const auto& file : getRepoConfigs(directory)) {
    std::optional<IniDocument> doc;
    try {
      doc = readIni(file);
    } catch (const std::exception& e) {
      // A file that cannot be read costs only its own repositories; the loop continues with the
      // next one.
      logger().error(fmt::format("Unable to load repositories from {}: {}", file, causeOf(e)));
      continue;
    }
    readRepositorySections(*doc, repositorySectionsOf(*doc), inputs, file, config);
  }
}

void readConfigFile(UpdaterConfig& config, common::client::ServiceClient* service, const std::string& depotId,
                    const std::string& depotKey) {
  ConfigurationParser parser(config.values.get("configFile", Value()).str(), service, depotId, depotKey);
  // The current values serve as `predefined`. The assignment happens only after parse has
  // returned, so `config` stays as it was when parse throws.
  config = parser.parse(config.values);
}

// ---- HTML links ----------------------------------------------------------------

void LinksExtractor::feed(std::string_view html) {
  // Each call parses its text as a document of its own, and the links add up in links_ over the
  // calls. A page should therefore be passed whole, not in pieces.
  if (html.empty()) return;
  // The options let libxml2 repair broken markup, keep it from printing messages and forbid
  // network access.
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  if (!doc) return;
  // A stack of its own takes the place of recursion, so deeply nested pages do not use up the call
  // stack. A document without a root puts a null pointer here, which the inner loop passes over.
  std::vector<xmlNodePtr> stack{xmlDocGetRootElement(doc)};
  while (!stack.empty()) {
    xmlNodePtr node = stack.back();
    stack.pop_back();
    // Walks along the siblings and puts the children of each element on the stack, so every
    // element of the tree is visited once.
    for (; node; node = node->next) {
      if (node->type != XML_ELEMENT_NODE) continue;
      if (xmlStrcasecmp(node->name, BAD_CAST "a") == 0) {
        // xmlGetProp returns a copy that belongs to the caller. It is turned into a string first
        // and then released with xmlFree.
        if (xmlChar* href = xmlGetProp(node, BAD_CAST "href")) {
          std::string link(reinterpret_cast<const char*>(href));
          xmlFree(href);
          // Targets are kept as written in the page; relative ones are not resolved here, and
          // empty ones are dropped.
          if (!link.empty()) links_.insert(std::move(link));
        }
      }
      if (node->children) stack.push_back(node->children);
    }
  }
  // Releases the whole tree. The collected links are strings of their own and do not depend on it.
  xmlFreeDoc(doc);
}

}  // namespace zuvo::utils::update_packages
