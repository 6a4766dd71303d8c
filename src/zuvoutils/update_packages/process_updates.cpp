// The updater's runs: "install" and "update" fetch the new packages,
// install them on the own depot in dependency order (inside the
// installation window when one is set), set "setup" on the clients that
// have the products installed and wake them; "download" only fetches. Both
// collect a report that is sent once at the end, also when the run fails.
#include "zuvoutils/update_packages/process_updates.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvoutils/update_packages/notifier.hpp"
#include "zuvoutils/update_packages/updater.hpp"

namespace zuvo::utils::update_packages {

namespace fs = std::filesystem;

// Entries are matched with starts_with against the product id, so each one also catches longer
// ids: "domlink" keeps "domlink-test" out of auto setup as well. The comparison is case-sensitive.
const std::vector<std::string> AUTO_SETUP_EXCLUDED_PREFIXES = {
    "zuvo-local-image-", "zuvo-uefi-", "zuvo-vhd-", "zuvo-wim-", "osjump-upgrade", "zuvo-auto-update", "domlink"};

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.package_updater"); }

// A missing key and a None value both come back as an empty string, so callers need only one
// empty() test for "not set".
std::string textOf(const Map& map, std::string_view key) {
  const Value value = map.get(key, Value());
  return value.isNone() ? std::string() : value.str();
}

// Anything but a list counts as empty, including a single string, which is not turned into a list
// of one. None items are dropped, so the result can be shorter than the input.
std::vector<std::string> textsOf(const Value& value) {
  std::vector<std::string> out;
  if (!value.isList()) return out;
  for (const auto& item : value.asList())
    if (!item.isNone()) out.push_back(item.str());
  return out;
}

/// The items sorted and joined by ", ".
std::string joined(std::vector<std::string> items) {
  // The vector is taken by value, so sorting it for display leaves the caller's order alone.
  std::sort(items.begin(), items.end());
  return fmt::format("{}", fmt::join(items, ", "));
}

/// The maps of a list answer.
std::vector<Map> mapsOf(const Value& answer) {
  // An answer that is no list, or items that are no maps, yield no records instead of an error;
  // callers treat that the same as "nothing found".
  std::vector<Map> out;
  if (!answer.isList()) return out;
  for (const auto& item : answer.asList())
    if (item.isMap()) out.push_back(item.asMap());
  return out;
}

// Calls are made with create_objects off because the code here reads answers as plain maps: mapsOf
// drops every item that is not a map.
Value call(common::client::ServiceClient& service, const std::string& method, Value params) {
  common::client::JsonRpcOptions options;
  options.create_objects = false;
  return service.jsonrpc(method, params, options);
}

// Matches the words anywhere in the id and in any letter case, so "AdminPassword" counts as a
// secret. The lambda takes unsigned char because std::tolower is undefined for negative char
// values.
bool secretPropertyId(std::string id) {
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  return id.find("password") != std::string::npos || id.find("passphrase") != std::string::npos ||
         id.find("secret") != std::string::npos;
}

/// Minutes and hours of an "H:M" time of day.
std::pair<int, int> windowTime(std::string_view text) {
  // The pair holds the hour first and the minute second. Both start at -1, so a text without a
  // colon fails the range check below. Comparing `used` with the length refuses trailing text that
  // std::stoi would ignore: in "7:30pm" it reads two of four characters, and the minute falls back
  // to -1. "7:5" is accepted as 07:05, "24:00" is not.
  const auto colon = text.find(':');
  int hour = -1;
  int minute = -1;
  try {
    if (colon != std::string_view::npos) {
      std::size_t used = 0;
      const std::string h(text.substr(0, colon));
      const std::string m(text.substr(colon + 1));
      hour = std::stoi(h, &used);
      if (used != h.size()) hour = -1;
      minute = std::stoi(m, &used);
      if (used != m.size()) minute = -1;
    }
  } catch (const std::exception&) {
    // std::stoi throws for text without digits and for numbers too large for int; one invalid
    // field is enough to end in the same ValueError as a value out of range.
    hour = -1;
  }
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
    throw ValueError(fmt::format("Installation window time '{}' is not a valid time of day", text));
  return {hour, minute};
}

}  // namespace

// ---- Installation window ------------------------------------------------------

bool is_in_installation_window(std::string_view start, std::string_view end,
                               std::chrono::system_clock::time_point now) {
  // Both texts are parsed before the clock value is looked at, so a malformed window throws at any
  // time of day.
  const auto [startHour, startMinute] = windowTime(start);
  const auto [endHour, endMinute] = windowTime(end);
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Microseconds of the day: the end is inclusive to its exact minute only.
  const auto fraction =
      std::chrono::duration_cast<std::chrono::microseconds>(now - std::chrono::system_clock::from_time_t(t)).count();
  // The standard leaves open whether to_time_t rounds or truncates. Had it rounded up, `fraction`
  // would be negative, and the clamp to 0 keeps it from pulling the time back.
  const std::int64_t nowUs =
      (static_cast<std::int64_t>(tm.tm_hour) * 3600 + tm.tm_min * 60 + tm.tm_sec) * 1000000 + std::max<std::int64_t>(0, fraction);
  const std::int64_t startUs = (static_cast<std::int64_t>(startHour) * 3600 + startMinute * 60) * 1000000;
  const std::int64_t endUs = (static_cast<std::int64_t>(endHour) * 3600 + endMinute * 60) * 1000000;
  // With 22:00-06:00 the start is the larger number, so either half is enough: 23:30 passes by the
  // start, 05:00 by the end, and 12:00 by neither. With 08:00-17:00 both conditions must hold.
  // Equal start and end take the first branch and match that single instant only.
  const bool inside = startUs <= endUs ? (startUs <= nowUs && nowUs <= endUs) : (nowUs >= startUs || nowUs <= endUs);
  const std::string shown = fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  logger().info(fmt::format("Current time {} is {} the configured installation window ({}-{})", shown,
                            inside ? "within" : "outside", start, end));
  return inside;
}

// ---- Dependency order -----------------------------------------------------------

void check_dependency_sequence(std::vector<std::string>& sequence, const std::string& productId,
                               const std::string& dependency) {
  // Moves `dependency` directly in front of `productId` when it stands behind it, and otherwise
  // leaves the sequence as it is. It handles one pair per call; processUpdates calls it for the
  // dependencies of each package to be installed.
  const auto product = std::find(sequence.begin(), sequence.end(), productId);
  if (product == sequence.end()) {
    logger().debug(fmt::format("Product {} not in sequence, dependency {} not checked", productId, dependency));
    return;
  }
  // A dependency that is not part of this run is only logged. It is neither added to the sequence
  // nor treated as an error.
  const auto required = std::find(sequence.begin(), sequence.end(), dependency);
  if (required == sequence.end()) {
    logger().info(fmt::format("Dependency {} of package {} not in sequence.", dependency, productId));
    return;
  }
  if (required < product) return;
  logger().debug("Changing order of packages to fulfill dependency requirement");
  // The index is taken before the erase because erase and insert invalidate the iterators. It
  // stays correct since the dependency stands behind the product: for [a, b, c] with a requiring
  // c, the index is 0, the erase leaves [a, b] and the insert gives [c, a, b].
  const auto productIndex = product - sequence.begin();
  sequence.erase(required);
  sequence.insert(sequence.begin() + productIndex, dependency);
}

// ---- Report collector -------------------------------------------------------------

std::unique_ptr<BaseNotifier> ZuvoPackageUpdater::_getNotifier() {
  // Returns a notifier in either case, so the runs can report without asking whether mail is on.
  // The EmailNotifier constructor throws on an empty receiver list, which happens before
  // withReport is entered and so fails the run before anything is fetched.
  const Map& v = config.values;
  if (!v.get("notification", Value(false)).truthy()) return std::make_unique<DummyNotifier>();
  logger().info("E-Mail notification is activated");
  std::vector<std::string> receivers = textsOf(v.get("receivers", Value(List{})));
  auto notifier = std::make_unique<EmailNotifier>(
      textOf(v, "smtphost"), static_cast<int>(common::forceInt(v.get("smtpport", Value(25)))), textOf(v, "sender"),
      std::move(receivers), textOf(v, "subject"));
  notifier->useStarttls = v.get("use_starttls", Value(false)).truthy();
  const std::string user = textOf(v, "smtpuser");
  const Value password = v.get("smtppassword", Value());
  // A login needs a user name that is not empty and a password that is not None; an empty password
  // still counts. The password is registered as a secret before it is handed on, so that later log
  // and report lines mask it.
  if (!user.empty() && !password.isNone()) {
    common::logging::add_secret(password.str());
    notifier->username = user;
    notifier->password = password.str();
  }
  return notifier;
}

// ---- Runs -------------------------------------------------------------------------

namespace {

/// Runs `body` under the report guard: an error adds "Error occurred: ",
/// sets the subject "ERROR <subject>" and is passed on; the report is sent
/// at the end when it holds text. A report that cannot be sent ends the
/// run with its own error; an error already under way is logged first so
/// that it is not lost.
void withReport(BaseNotifier& report, const std::string& subject, const std::function<void()>& body) {
  // The exception is kept as a pointer instead of being handled in place, because the report has
  // to be completed and sent before the error goes on to the caller. Its text is copied out for
  // use after the catch blocks.
  std::exception_ptr failure;
  std::string failureText;
  try {
    body();
  } catch (const std::exception& e) {
    failure = std::current_exception();
    failureText = e.what();
  } catch (const Interrupted&) {
    failure = std::current_exception();
    failureText = "Interrupted";
  } catch (...) {
    failure = std::current_exception();
    failureText = "unknown error";
  }
  // This has to come before the sending below. The added line also makes the report non-empty, so
  // a failed run is reported even when nothing else had been collected.
  if (failure) {
    report.appendLine("Error occurred: " + failureText);
    report.setSubject("ERROR " + subject);
  }
  if (report.hasMessage()) {
    try {
      report.notify();
    } catch (...) {
      // The stored exception is thrown again only to get at its object for the log. Both inner
      // handlers end here, so the bare `throw` further down passes on the error from notify(), not
      // the one from the run.
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          logger().error(fmt::format("Error occurred: {}", e.what()), e);
        } catch (...) {
          logger().error(fmt::format("Error occurred: {}", failureText));
        }
      }
      throw;
    }
  }
  // Reached when the report was sent or was empty; the caller still sees the run's own error.
  if (failure) std::rethrow_exception(failure);
}

// Asks for the clients of the own depot first and then for those where the product is installed,
// so clients of other depots are not touched. With `wake` set, the ids found are added to
// `wakeSet`, which the caller shares between all products of the run.
void setSetup(ZuvoPackageUpdater& u, BaseNotifier& report, const std::string& productId, bool wake,
              std::set<std::string>& wakeSet) {
  std::vector<std::string> clientIds;
  for (const auto& record : mapsOf(call(u.getConfigBackend(), "configState_getClientToDepotserver",
                                        Value(List{Value(List{Value(u.depotId)})})))) {
    const std::string clientId = textOf(record, "clientId");
    if (!clientId.empty()) clientIds.push_back(clientId);
  }
  // Without clients the product query is skipped, as its clientId filter would be an empty list.
  if (clientIds.empty()) return;
  List wanted;
  for (const auto& id : clientIds) wanted.push_back(Value(id));
  auto productsOnClients = mapsOf(call(
      u.getConfigBackend(), "productOnClient_getObjects",
      Value(List{Value(List{Value("installationStatus")}),
                 Value(Map{{"productId", Value(productId)},
                           {"productType", Value("LocalbootProduct")},
                           {"clientId", Value(wanted)},
                           {"installationStatus", Value(List{Value("installed")})}})})));
  if (productsOnClients.empty()) return;
  // The records go back as they were received, apart from the new actionRequest, and in one call
  // for all clients. The report line follows that call, so it is written only if the update did
  // not throw.
  List updated;
  std::vector<std::string> setOn;
  for (auto& poc : productsOnClients) {
    poc.set("actionRequest", Value("setup"));
    const std::string clientId = textOf(poc, "clientId");
    setOn.push_back(clientId);
    if (wake) wakeSet.insert(clientId);
    updated.push_back(Value(poc));
  }
  call(u.getConfigBackend(), "productOnClient_updateObjects", Value(List{Value(updated)}));
  report.appendLine("Product " + productId + " set to 'setup' on clients: " + joined(setOn));
}

// Works in two passes: first the action is set for each product that qualifies, then the collected
// clients are woken. A client with three new products is thus woken once, after all three actions
// are stored.
void autoSetupAndWake(ZuvoPackageUpdater& u, BaseNotifier& report, const std::vector<RepositoryPackageInfo>& installed) {
  const Map& v = u.config.values;
  const bool wolAction = v.get("wolAction", Value(false)).truthy();
  const bool shutdownWanted = v.get("wolShutdownWanted", Value(false)).truthy();
  const std::vector<std::string> wolExcludes = textsOf(v.get("wolActionExcludeProductIds", Value(List{})));
  std::optional<Map> shutdownProduct;
  // The lookup is made once per run, as the depot's product versions are needed for each client
  // below. If the product is missing, the error is logged and the clients are still woken, just
  // without that action.
  if (wolAction && shutdownWanted) {
    const auto found = mapsOf(call(u.getConfigBackend(), "productOnDepot_getObjects",
                                   Value(List{Value(List{}), Value(Map{{"productId", Value("shutdownwanted")},
                                                                       {"depotId", Value(u.depotId)}})})));
    if (found.empty())
      logger().error(fmt::format("Product 'shutdownwanted' not avaliable on depot '{}'", u.depotId));
    else
      shutdownProduct = found.front();
  }

  std::set<std::string> wakeSet;
  for (const auto& package : installed) {
    interruptionPoint();
    // The product value is None when processUpdates found no matching product record. It then
    // reads as an empty map, has no setupScript, and the package is passed over.
    const Map product = package.product.isMap() ? package.product.asMap() : Map{};
    const auto& repository = *package.repository;
    if (textOf(product, "setupScript").empty()) continue;
    if (!repository.autoSetup) {
      logger().info(fmt::format(
          "Not setting action 'setup' for product '{}' where installation status 'installed' because auto setup is "
          "not set for repository '{}'",
          package.product_id, repository.name));
      continue;
    }
    if (textOf(product, "type") == "NetbootProduct") {
      logger().info(fmt::format(
          "Not setting action 'setup' for product '{}' where installation status 'installed' because auto setup is "
          "not allowed for netboot products",
          package.product_id));
      continue;
    }
    if (std::any_of(AUTO_SETUP_EXCLUDED_PREFIXES.begin(), AUTO_SETUP_EXCLUDED_PREFIXES.end(),
                    [&](const std::string& prefix) { return package.product_id.starts_with(prefix); })) {
      logger().info(fmt::format(
          "Not setting action 'setup' for product '{}' where installation status 'installed' because auto setup is "
          "not allowed for zuvo module products",
          package.product_id));
      continue;
    }
    if (std::any_of(repository.autoSetupExcludes.begin(), repository.autoSetupExcludes.end(),
                    [&](const auto& pattern) { return pattern->search(package.product_id).has_value(); })) {
      logger().info(fmt::format("Not setting action 'setup' for product '{}' because it's excluded by regular expression",
                                package.product_id));
      continue;
    }
    logger().notice(fmt::format(
        "Setting action 'setup' for product '{}' where installation status 'installed' because auto setup is set for "
        "repository '{}'",
        package.product_id, repository.name));
    // The exclusion list affects only the waking: an excluded product still gets its action
    // 'setup', and its clients may still be woken because of another product.
    setSetup(u, report, package.product_id, wolAction && std::find(wolExcludes.begin(), wolExcludes.end(),
                                                         package.product_id) == wolExcludes.end(),
             wakeSet);
  }
  // Also the way out when wolAction is off, since no client is then ever added to the set.
  if (wakeSet.empty()) return;

  const std::vector<std::string> clients(wakeSet.begin(), wakeSet.end());
  logger().notice("Powering on clients " + joined(clients));
  report.appendLine("Powering on clients: " + joined(clients));
  // The gap is in seconds, the default unit of std::chrono::duration<double>. It spaces out the
  // starts so that the clients do not all come up at once.
  const double startGap = static_cast<double>(common::forceInt(v.get("wolStartGap", Value(0))));
  for (const auto& clientId : clients) {
    interruptionPoint();
    // Each client has its own guard, so one failure does not keep the others from being woken. The
    // pause is inside it too, which means that a client that failed is followed by the next one
    // without a gap.
    try {
      logger().info(fmt::format("Powering on client '{}'", clientId));
      if (shutdownWanted && shutdownProduct) {
        logger().info(fmt::format("Setting shutdownwanted to 'setup' for client '{}'", clientId));
        // The action is stored before the start command, so it is in place when the client comes
        // up. If storing it fails, the client is not powered on.
        call(u.getConfigBackend(), "productOnClient_updateObjects",
             Value(List{Value(List{Value(Map{{"type", Value("ProductOnClient")},
                                             {"productId", shutdownProduct->get("productId", Value())},
                                             {"productType", shutdownProduct->get("productType", Value())},
                                             {"productVersion", shutdownProduct->get("productVersion", Value())},
                                             {"packageVersion", shutdownProduct->get("packageVersion", Value())},
                                             {"clientId", Value(clientId)},
                                             {"actionRequest", Value("setup")}})})}));
      }
      call(u.getConfigBackend(), "hostControl_start", Value(List{Value(List{Value(clientId)})}));
      sleepInterruptibly(std::chrono::duration<double>(startGap));
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to power on client '{}': {}", clientId, e.what()));
    }
  }
}

}  // namespace

// Returns before a notifier is built, so without active repositories no mail settings are read and
// no report is sent.
void ZuvoPackageUpdater::processUpdates() {
  if (getActiveRepositories(config).empty()) {
    logger().warning("No repositories configured, nothing to do");
    return;
  }
  // The temporary unique_ptr lives until the end of this full expression, so the reference stays
  // valid for the whole run.
  processUpdates(*_getNotifier());
}

// The work is done in a lambda under withReport, so an early `return` in it ends only the
// installation part; whatever the report holds by then is still sent.
void ZuvoPackageUpdater::processUpdates(BaseNotifier& report) {
  withReport(report, textOf(config.values, "subject"), [&] {
    const Map& v = config.values;
    const PackageList fetched = get_packages(&report);
    if (fetched.empty()) {
      logger().notice("No new packages available");
      return;
    }
    std::vector<std::string> ids;
    for (const auto& p : fetched) ids.push_back(p.product_id);
    logger().info(fmt::format("New packages available: {}", joined(ids)));

    // Installation window.
    const Value windowStart = v.get("installationWindowStartTime", Value());
    const Value windowEnd = v.get("installationWindowEndTime", Value());
    bool installAll = true;
    std::vector<std::string> exceptions;
    // Both ends are needed: a start without an end, or an empty text, counts as no window and
    // everything is installed. The window is tested once, after the download, so an installation
    // that begins inside it is not cut off at its end.
    if (windowStart.isNone() || windowEnd.isNone() || windowStart.str().empty() || windowEnd.str().empty()) {
      logger().info("Installation time window is not defined, installing products and setting actions");
    } else if (is_in_installation_window(windowStart.str(), windowEnd.str(), common::clock_now())) {
      logger().notice("Running inside installation time window, installing products and setting actions");
    } else {
      // With no exceptions configured the sequence below stays empty, and the run ends with "No
      // new packages installed". The downloaded packages are then left uninstalled by this run.
      installAll = false;
      exceptions = textsOf(v.get("installationWindowExceptions", Value()));
      logger().notice(
          fmt::format("Running outside installation time window, not installing products except product ids {}",
                      Value(v.get("installationWindowExceptions", Value())).repr()));
    }

    // Install sequence in dependency order.
    std::vector<std::string> sequence;
    // Each product id enters once, in the order fetched; outside the window only the listed
    // exceptions get in.
    for (const auto& p : fetched) {
      if (!installAll && std::find(exceptions.begin(), exceptions.end(), p.product_id) == exceptions.end()) continue;
      if (std::find(sequence.begin(), sequence.end(), p.product_id) == sequence.end())
        sequence.push_back(p.product_id);
    }
    const std::string packageDir = textOf(v, "packageDir");
    const std::string tempdir = textOf(v, "tempdir");
    // The dependencies are read from the package files themselves, so the files must already be in
    // packageDir. Packages left out of the sequence are not opened.
    for (const auto& p : fetched) {
      if (std::find(sequence.begin(), sequence.end(), p.product_id) == sequence.end()) continue;
      common::package::ZuvoPackage package(
          fs::path(packageDir) / p.filename,
          tempdir.empty() ? std::nullopt : std::optional<fs::path>(tempdir));
      for (const auto& dependency : package.package_dependencies)
        check_dependency_sequence(sequence, p.product_id, dependency.package);
      for (const auto& dependency : package.product_dependencies) {
        // Product dependencies that name no required product id say nothing about the order and
        // are passed over.
        const Value required = dependency->get("requiredProductId");
        if (!required.isNone()) check_dependency_sequence(sequence, p.product_id, required.str());
      }
    }
    // Translates the ordered ids back to packages. These are copies, because `fetched` is const
    // and the product record is filled in later. If an id was fetched twice, the first entry is
    // the one used.
    std::vector<RepositoryPackageInfo> ordered;
    for (const auto& id : sequence) {
      const auto found =
          std::find_if(fetched.begin(), fetched.end(), [&](const auto& p) { return p.product_id == id; });
      if (found != fetched.end()) ordered.push_back(*found);
    }

    // Installation.
    const bool ignoreErrors = v.get("ignoreErrors", Value(false)).truthy();
    // These two lists exist for the interrupt report as well: `installed` feeds auto setup, while
    // `notInstalled` shrinks with each package tried, so it names the ones still waiting.
    std::vector<RepositoryPackageInfo> installed;
    std::vector<std::string> notInstalled;
    for (const auto& package : ordered)
      if (!package.repository->onlyDownload) notInstalled.push_back(package.product_id);
    // After an interrupt no further step runs; the report says what was not done.
    const auto stopIfInterrupted = [] {
      if (interruptRequested()) throw Interrupted{};
    };
    try {
      for (auto& package : ordered) {
        if (package.repository->onlyDownload) continue;
        stopIfInterrupted();
        try {
          Map defaults;
          // Defaults are optional: if reading them fails, a warning is logged and the package is
          // installed with those gathered so far.
          try {
            std::string objectId = depotId;
            // Only the object id changes; the query goes to the same config backend. The
            // dereference relies on isDepotRepository() implying that zuvoDepotId is set.
            if (package.repository->inheritProductProperties && package.repository->isDepotRepository()) {
              logger().info("Trying to get product property defaults from repository");
              objectId = *package.repository->zuvoDepotId;
            }
            const Value states = call(getConfigBackend(), "productPropertyState_getObjects",
                                      Value(List{Value(List{}), Value(Map{{"productId", Value(package.product_id)},
                                                                          {"objectId", Value(objectId)}})}));
            for (const auto& state : mapsOf(states)) {
              const std::string propertyId = textOf(state, "propertyId");
              const Value values = state.get("values", Value(List{}));
              // Secret values have to be registered before the notice below prints all defaults,
              // or they would appear there in plain text.
              if (secretPropertyId(propertyId))
                for (const auto& value : textsOf(values)) common::logging::add_secret(value);
              defaults.set(propertyId, values);
            }
            logger().notice(fmt::format("Using product property defaults: {}", Value(defaults).repr()));
          } catch (const std::exception& e) {
            logger().warning(fmt::format("Failed to get product property defaults: {}", e.what()));
          }

          const std::string packageFile = (fs::path(packageDir) / package.filename).string();
          logger().info(fmt::format("Installing package '{}'", packageFile));
          {
            // A running installation is waited for: the depot goes on with it
            // whatever becomes of the call (a second interrupt ends the tool).
            InterruptShield shield;
            call(getDepotBackend(), "depot_installPackage",
                 Value(Map{{"filename", Value(packageFile)},
                           {"propertyDefaultValues", Value(defaults)},
                           {"tempDir", Value(tempdir.empty() ? std::string("/tmp") : tempdir)}}));
          }
          // Done right after the call returns, so that an interrupt noticed next does not list
          // this package as missing.
          std::erase(notInstalled, package.product_id);
          // Handles an interrupt that arrived during the shielded call. The package is recorded as
          // installed without the checks that follow, and stopIfInterrupted then throws.
          if (interruptRequested()) {
            const std::string message = fmt::format("Package '{}' installed", packageFile);
            report.appendLine(message, "\n");
            logger().notice(message);
            installed.push_back(package);
            stopIfInterrupted();
          }

          // A call that returned is not taken as proof: the depot must also list the product, or
          // the package is treated as failed.
          const Value onDepot = call(getConfigBackend(), "productOnDepot_getObjects",
                                     Value(List{Value(List{}), Value(Map{{"productId", Value(package.product_id)},
                                                                         {"depotId", Value(depotId)}})}));
          const auto productsOnDepot = mapsOf(onDepot);
          if (productsOnDepot.empty())
            throw RuntimeError(fmt::format("Product '{}' not found on depot '{}' after installation", package.product_id,
                                        depotId));
          const Map& pod = productsOnDepot.front();
          // The lookup uses the versions found on the depot, so the record belongs to what was
          // just installed. Auto setup reads setupScript and type from it, which is why it must be
          // set before the package is copied into `installed`.
          const auto products = mapsOf(call(
              getConfigBackend(), "product_getObjects",
              Value(List{Value(List{}), Value(Map{{"id", Value(package.product_id)},
                                                  {"productVersion", pod.get("productVersion", Value())},
                                                  {"packageVersion", pod.get("packageVersion", Value())}})})));
          package.product = products.empty() ? Value() : Value(products.front());

          const std::string message = fmt::format("Package '{}' successfully installed", packageFile);
          report.appendLine(message, "\n");
          logger().notice(message);
          installed.push_back(package);
        } catch (const std::exception& e) {
          // A failed package was tried, so it leaves the waiting list too. Without ignoreErrors
          // the error ends the run here: later packages, auto setup and waking are skipped, even
          // for packages installed before it.
          std::erase(notInstalled, package.product_id);
          if (!ignoreErrors) throw;
          logger().error(fmt::format("Ignoring error for package {}: {}", package.product_id, e.what()), e);
          report.appendLine("Ignoring error for package " + package.product_id + ": " + e.what());
        }
      }
      stopIfInterrupted();
      if (installed.empty()) {
        logger().notice("No new packages installed");
        return;
      }

      // Flags the product cache of this depot as outdated under an id that contains the depot id.
      // It is reached only if at least one package was installed.
      call(getConfigBackend(), "config_createBool",
           Value(List{Value("zuvoconfd." + depotId + ".product.cache.outdated"), Value(""),
                      Value(List{Value(true)})}));
      stopIfInterrupted();

      autoSetupAndWake(*this, report, installed);
    } catch (const Interrupted&) {
      std::string line = "Run interrupted";
      if (!notInstalled.empty()) line += ", not installed: " + joined(notInstalled);
      if (!installed.empty()) line += ", not done: setting action 'setup' on clients and powering them on";
      logger().notice(line);
      report.appendLine(line, "\n");
      // Passed on so that withReport adds its own error line and the ERROR subject before the
      // report is sent.
      throw;
    }
  });
}

void ZuvoPackageUpdater::downloadPackages() {
  if (getActiveRepositories(config).empty()) {
    logger().warning("No repositories configured, nothing to do");
    return;
  }
  downloadPackages(*_getNotifier());
}

// Uses the same guard as the install run, so errors reach the report in the same way. The returned
// list only decides whether the notice is logged.
void ZuvoPackageUpdater::downloadPackages(BaseNotifier& report) {
  withReport(report, textOf(config.values, "subject"), [&] {
    if (get_packages(&report, true).empty()) logger().notice("No new packages downloaded");
  });
}

}  // namespace zuvo::utils::update_packages
