/*
 * Runs the package manager tool from its command line to its exit code. main hands the arguments
 * to a controller whose constructor does the whole run: it parses them, merges defaults and
 * options into config_, sets up logging, connects and picks depots where the command needs the
 * service, checks the arguments and then carries out the command. Later steps read what earlier
 * ones put into config_ and command_, so their order matters. Signal handlers only touch
 * process-wide flags and helper calls; the engine's wait hook and the interruption checks turn
 * these into an orderly stop. Failures leave as exceptions, which main turns into a message and an
 * exit code.
 */
#include "zuvoutils/package_manager/package_manager_control.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <initializer_list>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"
#include "zuvo_legacy/Util/other_threads.hpp"
#include "zuvo_legacy/Util/sync.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/client/service_client_factory.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/archive_member.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/i18n.hpp"
#include "zuvoutils/options.hpp"
#include "zuvoutils/package_manager/package_manager.hpp"
#include "zuvoutils/package_manager/user_interface.hpp"
#include "zuvoutils/tool_error.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils::package_manager {

namespace fs = std::filesystem;
namespace logging = common::logging;

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvo-package-manager"); }

std::string tr(std::string_view message) { return common::i18n::translate(common::i18n::UTILS_DOMAIN, message); }

// Set by the signal handler only; the controller reads it between steps.
std::atomic<bool> gSignalled{false};
// Signals received in this run.
std::atomic<int> gSignals{0};

// Set for a command without tasks (extract): its first signal ends it.
std::atomic<bool> gNoTasks{false};

// The first signal (SIGINT, SIGTERM, or SIGHUP of a closed terminal) aborts
// the task queues (running tasks and their children go on to their end)
// and ends the call to the configuration service in flight (the client is
// disconnected); a further one also ends the running transfers at once and
// kills the children the tasks wait for. A command without tasks ends at
// the first signal.
extern "C" void onSignal(int signal) {
  // fetch_add returns the count before this signal: the first one sees 0 and is not a further one,
  // the second sees 1 and is. The count is not reset during the run, so processCommand can still
  // tell at the end that a signal came.
  const bool further = gSignals.fetch_add(1) > 0;
  if (further) killChildGroups();
  if (further || gNoTasks.load()) noteInterrupt(signal);
  gSignalled.store(true);
}

// While it exists, `signals` (whose default ends the process at once) are
// taken by onSignal as the others are.
class EndingSignals {
 public:
  // Each signal's earlier action is stored as the new one is installed, so that the destructor can
  // put it back.
  explicit EndingSignals(std::initializer_list<int> signals) {
    struct sigaction action {};
    // No SA_RESTART flag is set, so a blocking system call that the signal breaks into can fail
    // with EINTR instead of being resumed.
    action.sa_handler = &onSignal;
    ::sigemptyset(&action.sa_mask);
    for (int signal : signals) {
      // The entry is made first because sigaction writes the old action straight into it. The
      // address is used during that call only, so a later growth of the vector does no harm.
      previous_.emplace_back();
      previous_.back().first = signal;
      ::sigaction(signal, &action, &previous_.back().second);
    }
  }
  ~EndingSignals() {
    for (auto& [signal, action] : previous_) ::sigaction(signal, &action, nullptr);
  }
  // A copy would restore the old actions a second time, possibly while the original object still
  // needs its own handler.
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

 private:
  std::vector<std::pair<int, struct sigaction>> previous_;
};

// Left-justified in `width` columns; a longer text is kept whole.
std::string padded(std::string_view text, long width) {
  std::string out(text);
  // The sign is tested before the cast, because the name column can come out negative and would
  // turn into a huge unsigned length. For example, "abc" in width 5 gets two spaces, and in width
  // 2 it stays "abc".
  if (width > 0 && out.size() < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - out.size(), ' ');
  return out;
}

// A missing field and a none value both give an empty string, and a value that is not text is
// rendered with str(). Callers can thus compare and join fields without checking their types.
std::string textField(const Map& object, const char* key) {
  const Value* v = object.find(key);
  if (!v || v->isNone()) return {};
  if (v->isText()) return std::string(v->asText());
  return v->str();
}

// Product version "1.0" and package version "2" give "1.0-2". With both fields missing the result
// is "-", not an empty string.
std::string versionOf(const Map& object) {
  return textField(object, "productVersion") + "-" + textField(object, "packageVersion");
}

// The size is asked of standard input, so a list whose output goes into a pipe still gets the
// terminal's width. If standard input is no terminal, or reports zero columns, 60 is used.
int terminalWidth() {
  struct winsize ws {};
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 60;
}

// Product ids on each depot with the version found there.
using DepotProducts = std::map<std::string, std::map<std::string, std::string>>;

DepotProducts byDepot(const List& productOnDepots) {
  DepotProducts out;
  for (const Value& pod : productOnDepots) {
    if (!pod.isMap()) continue;
    const Map& m = pod.asMap();
    // Both levels are created on demand. If the same depot and product occur twice, the later
    // entry replaces the earlier one.
    out[textField(m, "depotId")][textField(m, "productId")] = versionOf(m);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- renderings

std::string formatProductList(int width, const std::vector<std::string>& depotIds, const List& productOnDepots,
                              const List& products) {
  // Prints one table per requested depot, in the order of depotIds. The rows come from
  // productOnDepots; products only supplies the names and widens the id column.
  const std::string indent = "   ";
  // Width 80 gives min(25, 77 / 3) = 25, and width 60 gives 57 / 3 = 19.
  long idWidth = std::min(25, (width - 3) / 3);
  // Taken before the loop below can widen idWidth, so long product ids do not widen the version
  // column.
  const long versionWidth = idWidth;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> names;
  for (const Value& product : products) {
    if (!product.isMap()) continue;
    const Map& m = product.asMap();
    const std::string id = textField(m, "id");
    idWidth = std::max<long>(idWidth, static_cast<long>(id.size()));
    std::string name = textField(m, "name");
    // A line break inside a name would split its table row.
    std::erase(name, '\n');
    std::erase(name, '\r');
    // The versions are part of the key because depots can hold different versions of one product,
    // each with its own name.
    names[{id, textField(m, "productVersion"), textField(m, "packageVersion")}] = name;
  }
  // What remains after the indent of 3, both columns and 4 spare characters: width 60 with columns
  // of 19 leaves 60 - 3 - 19 - 19 - 4 = 15. An id of 40 characters makes it -6, and the name is
  // then left out.
  const long nameWidth = width - 3 - idWidth - versionWidth - 4;
  // The pointers lead into productOnDepots, which stays unchanged while this function runs, so no
  // map needs to be copied for sorting.
  std::map<std::string, std::vector<const Map*>> onDepot;
  for (const Value& pod : productOnDepots)
    if (pod.isMap()) onDepot[textField(pod.asMap(), "depotId")].push_back(&pod.asMap());

  std::string out;
  for (const std::string& depotId : depotIds) {
    // Four more than the id, for the "- " before it and the " -" after it.
    const std::string rule(depotId.size() + 4, '-');
    out += rule + "\n- " + depotId + " -\n" + rule + "\n";
    out += indent + padded("Product ID", idWidth) + " " + padded("Version", versionWidth) + " " +
           padded("Name", nameWidth) + "\n";
    out += indent + std::string(static_cast<std::size_t>(std::max(0, width - 5)), '=') + "\n";
    // A depot without products gets an empty list here, so its heading is still printed.
    std::vector<const Map*> pods = onDepot[depotId];
    std::sort(pods.begin(), pods.end(),
              [](const Map* a, const Map* b) { return textField(*a, "productId") < textField(*b, "productId"); });
    for (const Map* pod : pods) {
      const std::string id = textField(*pod, "productId");
      // A product whose exact version is not in products still gets its row, with an empty name.
      auto named = names.find({id, textField(*pod, "productVersion"), textField(*pod, "packageVersion")});
      std::string name = named == names.end() ? std::string() : named->second;
      // This case must come first: cast to an unsigned size, a negative width would be huge and
      // the name would be kept whole.
      if (nameWidth <= 0) {
        name.clear();
      } else if (name.size() > static_cast<std::size_t>(nameWidth)) {
        name.resize(static_cast<std::size_t>(nameWidth));
      }
      out += indent + padded(id, idWidth) + " " + padded(versionOf(*pod), versionWidth) + " " +
             padded(name, nameWidth) + "\n";
    }
    out += "\n";
  }
  return out;
}

// Builds a block of depot lines for each product found anywhere, and keeps the block only if the
// depots disagree. A product that is on none of the depots has no entry to start from and does not
// appear.
std::string formatDifferences(const std::vector<std::string>& depotIds, const List& productOnDepots) {
  std::size_t column = 0;
  // The longest depot id sets the column, so that the colons line up.
  for (const std::string& depotId : depotIds) column = std::max(column, depotId.size());
  const DepotProducts found = byDepot(productOnDepots);
  // The set joins the products of the depots without duplicates and in sorted order, which is also
  // the order of the output.
  std::set<std::string> productIds;
  for (const auto& [depotId, products] : found)
    for (const auto& entry : products) productIds.insert(entry.first);

  std::string out;
  for (const std::string& productId : productIds) {
    std::string block = productId + "\n";
    std::optional<std::string> first;
    bool differs = false;
    for (const std::string& depotId : depotIds) {
      // Stays empty if the depot has no products at all or lacks this one; both are shown as not
      // installed.
      std::optional<std::string> version;
      if (auto depot = found.find(depotId); depot != found.end())
        if (auto product = depot->second.find(productId); product != depot->second.end()) version = product->second;
      block += "    " + padded(depotId, static_cast<long>(column)) + ": " + version.value_or(tr("not installed")) + "\n";
      // A missing product is a difference by itself. Otherwise comparing with the first version
      // seen is enough, since versions that all equal the first also equal each other. With 1.0-1,
      // 1.0-1 and 1.0-2, the third depot sets the flag.
      if (!version) {
        differs = true;
      } else if (!first) {
        first = version;
      } else if (*first != *version) {
        differs = true;
      }
    }
    if (differs) out += block + "\n";
  }
  if (out.empty()) out = tr("There are no differences between the depots") + "\n";
  return out;
}

// ---------------------------------------------------------------- usage

std::string usageText(const std::string& program) {
  // This text is written by hand and handed to the parser as its fixed help, so an option added or
  // changed in parseCommandline has to be changed here too.
  std::string t;
  t += "\n";
  t += "Usage: " + program + " [options] <command>\n";
  t += "\nManage zuvo packages\n\nCommands:\n";
  t += "  -i, --install      <zuvo-package> ...      install zuvo packages\n";
  t += "  -u, --upload       <zuvo-package> ...      upload zuvo packages to repositories\n";
  t += "  -l, --list         <regex>                 list zuvo packages matching regex\n";
  t += "  -D, --differences  <regex>                 show depot differences of zuvo packages matching regex\n";
  t += "  -r, --remove       <zuvo-product-id> ...   uninstall zuvo packages\n";
  t += "      --purge        [zuvo-product-id] ...   uninstall zuvo packages and purge product data\n";
  t += "                                             if no products are specified, purge the product data\n";
  t += "                                             of all products that are not installed\n";
  t += "  -R, --repo-remove  <zuvo-product-id> ...   remove zuvo packages from local repository\n";
  t += "  -x, --extract      <zuvo-package> ...      extract zuvo packages to local directory\n";
  t += "  -V, --version                              show program's version info and exit\n";
  t += "  -h, --help                                 show this help message and exit\n";
  t += "\nOptions:\n";
  t += "  -v, --verbose                           increase verbosity (can be used multiple times)\n";
  t += "  -q, --quiet                             do not display any messages\n";
  t += "  --log-file         <log-file>           path to debug log file\n";
  t += "  --log-file-level   <log-file-level>     log file level (default 4)\n";
  t += "  -d, --depots       <depots>             comma separated list of depot ids to process\n";
  t += "                                      all = all known depots\n";
  t += "  -p, --properties   <mode>               mode for default product property values\n";
  t += "                                  ask     = display dialog\n";
  t += "                                  package = use defaults from package\n";
  t += "\t                                 keep    = keep depot defaults (default)\n";
  t += "  --purge-client-properties               remove product property states of the installed product(s)\n";
  t += "  -f, --force                             force install/uninstall (use with extreme caution)\n";
  t += "  -U, --update                            set action \"update\" on hosts where installation status is "
       "\"installed\"\n";
  t += "  -S, --setup                             set action \"setup\" on hosts where installation status is "
       "\"installed\"\n";
  t += "  -s, --setup-with-dependencies           set action \"setup\" on hosts where installation status is "
       "\"installed\" with dependencies\n";
  t += "  -o, --overwrite                         overwrite existing package on upload even if size matches\n";
  t += "  -n, --no-delta                          full package transfers on uploads (do not use librsync)\n";
  t += "  -k, --keep-files                        do not delete client data dir on uninstall\n";
  t += "  -t, --temp-dir     <path>               tempory directory for package install\n";
  // The defaults quoted for transfers, bandwidth and log file level repeat the values in
  // setDefaultConfig and have to change along with them.
  t += "  --max-transfers    <num>                maximum number of simultaneous uploads\n";
  t += "                                             0 = unlimited (default = 20)\n";
  t += "  --max-bandwidth    <kbps>               maximum transfer rate for each transfer (in kilobytes per second)\n";
  t += "                                             0 = unlimited (default = 0)\n";
  t += "  --new-product-id   <product-id>         Set a new product id when extracting zuvo package or\n";
  t += "                                          set a specific product ID during installation.\n";
  t += "  --suppress-pcf-generation               Suppress the generation of a package content file during package\n";
  t += "                                          installation. Do not use with WAN extension!\n";
  t += "\n";
  return t;
}

// ---------------------------------------------------------------- the controller

struct ZuvoPackageManagerControl::Options {
  // Counts how often -v was given; setCommandlineConfig turns the count into a console log level.
  int verbose = 0;
  bool quiet = false, install = false, upload = false, list = false, differences = false, remove = false,
       purge = false, repoRemove = false, extract = false, force = false, keepFiles = false, overwrite = false,
       noDelta = false, setup = false, setupWithDependencies = false, update = false, purgeClientProperties = false,
       suppressPcf = false;
  // The optional fields tell "not given" from a given value, so that setCommandlineConfig
  // overrides a default only where the user asked for it.
  std::optional<std::string> properties, newProductId, depots, tempDir, logFile;
  std::optional<int> maxTransfers, maxBandwidth, logFileLevel;
  // The arguments that are not options: package files or product ids, depending on the command.
  std::vector<std::string> words;
};

namespace {

// The extract and repo_remove commands are absent because they work on local files only. An empty
// command gives false as well.
bool needsService(const std::string& command) {
  return command == "install" || command == "upload" || command == "remove" || command == "purge" ||
         command == "list" || command == "differences";
}

// The counterpart of texts(), which reads such a list back out of config_.
List textList(const std::vector<std::string>& texts) {
  List out;
  for (const std::string& t : texts) out.push_back(Value(t));
  return out;
}

}  // namespace

// The run is complete when this constructor returns normally. Each failure leaves it as an
// exception, so a caller needs no further call and has no result to ask for.
ZuvoPackageManagerControl::ZuvoPackageManagerControl(const std::vector<std::string>& args) {
  // The umask set next takes the permissions of group and others from files and directories that
  // this process creates from here on, so it has to come before any step that writes.
  logger().debug("ZuvoPackageManagerControl");
  ::umask(077);
  struct sigaction action {};
  // The flags stay zero, so without SA_RESTART a blocking system call can return early when one of
  // these signals arrives.
  action.sa_handler = &onSignal;
  ::sigemptyset(&action.sa_mask);
  // While the handler runs, its thread holds back the other two signals, so a SIGTERM does not
  // nest inside the handling of a SIGINT there.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&action.sa_mask, signal);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);

  Options o;
  parseCommandline(args, o);

  // The command decides the defaults, so it is found first.
  const std::vector<std::pair<bool, const char*>> commands = {
      {o.install, "install"}, {o.upload, "upload"},        {o.list, "list"},       {o.remove, "remove"},
      {o.purge, "purge"},     {o.repoRemove, "repo_remove"}, {o.extract, "extract"}, {o.differences, "differences"}};
  // The first flag found names the command, and a second one is refused: with -i and -u, command_
  // is already "install" when "upload" is reached.
  for (const auto& [given, name] : commands) {
    if (!given) continue;
    if (!command_.empty()) throw ValueError(tr("More than one command specified"));
    command_ = name;
  }
  // Defaults go in first so that the options can override them. Both calls need command_: this one
  // to decide on the service settings, the next to decide where the plain arguments belong.
  setDefaultConfig(needsService(command_));
  setCommandlineConfig(o);
  // Checked only now, so a conflict between options is reported before a missing command.
  if (command_.empty()) throw ValueError(tr("No command specified"));
  config_["command"] = Value(command_);
  // Needs the merged configuration, and comes before connect() so that messages of the connection
  // already follow the chosen log levels.
  configureLogging();

  // Errors of the preparation keep their own type and text. Those of the command itself, in the
  // next block, are logged and wrapped.
  try {
    if (needsService(command_)) {
      connect();
      selectDepots(o);
    }
    checkArguments(o);
  } catch (...) {
    disconnect();
    throw;
  }
  try {
    processCommand();
  } catch (const std::exception& e) {
    disconnect();
    logger().error(errorText(e), e);
    // The error has just been logged and leaves as a LoggedError; main asks alreadyLogged before
    // it writes to the log, so the failure is not recorded twice.
    throw LoggedError(fmt::format("Failed to process command '{}': {}", command_, errorText(e)));
  }
  disconnect();
}

ZuvoPackageManagerControl::~ZuvoPackageManagerControl() = default;

void ZuvoPackageManagerControl::parseCommandline(const std::vector<std::string>& args, Options& o) {
  // processArguments() still holds the program name as its first element, while args comes without
  // it. The name is used in the help text, with a fixed one if the list is empty.
  const auto& all = processArguments();
  const std::string program = all.empty() ? std::string("zuvo-package-manager") : fs::path(all.front()).filename().string();
  OptionParser parser(program);
  parser.fixedHelp(usageText(program));
  parser.version("-V,--version", std::string(ZUVO_UTILS_VERSION) + " [zuvo-legacy=" + ZUVO_LEGACY_VERSION + "]",
                 "show program's version info and exit");
  parser.count("-v,--verbose", &o.verbose, "increase verbosity (can be used multiple times)");
  parser.flag("-q,--quiet", &o.quiet, "do not display any messages");
  parser.flag("-i,--install", &o.install, "install zuvo packages");
  parser.flag("-u,--upload", &o.upload, "upload zuvo packages to repositories");
  parser.flag("-l,--list", &o.list, "list zuvo packages matching regex");
  parser.flag("-D,--differences", &o.differences, "show depot differences of zuvo packages matching regex");
  parser.flag("-r,--remove", &o.remove, "uninstall zuvo packages");
  parser.flag("--purge", &o.purge, "uninstall zuvo packages and purge product data");
  parser.flag("-R,--repo-remove", &o.repoRemove, "remove zuvo packages from local repository");
  parser.flag("-x,--extract", &o.extract, "extract zuvo packages to local directory");
  // No default is stored here: an absent mode becomes "keep" in setCommandlineConfig.
  parser.option("-p,--properties", &o.properties, "mode for default product property values", "mode");
  parser.choices("--properties", {"ask", "package", "keep"});
  // An upper bound of 1073741824, which still fits into an int.
  constexpr int kMax = 1 << 30;
  parser.option("--max-transfers", &o.maxTransfers, "maximum number of simultaneous uploads", 0, kMax, "num");
  parser.option("--max-bandwidth", &o.maxBandwidth,
                "maximum transfer rate for each transfer (in kilobytes per second)", 0, kMax, "kbps");
  parser.option("--new-product-id", &o.newProductId, "Set a new product id when extracting zuvo package or",
                "product-id");
  parser.option("-d,--depots", &o.depots, "comma separated list of depot ids to process", "depots");
  parser.flag("-f,--force", &o.force, "force install/uninstall (use with extreme caution)");
  parser.flag("-k,--keep-files", &o.keepFiles, "do not delete client data dir on uninstall");
  parser.option("-t,--temp-dir", &o.tempDir, "tempory directory for package install", "path");
  parser.flag("-o,--overwrite", &o.overwrite, "overwrite existing package on upload even if size matches");
  parser.flag("-n,--no-delta", &o.noDelta, "full package transfers on uploads (do not use librsync)");
  parser.flag("-S,--setup", &o.setup, "set action \"setup\" on hosts where installation status is \"installed\"");
  parser.flag("-s,--setup-with-dependencies", &o.setupWithDependencies,
              "set action \"setup\" on hosts where installation status is \"installed\" with dependencies");
  parser.flag("-U,--update", &o.update, "set action \"update\" on hosts where installation status is \"installed\"");
  parser.option("--log-file", &o.logFile, "path to debug log file", "log-file");
  // Zero is allowed and has a meaning of its own: configureLogging then leaves the file level
  // unset.
  parser.option("--log-file-level", &o.logFileLevel, "log file level (default 4)", 0, 9, "log-file-level");
  parser.flag("--purge-client-properties", &o.purgeClientProperties,
              "remove product property states of the installed product(s)");
  parser.flag("--suppress-pcf-generation", &o.suppressPcf,
              "Suppress the generation of a package content file during package");
  // No minimum is demanded here because list, differences and purge may run without arguments;
  // checkArguments applies the rule of each command.
  parser.words("arguments", &o.words, "package files or product ids", 0, -1);
  parser.parse(args);
}

void ZuvoPackageManagerControl::setDefaultConfig(bool withService) {
  // Starts from an empty map. Optional keys such as tempDir, logFile and newProductId get no
  // default, so the readers look them up with find and treat absence as "not given".
  config_ = Map{};
  config_["fileLogLevel"] = Value(4);
  config_["consoleLogLevel"] = Value(0);
  config_["quiet"] = Value(false);
  config_["packageFiles"] = Value(List{});
  config_["productIds"] = Value(List{});
  config_["properties"] = Value("keep");
  config_["maxTransfers"] = Value(20);
  config_["maxBandwidth"] = Value(0);
  config_["deltaUpload"] = Value(false);
  config_["depotIds"] = Value(List{});
  config_["uploadToLocalDepot"] = Value(false);
  config_["forceInstall"] = Value(false);
  config_["forceUninstall"] = Value(false);
  config_["deleteFilesOnUninstall"] = Value(true);
  config_["overwriteAlways"] = Value(false);
  config_["setupWhereInstalled"] = Value(false);
  config_["setupWhereInstalledWithDependencies"] = Value(false);
  config_["updateWhereInstalled"] = Value(false);
  config_["purgeClientProperties"] = Value(false);
  config_["suppressPackageContentFileGeneration"] = Value(false);
  if (withService) {
    // Delta uploads are on by default only where librsync can be used; --no-delta can later turn
    // them off but nothing turns them on.
    config_["deltaUpload"] = Value(legacy::sync::librsyncAvailable());
    // Read without upgrading the file: this tool only looks.
    config_["localDepotId"] = common::config::ZuvoConfig::instance(false).get("host", "id");
    // For these commands the depots are settled by selectDepots. Until then the key exists only if
    // --depots was given.
    config_.erase("depotIds");
  }
}

void ZuvoPackageManagerControl::setCommandlineConfig(const Options& o) {
  const std::string properties = o.properties.value_or("keep");
  // Asking for property values needs a dialog, which quiet mode rules out.
  if (properties == "ask" && o.quiet) throw ValueError(tr("You cannot use properties=ask in quiet mode"));
  if (o.quiet) config_["quiet"] = Value(true);
  if (o.verbose > 0) {
    // One -v gives level 4 and two give 5; without it the console level stays 0, which leaves
    // console logging unset.
    config_["consoleLogLevel"] = Value(3 + o.verbose);
    // Log lines on standard error take the progress screen's place.
    if (properties != "ask") config_["quiet"] = Value(true);
  }
  if (o.logFile) config_["logFile"] = Value(*o.logFile);
  if (o.logFileLevel) config_["fileLogLevel"] = Value(*o.logFileLevel);
  if (o.tempDir) config_["tempDir"] = Value(*o.tempDir);
  if (o.depots) {
    List ids;
    std::string_view rest = *o.depots;
    // Splits at the commas: for "a.x,b.x" the first round takes "a.x" and drops four characters,
    // the second finds no comma, takes "b.x" and ends. Empty pieces are kept as ids.
    for (;;) {
      auto comma = rest.find(',');
      ids.push_back(Value(std::string(rest.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    config_["depotIds"] = Value(std::move(ids));
  }
  if (o.newProductId) config_["newProductId"] = Value(common::forceProductId(Value(*o.newProductId)));
  // A bandwidth of 0 is already the default and can be skipped. For transfers the default is 20,
  // so a given 0 (unlimited) must be stored.
  if (o.maxBandwidth && *o.maxBandwidth != 0) config_["maxBandwidth"] = Value(*o.maxBandwidth);
  if (o.maxTransfers) config_["maxTransfers"] = Value(*o.maxTransfers);
  if (o.overwrite) config_["overwriteAlways"] = Value(true);
  // Overrides the value that setDefaultConfig derived from the availability of librsync.
  if (o.noDelta) config_["deltaUpload"] = Value(false);
  if (o.keepFiles) config_["deleteFilesOnUninstall"] = Value(false);
  config_["properties"] = Value(properties);
  if (o.force) {
    config_["forceInstall"] = Value(true);
    config_["forceUninstall"] = Value(true);
  }
  if (o.setup) config_["setupWhereInstalled"] = Value(true);
  if (o.setupWithDependencies) config_["setupWhereInstalledWithDependencies"] = Value(true);
  if (o.update) config_["updateWhereInstalled"] = Value(true);
  if (o.purgeClientProperties) config_["purgeClientProperties"] = Value(true);
  if (o.suppressPcf) config_["suppressPackageContentFileGeneration"] = Value(true);

  // Only one of the two lists receives the arguments; the other keeps its empty default.
  // checkArguments and the commands read the list that belongs to command_.
  const bool files = command_ == "install" || command_ == "upload" || command_ == "extract";
  config_[files ? "packageFiles" : "productIds"] = Value(textList(o.words));
}

void ZuvoPackageManagerControl::configureLogging() {
  logging::LoggingConfig c;
  if (const Value* file = config_.find("logFile")) c.log_file = std::string(file->asText());
  // A level of 0 means that the logging configuration keeps its own value for this output, not
  // that 0 is passed on.
  const int fileLevel = static_cast<int>(config_["fileLogLevel"].asInt());
  if (fileLevel != 0) c.file_level = fileLevel;
  const int consoleLevel = static_cast<int>(config_["consoleLogLevel"].asInt());
  if (consoleLevel != 0) c.stderr_level = consoleLevel;
  c.stderr_format = std::string(logging::DEFAULT_COLORED_FORMAT);
  logging::logging_config(c);
}

void ZuvoPackageManagerControl::connect() {
  common::client::GetServiceClientOptions options;
  options.user_agent = std::string("zuvo-package-manager/") + ZUVO_UTILS_VERSION;
  options.session_lifetime = 30;
  // The code here reads answers as plain maps, and the renderings skip any entry that is not one.
  options.jsonrpc_create_objects = false;
  // A call of the main thread that waits for an answer (the connect
  // included) ends at the first signal: the handler disconnects the client.
  // The running tasks' calls go on to their end.
  options.interrupt_check = [] { return gSignals.load() > 0 && interruptsReachThisThread(); };
  service_ = common::client::get_service_client(std::move(options));
}

void ZuvoPackageManagerControl::disconnect() {
  engine_.reset();  // it uses the client
  // Makes a second call harmless, and also a call for a command that never connected.
  if (!service_) return;
  // A failure here is only logged, so it neither hides the error that led to this call nor keeps
  // the client from being released below.
  try {
    service_->disconnect();
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to disconnect: {}", errorText(e)));
  }
  service_.reset();
}

// A missing key and a value that is no list both give an empty result, so callers need to test
// only for emptiness.
std::vector<std::string> ZuvoPackageManagerControl::texts(const char* key) const {
  std::vector<std::string> out;
  const Value* list = config_.find(key);
  if (!list || !list->isList()) return out;
  for (const Value& v : list->asList()) out.push_back(v.isText() ? std::string(v.asText()) : v.str());
  return out;
}

// Replaces the depots in config_ by a checked, sorted list without duplicates. It needs the
// connection, and must run before checkArguments counts the depots.
void ZuvoPackageManagerControl::selectDepots(const Options& o) {
  const Value localDepot = config_["localDepotId"];
  // Without --depots only the local depot is processed. It goes through the same check against the
  // known depots as the given ones.
  if (!o.depots) {
    config_["depotIds"] = Value(List{localDepot});
  } else {
    config_["uploadToLocalDepot"] = Value(true);
  }
  std::vector<std::string> known;
  const Value idents = service_->jsonrpc(
      "host_getIdents", Value(List{Value("unicode"), Value(Map{{"type", Value("ZuvoDepotserver")}})}));
  for (const Value& ident : idents.asList())
    known.push_back(ident.isText() ? std::string(ident.asText()) : ident.str());

  std::vector<std::string> given = texts("depotIds");
  std::set<std::string> targets;
  // One "all" anywhere in the list selects the known depots, whatever else was given. The id is
  // taken by value because it is changed to lower case for the comparison, so "ALL" works too.
  const bool everything = std::any_of(given.begin(), given.end(), [](std::string id) {
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can produce.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    return id == "all";
  });
  if (everything) {
    targets.insert(known.begin(), known.end());
  } else {
    for (const std::string& raw : given) {
      // The given text is converted before the lookup, so the comparison and the stored id use the
      // converted form.
      const std::string id = common::forceHostId(Value(raw));
      if (std::find(known.begin(), known.end(), id) == known.end()) {
        std::string joined;
        for (const std::string& k : known) joined += (joined.empty() ? "" : ",") + k;
        throw ValueError(fmt::format("Depot '{}' not in list of known depots: {}", id, joined));
      }
      targets.insert(id);
    }
  }
  // The set removes duplicates and sorts: "b,a,b" becomes a and b. For differences this means that
  // naming one depot twice still counts as one.
  config_["depotIds"] = Value(textList(std::vector<std::string>(targets.begin(), targets.end())));
}

// Applies the rules of each command before any of its work starts, and rewrites config_ where
// paths or patterns have to be completed.
void ZuvoPackageManagerControl::checkArguments(const Options& o) {
  if (command_ == "install" || command_ == "upload" || command_ == "extract") {
    std::vector<std::string> files = texts("packageFiles");
    if (files.empty()) throw ValueError(tr("No zuvo package given"));
    List absolute;
    for (const std::string& file : files) {
      // Makes the path independent of the working directory and removes dots without looking at
      // the disk: in /work, "./x/../p" becomes "/work/p". Symbolic links are not resolved.
      const std::string path = fs::absolute(file).lexically_normal().string();
      if (::access(path.c_str(), R_OK) != 0)
        throw ValueError(fmt::format("Package file '{}' does not exist or access denied", path));
      absolute.push_back(Value(path));
    }
    config_["packageFiles"] = Value(std::move(absolute));
    // The new id also names the destination directory, so several packages would compete for the
    // same one.
    if (command_ == "extract" && o.newProductId && files.size() > 1)
      throw ValueError(tr("Cannot use new product id with multiple package files"));
    if (command_ == "install" && o.newProductId && files.size() > 1)
      throw ValueError(tr("Too many zuvo packages given. Please supply only one package if forcing a product ID."));
  } else if (command_ == "list" || command_ == "differences") {
    // Without a pattern both commands cover the products of the chosen depots.
    if (texts("productIds").empty()) config_["productIds"] = Value(List{Value("*")});
    if (command_ == "differences" && texts("depotIds").size() < 2)
      throw ValueError(tr("More than one depot id needed to display differences"));
  } else if (command_ == "remove" || command_ == "repo_remove") {
    // The purge command is left out of this check on purpose of its usage: without ids it applies
    // to products that are not installed.
    if (texts("productIds").empty()) throw ValueError(tr("No zuvo product id given"));
  }
}

void ZuvoPackageManagerControl::processCommand() {
  try {
    if (command_ == "list") {
      processListCommand();
    } else if (command_ == "differences") {
      processDifferencesCommand();
    } else if (command_ == "extract") {
      gNoTasks.store(true);
      // A signal that came before is not lost.
      if (gSignals.load() > 0) noteInterrupt();
      // A closed output (`-x pkg 2>&1 | head -1`) and the quit signal end
      // the extraction as the others do, so that a destination made for
      // it does not stay behind.
      EndingSignals ending({SIGPIPE, SIGQUIT});
      // The guard above lives until the end of this branch, so the previous actions of its signals
      // return after the extraction, also when it throws.
      processExtractCommand();
    } else if (command_ == "repo_remove") {
      processRepoRemoveCommand();
    } else {
      // Reached by install, upload, remove and purge, the commands that queue tasks.
      processEngineCommand();
    }
  } catch (...) {
    // Other threads are waited for before the exception moves on, because the constructor then
    // disconnects and releases the engine and the client.
    legacy::waitForOtherThreads();
    throw;
  }
  // The engine joins its workers; this covers any other thread.
  legacy::waitForOtherThreads();
  std::size_t notDone = 0;
  if (gSignals.load() > 0) {
    logger().notice("Interrupted by signal, the command ended");
    // Listed before the task errors are reported, because reportTaskErrors throws if there are any
    // and nothing after it would run.
    notDone = reportNotDone();
  }
  reportTaskErrors();
  // Without this an interrupted run whose started tasks all went well
  // would pass for a complete one.
  if (notDone > 0) throw RuntimeError(fmt::format("Interrupted, {} tasks not done", notDone));
}

// Returns how many tasks were left undone, after naming each in the log and on standard error. It
// relies on the engine still existing after its command; disconnect() releases it later.
std::size_t ZuvoPackageManagerControl::reportNotDone() {
  // The commands list, differences, extract and repo_remove create no engine and so have no tasks
  // to report.
  if (!engine_) return 0;
  const std::vector<std::string> names = engine_->notDoneTasks();
  if (names.empty()) return 0;
  std::string report = "Interrupted, not done:\n";
  for (const std::string& name : names) {
    logger().warning("Not done: " + name);
    report += "   " + name + "\n";
  }
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  return names.size();
}

void ZuvoPackageManagerControl::processEngineCommand() {
  // The engine works on the client by reference, so service_ has to outlive it. This is why
  // disconnect() releases the engine first.
  engine_ = std::make_unique<ZuvoPackageManager>(config_, *service_);
  // The signal handler only sets a flag; its work is done here, on the main
  // thread, between the polls of the wait loop.
  engine_->waitHook = [this] {
    // The exchange clears the flag as it reads it, so one signal leads to one abort and not to one
    // on each poll. A signal that arrives afterwards sets it again.
    if (gSignalled.exchange(false)) {
      logger().debug("Signal received, aborting the task queues");
      engine_->abort();
      // A failed disconnect must not escape from the hook: it would break off the wait loop while
      // tasks are still running.
      try {
        service_->disconnect();
      } catch (const std::exception& e) {
        logger().debug(fmt::format("Failed to disconnect: {}", errorText(e)));
      }
    }
    // Looked up on each poll, since there may be no user interface at all.
    if (UserInterface* ui = engine_->userInterface()) ui->handlePendingResize();
  };
  try {
    if (command_ == "upload") {
      engine_->uploadToRepositories();
    } else if (command_ == "install") {
      engine_->installOnDepots();
    } else if (command_ == "remove") {
      engine_->uninstallPackages();
    } else {
      engine_->purgePackages();
    }
  } catch (...) {
    // Cleanup runs on both paths, but the engine itself is kept: after a normal return,
    // reportNotDone and reportTaskErrors still query it.
    engine_->cleanup();
    throw;
  }
  engine_->cleanup();
}

// Task failures do not surface as exceptions of the engine call alone; they are collected per
// queue. This method logs them, prints them as one report and throws, so that the run ends with a
// failure.
void ZuvoPackageManagerControl::reportTaskErrors() {
  if (!engine_) return;
  const auto errors = engine_->getTaskQueueErrors();
  if (errors.empty()) return;
  std::string report = "Errors occurred: \n";
  for (const auto& [queue, texts] : errors) {
    const std::string line = fmt::format("Failure while processing {}:", queue);
    logger().error(line);
    report += "   " + line + "\n";
    for (const std::string& text : texts) {
      logger().error(text);
      report += "      " + text + "\n";
    }
  }
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  throw TaskError(fmt::format("{} errors during the processing of tasks.", errors.size()));
}

// Filters by the depots and product ids in config_, so selectDepots and checkArguments must have
// run. The latter supplies "*" if no id was given.
Value ZuvoPackageManagerControl::productsOnDepots() {
  return service_->jsonrpc("productOnDepot_getObjects",
                           Value(List{Value(List{}), Value(Map{{"depotId", config_["depotIds"]},
                                                               {"productId", config_["productIds"]}})}));
}

void ZuvoPackageManagerControl::processListCommand() {
  const int width = terminalWidth();
  const Value pods = productsOnDepots();
  // A product on several depots is asked for only once; the set keeps each id a single time.
  std::set<std::string> ids;
  for (const Value& pod : pods.asList())
    if (pod.isMap()) ids.insert(textField(pod.asMap(), "productId"));
  List idList = textList(std::vector<std::string>(ids.begin(), ids.end()));
  const Value products =
      service_->jsonrpc("product_getObjects", Value(List{Value(List{}), Value(Map{{"id", Value(std::move(idList))}})}));
  // Quiet suppresses only the output: the service calls have been made by now, so their failures
  // still end the command.
  if (config_["quiet"].asBool()) return;
  std::cout << formatProductList(width, texts("depotIds"), pods.asList(), products.asList()) << std::flush;
}

void ZuvoPackageManagerControl::processDifferencesCommand() {
  if (config_["quiet"].asBool()) return;
  const Value pods = productsOnDepots();
  std::cout << formatDifferences(texts("depotIds"), pods.asList()) << std::flush;
}

void ZuvoPackageManagerControl::processExtractCommand() {
  std::optional<fs::path> tempDir;
  if (const Value* dir = config_.find("tempDir")) tempDir = fs::path(std::string(dir->asText()));
  std::optional<std::string> newProductId;
  if (const Value* id = config_.find("newProductId")) newProductId = std::string(id->asText());

  for (const std::string& file : texts("packageFiles")) {
    // A fresh object for each file, so no metadata of one package carries over to the next.
    common::package::ZuvoPackage package(std::nullopt, tempDir);
    package.from_package_archive(file);
    // The id is required even if a new product id was given. A package without metadata, without
    // an id or with an empty one is refused before anything is created.
    const Value id = package.product ? package.product->getId() : Value();
    if (id.isNone() || (id.isText() && id.asText().empty()))
      throw RuntimeError(
          fmt::format("Failed to extract source from package '{}': product id not found in meta data", file));
    // The directory is made in the current working directory: in /work, a package with id "app"
    // goes to /work/app, or to /work/new if "new" is the new product id.
    const fs::path destination = fs::current_path() / (newProductId ? *newProductId : std::string(id.asText()));
    std::error_code ec;
    // symlink_status does not follow links, so leftovers are not removed through a link that
    // points to some other directory.
    if (fs::is_directory(fs::symlink_status(destination, ec))) {
      // What a killed extraction left behind goes; a destination that held
      // nothing else is made anew.
      const auto left = common::package::abandoned_staging_removed(destination);
      if (!left.in_use.empty())
        throw RuntimeError(fmt::format("Destination directory '{}' already exists, an extraction is writing '{}' in it",
                                       destination.string(), left.in_use.front()));
      // The directory goes only if leftovers were removed from it and nothing remains. One that
      // was empty from the start is kept and refused by the next check.
      if (left.removed > 0 && fs::is_empty(destination, ec)) fs::remove(destination, ec);
    }
    // Anything of that name stops the run, even a dangling link, so existing content is not mixed
    // with extracted files. Packages extracted earlier in this loop stay in place.
    if (fs::exists(fs::symlink_status(destination, ec)))
      throw RuntimeError(fmt::format("Destination directory '{}' already exists", destination.string()));
    // Last chance to stop before the directory exists; after this the catch block has to remove
    // it.
    interruptionPoint();
    fs::create_directory(destination);
    common::package::ExtractPackageOptions options;
    options.new_product_id = newProductId;
    options.custom_separated = true;
    try {
      logger().notice(fmt::format("Extracting package '{}' to '{}'", file, destination.string()));
      package.extract_package_archive(file, destination, options);
      // A signal during the extraction ends the run as interrupted: it
      // leaves no destination behind either.
      interruptionPoint();
    } catch (...) {
      // The directory was made here: a failed or interrupted extraction
      // leaves nothing behind.
      fs::remove_all(destination, ec);
      // The removal above reports into ec instead of throwing, so the original error is the one
      // that goes on.
      throw;
    }
  }
}

void ZuvoPackageManagerControl::processRepoRemoveCommand() {
  const fs::path repository = kLocalRepository;
  // The names are collected before anything is deleted, so the deletions do not disturb a running
  // directory iteration.
  std::vector<fs::path> entries;
  std::error_code ec;
  // If the directory cannot be opened, ec is set and the loop runs zero times; the check after the
  // loop tells this from an empty repository.
  for (const auto& entry : fs::directory_iterator(repository, ec)) {
    // A separate error code, so that a failed type query does not overwrite ec. Such an entry
    // counts as no directory and stays a candidate.
    std::error_code typeError;
    if (!entry.is_directory(typeError)) entries.push_back(entry.path());
  }
  if (ec) throw OSError(ec.message(), ec.value(), repository.string());
  std::sort(entries.begin(), entries.end());
  for (const std::string& productId : texts("productIds")) {
    std::vector<fs::path> matching;
    for (const fs::path& path : entries) {
      // Names that do not parse as a package file are passed over. The id must match in full, and
      // the version is not compared, so each version of the product found here is deleted.
      auto info = legacy::zuvo_file::parseFilename(path.filename().string());
      if (info && info->productId == productId) matching.push_back(path);
    }
    if (matching.empty()) {
      // An unknown id is logged and the remaining ids are still processed.
      logger().error(fmt::format("Did not find product {} in {}", productId, repository.string()));
      continue;
    }
    for (const fs::path& path : matching) {
      logger().notice(fmt::format("Deleting {}", path.string()));
      // A false result without an error means that the file was already gone, which is accepted.
      // This happens when the same id is given twice, since entries is not read again.
      if (!fs::remove(path, ec) && ec) throw OSError(ec.message(), ec.value(), path.string());
    }
  }
}

// ---------------------------------------------------------------- entry

int main() {
  const auto& all = processArguments();
  // Drops the program name; the test for an empty list keeps the start from passing the end.
  const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
  // Keeps the terminal settings of standard input and restores them when the scope ends, also
  // through an exception. If it is no terminal or the settings cannot be read, nothing is
  // restored.
  struct TerminalGuard {
    bool saved = false;
    struct termios attributes {};
    TerminalGuard() { saved = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &attributes) == 0; }
    ~TerminalGuard() {
      if (saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
    }
  };
  try {
    // Declared before the controller, so it is destroyed after it. Being inside the try block, it
    // restores the terminal before a handler below prints its message.
    TerminalGuard terminal;
    ZuvoPackageManagerControl control(args);
  } catch (const ExitRequest& e) {
    // A request without a code counts as success.
    return e.code.value_or(0);
  } catch (const std::exception& e) {
    // Errors of the command were logged in the constructor, but the message on standard error is
    // printed in either case.
    if (!alreadyLogged(e)) logger().error(errorText(e), e);
    std::fprintf(stderr, "\nERROR: %s\n\n", errorText(e).c_str());
    std::fflush(stderr);
    return 1;
  } catch (const Interrupted&) {
    // The call the signal ended; the tool handles its signals itself.
    logger().error("Interrupted");
    std::fputs("\nERROR: Interrupted\n\n", stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

// Does not return normally: the exit code of main goes to the caller inside an ExitRequest. It is
// thrown outside the try block of main, so the handlers there do not catch it.
void dispatchEntry() { throw ExitRequest{main()}; }

}  // namespace zuvo::utils::package_manager
