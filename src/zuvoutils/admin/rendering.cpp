#include "zuvoutils/admin/rendering.hpp"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <functional>

#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/redaction.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvoutils/admin/command_line.hpp"
#include "zuvoutils/admin/shell.hpp"

namespace zuvo::utils {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

std::string simpleText(const Value& v) {
  // Text forms: texts as they are, "True"/"False", "None", containers bracketed.
  return v.str();
}

/// The simple rendering's lines, one at a time. Objects of the object
/// model (in a list written as it is) are taken as their hash forms. A list
/// of lists is refused before the first line.
void simpleLines(const Value& result, const std::function<void(std::string)>& line) {
  auto mapLines = [&](const Map& m) {
    for (const auto& [key, v] : m) line(key + "=" + (v.isBool() ? (v.asBool() ? "true" : "false") : simpleText(v)));
  };
  if (result.isMap()) {
    mapLines(result.asMap());
  } else if (result.isList()) {
    for (const Value& el : result.asList())
      if (el.isList()) throw RuntimeError("Simple output not possible for list of lists");
    for (const Value& el : result.asList()) {
      if (el.isObject()) {
        const Value hash = legacy::serialize(el);
        mapLines(hash.asMap());
        line({});
      } else if (el.isMap()) {
        mapLines(el.asMap());
        line({});
      } else {
        line(simpleText(el));
      }
    }
  } else {
    line(simpleText(result));
  }
}

/// The shell rendering's lines, one at a time: "<name>=<text>" per variable
/// that is not empty, the last numbered first, "RESULT" last.
void shellLines(const Value& result, const std::function<void(std::string)>& line) {
  legacy::objectToBashVariables(result, [&](const std::string& name, const std::string& text) {
    if (!text.empty()) line(name + "=" + text);
  });
}

/// One-shot output lines written as they come, in blocks: each as the
/// shell prints its lines (colour codes out, no white space at the end) with
/// a line feed.
class LineWriter {
 public:
  LineWriter(std::FILE* out, RenderedLines lines) : out_(out), lines_(lines) {}
  void line(std::string text) {
    buffer_ += lines_ == RenderedLines::raw ? std::move(text) : withoutTrailingBlanks(withoutColors(std::move(text)));
    buffer_ += '\n';
    if (buffer_.size() >= kBlock) flush();
  }
  void flush() {
    if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size())
      throw RuntimeError("Cannot write output");
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  std::FILE* out_;
  RenderedLines lines_;
  std::string buffer_;
};

}  // namespace

std::vector<std::string> renderSimple(const Value& result) {
  std::vector<std::string> lines;
  simpleLines(result, [&](std::string line) { lines.push_back(std::move(line)); });
  return lines;
}

std::vector<std::string> renderResult(const Value& result, std::string_view format) {
  if (format == "RAW") return {common::to_json(result, true)};
  if (format == "SIMPLE") return renderSimple(result);
  if (format == "SHELL") {
    std::vector<std::string> lines;
    shellLines(result, [&](std::string line) { lines.push_back(std::move(line)); });
    return lines;
  }
  return common::text_parts::split(legacy::objectToBeautifiedText(result), '\n');
}

bool writeRendering(std::FILE* out, const Value& result, std::string_view format, RenderedLines lines) {
  // Both renderings are the JSON text of the value's serialized form; the
  // writer serializes objects itself, so the value is written as it is.
  if (format == "RAW") {
    json_write(out, result);
  } else if (format == "JSON") {
    json_write(out, result, legacy::beautifiedTextOptions());
  } else if (format == "SIMPLE" || format == "SHELL") {
    // Line by line as the shell would print them; nothing is held but the
    // line being made.
    LineWriter writer(out, lines);
    auto line = [&](std::string text) { writer.line(std::move(text)); };
    if (format == "SIMPLE") {
      simpleLines(result, line);
    } else {
      shellLines(result, line);
    }
    writer.flush();
    return true;
  } else {
    return false;
  }
  if (std::fputc('\n', out) == EOF) throw RuntimeError("Cannot write output");
  return true;
}

void keepUntilExit(Value&& result) {
#if defined(__SANITIZE_ADDRESS__)
  Value freed(std::move(result));
#else
  static Value* kept = nullptr;
  delete kept;
  kept = new Value(std::move(result));
#endif
}

std::vector<std::string> pipeThroughCommand(const std::string& command, const std::vector<std::string>& lines,
                                            const std::string& outEncoding, const std::string& inEncoding) {
  logger().notice("Executing: '" + command + "'");
  std::string input;
  for (const auto& line : lines) {
    input += encodeText(line, outEncoding);
    input += '\n';
  }
  common::subprocess::RunOptions options(common::subprocess::Timeout::none());
  options.input = std::move(input);
  auto result = common::subprocess::run(common::subprocess::shellArgv(command), options);
  if (result.exitCode != 0) {
    throw RuntimeError("Exitcode: " + std::to_string(result.exitCode) + "\n" +
                       common::subprocess::decodeOutput(result.err, inEncoding));
  }
  return common::text_parts::split(common::subprocess::decodeOutput(result.out, inEncoding), '\n');
}

bool isSecretName(std::string_view name) { return common::isSecretName(name); }

Value redactValue(const Value& value) { return common::redactSecrets(value, &isSecretName); }

std::string redactWord(const std::string& word, std::string_view parameterName) {
  if (!parameterName.empty() && isSecretName(parameterName)) return std::string(common::kRedactedText);
  if (word.find_first_of("{[") == std::string::npos) return word;
  try {
    Value v = json_decode(word);
    Value r = redactValue(v);
    return r == v ? word : json_encode(r, JsonOptions{});
  } catch (const Exception&) {
    return word;
  }
}

std::string outputEncoding() {
  std::string cs = nl_langinfo(CODESET);
  std::string l = common::text_parts::lowerAscii(cs);
  if (cs.empty() || l == "ascii" || l == "ansi_x3.4-1968") return "utf-8";
  return l == "utf-8" || l == "utf8" ? "utf-8" : cs;
}

std::string inputEncoding() { return outputEncoding(); }

}  // namespace zuvo::utils
