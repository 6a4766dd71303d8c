// Message catalogs: one gettext domain per library, the English text as key
// and as fallback when no catalog or no translation is found.
//   "zuvo-utils":  the tools; catalogs in <program dir>/zuvo-utils_data/locale
//   "zuvo-legacy": the older library; catalogs in <program dir>/zuvo-legacy_data/locale
#pragma once

#include <string>
#include <string_view>

namespace zuvo::common::i18n {

inline constexpr std::string_view UTILS_DOMAIN = "zuvo-utils";
inline constexpr std::string_view LEGACY_DOMAIN = "zuvo-legacy";

/// The translation of `message` in `domain` (the message itself when none).
/// Binds the domain to its catalog directory on first use.
std::string translate(std::string_view domain, std::string_view message);

/// Binds `domain` to `directory` (holding <lang>/LC_MESSAGES/<domain>.mo)
/// instead of the one beside the program.
void bindDomain(std::string_view domain, const std::string& directory);

/// The directory `domain` is bound to (the one beside the program unless
/// bindDomain chose another).
std::string catalogDirectory(std::string_view domain);

/// Applies the user's locale (LC_ALL, LC_MESSAGES, LANGUAGE) to messages.
void initLocale();

}  // namespace zuvo::common::i18n
