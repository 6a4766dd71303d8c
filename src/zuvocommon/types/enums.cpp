/*
 * Turns loosely written values into enumeration members and back into their fixed texts. Each
 * constructor passes its table and a case change to one shared lookup, whose index is cast
 * straight to the member; value() uses the member as an index into the same table. A failed lookup
 * throws, so no object is built from an unknown text.
 */
#include "zuvocommon/types/enums.hpp"

#include <array>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::common {

namespace {

// The order in each table must match the Member enum in the header, because positions are cast to
// members: "linux" at index 2 is LINUX.
constexpr std::array<std::string_view, 4> kOperatingSystems{"windows", "macos", "linux", "zuvo-local-image"};
constexpr std::array<std::string_view, 6> kArchitectures{"x86", "x64", "ia64", "arm", "arm64", "all"};
constexpr std::array<std::string_view, 2> kFirmwareTypes{"BIOS", "UEFI"};

template <std::size_t N>
int indexOf(const std::array<std::string_view, N>& values, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (values[i] == text) return static_cast<int>(i);
  return -1;
}

// Exact value first, then the text after the enumeration's case change.
template <std::size_t N, class Change>
int lookup(const std::array<std::string_view, N>& values, const Value& value, Change change, std::string_view name) {
  if (value.isText()) {
    int i = indexOf(values, value.asText());
    if (i >= 0) return i;
  }
  std::string text = change(forceString(value));
  int i = indexOf(values, text);
  // The message quotes the text after the case change, so "Solaris" is reported in lower case.
  if (i < 0) throw ValueError(quoteText(text) + " is not a valid " + std::string(name));
  return i;
}

}  // namespace

OperatingSystem::OperatingSystem(const Value& value)
    : m_(static_cast<Member>(lookup(kOperatingSystems, value, toLower, "OperatingSystem"))) {}

std::string_view OperatingSystem::value() const { return kOperatingSystems[m_]; }

Architecture::Architecture(const Value& value)
    : m_(static_cast<Member>(lookup(
          kArchitectures, value,
          [](std::string text) {
            text = toLower(std::move(text));
            // Aliases are replaced before the table search: "AMD64" becomes "amd64", then "x64",
            // found at index 1, which is X64.
            return text == "x86_64" || text == "amd64" ? std::string("x64") : text;
          },
          "Architecture"))) {}

std::string_view Architecture::value() const { return kArchitectures[m_]; }

std::string_view Architecture::inf_value() const { return m_ == X64 ? "amd64" : value(); }

FirmwareType::FirmwareType(const Value& value)
    : m_(static_cast<Member>(lookup(kFirmwareTypes, value, toUpper, "FirmwareType"))) {}

std::string_view FirmwareType::value() const { return kFirmwareTypes[m_]; }

}  // namespace zuvo::common
