// The older library's shared utilities: renderings of results (indented JSON,
// shell array assignments, HTML), host-key encryption, sizes and units,
// digests, random texts, file listing and directory removal; and, under the
// older names, the common core's object conversions and helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/value.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/regex.hpp"
#include "zuvocommon/utils/singleton.hpp"

namespace zuvo {
struct JsonOptions;
}

namespace zuvo::legacy {

/// Initialisation vector of the host-key encryption.
inline constexpr std::string_view BLOWFISH_IV = "WAVE7590";
inline constexpr std::string_view RANDOM_DEVICE = "/dev/urandom";
/// A number with a unit: digits, optionally points and digits, optional
/// blanks, up to four letters, digits or underscores.
inline constexpr std::string_view UNIT_REGEX = R"(^([0-9]+\.*[0-9]*)\s*(\w{0,4})$)";
/// Default alphabet of randomString.
inline constexpr std::string_view RANDOM_STRING_CHARACTERS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

ZUVO_DECLARE_ERROR(CryptoError, ValueError)
ZUVO_DECLARE_ERROR(BlowfishError, CryptoError)

/// Objects of the object model at the top and inside lists become their
/// serialised maps (not deep into maps).
using common::serialize;

/// Compact JSON of the deeply serialised value.
std::string toJson(const Value& value);
/// Decoded JSON; a map at the top gets "type" `objectType` when given; then
/// deserialize (not deep). JSON errors propagate.
Value fromJson(std::string_view json, const std::optional<std::string>& objectType = std::nullopt,
               bool preventObjectCreation = false);
/// Maps naming a registered class in "type" (at the top or in a list at the
/// top) become objects, unless `preventObjectCreation`.
Value deserialize(Value value, bool preventObjectCreation = false);

/// A new host key: 32 lower-case hexadecimal digits from 16 random bytes.
inline constexpr auto& generateZuvoHostKey = common::generate_zuvo_host_key;
using common::Singleton;

/// JSON indented by 4, non-ASCII escaped, no final line break.
std::string objectToBeautifiedText(const Value& value);
/// The JSON options of that text.
JsonOptions beautifiedTextOptions();

/// Shell array assignments: "RESULT" and, for each nested list or map in
/// depth-first order, "RESULT<n>". Values are double-quoted with \ " $ `
/// escaped; map keys other than letters, digits, "_", "." and "-" are
/// single-quoted. Variables already in `bashVars` are kept.
Map objectToBash(const Value& value, Map bashVars = {});
/// The same variables as each is complete, in the order the admin tool
/// prints them: the last numbered first, down to "RESULT1", then "RESULT"
/// (nothing is held but the variable being made). Objects of the object
/// model are taken as their serialised maps wherever they are met.
void objectToBashVariables(const Value& value,
                           const std::function<void(const std::string& name, const std::string& text)>& sink);

/// HTML rendering with nested blocks.
std::string objectToHtml(const Value& value, int level = 0);
std::string replaceSpecialHTMLCharacters(const Value& value);

/// Blowfish-CBC with BLOWFISH_IV and zero padding; key and result in hexadecimal.
std::string blowfishEncrypt(std::string_view key, std::string_view cleartext);
std::string blowfishDecrypt(std::string_view key, std::string_view crypt);

/// True when the condition ("==", "=", "", "<", "<=", ">", ">=") holds between the versions.
bool compareVersions(std::string_view version1, std::string_view condition, std::string_view version2);

/// MD5 of the file's bytes as 32 lower-case hexadecimal digits.
std::string md5sum(const std::string& filename);

std::string randomString(std::size_t length, std::string_view characters = RANDOM_STRING_CHARACTERS);

/// "1KiB", "2kB", ... (base 10, or any other base for powers of 1024).
std::string formatFileSize(std::int64_t size, int base = 2);

/// "2.4 GHz" -> 2400000000.0, "4 GB" -> 4294967296; other texts unchanged.
Value removeUnit(const Value& value);

/// "YYYY-MM-DD HH:MM:SS" (or "YYYY-MM-DD") of secs in local time; 0 means now.
using common::timestamp;

/// Relative paths below `directory` (patterns are searched in entry names).
struct FindFilesOptions {
  std::string prefix;
  std::optional<std::string> excludeDir, excludeFile, includeDir, includeFile;
  bool returnDirs = true;
  bool returnLinks = true;
  bool followLinks = false;
};
/// Lazy form: hands each path to `yield` as it is found; `yield` returns
/// false to stop the walk.
void findFilesGenerator(const std::string& directory, const FindFilesOptions& options,
                        const std::function<bool(const std::string&)>& yield);
std::vector<std::string> findFiles(const std::string& directory, const FindFilesOptions& options = {});

/// Whether `value` is a compiled regular expression: a common::Regex, or a
/// pointer to one that is set. Text never is one, whatever it holds, and
/// neither is a Value (its kinds hold no compiled expression).
template <class T>
bool isRegularExpressionPattern(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, common::Regex>) {
    return true;
  } else if constexpr (std::is_pointer_v<U>) {
    return std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, common::Regex> && value != nullptr;
  } else {
    return false;
  }
}

/// Removes the directory with everything below it.
void removeDirectory(const std::string& directory);

/// Takes elements from [first, last) as they are needed and hands groups of
/// `size` of them to `yield` (the last group shorter); yields nothing for an
/// empty range or a size of 0. `yield` returns false to stop.
template <class InputIt, class Yield>
void chunk(InputIt first, InputIt last, std::size_t size, Yield&& yield) {
  if (size == 0) return;
  std::vector<typename std::iterator_traits<InputIt>::value_type> group;
  group.reserve(size);
  for (; first != last; ++first) {
    group.push_back(*first);
    if (group.size() == size) {
      if (!yield(std::as_const(group))) return;
      group.clear();
    }
  }
  if (!group.empty()) yield(std::as_const(group));
}

/// Fully qualified name of `name`, or of this host: ZUVO_HOST_ID (or, when
/// unset or empty, ZUVO_HOSTNAME) when fully qualified, else the resolver's.
std::string getfqdn(const std::string& name = {});
/// This host's name as getfqdn() finds it, but not coerced: a name of fewer
/// than three labels ("vm", "box.test") is returned as the system gives it.
std::string getSystemFqdn();

/// Whether the address lies in the network (prefix notation); IPv4-mapped
/// IPv6 addresses count as their IPv4 address.
inline constexpr auto& ipAddressInNetwork = common::ip_address_in_network;

}  // namespace zuvo::legacy
