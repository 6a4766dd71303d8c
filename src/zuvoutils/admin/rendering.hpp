// The admin tool's output: the four renderings of a result, the pipe through
// a shell command, the search for an error in one-shot output, and the
// redaction of secrets in what the tool logs about its commands.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::utils {

/// "JSON", "RAW", "SHELL" or "SIMPLE".
std::vector<std::string> renderResult(const Value& result, std::string_view format);

/// How writeRendering writes the lines of "SIMPLE" and "SHELL".
enum class RenderedLines {
  shown,  // as the one-shot run prints them (colour codes and trailing blanks taken out)
  raw,    // as renderResult makes them (the input of a shell command)
};

/// Writes the rendering of result to `out` as it is made: "JSON" and "RAW"
/// with a final line feed (the same text as renderResult's lines), "SIMPLE"
/// and "SHELL" as `lines` says, each followed by a line feed. A list may
/// hold objects of the object model, taken as their hash forms as they are
/// reached. False, and nothing written, for another format.
bool writeRendering(std::FILE* out, const Value& result, std::string_view format,
                    RenderedLines lines = RenderedLines::shown);
/// Holds a result that the one-shot run has written until the process
/// ends, instead of freeing it: the run ends right after its output, and
/// freeing the tree of a large answer is a pass over all its memory. A
/// result kept before is freed now. Sanitizer builds free it at once.
void keepUntilExit(Value&& result);
/// "key=value" lines of a map, one line per element of a list ("True",
/// "None", ...); throws RuntimeError "Simple output not possible for list of lists".
std::vector<std::string> renderSimple(const Value& result);

/// Runs `command` through the system's command interpreter, writes every
/// line and a line feed to its standard input and returns its standard
/// output split at line feeds. A non-zero status (a signal: its negative
/// number) throws RuntimeError "Exitcode: <status>\n<standard error>".
std::vector<std::string> pipeThroughCommand(const std::string& command, const std::vector<std::string>& lines,
                                            const std::string& outputEncoding, const std::string& inputEncoding);

/// The one-shot run's way through a shell command (command_pipe.cpp): the
/// command starts, `render` writes the rendering into its standard input as
/// it is made (encoded in `outputEncoding`), and meanwhile the command's
/// standard output goes to `out` as it comes, line by line, as
/// pipeThroughCommand's lines are printed (decoded in `inputEncoding`, the
/// shell's colour codes taken out, a line feed after the last line). A
/// command that ends before it read everything ends the rendering. Throws
/// as pipeThroughCommand does, once the output is written. An interrupt
/// noted for the tool (termination, a hang-up) or `ending` returning true
/// (the quit signal) ends the command (and what it started) at once and
/// throws zuvo::Interrupted.
void streamThroughCommand(const std::string& command, const std::function<void(std::FILE*)>& render, std::FILE* out,
                          const std::string& outputEncoding, const std::string& inputEncoding,
                          const std::function<bool()>& ending = {});

/// UTF-8 text in `encoding`, each character it cannot hold as "?".
std::string encodeText(const std::string& text, const std::string& encoding);

/// Whether a parameter or member of that name holds a secret (password,
/// key, secret, one-time password, passphrase).
bool isSecretName(std::string_view name);
/// A copy of value with every map member under a secret name replaced.
Value redactValue(const Value& value);
/// A command word as it may be logged: the redaction text when its
/// parameter name is secret, else a JSON word with secret members redacted.
std::string redactWord(const std::string& word, std::string_view parameterName = {});

/// The output encoding (standard output's locale codeset; "utf-8" when that
/// is missing or ASCII) and the input encoding (standard input's).
std::string outputEncoding();
std::string inputEncoding();

}  // namespace zuvo::utils
