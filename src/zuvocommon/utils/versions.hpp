// Ordering of version texts and the comparison of product and package
// versions with a condition.
//
// Legacy version key: the text lower-cased and cut into digit runs, letter
// runs, "." and "-"; "pre"/"preview"/"rc" sort as "c", "dev" as "@", "-" as
// "final-"; digit runs are zero-padded to 8 places; other items get "*" in
// front; trailing zero items and "*final-" items are dropped before a
// pre-release item. So 1.0 == 1.0.0, 1.0rc1 < 1.0, 2.9 < 2.10, 1.0-2 < 1.0-10.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuvo::common {

/// The legacy version key of a text.
std::vector<std::string> legacy_version_key(std::string_view version);

/// A version value: keeps its text, compares by its key alone.
class LegacyVersion {
 public:
  explicit LegacyVersion(std::string text);
  const std::string& str() const { return text_; }
  const std::vector<std::string>& key() const { return key_; }
  bool operator==(const LegacyVersion& other) const { return key_ == other.key_; }
  auto operator<=>(const LegacyVersion& other) const { return key_ <=> other.key_; }

 private:
  std::string text_;
  std::vector<std::string> key_;
};

struct LegacyVersionHash {
  std::size_t operator()(const LegacyVersion& v) const;
};

/// productVersion "-" packageVersion.
std::string combine_versions(std::string_view productVersion, std::string_view packageVersion);
/// The same for any object with getProductVersion/getPackageVersion.
template <typename T>
  requires requires(const T& t) {
    t.getProductVersion();
    t.getPackageVersion();
  }
std::string combine_versions(const T& obj) {
  return combine_versions(std::string_view(obj.getProductVersion()), std::string_view(obj.getPackageVersion()));
}

/// True when `condition` ("==", "=", "" for equality; "<", "<=", ">", ">=")
/// holds between the two versions ("<product>[-<package>]", anything from
/// "~" on ignored). Throws ValueError "Bad package version provided: '<v>'"
/// or "Bad condition <c> provided to compare_versions".
bool compare_versions(std::string_view version1, std::string_view condition, std::string_view version2);

}  // namespace zuvo::common
