/*
 * Turns values into JSON, shell variables and HTML, and offers helpers for Blowfish text, random
 * strings, sizes with units, directory walks and host names. The renderings start from a value
 * tree and recurse through it; the shell one numbers nested containers and hands each finished
 * variable to a sink. Encryption and decryption share the key preparation and the CBC step, which
 * relies on its callers for whole 8-byte blocks. File searches run through one recursive walker
 * that reports paths to a callback and ends when that returns false. Host names come from the
 * environment first and from the resolver otherwise.
 */
#include "zuvo_legacy/Util/util.hpp"

#include "zuvocommon/utils/versions.hpp"

// Blowfish is only in OpenSSL's legacy provider through EVP; the low-level
// cipher works without loading any provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <unicode/ustring.h>

#include <dirent.h>
#include <netdb.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <span>

#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/file_hash.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

bool isContainer(const Value& v) { return v.isList() || v.isMap(); }

// Gives -1 for anything that is no hexadecimal digit; both decoders test for a negative value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Strict hexadecimal decoding; throws with the reason.
std::string unhexlify(std::string_view text) {
  // Checked first, so the loop can read text[i + 1] without a bounds test.
  if (text.size() % 2) throw ValueError("Odd-length string");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) throw ValueError("Non-hexadecimal digit found");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

/// Hexadecimal decoding that allows white space between byte pairs.
std::string fromHex(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // White space is skipped only before a pair: "4a 4b" decodes, while "4 a" fails at position 1.
  // strchr also finds the terminating zero of its list, so the extra test of text[i] keeps a NUL
  // byte from passing as white space.
  while (true) {
    while (i < n && std::strchr(" \t\n\r\v\f", text[i]) && text[i]) ++i;
    if (i >= n) break;
    int hi = hexDigit(text[i]);
    // A lone last digit counts as a bad pair: "4a 4" is reported at position 4, just past the end.
    int lo = i + 1 < n ? hexDigit(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) {
      throw ValueError(fmt::format("non-hexadecimal number found in fromhex() arg at position {}",
                                   hi < 0 ? i : i + 1));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Takes the key as hexadecimal text and expands it into the cipher's schedule. A missing or
// undecodable key is a BlowfishError; one that decodes to a wrong length is a ValueError.
BF_KEY prepareKey(std::string_view key) {
  if (key.empty()) throw BlowfishError("Missing key");
  std::string raw;
  try {
    raw = unhexlify(key);
  } catch (const ValueError& e) {
    throw BlowfishError("Unable to prepare key: " + e.message());
  }
  // Blowfish takes keys of 32 to 448 bits, so the hexadecimal text must have 8 to 112 digits.
  if (raw.size() < 4 || raw.size() > 56) {
    throw ValueError(fmt::format("Incorrect Blowfish key length ({} bytes)", raw.size()));
  }
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(raw.size()), reinterpret_cast<const unsigned char*>(raw.data()));
  return schedule;
}

// Needs input in whole 8-byte blocks: OpenSSL writes full blocks, and `out` is only as long as the
// input. blowfishEncrypt pads to that length and blowfishDecrypt refuses anything else.
std::string blowfishCbc(const BF_KEY& schedule, const std::string& input, int direction) {
  std::string out(input.size(), '\0');
  // A local copy, because BF_cbc_encrypt overwrites the vector as it goes; every call has to start
  // from the same one or decryption would not match encryption.
  unsigned char iv[8];
  std::memcpy(iv, BLOWFISH_IV.data(), 8);
  if (!input.empty()) {
    BF_cbc_encrypt(reinterpret_cast<const unsigned char*>(input.data()), reinterpret_cast<unsigned char*>(out.data()),
                   static_cast<long>(input.size()), &schedule, iv, direction);
  }
  return out;
}

// Asks ICU only for the converted length, with no buffer to write to. Valid text that is not empty
// therefore ends in U_BUFFER_OVERFLOW_ERROR, which counts as success here; malformed bytes give a
// different error.
bool validUtf8(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status) || status == U_STRING_NOT_TERMINATED_WARNING;
}

// ------------------------------------------------------------ shell rendering

/// The text form of a scalar in the shell rendering.
std::string scalarTextForm(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::text: return v.asText();
    // Capitalised as in Python, unlike the lower-case words of the HTML rendering.
    case Value::Kind::boolean: return v.asBool() ? "True" : "False";
    case Value::Kind::integer: return std::to_string(v.asInt());
    case Value::Kind::floating: return floatRepr(v.asDouble());
    default: return v.str();
  }
}

// None becomes an empty pair of quotes. In other text the four characters that keep a meaning
// inside double quotes get a backslash, so the shell takes them literally: a$b becomes "a\$b".
std::string shellScalar(const Value& v) {
  if (v.isNone()) return "\"\"";
  std::string out = "\"";
  for (char c : scalarTextForm(v)) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

/// A key of plain characters stands as it is; any other is single-quoted.
std::string shellKey(const std::string& key) {
  bool plain = !key.empty();
  // Read as unsigned char because isalnum is undefined for negative values; the 0x80 limit keeps
  // letters of a wider locale from counting as plain.
  for (unsigned char c : key) {
    if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '.' && c != '-') plain = false;
  }
  if (plain) return key;
  // Nothing can be escaped inside single quotes, so a quote in the key closes them, adds an
  // escaped quote and opens them again: it's becomes 'it'\''s'. An empty key becomes ''.
  std::string out = "'";
  for (char c : key) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

/// Calls `f` with `v` as the shell rendering sees it: an object of the
/// object model as its serialised map, anything else as it is (no copy).
template <class F>
void asRendered(const Value& v, F&& f) {
  if (v.isObject()) {
    // Lives only until `f` returns, so `f` must not keep pointers or references into it.
    const Value map = v.asObject()->toWireValue();
    f(map);
  } else {
    f(v);
  }
}

/// The shell rendering's variables, handed on as each is complete. Every
/// nested list or map gets the next number in the order of a depth-first
/// walk; the variables come in the reverse of that order, so a container's
/// own variable follows those of everything inside it and "RESULT" comes
/// last. Only one variable's text is held at a time.
class BashVariables {
 public:
  using Sink = std::function<void(const std::string& name, const std::string& text)>;
  // Keeps a reference to the sink, which must therefore outlive this object.
  explicit BashVariables(const Sink& sink) : sink_(sink) {}

  // A scalar has no variables of its own below it and gives the single variable RESULT; a
  // container starts the numbering at 0.
  void run(const Value& value) {
    asRendered(value, [&](const Value& v) {
      if (isContainer(v)) {
        emit(v, 0);
      } else {
        sink_("RESULT", shellScalar(v));
      }
    });
  }

 private:
  /// How many lists and maps `v` is and holds.
  static std::size_t count(const Value& v) {
    // Stays 0 for a scalar. [1, [2, 3], {"a": []}] counts 4: the outer list, the inner list, the
    // map and the empty list in it.
    std::size_t n = 0;
    asRendered(v, [&](const Value& r) {
      if (r.isList()) {
        n = 1;
        for (const Value& e : r.asList()) n += count(e);
      } else if (r.isMap()) {
        n = 1;
        for (const auto& entry : r.asMap()) n += count(entry.second);
      }
    });
    return n;
  }

  /// The number of each element's own variable (0 for a scalar).
  static std::vector<std::size_t> numbersOf(std::span<const Value* const> elements, std::size_t number) {
    std::vector<std::size_t> numbers;
    numbers.reserve(elements.size());
    // A container element takes `next` and then reserves numbers for everything inside it. In [1,
    // [2, 3], {"a": []}], numbered 0, the elements get 0, 1 and 2, and the empty list within the
    // map later gets 3. 0 can mean "scalar" because only the outermost container has that number,
    // and it is nobody's element.
    std::size_t next = number + 1;
    for (const Value* e : elements) {
      const std::size_t n = count(*e);
      numbers.push_back(n ? next : 0);
      next += n;
    }
    return numbers;
  }

  /// Renders the container `v` (already as the rendering sees it) numbered `number`.
  void emit(const Value& v, std::size_t number) {
    // Points into `v`, which must stay alive through the recursion; for an object, asRendered
    // holds the serialised map that long.
    std::vector<const Value*> elements;
    if (v.isList()) {
      for (const Value& e : v.asList()) elements.push_back(&e);
    } else {
      for (const auto& entry : v.asMap()) elements.push_back(&entry.second);
    }
    const std::vector<std::size_t> numbers = numbersOf(elements, number);
    // Goes backwards and descends before this container's own text is built, which yields the
    // reverse numbering: the four containers of the example under numbersOf arrive as RESULT3,
    // RESULT2, RESULT1, RESULT. It also means no half-built text is held while the inner ones are
    // rendered.
    for (std::size_t i = elements.size(); i-- > 0;) {
      if (numbers[i]) asRendered(*elements[i], [&](const Value& r) { emit(r, numbers[i]); });
    }
    // A nested container is not written out in place but referred to by its variable: [1, [2]]
    // gives the lines "1" and RESULT1=${RESULT1[*]} between the parentheses. In a map the key
    // takes the place of the name before the equals sign.
    std::string text = "(\n";
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const std::string name = "RESULT" + std::to_string(numbers[i]);
      if (v.isList()) {
        text += numbers[i] ? name + "=${" + name + "[*]}" : scalarOf(*elements[i]);
      } else {
        // Relies on entries() having the same order as the loop that filled `elements`.
        text += shellKey(v.asMap().entries()[i].first) + "=";
        text += numbers[i] ? "${" + name + "[*]}" : scalarOf(*elements[i]);
      }
      text += '\n';
    }
    text += ")";
    sink_(number == 0 ? std::string("RESULT") : "RESULT" + std::to_string(number), text);
  }

  static std::string scalarOf(const Value& v) {
    std::string out;
    asRendered(v, [&](const Value& r) { out = shellScalar(r); });
    return out;
  }

  const Sink& sink_;
};

// ------------------------------------------------------------- HTML rendering

std::string htmlRender(const Value& v, int level) {
  // Wraps the items in an indented block, so nesting deepens the indentation by itself; an empty
  // container is just its two brackets.
  auto block = [&](const char* open, const char* close, const std::vector<std::string>& items) {
    std::string out = open;
    if (!items.empty()) {
      out += "<div style=\"padding-left: 3em;\">";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",<br />\n";
        out += items[i];
      }
      out += "</div>";
    }
    return out + close;
  };
  switch (v.kind()) {
    case Value::Kind::list: {
      std::vector<std::string> items;
      for (const Value& e : v.asList()) items.push_back(htmlRender(e, level + 1));
      return block("[", "]", items);
    }
    case Value::Kind::map: {
      std::vector<std::string> items;
      for (const auto& [key, e] : v.asMap()) {
        // The key goes through the same rendering as a text value, so it is quoted and its special
        // characters are replaced.
        items.push_back("<font class=\"json_key\">" + htmlRender(Value(key), level + 1) +
                        "</font>: " + htmlRender(e, level + 1));
      }
      return block("{", "}", items);
    }
    case Value::Kind::boolean: return v.asBool() ? "true" : "false";
    case Value::Kind::none: return "null";
    case Value::Kind::text: return "\"" + replaceSpecialHTMLCharacters(v) + "\"";
    default: return replaceSpecialHTMLCharacters(v);
  }
}

// ------------------------------------------------------------------ findFiles

struct FileWalker {
  // Holds references to the options and the callback, so a walker must not outlive the call that
  // made it.
  const FindFilesOptions& options;
  std::optional<common::Regex> excludeDir, excludeFile, includeDir, includeFile;
  const std::function<bool(const std::string&)>& yield;

  static std::optional<common::Regex> compile(const std::optional<std::string>& p) {
    // An absent or empty pattern means no filter at all, on the excluding as well as the including
    // side.
    if (!p || p->empty()) return std::nullopt;
    return std::optional<common::Regex>(std::in_place, *p);
  }

  /// Returns false when the consumer asked to stop.
  bool walk(const std::string& directory, const std::string& prefix) {
    // Names are collected and the directory is closed before anything is visited, so a deep tree
    // keeps no chain of open handles.
    std::vector<std::string> names;
    {
      std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
      // Throws for a subdirectory too, so one unreadable directory that is not excluded ends the
      // whole walk.
      if (!dir) OSError::raiseFromErrno(errno, directory);
      while (dirent* e = readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
      }
    }
    for (const std::string& name : names) {
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      const std::string abs = directory + "/" + name;
      struct stat lst {}, st {};
      // An entry that has vanished since the listing is passed over.
      if (lstat(abs.c_str(), &lst) != 0) continue;
      const bool isLink = S_ISLNK(lst.st_mode);
      if (isLink && !options.returnLinks && !options.followLinks) continue;
      // Follows a link to its target. A broken link fails here and is treated as a file.
      const bool isDir = stat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      // A link to a directory is entered only with followLinks; with returnLinks alone it falls to
      // the other branch, meets the file filters and is reported like a file.
      if (isDir && (!isLink || options.followLinks)) {
        // The patterns see the bare name, not the path. A directory that is filtered out takes
        // everything below it along, whatever the file patterns say.
        if (excludeDir && excludeDir->matches(name)) {
          logger().debug("Excluding dir '" + name + "' and containing files");
          continue;
        }
        if (includeDir && !includeDir->matches(name)) continue;
        // A directory is reported before its contents.
        if (options.returnDirs && !yield(rel)) return false;
        if (!walk(abs, rel)) return false;
      } else {
        if (excludeFile && excludeFile->matches(name)) continue;
        if (includeFile && !includeFile->matches(name)) continue;
        if (!yield(rel)) return false;
      }
    }
    return true;
  }
};

/// The resolver's fully qualified form of a name (this host's when empty);
/// the name itself when the resolver knows no better.
std::string resolverFqdn(std::string name) {
  if (name.empty() || name == "0.0.0.0") {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) == 0) name = buf;
  }
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* info = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &info) != 0) return name;
  // Copied before freeaddrinfo releases the memory it points to.
  std::string canonical = info && info->ai_canonname ? info->ai_canonname : name;
  freeaddrinfo(info);
  // A canonical name without a dot is no more qualified than what was asked for, so the given name
  // is kept.
  return canonical.find('.') != std::string::npos ? canonical : name;
}

}  // namespace

// ======================================================================== API

std::string toJson(const Value& value) { return common::to_json(value, true); }

Value fromJson(std::string_view json, const std::optional<std::string>& objectType, bool preventObjectCreation) {
  return common::from_json(json, objectType, preventObjectCreation);
}

Value deserialize(Value value, bool preventObjectCreation) {
  return common::deserialize(std::move(value), false, preventObjectCreation);
}

// No blank follows the comma because with an indent each item starts a new line; characters beyond
// ASCII are written as escapes.
JsonOptions beautifiedTextOptions() {
  JsonOptions options;
  options.indent = 4;
  options.item_separator = ",";
  options.key_separator = ": ";
  options.ensure_ascii = true;
  return options;
}

std::string objectToBeautifiedText(const Value& value) { return json_encode(serialize(value), beautifiedTextOptions()); }

// Adds the variables to those already in `bashVars`; entries of the same name are overwritten and
// others stay.
Map objectToBash(const Value& value, Map bashVars) {
  bashVars.set("RESULT", "");
  // Collected first because the sink receives them in reverse numbering order, while the map
  // should list them forwards.
  std::vector<std::pair<std::string, std::string>> made;
  objectToBashVariables(serialize(value), [&](const std::string& name, const std::string& text) {
    made.emplace_back(name, text);
  });
  // In numbering order: "RESULT" first, then "RESULT1" and on.
  for (auto it = made.rbegin(); it != made.rend(); ++it) bashVars.set(it->first, std::move(it->second));
  return bashVars;
}

void objectToBashVariables(const Value& value,
                           const std::function<void(const std::string& name, const std::string& text)>& sink) {
  BashVariables(sink).run(value);
}

std::string objectToHtml(const Value& value, int level) {
  // Only level 0 serialises; a caller that passes another level must hand over a value that is
  // already serialised.
  return htmlRender(level == 0 ? serialize(value) : value, level);
}

// The order matters: "&" is replaced before the steps that insert entities, or their own "&" would
// be replaced again, and the line break comes last because its tag contains a blank and angle
// brackets. Dropping "\r" makes a Windows line end a single break.
std::string replaceSpecialHTMLCharacters(const Value& value) {
  // One after another, in this order: a tab ends up as three "&nbsp;".
  static const std::vector<std::pair<std::string, std::string>> replacements = {
      {"\r", ""},   {"\t", "   "}, {"&", "&amp;"}, {"\"", "&quot;"}, {"'", "&apos;"},
      {" ", "&nbsp;"}, {"<", "&lt;"}, {">", "&gt;"},  {"\n", "<br />\n"}};
  return common::replace_placeholders(value.str(), replacements);
}

std::string blowfishEncrypt(std::string_view key, std::string_view cleartext) {
  const BF_KEY schedule = prepareKey(key);
  std::string data(cleartext);
  // Pads with zero bytes to a full block: 5 bytes get 3 more, 16 get none. The amount is not
  // recorded, so blowfishDecrypt strips all trailing zeros and a cleartext that itself ends in
  // them comes back shorter.
  if (data.size() % 8) data.append(8 - data.size() % 8, '\0');
  return common::hexlify(blowfishCbc(schedule, data, BF_ENCRYPT));
}

std::string blowfishDecrypt(std::string_view key, std::string_view crypt) {
  const BF_KEY schedule = prepareKey(key);
  // Text that is not hexadecimal leaves here as a ValueError, not as a BlowfishError.
  const std::string data = fromHex(crypt);
  if (data.size() % 8) {
    logger().debug("Failed to decrypt: length " + std::to_string(data.size()) + " is not a multiple of 8");
    throw BlowfishError("Failed to decrypt");
  }
  std::string clear = blowfishCbc(schedule, data, BF_DECRYPT);
  // Without any byte other than zero the result is the empty string.
  auto last = clear.find_last_not_of('\0');
  clear.resize(last == std::string::npos ? 0 : last + 1);
  // The cipher reports no error for a wrong key; output that is not valid UTF-8 is one way it can
  // show.
  if (!validUtf8(clear)) {
    logger().error("Failed to convert decrypted text to unicode.");
    throw BlowfishError("Failed to convert decrypted text to unicode.");
  }
  return clear;
}

bool compareVersions(std::string_view version1, std::string_view condition, std::string_view version2) {
  return common::compare_versions(version1, condition, version2);
}

std::string md5sum(const std::string& filename) { return common::compute_file_hash(filename, "md5"); }

// `length` counts characters, so the result may have up to four times as many bytes. A character
// listed twice is twice as likely.
std::string randomString(std::size_t length, std::string_view characters) {
  // A length beyond this is a mistake, not a wish: it would take the memory.
  constexpr std::size_t kLongest = std::size_t{1} << 24;
  if (length > kLongest) throw ValueError(fmt::format("randomString: length {} is beyond {}", length, kLongest));
  // The alphabet is a list of characters (UTF-8 sequences), not bytes.
  std::vector<std::string_view> alphabet;
  for (std::size_t i = 0; i < characters.size();) {
    unsigned char c = static_cast<unsigned char>(characters[i]);
    // The lead byte tells the length of a sequence: 0xC3 shifted right by 5 is 6, hence 2 bytes.
    // Stray bytes count as one character each.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off at the end of the text is taken as far as it goes.
    n = std::min(n, characters.size() - i);
    alphabet.push_back(characters.substr(i, n));
    i += n;
  }
  if (alphabet.empty()) {
    if (length == 0) return {};
    throw IndexError("Cannot choose from an empty sequence");
  }
  // One generator per thread, seeded at its first use, so calls from several threads need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(generator)];
  return out;
}

// Base 10 selects the decimal units, any other base the binary ones. Every negative size is below
// the first limit and is printed in bytes.
std::string formatFileSize(std::int64_t size, int base) {
  struct Step {
    double limit;
    double divisor;
    const char* unit;
  };
  static constexpr std::array<Step, 5> decimal{{{1e3, 1, "B"}, {1e6, 1e3, "kB"}, {1e9, 1e6, "MB"},
                                                {1e12, 1e9, "GB"}, {HUGE_VAL, 1e12, "TB"}}};
  static constexpr std::array<Step, 5> binary{{{1024.0, 1, "B"},
                                               {1048576.0, 1024.0, "KiB"},
                                               {1073741824.0, 1048576.0, "MiB"},
                                               {1099511627776.0, 1073741824.0, "GiB"},
                                               {HUGE_VAL, 1099511627776.0, "TiB"}}};
  const auto& steps = base == 10 ? decimal : binary;
  const auto s = static_cast<double>(size);
  for (const Step& step : steps) {
    // Compares the size before rounding, so 999999 in decimal stays below 1e6 and prints as
    // 1000kB. In binary 1536 gives 1.5 and prints as 2KiB, and 2560 gives 2.5 and also prints as
    // 2KiB. The last limit is infinite, so some step always matches.
    if (s < step.limit) {
      // nearbyint rounds an exact half to the even neighbour.
      return fmt::format("{}{}", static_cast<std::int64_t>(std::nearbyint(s / step.divisor)), step.unit);
    }
  }
  return {};
}

// Splits text into number and unit and scales the number by the unit's prefix. Text that does not
// match, or whose number cannot be read or does not fit 64 bits, comes back unchanged as text.
Value removeUnit(const Value& value) {
  static const common::Regex unitPattern(UNIT_REGEX);
  const std::string text = value.str();
  const auto match = unitPattern.match(text);
  if (!match) return Value(text);
  const std::string& numberText = (*match)[1];
  std::string unit = (*match)[2];

  Value number;
  if (numberText.find('.') != std::string::npos) {
    if (numberText.find('.') != numberText.rfind('.')) return Value(text);  // "1..5" is no number
    number = std::stod(numberText);
  } else {
    try {
      number = static_cast<std::int64_t>(std::stoll(numberText));
    } catch (const std::out_of_range&) {
      return Value(text);
    }
  }

  std::int64_t multiplier = 1000;
  // The lower-case copy serves only to recognise the ending; `unit` keeps its case because m and M
  // are different prefixes.
  std::string lower = unit;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto endsWith = [](const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  // Cuts off the base unit so that only the prefix remains, and chooses 1024 for bits and bytes,
  // 1000 for the rest. "bits" has to be tested before the plain "s", which would match it too.
  if (endsWith(lower, "hz")) {
    unit.resize(unit.size() - 2);
  } else if (endsWith(lower, "bits")) {
    multiplier = 1024;
    unit.resize(unit.size() - 4);
  } else if (endsWith(lower, "b")) {
    multiplier = 1024;
    unit.resize(unit.size() - 1);
  } else if (endsWith(lower, "s") || endsWith(lower, "v")) {
    unit.resize(unit.size() - 1);
  }

  const auto m = static_cast<double>(multiplier);
  // Whole numbers stay integers and others stay floating: 10MB becomes the integer 10 * 1024 *
  // 1024 = 10485760, and 1.5kHz becomes 1500.0.
  auto times = [&](std::int64_t factor) {
    return number.isInt() ? Value(number.asInt() * factor) : Value(number.asDouble() * static_cast<double>(factor));
  };
  // Without a prefix the zero character matches no case and the number is returned unscaled. The
  // dividing prefixes give a floating value even for a whole number: 5ms becomes 0.005.
  const char last = unit.empty() ? '\0' : unit.back();
  if (last == 'n') return Value(number.asDouble() / (m * m));
  if (last == 'm') return Value(number.asDouble() / m);
  if (last == 'k' || last == 'K') return times(multiplier);
  if (last == 'M') return times(multiplier * multiplier);
  if (last == 'G') return times(multiplier * multiplier * multiplier);
  return number;
}

void findFilesGenerator(const std::string& directory, const FindFilesOptions& options,
                        const std::function<bool(const std::string&)>& yield) {
  FileWalker walker{options,
                    FileWalker::compile(options.excludeDir),
                    FileWalker::compile(options.excludeFile),
                    FileWalker::compile(options.includeDir),
                    FileWalker::compile(options.includeFile),
                    yield};
  // The result is dropped: a walk the callback ended early looks the same to the caller as a
  // complete one.
  walker.walk(directory, options.prefix);
}

std::vector<std::string> findFiles(const std::string& directory, const FindFilesOptions& options) {
  std::vector<std::string> out;
  findFilesGenerator(directory, options, [&out](const std::string& path) {
    out.push_back(path);
    return true;
  });
  return out;
}

void removeDirectory(const std::string& directory) {
  logger().debug("Removing directory: " + directory);
  struct stat st {};
  // remove_all treats a missing path as success, so this test is what makes it an error. lstat
  // looks at a link itself, and remove_all likewise removes the link and not its target.
  if (lstat(directory.c_str(), &st) != 0) OSError::raiseFromErrno(errno, directory);
  // Names are handled as raw bytes, so undecodable names need no second pass.
  std::error_code ec;
  std::filesystem::remove_all(directory, ec);
  if (ec) OSError::raiseFromErrno(ec.value(), directory);
}

// Takes the first of the two variables that is set and not empty. If that one is not fully
// qualified the resolver is asked next; ZUVO_HOSTNAME is not tried after a bad ZUVO_HOST_ID.
std::string getSystemFqdn() {
  const char* env = std::getenv("ZUVO_HOST_ID");
  if (!env || !*env) env = std::getenv("ZUVO_HOSTNAME");
  if (env && *env) {
    try {
      // Called only for its check; the variable's text is returned as it was written.
      common::forceFqdn(Value(env));
      return env;
    } catch (const ValueError&) {
      // not fully qualified: ask the resolver
    }
  }
  // May still be a name without a domain if the resolver knows none; getfqdn passes it through
  // forceFqdn, which then throws.
  return resolverFqdn({});
}

std::string getfqdn(const std::string& name) {
  if (!name.empty()) return common::forceFqdn(Value(resolverFqdn(name)));
  return common::forceFqdn(Value(getSystemFqdn()));
}

}  // namespace zuvo::legacy
