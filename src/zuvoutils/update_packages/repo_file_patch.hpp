// Rewriting the official repository files to the current layout of the
// official package server, and the line-keeping INI editor it works with:
// lines the rewrite does not change keep their exact bytes, comments and
// blank lines included.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::utils::update_packages {

/// The repository files shipped with the updater, in the order they are patched.
inline const std::vector<std::string> OFFICIAL_REPO_FILES = {"qel-linux.repo",       "qel-windows.repo",
                                                             "qel-macos.repo",       "qel-local_image.repo",
                                                             "testing.repo",         "experimental.repo"};
/// The root address of the official package server; one base URL per branch
/// ("stable", "testing", "experimental") lies below it.
inline const std::string OFFICIAL_REPO_ROOT = "https://packages.zuvo.example/repository";
/// The host name of the former official download server.
inline const std::string FORMER_DOWNLOAD_HOST = "download.zuvo.example";
/// The first line of a patched file, before the tools' version.
inline const std::string PATCH_MARK = "; This file has been patched by zuvo-package-updater";

/// An INI text kept line by line. Section names and keys are matched as
/// written for sections and without regard to case for keys; values are
/// read stripped, continuation lines (indented) joined by line breaks.
/// Lines before the first section header belong to no section.
class LineKeepingIni {
 public:
  explicit LineKeepingIni(std::string_view text);

  /// The section names in order of appearance.
  std::vector<std::string> sections() const;
  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  /// Replaces the value of an existing key (its key text and separator
  /// kept); an unchanged value leaves the lines as they are. Returns false
  /// when the key is not in the section.
  bool set(const std::string& section, const std::string& key, const std::string& value);
  /// The whole text.
  std::string text() const;

 private:
  struct Entry {
    std::size_t first;  // index of the key line
    std::size_t count;  // the key line and its continuation lines
  };
  std::optional<Entry> find(const std::string& section, const std::string& key) const;

  std::vector<std::string> lines_;
  bool finalNewline_ = false;
};

/// Rewrites the official repository files in `base_path` (see OFFICIAL_REPO_FILES):
/// the base URL of a section on the official or the former download server
/// becomes the official server's URL of the section's branch, and the branch
/// and old layout words leave its "dirs". A file whose first line carries
/// the patch mark of another version than 4.3.0.26 is left alone; a patched
/// file starts with the mark of the current version.
void patch_repo_files(const std::string& base_path);

}  // namespace zuvo::utils::update_packages
