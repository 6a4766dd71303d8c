/*
 * Extracts section names from bracketed header lines and strips double quotes from values.
 */
#include "zuvo_legacy/Util/File/driver_file_text.hpp"

#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::driverfile {

std::optional<std::string> sectionHeaderName(const std::string& line) {
  static const common::Regex header(R"(\[\s*([^\]]+)\s*\])");
  auto m = header.search(line);
  if (!m) return std::nullopt;
  // Trailing blanks stay: "[ a ]" gives "a ".
  return text::lstrip(m->group(1));
}

std::string unquote(std::string text) {
  // The size test keeps a lone quote from matching as both ends.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  if (text == "\"") return {};
  return text;
}

}  // namespace zuvo::legacy::driverfile
