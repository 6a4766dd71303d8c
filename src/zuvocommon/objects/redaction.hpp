// Redaction of secret attributes where objects or maps are written into
// messages or log lines: host keys, one-time passwords, password hashes,
// OTP secrets, token hashes and licence keys never show, whatever their length.
#pragma once

#include <string>
#include <string_view>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common {

/// The text that replaces a secret value.
inline constexpr std::string_view kRedactedText = "***redacted***";

/// Whether an attribute of that name holds a secret.
bool isSecretAttribute(std::string_view name);
/// Whether a parameter or member of that name holds a secret: its name says
/// password, key, secret, otp or passphrase, or it is a secret attribute.
bool isSecretName(std::string_view name);

/// A copy of value in which every map entry (at any depth) under a secret
/// attribute name is replaced by kRedactedText. Objects stay: their text
/// forms never show secrets.
Value redactSecrets(const Value& value);
/// The same with another test of which member names hold secrets.
Value redactSecrets(const Value& value, bool (*isSecret)(std::string_view name));

/// The display form of redactSecrets(value), for messages and log lines.
std::string redactedDisplay(const Value& value);

}  // namespace zuvo::common
