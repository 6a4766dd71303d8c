/*
 * Copies a value tree with its secrets replaced by a fixed text. redactSecrets recurses through
 * maps and lists and puts each map key to a name test; the one-argument form uses
 * isSecretAttribute, an exact, case-sensitive match. isSecretName is a looser test, on lower-cased
 * parts of the name. redactedDisplay turns the redacted copy into text.
 */
#include "zuvocommon/objects/redaction.hpp"

#include <array>
#include <cctype>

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

Value redactSecrets(const Value& value) { return redactSecrets(value, &isSecretAttribute); }

Value redactSecrets(const Value& value, bool (*isSecret)(std::string_view name)) {
  if (value.isMap()) {
    Map out;
    out.reserve(value.asMap().size());
    // A secret entry is replaced whole, whatever it holds; a none value stays none, so the copy
    // still shows that nothing was set.
    for (const auto& [key, v] : value.asMap())
      out.append(key, isSecret(key) && !v.isNone() ? Value(kRedactedText) : redactSecrets(v, isSecret));
    return Value(std::move(out));
  }
  if (value.isList()) {
    List out;
    out.kind = value.asList().kind;
    out.reserve(value.asList().size());
    for (const auto& v : value.asList()) out.push_back(redactSecrets(v, isSecret));
    return Value(std::move(out));
  }
  return value;
}

std::string redactedDisplay(const Value& value) { return redactSecrets(value).str(); }

bool isSecretName(std::string_view name) {
  std::string n(name);
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view part : {"password", "key", "secret", "otp", "passphrase"})
    if (n.find(part) != std::string::npos) return true;
  return isSecretAttribute(name);
}

}  // namespace zuvo::common
