// String enumerations of the package and repository code.
//
// Each member equals its value text and shows as it. Construction from a
// Value looks the value up: first as a member's exact value, then after the
// enumeration's case change; no member throws zuvo::ValueError
// "'<value>' is not a valid <Enumeration>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common {

class OperatingSystem {
 public:
  enum Member : std::uint8_t { WINDOWS, MACOS, LINUX, ZUVO_LOCAL_IMAGE };
  constexpr OperatingSystem(Member m) : m_(m) {}
  /// Lookup; the text form is lower-cased before comparing.
  explicit OperatingSystem(const Value& value);
  constexpr operator Member() const { return m_; }
  std::string_view value() const;
  bool operator==(std::string_view text) const { return value() == text; }

 private:
  Member m_;
};

class Architecture {
 public:
  enum Member : std::uint8_t { X86, X64, IA64, ARM, ARM64, ALL };
  constexpr Architecture(Member m) : m_(m) {}
  /// Lookup; lower-cased, "x86_64" and "amd64" mean X64.
  explicit Architecture(const Value& value);
  constexpr operator Member() const { return m_; }
  std::string_view value() const;
  /// "amd64" for X64, the value for every other member.
  std::string_view inf_value() const;
  bool operator==(std::string_view text) const { return value() == text; }

 private:
  Member m_;
};

class FirmwareType {
 public:
  enum Member : std::uint8_t { BIOS, UEFI };
  constexpr FirmwareType(Member m) : m_(m) {}
  /// Lookup; upper-cased before comparing.
  explicit FirmwareType(const Value& value);
  constexpr operator Member() const { return m_; }
  std::string_view value() const;
  bool operator==(std::string_view text) const { return value() == text; }

 private:
  Member m_;
};

}  // namespace zuvo::common
