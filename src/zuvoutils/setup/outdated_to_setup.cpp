/*
 * Turns the tool's own options into one `zuvo-cli` command line, runs it as a child process and
 * reports the outcome as an exit code. The arguments pass through parseArgs into an Options
 * record, and buildArgv makes the child's argument vector from that record alone.
 * outdatedToSetupArgv stops at the vector; outdatedToSetupMain goes on to set up logging, log the
 * command, start the child and wait for it. The main function reports its result by throwing
 * ExitRequest, on success too.
 */
#include "zuvoutils/setup/outdated_to_setup.hpp"

#include <optional>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/version.hpp"
#include "zuvoutils/options.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils {

namespace {

namespace logging = common::logging;

const logging::Logger& logger() { return logging::get_logger("zuvo.general"); }

// An empty optional means the option was not given, which differs from an option given with an
// empty value; addValue keeps the two apart.
struct Options {
  std::optional<int> logLevel;
  bool dryRun = false, addFailed = false, uninstallWhereOnlyUninstall = false;
  std::optional<std::string> clients, clientGroups, excludeClientGroups;
  std::optional<std::string> includeProducts, includeProductGroups, excludeProducts, excludeProductGroups;
  std::optional<std::string> setupOnAction;
};

// The parser is handed pointers into `o` and fills them during parse(), so `o` has to exist before
// the options are registered. An option that is not given leaves its field at the default.
Options parseArgs(const std::vector<std::string>& args) {
  Options o;
  OptionParser parser("zuvo-outdated-to-setup", "Set outdated localboot Products to setup.");
  parser.version("-V,--version", std::string(ZUVO_UTILS_VERSION) + " [zuvo-common=" + common::ZUVO_COMMON_VERSION + "]",
                 "Show version and exit");
  parser.option("-l,--log-level", &o.logLevel, "Set log-level (0..9)", 0, 9, "LOG_LEVEL");
  parser.flag("--dry-run", &o.dryRun, "only simulate run");
  parser.option("--clients", &o.clients, "comma-separated list of clients or 'all'", "CLIENTS");
  parser.option("--client-groups", &o.clientGroups, "comma-separated list of host groups", "CLIENT_GROUPS");
  parser.option("--exclude-client-groups", &o.excludeClientGroups, "Do not perform actions for these client groups",
                "EXCLUDE_CLIENT_GROUPS");
  parser.flag("--add-failed", &o.addFailed, "If this is set, it will also add actionRequests for all failed products");
  parser.flag("--uninstall-where-only-uninstall", &o.uninstallWhereOnlyUninstall,
              "If this is set, any installed package which only has an uninstall script will be set to uninstall");
  parser.option("--include-products", &o.includeProducts, "set actionRequests ONLY for these products",
                "INCLUDE_PRODUCTS");
  parser.option("--include-product-groups", &o.includeProductGroups,
                "Set actionRequests for the products of these product groups", "INCLUDE_PRODUCT_GROUPS");
  parser.option("--exclude-products", &o.excludeProducts, "do not set actionRequests for these products",
                "EXCLUDE_PRODUCTS");
  parser.option("--exclude-product-groups", &o.excludeProductGroups,
                "Do not set actionRequests for these product groups", "EXCLUDE_PRODUCT_GROUPS");
  parser.option("--setup-on-action", &o.setupOnAction,
                "After actionRequest was set for a client, set these products to setup", "SETUP_ON_ACTION");
  parser.parse(args);
  return o;
}

// Name and value become two separate words. An absent value adds nothing, while one that is
// present but empty still adds both, for example "--clients" followed by "".
void addValue(std::vector<std::string>& argv, const char* name, const std::optional<std::string>& value) {
  if (!value) return;
  argv.emplace_back(name);
  argv.push_back(*value);
}

// One level serves both sides: the tool's own stderr logging and the "-l" handed to the child.
// Without the option it is 5.
int logLevelOf(const Options& o) { return o.logLevel.value_or(5); }

// The order of the words matters: "-l" and "--dry-run" stand before "client-action", the client
// selection between it and "set-action-request", and the product selection after that. With
// "--clients a,b --add-failed" the result is: zuvo-cli -l 5 client-action --clients a,b
// set-action-request --where-outdated --where-failed.
std::vector<std::string> buildArgv(const Options& o) {
  std::vector<std::string> argv{"zuvo-cli", "-l", std::to_string(logLevelOf(o))};
  if (o.dryRun) argv.emplace_back("--dry-run");
  argv.emplace_back("client-action");
  addValue(argv, "--clients", o.clients);
  addValue(argv, "--client-groups", o.clientGroups);
  addValue(argv, "--exclude-client-groups", o.excludeClientGroups);
  argv.emplace_back("set-action-request");
  argv.emplace_back("--where-outdated");
  if (o.addFailed) argv.emplace_back("--where-failed");
  if (o.uninstallWhereOnlyUninstall) argv.emplace_back("--uninstall-where-only-uninstall");
  // The two include options change their names on the way: "--include-products" is passed on as
  // "--products" and "--include-product-groups" as "--product-groups".
  addValue(argv, "--products", o.includeProducts);
  addValue(argv, "--product-groups", o.includeProductGroups);
  addValue(argv, "--exclude-products", o.excludeProducts);
  addValue(argv, "--exclude-product-groups", o.excludeProductGroups);
  addValue(argv, "--setup-on-action", o.setupOnAction);
  return argv;
}

// The words as a shell would read them back: an empty value or one with
// blanks is quoted, so "--clients=" and a value that is absent log apart.
std::string joined(const std::vector<std::string>& words) {
  // This text is for the log only; the child is started from the vector itself.
  std::vector<std::string> shown;
  shown.reserve(words.size());
  for (const auto& word : words) shown.push_back(common::subprocess::shellQuote(word));
  return common::text_parts::join(shown, " ");
}

}  // namespace

std::vector<std::string> outdatedToSetupArgv(const std::vector<std::string>& args) {
  return buildArgv(parseArgs(args));
}

void outdatedToSetupMain() {
  const auto& all = processArguments();
  // Skips the program name. With an empty list the offset has to be 0, as begin() + 1 would lie
  // past the end.
  const Options options = parseArgs(std::vector<std::string>(all.begin() + (all.empty() ? 0 : 1), all.end()));
  const std::vector<std::string> argv = buildArgv(options);
  {
    // Logging can be set up only now, because its level comes from the parsed options.
    logging::LoggingConfig config;
    config.stderr_level = logLevelOf(options);
    config.stderr_format = std::string(logging::DEFAULT_COLORED_FORMAT);
    logging::logging_config(config);
  }
  common::patch_popen();
  logger().essential("Executing '" + joined(argv) + "'");
  try {
    namespace sp = common::subprocess;
    sp::StartOptions start;
    // The child writes straight to the tool's own output streams, so nothing of its output is
    // collected here.
    start.out = sp::Stdio::inherit;
    start.err = sp::Stdio::inherit;
    sp::Process child = sp::start(argv, start);
    const int status = child.waitInterruptibly();
    // Each status other than 0 ends the tool with 1; the child's own number, say 3, appears only
    // in the log line.
    if (status != 0) {
      logger().error("Command '" + joined(argv) + "' failed with exit code " + std::to_string(status));
      throw ExitRequest{1};
    }
  } catch (const ExitRequest&) {
    // The ExitRequest thrown just above has been logged already. It passes through here so that
    // the general handler below cannot report it as a failure to run.
    throw;
  } catch (const std::exception& e) {
    // Reached when starting the child or waiting for it throws, as opposed to a child that ran and
    // returned a status.
    logger().error(std::string("Failed to run '") + argv[0] + "': " + e.what(), e);
    throw ExitRequest{1};
  }
  throw ExitRequest{0};
}

}  // namespace zuvo::utils
