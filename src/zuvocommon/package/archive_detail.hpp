// Pieces shared by the files of the archive engine; not for other callers.
#pragma once

#include <cstdint>
#include <locale.h>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct archive_entry;  // libarchive's opaque header

namespace zuvo::common::logging {
class Logger;
}

namespace zuvo::common::package {

struct ArchiveFile;
struct ArchiveMember;
class ArchiveProgress;
class ArchiveProgressListener;

const logging::Logger& archive_logger();

/// The member's name as UTF-8 (the raw name when it has no UTF-8 form).
std::string entry_name(struct ::archive_entry* e);
/// Name, type and link target of a libarchive header.
ArchiveMember member_of_entry(struct ::archive_entry* e);

/// Runs the calling thread under C.UTF-8 for its lifetime, so that
/// libarchive writes and reads member names as UTF-8 whatever the process's
/// locale is (in the "C" locale it would mark non-ASCII names as binary).
class Utf8Locale {
 public:
  Utf8Locale() {
    // Made once per thread and kept: making a locale costs more than
    // reading a small member.
    static thread_local locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8) previous_ = ::uselocale(utf8);
  }
  ~Utf8Locale() {
    if (previous_) ::uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};


/// The last `count` suffixes of the file name, in order (".tar", ".zstd").
std::vector<std::string> last_suffixes(const std::filesystem::path& path, std::size_t count);
std::string last_suffix(const std::filesystem::path& path);

/// The version "zstd --version" reports ("0" without one). Throws
/// RuntimeError "Zstd not available." when the program is missing or fails.
std::string zstd_version();

/// The total size of `files`, logged; with a listener, `progress` is made
/// with that total and the listener registered.
std::int64_t start_creation_progress(const std::vector<ArchiveFile>& files, ArchiveProgressListener* listener,
                                     std::optional<ArchiveProgress>& progress);

/// Output of a child as the engine logs and reports it: decoded as UTF-8,
/// undecodable bytes dropped.
std::string output_text(const std::string& bytes);

}  // namespace zuvo::common::package
