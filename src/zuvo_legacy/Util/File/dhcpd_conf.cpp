#include "zuvo_legacy/Util/File/dhcpd_conf.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <unordered_set>

#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

bool isWordChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || u >= 0x80;
}

/// The whole text is word characters, one "." and word characters.
bool isWordDotWord(std::string_view s) {
  auto dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != dot && !isWordChar(s[i])) return false;
  return true;
}

bool containsAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

/// Characters that end a statement, a block head or a line where they stand
/// bare: a text holding one was quoted in the file and must be again.
constexpr std::string_view kStructural = ";{}#";

constexpr std::array<std::string_view, 19> kQuotedOptionEndings = {
    "-name",      "-domain",        "-identifier",     "-search",        "merit-dump",
    "nds-context", "netbios-scope", "nwip-domain",     "nwip-suboptions", "nis-domain",
    "nisplus-domain", "root-path",  "uap-servers",     "user-class",     "vendor-encapsulated-options",
    "circuit-id", "remote-id",      "fqdn.fqdn",       "ddns-rev-domainname"};

/// The server's own options whose values are text (or lists of domain names)
/// and stand only as quoted strings, whatever they hold.
constexpr std::array<std::string_view, 24> kTextOptions = {
    "host-name",      "merit-dump",       "domain-name",     "root-path",      "extensions-path",
    "nis-domain",     "netbios-scope",    "dhcp-message",    "nwip-domain",    "nisplus-domain",
    "tftp-server-name", "bootfile-name",  "user-class",      "nds-tree-name",  "nds-context",
    "uap-servers",    "pcode",            "tcode",           "netinfo-server-tag", "default-url",
    "fqdn.hostname",  "fqdn.domainname",  "domain-search",   "sip-ua-cs-domains"};

/// The types of declared options whose values stand only as quoted strings.
bool isTextType(std::string_view type) {
  return type == "text" || type == "domain-list" || type == "domain-list compressed";
}

/// Whether the option `key` holds text: the file's declaration decides, else
/// the server's own table (a name may carry the standard space "dhcp.").
bool isTextOption(std::string_view key, const DHCPDConf_Block* block) {
  while (block && block->parentBlock) block = block->parentBlock;
  if (const auto* global = dynamic_cast<const DHCPDConf_GlobalBlock*>(block)) {
    auto it = global->declaredOptions.find(std::string(key));
    if (it != global->declaredOptions.end()) return isTextType(it->second);
  }
  if (key.starts_with("dhcp.")) key.remove_prefix(5);
  return std::find(kTextOptions.begin(), kTextOptions.end(), key) != kTextOptions.end();
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

/// Whether a text holding a double quote can stand unquoted: written as it is
/// it ends no statement early and reads back as the same value.
bool readsBackUnquoted(std::string_view s) {
  const std::string statement = std::string(s) + ";";
  if (dhcpd_text::findToken(statement) != s.size()) return false;
  std::string joined;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) joined += (joined.empty() ? "" : " ") + std::string(s.substr(b, i - b));
  }
  return joined == s && !dhcpd_text::singleString(joined);
}

}  // namespace

namespace dhcpd_text {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

namespace {

/// The end (one past the closing quote) of the string that starts at
/// `open`, or the end of the text when it is not closed.
std::size_t stringEnd(std::string_view data, std::size_t open) {
  std::size_t i = open + 1;
  while (i < data.size() && data[i] != '"') i += data[i] == '\\' ? 2 : 1;
  return std::min(i + 1, data.size());
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

bool sameWord(std::string_view word, std::string_view keyword) {
  return word.size() == keyword.size() && common::toLower(std::string(word)) == keyword;
}

}  // namespace

bool opensRecord(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  if (text.size() < 7 || !sameWord(text.substr(0, 6), "option") || !isSpace(text[6])) return false;
  std::size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) --end;
  if (end > 0 && text[end - 1] == '=') return true;
  auto nameBefore = [&](std::size_t stop) {
    std::size_t begin = stop;
    while (begin > 0 && isNameChar(text[begin - 1])) --begin;
    return begin;
  };
  const std::size_t of = nameBefore(end);
  if (!sameWord(text.substr(of, end - of), "of")) return false;
  std::size_t before = of;
  while (before > 0 && isSpace(text[before - 1])) --before;
  const std::size_t array = nameBefore(before);
  return before < of && sameWord(text.substr(array, before - array), "array");
}

std::size_t findToken(std::string_view data, std::size_t floor) {
  int record = 0;  // depth inside a record declaration's braces
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '"') {
      i = stringEnd(data, i) - 1;
      continue;
    }
    if (c == '{' && (record > 0 || opensRecord(data.substr(0, i)))) {
      ++record;
      continue;
    }
    if (c == '}' && record > 0) {
      --record;
      continue;
    }
    if (i >= floor && (c == '#' || c == ';' || c == '{' || c == '}')) return i;
  }
  return std::string_view::npos;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool inWord = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isSpace(text[i])) {
      if (inWord) out.push_back(std::move(current));
      current.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (text[i] == '"') {
      const std::size_t end = stringEnd(text, i);
      current.append(text.substr(i, end - i));
      i = end - 1;
    } else {
      current += text[i];
    }
  }
  if (inWord) out.push_back(std::move(current));
  return out;
}

std::string normalise(std::string_view text) { return fmt::format("{}", fmt::join(words(text), " ")); }

std::vector<std::string> splitLines(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    out.emplace_back(bytes.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string decode(std::string_view quoted) {
  std::string out;
  out.reserve(quoted.size());
  auto digitValue = [](char c, int base) -> int {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v >= 0 && v < base ? v : -1;
  };
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 == quoted.size()) {
      out += quoted[i];
      continue;
    }
    const char c = quoted[++i];
    switch (c) {
      case 't': out += '\t'; continue;
      case 'r': out += '\r'; continue;
      case 'n': out += '\n'; continue;
      case 'b': out += '\b'; continue;
      default: break;
    }
    const int base = c == 'x' ? 16 : (digitValue(c, 8) >= 0 ? 8 : 0);
    if (base == 0) {
      out += c;
      continue;
    }
    std::size_t j = base == 16 ? i + 1 : i;
    const std::size_t maxDigits = base == 16 ? 2 : 3;
    int value = 0;
    std::size_t digits = 0;
    while (j < quoted.size() && digits < maxDigits && digitValue(quoted[j], base) >= 0) {
      value = value * base + digitValue(quoted[j], base);
      ++j;
      ++digits;
    }
    if (digits == 0) {  // "\x" without hex digits stands for "x"
      out += c;
      continue;
    }
    out += static_cast<char>(value & 0xff);
    i = j - 1;
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\b': out += "\\b"; break;
      default:
        if (u < 0x20 || u == 0x7f) out += fmt::format("\\{:03o}", u);
        else out += c;
    }
  }
  return out + "\"";
}

std::optional<std::string> singleString(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::nullopt;
  // The closing quote of the first string is the last character.
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '\\') ++i;
    else if (v[i] == '"') return i + 1 == v.size() ? std::optional(decode(v.substr(1, v.size() - 2))) : std::nullopt;
  }
  return std::nullopt;
}

void checkKey(std::string_view key) {
  if (key.empty() || key.find_first_of("\";{}#") != std::string_view::npos ||
      std::any_of(key.begin(), key.end(), isSpace))
    throw BackendBadValueError(fmt::format("Bad dhcpd parameter name {}", Value(std::string(key)).repr()));
}

void checkHeadWord(std::string_view word) {
  if (singleString(word)) return;
  if (word.empty() || word.find_first_of("\";{}#") != std::string_view::npos ||
      std::any_of(word.begin(), word.end(), isSpace))
    throw BackendBadValueError(fmt::format("Bad dhcpd block head word {}", Value(std::string(word)).repr()));
}

void checkComment(std::string_view text) {
  if (text.find('\n') != std::string_view::npos)
    throw BackendBadValueError(
        fmt::format("Bad dhcpd comment {}: no line break allowed", Value(std::string(text)).repr()));
}

}  // namespace dhcpd_text

// ---- components ----

namespace {
std::uint64_t nextComponentSerial() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}
}  // namespace

DHCPDConf_Component::DHCPDConf_Component(int startLine_, DHCPDConf_Block* parentBlock_)
    : startLine(startLine_),
      endLine(startLine_),
      parentBlock(parentBlock_),
      serial(nextComponentSerial()),
      alive_(std::make_shared<const char>(0)) {}

std::string DHCPDConf_Component::getShifting() const {
  // Up the chain of components made here to the first one read from the
  // file (whose indentation counts) or to a child of the root: each step
  // adds a tab.
  std::size_t tabs = 0;
  const DHCPDConf_Component* c = this;
  while (!c->indent) {
    if (!c->parentBlock || !c->parentBlock->parentBlock) return std::string(tabs, '\t');
    ++tabs;
    c = c->parentBlock;
  }
  return *c->indent + std::string(tabs, '\t');
}

std::string DHCPDConf_Component::asText() const { return getShifting() + body(); }

std::string DHCPDConf_Component::repr() const { return fmt::format("<{}({}, {})>", className(), startLine, endLine); }

DHCPDConf_Parameter::DHCPDConf_Parameter(int startLine_, DHCPDConf_Block* parentBlock_, std::string key_, Value value_,
                                         bool quotedInFile_, bool fromFile_)
    : DHCPDConf_Component(startLine_, parentBlock_),
      key(std::move(key_)),
      value(quotedInFile_ ? std::move(value_) : normalise(std::move(value_))),
      quotedInFile(quotedInFile_),
      fromFile(fromFile_) {}

Value DHCPDConf_Parameter::normalise(Value value) {
  if (!value.isText()) return value;
  const std::string l = common::toLower(value.asText());
  if (l == "yes" || l == "true" || l == "on") return Value(true);
  if (l == "no" || l == "false" || l == "off") return Value(false);
  return value;
}

void DHCPDConf_Parameter::keepSource(std::string text) {
  source = std::move(text);
  readValue_ = value;
}

std::string DHCPDConf_Parameter::asText() const { return getShifting() + body(); }

std::string DHCPDConf_Parameter::body() const {
  if (!source.empty() && value == readValue_) return source + ";";
  std::string v;
  if (value.isBool()) {
    v = value.asBool() ? "on" : "off";
  } else {
    v = value.str();
    // A statement read without a value (`authoritative;`, a failover peer's
    // `primary;`) is written without one: the server refuses `primary "";`.
    if (v.empty() && fromFile && !quotedInFile) return key + ";";
    // A value read from one string is one string again, and one read bare is
    // written bare (the server took it so: `next-server boot.local;` would
    // be refused quoted). Another text holding a double quote (an expression
    // with quoted parts) stays as it is when it reads back so; otherwise it
    // is written as one string.
    const bool mustQuote = v.empty() || containsAny(v, kStructural) || hasControl(v);
    const bool quote = quotedInFile ? true
                       : v.find('"') != std::string::npos
                           ? !readsBackUnquoted(v)
                       : fromFile ? mustQuote || containsAny(v, "'")
                                  : mustQuote || key == "filename" || key == "ddns-domainname" ||
                                        key.ends_with("-name") || containsAny(v, "'/\\") || isWordDotWord(v);
    if (quote) v = dhcpd_text::quote(v);
  }
  return fmt::format("{} {};", key, v);
}

Map DHCPDConf_Parameter::asHash() const { return Map{{key, value}}; }

DHCPDConf_Option::DHCPDConf_Option(int startLine_, DHCPDConf_Block* parentBlock_, std::string key_,
                                   std::vector<std::string> value_, std::vector<bool> quoted_)
    : DHCPDConf_Component(startLine_, parentBlock_),
      key(std::move(key_)),
      value(std::move(value_)),
      quoted(std::move(quoted_)) {}

std::string DHCPDConf_Option::declaredType() const {
  // "code N = TYPE" is one value (a declaration holds no comma outside a
  // record, and a record's braces never reach an option).
  if (value.size() != 1 || (!quoted.empty() && quoted[0])) return {};
  // Any spacing the server reads: "code 240=text", "code 240 =array of ...".
  std::string_view v = value[0];
  auto skipSpace = [&] {
    while (!v.empty() && dhcpd_text::isSpace(v.front())) v.remove_prefix(1);
  };
  if (v.size() < 5 || common::toLower(std::string(v.substr(0, 4))) != "code" || !dhcpd_text::isSpace(v[4])) return {};
  v.remove_prefix(4);
  skipSpace();
  std::size_t digits = 0;
  while (digits < v.size() && std::isdigit(static_cast<unsigned char>(v[digits]))) ++digits;
  if (digits == 0) return {};
  v.remove_prefix(digits);
  skipSpace();
  if (!v.starts_with("=")) return {};
  v.remove_prefix(1);
  skipSpace();
  if (v.empty()) return {};
  return std::string(v);
}

bool DHCPDConf_Option::isDeclaration() const { return !declaredType().empty(); }

void DHCPDConf_Option::keepSource(std::string text) {
  source = std::move(text);
  readValue_ = value;
}

std::string DHCPDConf_Option::asText() const { return getShifting() + body(); }

std::string DHCPDConf_Option::body() const {
  if (!source.empty() && value == readValue_) return source + ";";
  if (isDeclaration()) return fmt::format("option {} {};", key, value[0]);
  const bool text = isTextOption(key, parentBlock);
  const bool alwaysQuoted = std::any_of(kQuotedOptionEndings.begin(), kQuotedOptionEndings.end(),
                                        [&](std::string_view e) { return key.ends_with(e); });
  std::vector<std::string> values;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string& v = value[i];
    // An empty value, or one holding what would end it or the statement,
    // stands only as a quoted string.
    const bool mustQuote = v.empty() || containsAny(v, "'\\\"") || containsAny(v, kStructural) ||
                           v.find(',') != std::string::npos || hasControl(v);
    const bool quote = text || mustQuote ||
                       (i < quoted.size() ? quoted[i] : alwaysQuoted || containsAny(v, "/") || isWordDotWord(v));
    values.push_back(quote ? dhcpd_text::quote(v) : v);
  }
  return fmt::format("option {} {};", key, fmt::join(values, ", "));
}

Map DHCPDConf_Option::asHash() const { return Map{{key, Value(List(value.begin(), value.end()))}}; }

DHCPDConf_Comment::DHCPDConf_Comment(int startLine_, DHCPDConf_Block* parentBlock_, std::string data)
    : DHCPDConf_Component(startLine_, parentBlock_), _data(std::move(data)) {}

std::string DHCPDConf_Comment::asText() const { return getShifting() + body(); }

std::string DHCPDConf_Comment::body() const { return "#" + _data; }

// ---- blocks ----

DHCPDConf_Block::DHCPDConf_Block(int startLine_, DHCPDConf_Block* parentBlock_, std::string type_,
                                 std::vector<std::string> settings_)
    : DHCPDConf_Component(startLine_, parentBlock_), type(std::move(type_)), settings(std::move(settings_)) {}

DHCPDConf_Block::~DHCPDConf_Block() {
  // The blocks inside are emptied before they go, so no destructor runs
  // deeper than one level.
  std::vector<std::unique_ptr<DHCPDConf_Component>> pending = std::move(components);
  lineRefs.clear();
  while (!pending.empty()) {
    std::unique_ptr<DHCPDConf_Component> c = std::move(pending.back());
    pending.pop_back();
    if (auto* b = dynamic_cast<DHCPDConf_Block*>(c.get())) {
      b->lineRefs.clear();
      for (auto& inner : b->components) pending.push_back(std::move(inner));
      b->components.clear();
    }
  }
}

DHCPDConf_GlobalBlock::DHCPDConf_GlobalBlock() : DHCPDConf_Block(1, nullptr, "global", {}) {}

DHCPDConf_Component* DHCPDConf_Block::addComponent(std::unique_ptr<DHCPDConf_Component> component) {
  DHCPDConf_Component* raw = component.get();
  components.push_back(std::move(component));
  lineRefs[raw->startLine].push_back(raw);
  return raw;
}

std::unique_ptr<DHCPDConf_Component> DHCPDConf_Block::removeComponent(const DHCPDConf_Component* component) {
  auto it = std::find_if(components.begin(), components.end(), [&](const auto& c) { return c.get() == component; });
  if (it == components.end())
    throw BackendMissingDataError(fmt::format("Component '{}' not found", component->repr()));
  std::unique_ptr<DHCPDConf_Component> removed = std::move(*it);
  components.erase(it);
  auto refs = lineRefs.find(removed->startLine);
  if (refs != lineRefs.end()) {
    auto& list = refs->second;
    list.erase(std::remove(list.begin(), list.end(), removed.get()), list.end());
    if (list.empty()) lineRefs.erase(refs);
  }
  return removed;
}

void DHCPDConf_Block::removeComponents() {
  std::string names;
  for (const auto& c : components) names += (names.empty() ? "" : ", ") + c->repr();
  logger().debug(fmt::format("Removing components: [{}]", names));
  std::vector<const DHCPDConf_Component*> copy;
  for (const auto& c : components) copy.push_back(c.get());
  for (const auto* c : copy) removeComponent(c);
}

namespace {

/// The block and, with `inherit` naming a type other than a block's own,
/// its parents in turn up to one of that type or the root.
std::vector<const DHCPDConf_Block*> inheritanceChain(const DHCPDConf_Block& block, std::string_view inherit) {
  std::vector<const DHCPDConf_Block*> chain{&block};
  for (const DHCPDConf_Block* b = &block; !inherit.empty() && b->type != inherit && b->parentBlock; b = b->parentBlock)
    chain.push_back(b->parentBlock);
  return chain;
}

/// The key-to-value map of the chain's statements of kind `T`: a block's
/// own later key replaces the value in place, a parent's key only fills
/// what is missing.
template <class T>
Map inheritedHash(const DHCPDConf_Block& block, std::string_view inherit) {
  Map out;
  bool own = true;
  for (const DHCPDConf_Block* b : inheritanceChain(block, inherit)) {
    Map level;
    for (const auto& c : b->components)
      if (auto* s = dynamic_cast<const T*>(c.get())) level.set(s->key, s->asHash().at(s->key));
    for (auto& [k, v] : level)
      if (own || !out.contains(k)) out.set(k, v);
    own = false;
  }
  return out;
}

template <class T>
std::vector<T*> inheritedComponents(const DHCPDConf_Block& block, std::string_view inherit) {
  std::vector<T*> out;
  for (const DHCPDConf_Block* b : inheritanceChain(block, inherit))
    for (const auto& c : b->components)
      if (auto* s = dynamic_cast<T*>(c.get())) out.push_back(s);
  return out;
}

}  // namespace

Map DHCPDConf_Block::getParameters_hash(std::string_view inherit) const {
  return inheritedHash<DHCPDConf_Parameter>(*this, inherit);
}

Map DHCPDConf_Block::getOptions_hash(std::string_view inherit) const {
  return inheritedHash<DHCPDConf_Option>(*this, inherit);
}

std::vector<DHCPDConf_Parameter*> DHCPDConf_Block::getParameters(std::string_view inherit) const {
  return inheritedComponents<DHCPDConf_Parameter>(*this, inherit);
}

std::vector<DHCPDConf_Option*> DHCPDConf_Block::getOptions(std::string_view inherit) const {
  return inheritedComponents<DHCPDConf_Option>(*this, inherit);
}

std::vector<DHCPDConf_Block*> DHCPDConf_Block::getBlocks(std::string_view blockType, bool recursive) const {
  std::vector<DHCPDConf_Block*> out;
  // Document order without recursion: the blocks still to visit, the next
  // one last.
  std::vector<DHCPDConf_Block*> pending;
  auto pushChildren = [&pending](const DHCPDConf_Block& b) {
    for (auto it = b.components.rbegin(); it != b.components.rend(); ++it)
      if (auto* inner = dynamic_cast<DHCPDConf_Block*>(it->get())) pending.push_back(inner);
  };
  pushChildren(*this);
  while (!pending.empty()) {
    DHCPDConf_Block* b = pending.back();
    pending.pop_back();
    if (b->type == blockType) out.push_back(b);
    if (recursive) pushChildren(*b);
  }
  return out;
}

std::string DHCPDConf_Block::body() const {
  const bool asRead = !head.empty() && dhcpd_text::words(head) == settings;
  return asRead ? head : fmt::format("{}", fmt::join(settings, " "));
}

namespace {

/// A block being written: where its content stands.
struct WriteFrame {
  const DHCPDConf_Block* block;
  std::string indent;       // the block's own
  std::string childIndent;  // of components made here
  bool root;                // the top of its tree: no head, no "}"
  std::map<int, std::vector<DHCPDConf_Component*>>::const_iterator line, lines;
  std::size_t index = 0;  // in the current line's components
  bool first = true;      // nothing written yet on the current output line
  const DHCPDConf_Component* last = nullptr;
  bool inLines = true;    // the lines pass, then the components not written there
  std::size_t rest = 0;
};

/// Writes `top` (whose indentation is `indent`) and everything in it to
/// `out`, with a stack of its own: each component is visited once and its
/// indentation is either its own or its block's and a tab.
void writeTree(const DHCPDConf_Block& top, std::string indent, std::string& out) {
  std::vector<WriteFrame> stack;
  // The components the lines pass wrote (the rest are written after them).
  std::unordered_set<const DHCPDConf_Component*> written;
  // A component after another on its line follows it after a blank; its
  // own indentation (its line's and a tab) counts where it begins a line.
  auto open = [&](const DHCPDConf_Block& block, std::string blockIndent, bool sameLine) {
    WriteFrame f;
    f.block = &block;
    f.root = block.type == "global" && !block.parentBlock;
    if (!f.root) out += (sameLine ? std::string(" ") : blockIndent) + block.body() + " {\n";
    f.childIndent = block.parentBlock ? blockIndent + "\t" : std::string();
    f.indent = std::move(blockIndent);
    f.line = block.lineRefs.lower_bound(std::max(block.startLine, 1));
    f.lines = block.lineRefs.upper_bound(block.endLine);
    if (block.endLine < std::max(block.startLine, 1)) f.line = f.lines = block.lineRefs.end();
    stack.push_back(std::move(f));
  };
  auto indentOf = [](const DHCPDConf_Component& c, const WriteFrame& f) -> const std::string& {
    return c.indent ? *c.indent : f.childIndent;
  };
  open(top, std::move(indent), false);
  while (!stack.empty()) {
    WriteFrame& f = stack.back();
    if (f.inLines) {
      if (f.line == f.lines) {
        f.inLines = false;
        continue;
      }
      const auto& list = f.line->second;
      if (f.index == list.size()) {
        if (!list.empty()) out += '\n';
        ++f.line;
        f.index = 0;
        f.first = true;
        continue;
      }
      const DHCPDConf_Component* c = list[f.index++];
      // What follows a block that began on this line starts a line of its
      // own after the block's "}" (so a rewrite writes the same again).
      // Nor is anything written after a comment on its line: it would be
      // part of the comment.
      if (!f.first && (dynamic_cast<const DHCPDConf_Block*>(f.last) || dynamic_cast<const DHCPDConf_Comment*>(f.last))) {
        out += '\n';
        f.first = true;
      }
      const bool first = f.first;
      written.insert(c);
      f.last = c;
      f.first = false;
      if (auto* b = dynamic_cast<const DHCPDConf_Block*>(c)) {
        open(*b, indentOf(*b, f), !first);  // `f` is not used after this
        continue;
      }
      out += (first ? indentOf(*c, f) : std::string(" ")) + c->body();
      continue;
    }
    if (f.rest < f.block->components.size()) {
      const DHCPDConf_Component* c = f.block->components[f.rest++].get();
      if (written.count(c)) continue;
      if (auto* b = dynamic_cast<const DHCPDConf_Block*>(c)) {
        open(*b, indentOf(*b, f), false);
        continue;
      }
      out += indentOf(*c, f) + c->body() + "\n";
      continue;
    }
    if (!f.root) {
      if (!f.block->labels.empty()) out += f.indent + "\t" + f.block->labels + "\n";
      out += (f.block->closingIndent ? *f.block->closingIndent : f.indent) + "}";
    }
    stack.pop_back();
    // A block written among the components left over ends its own line.
    if (!stack.empty() && !stack.back().inLines) out += '\n';
  }
}

}  // namespace

std::string DHCPDConf_Block::asText() const {
  std::string out;
  writeTree(*this, getShifting(), out);
  return out;
}

}  // namespace zuvo::legacy
