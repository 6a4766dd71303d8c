/*
 * Turns a command given as text or as a list into an argument vector and a display form, then runs
 * it in one of three ways. execute either starts it detached and returns no lines, or waits for
 * it, gathers raw output through a callback, splits and decodes that and judges the exit code.
 * executeGetHandle starts the child on pipes and leaves the reading to the caller. An OSError from
 * starting or running the child is rethrown as a RuntimeError that carries the display form.
 */
#include "zuvo_legacy/System/execute.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <langinfo.h>

#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/text_parts.hpp"

namespace zuvo::legacy {

namespace sp = common::subprocess;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo_legacy.system"); }

// The command as argv plus its display form.
struct Command {
  sp::Argv argv;
  std::string shown;
};

Command makeCommand(const Value& cmd, bool shell) {
  Command c;
  if (cmd.isList()) {
    sp::Argv items;
    for (const auto& item : cmd.asList()) items.push_back(item.isText() ? item.asText() : item.str());
    c.shown = sp::argvRepr(items);
    if (shell) {
      logger().warning("Cmd as list should not be combined with shell=True");
      c.argv = {"/bin/sh", "-c"};
      // The shell takes the first item after -c as its script and the later ones as $0, $1 and so
      // on, so the items "echo $0" and "x" print x.
      c.argv.insert(c.argv.end(), items.begin(), items.end());
    } else {
      c.argv = std::move(items);
    }
  } else {
    c.shown = cmd.isText() ? cmd.asText() : cmd.str();
    // Without a shell the text is not split: the whole of it, blanks included, becomes the single
    // argument that names the program.
    c.argv = shell ? sp::shellArgv(c.shown) : sp::Argv{c.shown};
  }
  return c;
}

sp::Environment childEnvironment(const Environment& overlay) {
  sp::Environment env = common::get_subprocess_environment();
  // The caller's variables are written last and so win over inherited ones of the same name.
  for (const auto& [k, v] : overlay) env[k] = v;
  return env;
}

std::string settleEncoding(const std::optional<std::string>& given) {
  if (given) return *given;
  std::string codeset = ::nl_langinfo(CODESET);
  const std::string lower = common::text_parts::lowerAscii(codeset);
  // Plain ASCII, the usual codeset of the C locale, is widened to UTF-8, of which it is a subset,
  // so that output with other characters can still be decoded. An encoding given by the caller is
  // returned as it stands, even "ascii".
  if (lower == "ascii" || lower == "ansi_x3.4-1968" || lower == "us-ascii" || lower.empty()) return "utf-8";
  return codeset;
}

bool exitCodeAccepted(int code, const Value& ignore) {
  if (code == 0) return true;
  if (ignore.isBool()) return ignore.asBool();
  if (!ignore.isList()) return false;
  // Codes are compared as numbers, floats included: with a list of 1 and 3, exit code 3 is
  // accepted and 2 is not. Items of other types are passed over.
  for (const auto& item : ignore.asList()) {
    if ((item.isInt() || item.isFloat()) && item == Value(code)) return true;
  }
  return false;
}

std::vector<std::string> splitLines(const std::string& bytes, const std::string& encoding) {
  std::vector<std::string> lines;
  if (bytes.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = bytes.find('\n', start);
    std::string_view piece(bytes.data() + start, (end == std::string::npos ? bytes.size() : end) - start);
    // The last piece is stored even when it is empty, so joinLines can restore the text: "a\n"
    // becomes "a" and "", which join to "a\n" again.
    lines.push_back(sp::decodeOutput(piece, encoding));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> execute(const Value& cmd, const ExecuteOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  Command command = makeCommand(cmd, options.shell);
  bool nowait = options.nowait;
  if (options.waitForEnding) {
    logger().debug("Detected kwarg 'waitForEnding'. Overwriting nowait.");
    nowait = !*options.waitForEnding;
  }
  sp::Environment env = childEnvironment(options.env);
  logger().info(fmt::format("Executing: {}", command.shown));

  if (nowait) {
    sp::Argv argv{which("bash"), "-c"};
    if (cmd.isList()) {
      // With shell set, makeCommand has put /bin/sh and -c before the items; the offset of 2 drops
      // them, as bash and -c already lead this vector.
      argv.insert(argv.end(), command.argv.begin() + (options.shell ? 2 : 0), command.argv.end());
    } else {
      argv.push_back(command.shown);
    }
    try {
      sp::startDetached(argv, env);
    } catch (const OSError& e) {
      throw RuntimeError(fmt::format("Command '{}' failed:\n{}", command.shown, e.text()));
    }
    // The detached path ends here, so timeout, stdin_data, captureStderr, exitOnStderr and
    // ignoreExitCode have no effect on it.
    return {};
  }

  const std::string encoding = settleEncoding(options.encoding);
  logger().info(fmt::format("Using encoding '{}'", encoding));

  sp::RunOptions run(options.timeout > 0 ? sp::Timeout::seconds(options.timeout) : sp::Timeout::none());
  run.env = std::move(env);
  if (!options.stdin_data.empty()) run.input = options.stdin_data;
  run.err = options.captureStderr ? sp::Stdio::pipe : sp::Stdio::null;
  run.quiet = options.quiet;
  // Standard output and standard error interleave round by round, the
  // standard-output chunk first.
  std::string collected;
  run.onOutput = [&](sp::Stream stream, std::string_view chunk) {
    // This needs captureStderr as well: without it standard error is discarded and no chunk of it
    // arrives here.
    if (stream == sp::Stream::err && options.exitOnStderr) {
      throw RuntimeError(fmt::format("Command '{}' failed: {}", command.shown, sp::decodeOutput(chunk, encoding)));
    }
    // Bytes are kept undecoded, because a chunk may end in the middle of a multi-byte character;
    // splitLines decodes whole lines later.
    collected.append(chunk);
  };

  sp::Result result;
  try {
    result = sp::run(command.argv, run);
  } catch (const TimeoutError&) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    throw RuntimeError(fmt::format("Command '{}' timed out atfer {} seconds", command.shown, floatRepr(elapsed)));
  } catch (const OSError& e) {
    throw RuntimeError(fmt::format("Command '{}' failed:\n{}", command.shown, e.text()));
  }

  std::vector<std::string> lines = splitLines(collected, encoding);
  if (!options.quiet) {
    for (const auto& line : lines) logger().debug(fmt::format(">>> {}", line));
  }
  logger().debug(fmt::format("Exit code: {}", result.exitCode));
  if (!exitCodeAccepted(result.exitCode, options.ignoreExitCode)) {
    throw RuntimeError(fmt::format("Command '{}' failed ({}):\n{}", command.shown, result.exitCode,
                                   options.quiet ? std::string("<output hidden>") : joinLines(lines)));
  }
  return lines;
}

// Of the options only shell, env and captureStderr count here. Standard input is a new pipe, not
// the caller's input, and stdin_data is not written to it.
sp::Process executeGetHandle(const Value& cmd, const ExecuteOptions& options) {
  Command command = makeCommand(cmd, options.shell);
  sp::StartOptions start;
  start.env = childEnvironment(options.env);
  start.in = sp::Stdio::pipe;
  start.out = sp::Stdio::pipe;
  start.err = options.captureStderr ? sp::Stdio::merge : sp::Stdio::inherit;
  logger().info(fmt::format("Executing: {}", command.shown));
  try {
    return sp::start(command.argv, start);
  } catch (const OSError& e) {
    throw RuntimeError(fmt::format("Command '{}' failed:\n{}", command.shown, e.text()));
  }
}

Environment get_subprocess_environment(const std::optional<Environment>& env, bool add_lc_all_C, bool add_path_sbin) {
  Environment out = common::get_subprocess_environment(env);
  if (add_lc_all_C) out.insert_or_assign("LC_ALL", std::string(1, 'C'));
  if (add_path_sbin) {
    // The reference stays valid while the entry is rebuilt, and an absent PATH is created empty.
    // Existing entries keep their order and so their precedence: "/usr/bin:/sbin" becomes
    // "/usr/bin:/sbin:/usr/local/sbin:/usr/sbin".
    std::string& path = out["PATH"];
    // Without a search path the sbin directories are the whole path: an empty
    // first entry would make the child search its working directory.
    std::vector<std::string> entries;
    if (!path.empty()) entries = common::text_parts::split(path, ':');
    for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
      if (std::find(entries.begin(), entries.end(), dir) == entries.end()) entries.emplace_back(dir);
    }
    path.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) path += ':';
      path += entries[i];
    }
  }
  return out;
}

}  // namespace zuvo::legacy
