/*
 * Starts the right tool for the name the process was called by and turns the way it ends into an
 * exit code. The name is reduced to a key, looked up in a fixed table, and the matching entry runs
 * inside one guard that catches whatever it throws. A noted interrupt overrides a successful end,
 * but not an error code. The helpers at the end give tools a shared way to log and print a
 * failure, without logging it in detail twice.
 */
#include "zuvoutils/dispatcher.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <typeinfo>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/utils/warnings.hpp"
#include "zuvoutils/admin/admin_main.hpp"
#include "zuvoutils/tool_error.hpp"
#include "zuvoutils/backup/backup_main.hpp"
#include "zuvoutils/setup/outdated_to_setup.hpp"
#include "zuvoutils/setup/setup_tool.hpp"
#include "zuvoutils/wakeup/wakeup_clients.hpp"
#include "zuvoutils/makepackage/makepackage.hpp"
#include "zuvoutils/newprod/newprod.hpp"
#include "zuvoutils/package_manager/package_manager_control.hpp"
#include "zuvoutils/python/python_main.hpp"
#include "zuvoutils/update_packages/updater_main.hpp"

namespace zuvo::utils {

namespace {

// Keys must be written as toolKey returns them, in lower case and without "-", or the row can
// never match. A null entry marks a tool that dispatch refuses with an error.
constexpr ToolRow kTools[] = {
    {"zuvoadmin", &adminMain},
    {"zuvobackup", &backupMain},
    {"zuvoconvert", nullptr},
    {"zuvosetup", &zuvosetupMain},
    {"zuvooutdatedtosetup", &outdatedToSetupMain},
    {"zuvowakeupclients", &wakeup::main},
    {"zuvomakepackage", &makepackage::dispatchEntry},
    {"zuvonewprod", &newprod::dispatchEntry},
    {"zuvopython", &pythonMain},
    {"zuvopackagemanager", &package_manager::dispatchEntry},
    {"zuvopackageupdater", &update_packages::dispatchEntry},
};

std::string demangledTypeName(const std::type_info& t) {
  int status = 0;
  // The returned buffer is allocated with malloc, so it is copied into a string and released with
  // free. If demangling fails, the raw type name is used.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

// Follows the shape of a Python traceback, with a last line like "ValueError: bad id"; an empty
// message drops the colon.
void printTrace(std::string_view kind, const std::string& message, const std::string& trace) {
  std::string out = "Traceback (most recent call last):\n";
  out += trace;
  out += kind;
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  out += "\n";
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string toolKey(std::string_view name) {
  // Windows separates path parts with "\" too.
  auto slash = name.find_last_of(common::is_windows() ? "/\\" : "/");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // A dot with only dots before it does not start an extension.
  auto dot = base.find_last_of('.');
  // "Zuvo-Admin.exe" loses ".exe" because a letter comes before the dot, while ".exe" stays whole.
  // Only the last extension goes: "a.b.c" becomes "a.b".
  if (dot != std::string_view::npos && base.find_first_not_of('.') < dot) base = base.substr(0, dot);
  std::string key;
  key.reserve(base.size());
  for (char c : base) {
    if (c == '-') continue;
    // The cast matters because tolower is undefined for negative char values.
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

std::span<const ToolRow> toolTable() { return kTools; }

void silenceInternalWarnings() {
  using namespace zuvo::common::warnings;
  filterwarnings(Action::ignore, Category::resource);
  filterwarnings(Action::ignore, Category::deprecation);
}

// The first matching row wins. Without a match the function simply returns, which runEntry reports
// as code 0.
void dispatch(std::string_view invocationName, std::span<const ToolRow> table) {
  const std::string key = toolKey(invocationName);
  for (const ToolRow& row : table) {
    if (row.key != key) continue;
    if (!row.entry) {
      throw RuntimeError(
          "zuvoconvert not available with zuvo 4.3. You can use `zuvo-setup --file-to-mysql` to convert from FILE "
          "to MySQL backend.");
    }
    row.entry();
    return;
  }
}

namespace {
int interrupted() {
  std::fflush(stdout);
  std::fputs("Interrupted\n", stderr);
  std::fflush(stderr);
  return 1;
}
}  // namespace

int runEntry(const std::function<void()>& main) {
  try {
    main();
    // An interrupt that came after the tool's last safe point still ends
    // the run as interrupted: it never passes for a complete one.
    return interruptRequested() ? interrupted() : 0;
  } catch (const ExitRequest& e) {
    // A noted interrupt changes only code 0: 0 becomes 1, but 2 stays 2.
    const int code = e.code.value_or(0);
    return code == 0 && interruptRequested() ? interrupted() : code;
  } catch (const Interrupted&) {
    return interrupted();
  } catch (const Exception& e) {
    printTrace(e.kindName(), e.text(), e.trace());
    return 1;
  } catch (const std::exception& e) {
    // typeid on the reference gives the type actually thrown, not std::exception.
    printTrace(demangledTypeName(typeid(e)), e.what(), "");
    return 1;
  } catch (...) {
    printTrace("unknown error", "", "");
    return 1;
  }
}

// The arguments are stored before dispatch because tools read them from there and not from
// parameters. The interrupt handler is also in place before any tool starts.
int processMain(int argc, char** argv) {
  setProcessArguments(argc, argv);
  installInterruptHandler();
  silenceInternalWarnings();
  std::string invocation = argc > 0 ? argv[0] : "";
  return runEntry([&] { dispatch(invocation); });
}

std::string errorText(const std::exception& error) {
  const auto* own = dynamic_cast<const Exception*>(&error);
  return own ? own->text() : error.what();
}

bool alreadyLogged(const std::exception& error) { return dynamic_cast<const AlreadyLogged*>(&error) != nullptr; }

void logToolError(const common::logging::Logger& log, std::string_view message, const std::exception& error,
                  std::source_location loc) {
  // An error logged where it arose adds only the message here, so its details are not repeated.
  if (alreadyLogged(error))
    log.log(common::logging::ERROR, message, loc);
  else
    log.log(common::logging::ERROR, message, error, loc);
}

int reportToolError(const std::exception& error, const common::logging::Logger& log, bool colored,
                    std::source_location loc) {
  namespace logging = common::logging;
  // Replaces the tool's own logging setup, so the error record reaches standard error even after a
  // quiet run.
  logging::LoggingConfig config;
  config.stderr_level = 3;
  if (colored) config.stderr_format = std::string(logging::DEFAULT_COLORED_FORMAT);
  logging::logging_config(config);
  const std::string message = errorText(error);
  // Logged where it arose: the "ERROR: " line alone says it once more.
  if (!alreadyLogged(error)) log.log(logging::ERROR, message, error, loc);
  std::cout.flush();
  std::fputs(("ERROR: " + message + "\n").c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace zuvo::utils
