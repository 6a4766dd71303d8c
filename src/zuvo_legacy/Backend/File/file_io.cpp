#include "zuvo_legacy/Backend/File/file_io.hpp"

#include "zuvo_legacy/Util/File/ini_file.hpp"

namespace zuvo::legacy::backend::file {

namespace {
constexpr int kLockTimeoutMs = 2000;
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
  IniFile file(path, kLockTimeoutMs, /*ignoreCase=*/false, /*raw=*/true);
  file.setSectionSequence(sequence);
  file.generate(doc);
}

}  // namespace zuvo::legacy::backend::file
