// DHCPDConfFile: reading the file into the component tree, writing it back,
// and the host operations.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "zuvo_legacy/Util/File/dhcpd_conf.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

using dhcpd_text::isSpace;

// An empty text counts as blank too, so a line holding only its line feed and a text of no
// characters are treated alike.
bool isBlank(std::string_view s) { return std::all_of(s.begin(), s.end(), isSpace); }

std::string rstripSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

/// An option's values: split at commas outside quotes; quote characters
/// that open or close a quote are dropped, the escapes inside double quotes
/// decoded; each value stripped of the white space outside its quoted parts
/// (a string's own blanks, tabs and line ends are its text). A value written
/// as a quoted empty string ("") is kept as an empty value, as one before a
/// comma is. `quotedValues` gets, per value, whether it had a quoted part.
std::vector<std::string> splitOptionValues(std::string_view text, std::vector<bool>& quotedValues) {
  std::vector<std::string> values;
  quotedValues.clear();
  std::string current;
  // npos and 0 mean that the value has no quoted part yet. finish() strips from the front only up
  // to keptFrom and from the back only down to keptTo, so with these defaults an unquoted value is
  // stripped fully. For `"ab", cd` the first value ends with keptFrom 0 and keptTo 2 and is stored
  // as ab, quoted; the second collects " cd" and is stored as cd, not quoted.
  std::size_t keptFrom = std::string::npos;  // start of the first quoted part
  std::size_t keptTo = 0;                     // end of the last quoted part
  char quote = 0;
  // Ends one value and resets the state for the next. Each call pushes to both vectors, which
  // keeps values and quotedValues the same length, index for index.
  auto finish = [&] {
    std::size_t b = 0, e = current.size();
    while (b < std::min(e, keptFrom) && isSpace(current[b])) ++b;
    while (e > std::max(b, keptTo) && isSpace(current[e - 1])) --e;
    values.push_back(current.substr(b, e - b));
    quotedValues.push_back(keptFrom != std::string::npos);
    current.clear();
    keptFrom = std::string::npos;
    keptTo = 0;
  };
  // Must run after the quoted text has been appended, because keptTo is taken from the current
  // length. The minimum keeps the first quoted part's start when a value has several.
  auto markQuoted = [&](std::size_t from) {
    keptFrom = std::min(keptFrom, from);
    keptTo = current.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A double-quoted string is taken whole here, so commas and single quotes inside it never
    // reach the tests below. Inside single quotes a double quote is an ordinary character, hence
    // the test on `quote`.
    if (quote == 0 && c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      // A backslash as the last character makes the scan step two places, past the end, and a
      // string without its closing quote stops at the end; both are cut back to the text's size so
      // that the substr length stays right.
      end = std::min(end, text.size());
      const std::size_t from = current.size();
      current += dhcpd_text::decode(text.substr(i + 1, end - i - 1));
      markQuoted(from);
      i = end;
      continue;
    }
    if (c == '\'' && (quote == 0 || quote == c)) {
      // Only a single quote is ever stored in `quote`, since double-quoted strings are consumed
      // above. The character itself is dropped, but its position is marked, so that '' still
      // yields an empty value.
      quote = quote ? 0 : c;
      markQuoted(current.size());
      continue;
    }
    if (c == ',' && quote == 0) {
      finish();
      continue;
    }
    current += c;
    if (quote) keptTo = current.size();
  }
  // The last value has no comma after it. Nothing collected and nothing quoted means there is no
  // further value: `a,` gives one value, `a,,b` gives three with an empty one in the middle, and
  // `""` gives one empty value.
  if (!current.empty() || keptFrom != std::string::npos) finish();
  return values;
}

/// Files the options that the global block and the blocks in it declare,
/// in document order (a later declaration wins), without recursion.
void declareOptions(DHCPDConf_GlobalBlock& global) {
  // Each entry is a block and the index of its next component. This explicit stack replaces the
  // call stack, so nesting depth cannot exhaust it.
  std::vector<std::pair<const DHCPDConf_Block*, std::size_t>> stack{{&global, 0}};
  while (!stack.empty()) {
    auto& [block, next] = stack.back();
    if (next == block->components.size()) {
      stack.pop_back();
      continue;
    }
    // `next` is advanced before a child block is pushed: emplace_back may move the stack's
    // storage, after which the references `block` and `next` must not be used.
    const DHCPDConf_Component* c = block->components[next++].get();
    if (const auto* o = dynamic_cast<const DHCPDConf_Option*>(c)) {
      if (std::string type = o->declaredType(); !type.empty()) global.declaredOptions[o->key] = std::move(type);
    } else if (const auto* b = dynamic_cast<const DHCPDConf_Block*>(c)) {
      stack.emplace_back(b, 0);
    }
  }
}

// The settings hold the whole head, so for `host pc1` index 0 is the word host and index 1 the
// name. A head without a name gives an empty text.
std::string hostName(const DHCPDConf_Block& block) { return block.settings.size() > 1 ? block.settings[1] : ""; }

std::string lowerText(const Value& v) { return common::toLower(v.str()); }

}  // namespace

DHCPDConfFile::DHCPDConfFile(std::string filename, int lockFailTimeout)
    : TextFile(std::move(filename), lockFailTimeout) {}

DHCPDConfFile::~DHCPDConfFile() = default;

// ---- reading ----

bool DHCPDConfFile::_getNewData() {
  // _currentLine counts from 1 and is 0 before the first line, so the text of the current line is
  // at index _currentLine - 1. It is also the line number given to components and error messages.
  if (_currentLine >= static_cast<int>(_parseLines.size())) return false;
  ++_currentLine;
  _currentIndex = 0;
  logger().trace(fmt::format("_getNewData: line {}", _currentLine));
  return true;
}

void DHCPDConfFile::addToCurrentBlock(std::unique_ptr<DHCPDConf_Component> component) {
  // The block is null once a "}" has closed the global block. From then on anything that would
  // become a component fails here, comments and empty lines included.
  if (!_currentBlock)
    throw ValueError(fmt::format("Failed to parse dhcpd config file '{}': content after the closing of the global "
                                 "block in line {}",
                                 _filename, _currentLine));
  _currentBlock->addComponent(std::move(component));
}

// Relies on _data still holding the pending statement text, so callers must ask before they clear
// or extend it. `position` itself is not looked at: for a tab, a blank and then `host`, position 2
// gives the tab and the blank.
std::optional<std::string> DHCPDConfFile::leadingIndent(std::size_t position) const {
  if (!_data.empty()) return std::nullopt;  // statement text stands before it
  const std::string& line = _parseLines[static_cast<std::size_t>(_currentLine - 1)];
  // Blanks and tabs only: a carriage return or form feed before the text
  // is no indentation.
  std::string indent;
  for (std::size_t i = 0; i < position && i < line.size(); ++i) {
    if (!isSpace(line[i])) return std::nullopt;
    if (line[i] == ' ' || line[i] == '\t') indent += line[i];
  }
  return indent;
}

// For the line `  a 1; b 2;` the statement a gets two blanks, while b, which has a statement
// before it, gets two blanks and a tab.
std::string DHCPDConfFile::indentAt(std::size_t position) const {
  if (auto indent = leadingIndent(position)) return *indent;
  // Not the first thing on its line: the line's indentation and a tab.
  const std::string& line = _parseLines[static_cast<std::size_t>(_currentLine - 1)];
  std::string indent;
  for (char c : line) {
    if (c != ' ' && c != '\t') break;
    indent += c;
  }
  return indent + "\t";
}

void DHCPDConfFile::_parse_emptyline() {
  logger().trace(fmt::format("_parse_emptyline: line {}", _currentLine));
  auto empty = std::make_unique<DHCPDConf_EmptyLine>(_currentLine, _currentBlock);
  const std::string& line = _parseLines[static_cast<std::size_t>(_currentLine - 1)];
  std::string blanks;
  // The line is known to be white space only, so all its blanks and tabs are kept, while line ends
  // and other white space are left out.
  for (char c : line)
    if (c == ' ' || c == '\t') blanks += c;
  empty->indent = std::move(blanks);
  addToCurrentBlock(std::move(empty));
}

void DHCPDConfFile::_parse_comment() {
  logger().trace(fmt::format("_parse_comment: line {}", _currentLine));
  // The comment runs to the line feed, as the server reads it: whatever the
  // line holds after the "#" stays comment text. Only a byte 0xFF ends it
  // earlier (the server's reader takes that byte for the end of its input
  // and goes on with the next byte): the comment keeps the 0xFF, and the
  // rest of the line is read as live text.
  const std::string& line = _parseLines[static_cast<std::size_t>(_currentLine - 1)];
  // Taken before _currentIndex moves on. A comment in the middle of a statement leaves _data
  // alone: the comment is added to the block at once, the statement only at its ";", so the
  // comment comes first in the tree.
  std::string indent = indentAt(_currentIndex);
  const std::string_view after = std::string_view(line).substr(_currentIndex + 1);
  const std::size_t end = after.find_first_of(std::string_view("\n\xff", 2));
  std::string comment;
  if (end != std::string_view::npos && after[end] == '\xff') {
    comment = std::string(after.substr(0, end + 1));
    // `end` counts from the character after the "#", hence the 2. With "#" at 0, two characters of
    // text and 0xFF at 3, `end` is 2 and reading goes on at 4.
    _currentIndex += end + 2;
  } else {
    comment = rstripSpace(after.substr(0, end));
    // Stops on the line feed and not behind it. The scanner then adds it to a pending statement as
    // white space, which keeps the words before and after the comment apart.
    _currentIndex = end == std::string_view::npos ? line.size() : _currentIndex + 1 + end;
  }
  auto made = std::make_unique<DHCPDConf_Comment>(_currentLine, _currentBlock, std::move(comment));
  made->indent = std::move(indent);
  addToCurrentBlock(std::move(made));
}

void DHCPDConfFile::_parse_semicolon() {
  logger().trace(fmt::format("_parse_semicolon: line {}", _currentLine));
  std::string source = dhcpd_text::normalise(_data);
  _data.clear();
  ++_currentIndex;
  auto w = dhcpd_text::words(source);
  // A ";" with nothing before it ends up here, for example the second one in `a 1;;`.
  if (w.empty())
    throw ValueError(fmt::format("Failed to parse dhcpd config file '{}': statement without words in line {}",
                                 _filename, _currentLine));
  auto rest = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < w.size(); ++i) out += (i > from ? " " : "") + w[i];
    return out;
  };
  if (w[0] == "option") {
    if (w.size() < 2)
      throw ValueError(fmt::format("Failed to parse dhcpd config file '{}': option without a name in line {}",
                                   _filename, _currentLine));
    std::vector<bool> quoted;
    std::vector<std::string> values = splitOptionValues(rest(2), quoted);
    auto option =
        std::make_unique<DHCPDConf_Option>(_currentLine, _currentBlock, w[1], std::move(values), std::move(quoted));
    // Called once the values are in place, because it records the values of that moment as the
    // ones read; the source text is written back only while they are unchanged.
    option->keepSource(std::move(source));
    option->indent = _dataIndent;
    addToCurrentBlock(std::move(option));
  } else {
    const std::string value = rest(1);
    // Remembering whether the value was one quoted string keeps `"true"` a text, while a bare true
    // becomes a boolean.
    std::optional<std::string> string = dhcpd_text::singleString(value);
    auto parameter = std::make_unique<DHCPDConf_Parameter>(_currentLine, _currentBlock, w[0],
                                                           Value(string ? *string : value), string.has_value(),
                                                           /*fromFile=*/true);
    parameter->keepSource(std::move(source));
    parameter->indent = _dataIndent;
    addToCurrentBlock(std::move(parameter));
  }
}

// Opens a block and makes it the current one, so that what follows is added to it until its "}".
// The type is in lower case for lookups, but the settings keep the words as written.
void DHCPDConfFile::_parse_lbracket() {
  logger().trace(fmt::format("_parse_lbracket: line {}", _currentLine));
  std::string head = dhcpd_text::normalise(_data);
  _data.clear();
  ++_currentIndex;
  auto w = dhcpd_text::words(head);
  if (w.empty())
    throw ValueError(fmt::format("Failed to parse dhcpd config file '{}': block without a head in line {}",
                                 _filename, _currentLine));
  // The server reads its keywords without regard to case ("HOST", "Subnet").
  auto block = std::make_unique<DHCPDConf_Block>(_currentLine, _currentBlock, common::toLower(w[0]), w);
  block->head = std::move(head);
  block->indent = _dataIndent;
  // Ownership passes to the enclosing block on the next line, so the plain pointer has to be taken
  // first.
  DHCPDConf_Block* raw = block.get();
  addToCurrentBlock(std::move(block));
  _currentBlock = raw;
}

void DHCPDConfFile::_parse_rbracket() {
  logger().trace(fmt::format("_parse_rbracket: line {}", _currentLine));
  if (!_currentBlock)
    throw ValueError(fmt::format("Failed to parse dhcpd config file '{}': content after the closing of the global "
                                 "block in line {}",
                                 _filename, _currentLine));
  // A statement without its ";" is lost, but switch labels standing last
  // (`case "b": }`, a case that does nothing) are complete as they are.
  _currentBlock->closingIndent = leadingIndent(_currentIndex);
  std::string tail = dhcpd_text::normalise(_data);
  // Cleared only now, because leadingIndent above looks at _data to see whether statement text
  // stands before the brace.
  _data.clear();
  ++_currentIndex;
  if (const std::string lower = common::toLower(tail);
      lower.ends_with(':') && (lower.starts_with("case") || lower.starts_with("default")))
    _currentBlock->labels = std::move(tail);
  _currentBlock->endLine = _currentLine;
  // Closing the global block leaves no current block; addToCurrentBlock and this method refuse
  // whatever comes after it.
  _currentBlock = _currentBlock->parentBlock;
}

// Walks the line byte by byte. Ordinary characters collect in _data; "#", ";", "{" and "}" outside
// strings and record declarations go to their step, which moves _currentIndex itself. String
// state, record depth and _data live in members and carry over to the next line, so strings and
// statements may span lines.
void DHCPDConfFile::scanLine() {
  const std::string& line = _parseLines[static_cast<std::size_t>(_currentLine - 1)];
  auto failAt = [&](std::string_view where) {
    throw ValueError(fmt::format("Failed to parse dhcpd config file '{}': byte 0xFF {} in line {}, which dhcpd "
                                 "reads as the end of the file",
                                 _filename, where, _currentLine));
  };
  while (_currentIndex < line.size()) {
    const char c = line[_currentIndex];
    if (_inString) {
      if (c == '\xff') failAt("in a string");
      _data += c;
      ++_currentIndex;
      // An escaped character is consumed without being looked at, so `\"` does not end the string
      // and the second backslash of `\\` escapes nothing.
      if (_escaped) _escaped = false;
      else if (c == '\\') _escaped = true;
      else if (c == '"') _inString = false;
      continue;
    }
    if (c == '\xff') failAt("outside a comment");
    if (c == '"') {
      _inString = true;
    } else if (c == '{' && (_recordDepth > 0 || dhcpd_text::opensRecord(_data))) {
      ++_recordDepth;
    } else if (c == '}' && _recordDepth > 0) {
      --_recordDepth;
    } else if (c == '#' || c == ';' || c == '{' || c == '}') {
      _currentToken.assign(1, c);
      switch (c) {
        case '#': _parse_comment(); break;
        case ';': _parse_semicolon(); break;
        case '{': _parse_lbracket(); break;
        default: _parse_rbracket(); break;
      }
      // The step has already moved _currentIndex past its token, so the appending code below must
      // be skipped.
      continue;
    } else if (_data.empty() && isSpace(c)) {
      ++_currentIndex;  // white space before a statement means nothing
      continue;
    }
    // The first character of a statement fixes its indentation. This has to come before the
    // append, as leadingIndent gives nothing once _data holds text.
    if (_data.empty()) _dataIndent = indentAt(_currentIndex);
    _data += c;
    ++_currentIndex;
  }
}

// Resets the reader, feeds it line by line into a new tree, and puts that tree in place only at
// the end. Replacing the tree destroys the old one, so pointers to its blocks and components do
// not outlive a successful call.
void DHCPDConfFile::parse(const Lines& lines) {
  // Set back first, so that an error thrown on the way leaves the file marked as not parsed and
  // requireParsed reads it again.
  _parsed = false;
  if (lines.empty()) {
    _parseLines = readRawLines();
  } else {
    // Any list of texts: each one a line whether it ends in a line feed or
    // not (a text split at its line feeds, too), one holding line feeds as
    // many lines.
    std::string text;
    // The list {"a 1;", "b 2;\n", "c 3;\nd 4;"} becomes four lines, each with one line feed; an
    // empty text becomes an empty line.
    for (const auto& line : lines) {
      text += line;
      if (line.empty() || line.back() != '\n') text += '\n';
    }
    _parseLines = dhcpd_text::splitLines(text);
  }
  // An earlier call may have thrown in the middle of a string, record or statement, so all of the
  // reader's state is reset, not just the position.
  _currentLine = 0;
  _data.clear();
  _currentToken.clear();
  _currentIndex = 0;
  _inString = false;
  _escaped = false;
  _recordDepth = 0;
  auto global = std::make_unique<DHCPDConf_GlobalBlock>();
  // The global block normally has no "}" to set its end, so it spans all the lines.
  global->endLine = static_cast<int>(_parseLines.size());
  _currentBlock = global.get();
  // One pass over the bytes: the pending statement text grows by what each
  // line adds (comments left out), and each token hands it on whole, so a
  // statement spread over many lines costs its length once.
  while (_getNewData()) {
    const std::string& line = _parseLines[static_cast<std::size_t>(_currentLine - 1)];
    // A blank line becomes a component only between statements. Inside a pending statement or
    // string it goes through scanLine instead, since there it is white space of the statement or
    // part of the string's text.
    if (_data.empty() && isBlank(line)) {
      _parse_emptyline();
      continue;
    }
    scanLine();
  }
  _data.clear();
  _currentBlock = nullptr;
  // Runs on the finished tree, so a declaration is found wherever it stands in the file, even
  // after the option's use.
  declareOptions(*global);
  _globalBlock = std::move(global);
  _parsed = true;
}

const Lines& DHCPDConfFile::readRawLines() {
  _lines = dhcpd_text::splitLines(readBytes());
  return _lines;
}

void DHCPDConfFile::generate() {
  if (!_globalBlock) throw ValueError("Got no data to write");
  // The text is built completely before the file is opened for writing, so an error while building
  // it leaves the file as it was.
  const std::string text = _globalBlock->asText();
  // Bytes as they are: what the file held is written back unencoded.
  LockableFile::open("wb", "", "strict");
  try {
    write(text);
  } catch (...) {
    // The file must not stay open when writing fails; the error itself still goes to the caller.
    close();
    throw;
  }
  close();
}

// ---- host operations ----

void DHCPDConfFile::requireParsed() {
  // Reads the file only when there is no valid tree. The host operations change the tree in memory
  // alone: their changes reach the file through generate(), and a file changed on disk meanwhile
  // is not noticed until parse() is called.
  if (!_parsed) parse();
}

// Needs a tree, so callers go through requireParsed() first. Hosts are found at any depth, such as
// in a group inside a subnet.
std::vector<DHCPDConf_Block*> DHCPDConfFile::hostBlocks() const { return _globalBlock->getBlocks("host", true); }

// `hostname` has to be in lower case already, as only the file's side is lowered here. Looking for
// pc1 finds `host PC1 {...}` by its name and also `host other { fixed-address pc1; }` by its
// address. A throw from `otherHost` ends the search before the caller has changed anything.
std::vector<DHCPDConf_Block*> DHCPDConfFile::hostsNamed(
    const std::string& hostname, const std::function<void(const DHCPDConf_Block&)>& otherHost) const {
  std::vector<DHCPDConf_Block*> found;
  for (auto* block : hostBlocks()) {
    if (common::toLower(hostName(*block)) == hostname) {
      found.push_back(block);
      continue;
    }
    // Own parameters only: a fixed-address inherited from an enclosing block does not make a host
    // match.
    const Map own = block->getParameters_hash();
    const Value* fixed = own.find("fixed-address");
    if (fixed && lowerText(*fixed) == hostname) found.push_back(block);
    if (otherHost) otherHost(*block);
  }
  return found;
}

void DHCPDConfFile::checkParameters(const Map& parameters) const {
  // Keys and values are written into statements: none may end or break one.
  for (const auto& [name, value] : parameters) {
    const std::string& key = name.str();
    const std::string text = value.str();
    dhcpd_text::checkKey(key);
    // Characters such as ";" or "#" are let through because the writer puts values holding them in
    // double quotes.
    if (text.find_first_of("\"\r\n") != std::string::npos)
      throw BackendBadValueError(fmt::format("Bad value for dhcpd parameter '{}': no double quote or line break "
                                             "allowed",
                                             key));
  }
}

void DHCPDConfFile::checkFixedAddress(const std::string& hostname, const std::string& fixedAddress) {
  in6_addr address{};
  // inet_pton returns 1 only for a well-formed IPv6 address; an IPv4 address or a host name gives
  // 0 and passes. The converted address is not used.
  if (::inet_pton(AF_INET6, fixedAddress.c_str(), &address) == 1)
    throw BackendBadValueError(fmt::format("Host '{}' has the IPv6 address '{}': dhcpd takes only an IPv4 address "
                                           "or a name as a fixed-address",
                                           hostname, fixedAddress));
}

// Works in a fixed order: check the input, look for conflicts with other hosts, choose the subnet,
// and only then change the tree by deleting the old entry and adding the new one. A refused call
// therefore leaves the tree unchanged.
void DHCPDConfFile::addHost(const Value& hostname_, const Value& hardwareAddress_, const Value& ipAddress_,
                            const Value& fixedAddress_, const Value& parameters_) {
  const std::string hostname = common::forceHostname(hostname_);
  const std::string hardwareAddress = common::forceHardwareAddress(hardwareAddress_);
  const std::string ipAddress = common::forceIPAddress(ipAddress_);
  const std::string fixedAddress = common::forceUnicodeLower(fixedAddress_);
  Map parameters = common::forceDict(parameters_);
  checkFixedAddress(hostname, fixedAddress);
  checkParameters(parameters);
  requireParsed();

  bool exists = false;
  for (auto* block : hostBlocks()) {
    // The entry being replaced is left out of the conflict checks; otherwise adding a host again
    // with its own addresses would be refused.
    if (common::toLower(hostName(*block)) == hostname) {
      exists = true;
      continue;
    }
    Map own = block->getParameters_hash();
    if (const Value* fixed = own.find("fixed-address"); fixed && lowerText(*fixed) == fixedAddress)
      throw BackendBadValueError(fmt::format("Host '{}' uses the same fixed address", hostName(*block)));
    if (const Value* hw = own.find("hardware"); hw && lowerText(*hw) == "ethernet " + hardwareAddress)
      throw BackendBadValueError(fmt::format("Host '{}' uses the same hardware ethernet address", hostName(*block)));
  }

  // The target is chosen before anything changes: a subnet head that
  // names no network fails here.
  DHCPDConf_Block* target = _globalBlock.get();
  // Collected here and logged later, once every subnet head has passed its check.
  std::vector<std::string> chosen;
  for (auto* subnet : _globalBlock->getBlocks("subnet", true)) {
    if (subnet->settings.size() < 4)
      throw BackendBadValueError(fmt::format("Subnet '{}' in dhcpd config file '{}' names no network address and "
                                             "netmask",
                                             fmt::join(subnet->settings, " "), _filename));
    // The loop goes on after a match, so the last matching subnet in document order wins, which
    // for nested ones is the inner. Without a match the target stays the global block.
    if (ipAddressInNetwork(ipAddress, subnet->settings[1] + "/" + subnet->settings[3])) {
      target = subnet;
      chosen.push_back(fmt::format("Choosing subnet {}/{} for host {}", subnet->settings[1], subnet->settings[3],
                                   hostname));
    }
  }

  if (exists) {
    logger().info(fmt::format("Host '{}' already exists in config file '{}', deleting first", hostname, _filename));
    deleteHost(Value(hostname));
  }
  logger().notice(fmt::format(
      "Creating host '{}', hardwareAddress '{}', ipAddress '{}', fixedAddress '{}', parameters '{}' in dhcpd config "
      "file '{}'",
      hostname, hardwareAddress, ipAddress, fixedAddress, Value(parameters).str(), _filename));

  // Brings the given values into the form that parameters in the tree have, so a text such as
  // "yes" compares equal to the boolean read from the file.
  for (auto& [key, value] : parameters) value = DHCPDConf_Parameter::normalise(value);
  for (const auto& line : chosen) logger().debug(line);

  DHCPDConf_Block* bestGroup = nullptr;
  int bestScore = 0;
  // Looks only at groups directly in the target. Each parameter in force in a group, inherited
  // ones included, counts 1 when the host wants the same value and -1 when it wants another; keys
  // the host does not give count nothing. One match and one conflict thus make 0.
  for (auto* group : target->getBlocks("group")) {
    int score = 0;
    for (const auto& [key, value] : group->getParameters_hash("global")) {
      const Value* mine = parameters.find(key);
      if (!mine) continue;
      score += *mine == value ? 1 : -1;
    }
    // The first group with a score of 0 or more is taken, and a later one must be strictly better.
    // With scores -1, 0, 0, 2, 1 the second group is taken first and the fourth in the end. When
    // every score is negative, the host goes directly into the target.
    if (score > bestScore || (!bestGroup && score >= 0)) {
      bestGroup = group;
      bestScore = score;
    }
  }
  if (bestGroup) target = bestGroup;

  Map inherited = target->getParameters_hash("global");
  Map remaining;
  for (const auto& [key, value] : parameters) {
    const Value* there = inherited.find(key);
    // The host inherits this value already, so writing it again is needless. A key inherited with
    // a different value is kept, to override it for this host.
    if (there && *there == value) continue;
    remaining.set(key, value);
  }

  // Components made here have no line in the file and carry -1 as their start line.
  auto host = std::make_unique<DHCPDConf_Block>(-1, target, "host", std::vector<std::string>{"host", hostname});
  host->addComponent(std::make_unique<DHCPDConf_Parameter>(-1, host.get(), "fixed-address", Value(fixedAddress)));
  host->addComponent(
      std::make_unique<DHCPDConf_Parameter>(-1, host.get(), "hardware", Value("ethernet " + hardwareAddress)));
  for (const auto& [key, value] : remaining)
    host->addComponent(std::make_unique<DHCPDConf_Parameter>(-1, host.get(), key, value));
  // The block is filled before it is handed over, as `host` is empty after the move.
  target->addComponent(std::move(host));
}

std::optional<Map> DHCPDConfFile::getHost(const Value& hostname_) {
  const std::string hostname = common::forceHostname(hostname_);
  requireParsed();
  // Matches by name only, unlike deleteHost and modifyHost, which also find a host by its
  // fixed-address. The result leaves out inherited parameters, so one that addHost dropped as
  // inherited does not appear.
  for (auto* block : hostBlocks())
    if (common::toLower(hostName(*block)) == hostname) return block->getParameters_hash();
  return std::nullopt;
}

void DHCPDConfFile::deleteHost(const Value& hostname_) {
  const std::string hostname = common::forceHostname(hostname_);
  requireParsed();
  logger().notice(fmt::format("Deleting host '{}' from dhcpd config file '{}'", hostname, _filename));
  auto found = hostsNamed(hostname);
  if (found.empty()) {
    logger().warning(fmt::format("Failed to remove host '{}': not found", hostname));
    // A missing host is only a warning, so deleting twice is no error for the caller.
    return;
  }
  for (auto* block : found) block->parentBlock->removeComponent(block);
}

// The given parameters replace the host's whole content instead of being merged: a hardware or
// fixed-address missing from them is gone afterwards. The block itself keeps its place, name and
// head.
void DHCPDConfFile::modifyHost(const Value& hostname_, const Value& parameters_) {
  const std::string hostname = common::forceHostname(hostname_);
  Map parameters = common::forceDict(parameters_);
  checkParameters(parameters);
  requireParsed();
  logger().notice(fmt::format("Modifying host '{}' in dhcpd config file '{}'", hostname, _filename));
  const Value* givenHardware = parameters.find("hardware");
  auto found = hostsNamed(hostname, [&](const DHCPDConf_Block& block) {
    const Map own = block.getParameters_hash();
    const Value* hw = own.find("hardware");
    // Compares whole values, so the caller's hardware includes its type word, as in `ethernet
    // 00:11:22:33:44:55`. Without a given hardware there is nothing to compare.
    if (hw && givenHardware && lowerText(*hw) == lowerText(*givenHardware))
      throw BackendBadValueError(fmt::format("Host '{}' uses the same hardware ethernet address", hostName(block)));
  });
  // The change needs exactly one target; none or several are refused while the tree is still
  // untouched.
  if (found.size() != 1)
    throw BackendBadValueError(fmt::format("Host '{}' found {} times", hostname, found.size()));
  DHCPDConf_Block* block = found.front();
  block->removeComponents();
  for (auto& [key, value] : parameters) value = DHCPDConf_Parameter::normalise(value);
  // Asks the parent for what the host would get without parameters of its own; values equal to
  // that are left out below, as in addHost.
  Map inherited = block->parentBlock->getParameters_hash("global");
  for (const auto& [key, value] : parameters) {
    const Value* there = inherited.find(key);
    if (there && *there == value) continue;
    block->addComponent(std::make_unique<DHCPDConf_Parameter>(-1, block, key, value));
  }
}

}  // namespace zuvo::legacy
