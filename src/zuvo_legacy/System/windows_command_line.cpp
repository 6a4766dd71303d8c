#include "zuvo_legacy/System/windows_command_line.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/system/windows_text.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::windows {

namespace {

/// UTF-16 units of a UTF-8 text: one per character, two for those beyond
/// the basic plane (four-byte sequences).
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

/// The item as shown in a message: quoted, long ones cut.
std::string shown(std::string_view item) {
  constexpr std::size_t kShown = 60;
  if (item.size() <= kShown) return quoteText(item);
  return quoteText(item.substr(0, kShown)) + "...";
}

[[noreturn]] void refuse(const std::vector<std::string>& argv, std::size_t index, std::string_view reason) {
  throw ValueError(fmt::format("Cannot pass argument {} {} to '{}': {}", index, shown(argv[index]), argv[0], reason));
}

/// Why the interpreter cannot hand the item to a batch program unchanged;
/// empty when it can.
std::string_view interpreterRefusal(std::string_view item) {
  if (item.find('"') != std::string_view::npos) return "a batch program cannot receive '\"'";
  if (item.find('%') != std::string_view::npos) return "a batch program cannot receive '%'";
  if (item.find_first_of("\r\n") != std::string_view::npos) return "a batch program cannot receive a line break";
  return {};
}

/// An item for the interpreter: in quotes (inside which it runs nothing
/// and splits nothing) unless it is made of characters it never treats
/// specially.
std::string interpreterItem(std::string_view item) {
  const bool plain = !item.empty() && item.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789#$*+-./:?@\\_") == std::string_view::npos;
  return plain ? std::string(item) : "\"" + std::string(item) + "\"";
}

}  // namespace

std::string quoteArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(argument);
  std::string out = "\"";
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == '\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      out.append(backslashes * 2, '\\');
      break;
    }
    if (*it == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(*it);
    }
  }
  out.push_back('"');
  return out;
}

bool isBatchProgram(std::string_view program) {
  while (!program.empty() && (program.back() == '.' || program.back() == ' ')) program.remove_suffix(1);
  if (program.size() < 4) return false;
  const std::string ending = common::text_parts::lowerAscii(program.substr(program.size() - 4));
  return ending == ".bat" || ending == ".cmd";
}

std::string commandLineOf(const std::vector<std::string>& argv, std::string_view interpreter) {
  if (argv.empty()) throw ValueError("Empty command");
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos) refuse(argv, i, "it holds a NUL character");
    if (!common::windows::isWindowsText(argv[i])) refuse(argv, i, "it is not valid Unicode");
  }

  const bool batch = isBatchProgram(argv[0]);
  const std::size_t limit = batch ? kMaxInterpreterLine : kMaxCommandLine;
  std::string line;
  if (batch) line = quoteArgument(interpreter) + " /d /e:ON /v:OFF /s /c \"";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line.push_back(' ');
    if (batch) {
      if (const auto reason = interpreterRefusal(argv[i]); !reason.empty()) refuse(argv, i, reason);
      line += i == 0 ? "\"" + argv[i] + "\"" : interpreterItem(argv[i]);
    } else {
      line += quoteArgument(argv[i]);
    }
    if (utf16Length(line) + (batch ? 1 : 0) > limit)
      refuse(argv, i, fmt::format("the command line would be longer than {} characters", limit));
  }
  if (batch) line.push_back('"');
  return line;
}

bool isDriveDirectoryName(std::string_view name) {
  return name.size() == 3 && name[0] == '=' && name[2] == ':' &&
         ((name[1] >= 'A' && name[1] <= 'Z') || (name[1] >= 'a' && name[1] <= 'z'));
}

void addDriveDirectories(std::map<std::string, std::string>& env, const std::map<std::string, std::string>& program) {
  const auto held = [&](const std::string& drive) {
    return std::any_of(env.begin(), env.end(), [&](const auto& entry) {
      return isDriveDirectoryName(entry.first) && common::text_parts::lowerAscii(entry.first) == common::text_parts::lowerAscii(drive);
    });
  };
  for (const auto& [name, value] : program)
    if (isDriveDirectoryName(name) && !held(name)) env.emplace(name, value);
}

}  // namespace zuvo::legacy::windows
