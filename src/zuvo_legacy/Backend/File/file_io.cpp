#include "zuvo_legacy/Backend/File/file_io.hpp"

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/ini_file.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/value.hpp"
#include "zuvocommon/utils/pytext.hpp"

namespace zuvo::legacy::backend::file {

namespace {
constexpr int kLockTimeoutMs = 2000;

// A line boundary in a name or value would split its line on the next read
// and leave the file unreadable, as would a section name that does not read
// back: such a document is refused unwritten.
void requireOneLineEach(const std::string& path, const IniDocument& doc) {
  auto refuse = [&](const std::string& section, const std::string& what) {
    throw BackendBadValueError(fmt::format("Refusing to write '{}': {} of section {} holds a line break", path, what,
                                           Value(section).repr()));
  };
  for (const std::string& section : doc.sections()) {
    if (common::pytext::hasLineBreak(section)) refuse(section, "the name");
    // "[" + name + "]" must read back as the name: the reader strips it and
    // cuts comments at ";" and "#", and "[]" is no section header at all.
    if (section.empty() || common::pytext::strip(section) != section ||
        section.find_first_of(";#") != std::string::npos)
      throw BackendBadValueError(fmt::format("Refusing to write '{}': the section name {} would not read back", path,
                                             Value(section).repr()));
    for (const auto& [option, value] : doc.items(section)) {
      if (common::pytext::hasLineBreak(option)) refuse(section, "an option name");
      if (common::pytext::hasLineBreak(value))
        refuse(section, fmt::format("the value of option {}", Value(option).repr()));
    }
  }
}
}

const std::vector<std::string>& hostSectionSequence() {
  static const std::vector<std::string> sequence = {"info", "generalconfig", "localboot_product_states",
                                                    "netboot_product_states"};
  return sequence;
}

IniDocument readIni(const std::string& path, bool foldCase) {
  IniFile file(path, kLockTimeoutMs, foldCase, /*raw=*/true);
  return file.parse();
}

void writeIni(const std::string& path, const IniDocument& doc, const std::vector<std::string>& sequence) {
  requireOneLineEach(path, doc);
  IniFile file(path, kLockTimeoutMs, /*ignoreCase=*/false, /*raw=*/true);
  file.setSectionSequence(sequence);
  file.generate(doc);
}

}  // namespace zuvo::legacy::backend::file
