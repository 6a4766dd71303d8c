/*
 * Builds one shell line from an optional sleep and the shutdown program and runs it through the
 * hook layer without waiting for it, so reboot and halt differ just in hook key and shutdown flag.
 */
#include "zuvo_legacy/System/power.hpp"

#include <fmt/format.h>

#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace {

// The command line holds only located program paths (quoted for the shell
// where they need it) and an integer.
void powerCommand(HookId id, const Value& wait, std::string_view how) {
  HookArgs args(id);
  args["wait"] = wait;
  runHooked(std::move(args), [how](HookArgs& a, Value&) {
    // Read from the hook arguments, not from the parameter, so that a wait replaced by a hook is
    // the one used.
    const std::int64_t seconds = common::forceInt(a["wait"]);
    std::string line;
    if (seconds > 0) line = fmt::format("{} {}; ", common::subprocess::shellQuote(which("sleep")), seconds);
    line += fmt::format("{} {}", common::subprocess::shellQuote(which("shutdown")), how);
    ExecuteOptions options;
    options.nowait = true;
    execute(Value(line), options);
    return Value();
  });
}

}  // namespace

void reboot(const Value& wait) { powerCommand(HookId::reboot, wait, "-r now"); }

void halt(const Value& wait) { powerCommand(HookId::halt, wait, "-h now"); }

void shutdown(const Value& wait) { halt(wait); }

}  // namespace zuvo::legacy
