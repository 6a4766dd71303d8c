#include "zuvocommon/objects/redaction.hpp"

#include <array>

namespace zuvo::common {
namespace {

constexpr std::array<std::string_view, 8> kSecretAttributes = {
    "zuvoHostKey", "oneTimePassword", "otpSecret", "passwordHash",
    "encryptedPassword", "tokenHash", "licenseKey", "password"};

}  // namespace

bool isSecretAttribute(std::string_view name) {
  for (auto secret : kSecretAttributes)
    if (secret == name) return true;
  return false;
}

Value redactSecrets(const Value& value) {
  if (value.isMap()) {
    Map out;
    out.reserve(value.asMap().size());
    for (const auto& [key, v] : value.asMap())
      out.append(key, isSecretAttribute(key) && !v.isNone() ? Value(kRedactedText) : redactSecrets(v));
    return Value(std::move(out));
  }
  if (value.isList()) {
    List out;
    out.kind = value.asList().kind;
    out.reserve(value.asList().size());
    for (const auto& v : value.asList()) out.push_back(redactSecrets(v));
    return Value(std::move(out));
  }
  return value;
}

std::string redactedDisplay(const Value& value) { return redactSecrets(value).str(); }

}  // namespace zuvo::common
