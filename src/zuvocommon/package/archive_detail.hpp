// Pieces shared by the files of the archive engine; not for other callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zuvo::common::logging {
class Logger;
}

namespace zuvo::common::package {

struct ArchiveFile;
class ArchiveProgress;
class ArchiveProgressListener;

const logging::Logger& archive_logger();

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
