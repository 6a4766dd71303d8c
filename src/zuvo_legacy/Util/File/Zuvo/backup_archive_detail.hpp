// Pieces shared by the two files of the backup archive; not for other callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zuvo::common::logging {
class Logger;
}
namespace zuvo::common::package {
class TarStreamReader;
}

namespace zuvo::legacy {

struct BackupBackend;

const common::logging::Logger& backupLogger();

/// Hex SHA-1 of the reader's current member, streamed; the bytes also go
/// to `fd` when it is not -1 (`target` names it in errors).
std::string hashMember(common::package::TarStreamReader& reader, std::int64_t* bytes, int fd, const std::string& target);

/// The backend's text setting `key`; absent, or ZuvoBackupFileError naming
/// backend and key when `required`.
std::optional<std::string> backendSetting(const BackupBackend& backend, std::string_view key, bool required);

/// Finishes what a killed restore of the file store at `base` left: a
/// restored tree whose host-key file (`keyFile`) was still staged gets it;
/// staged trees and files of restores are removed. Throws OSError.
void finishInterruptedRestore(const std::filesystem::path& base, const std::optional<std::filesystem::path>& keyFile);

}  // namespace zuvo::legacy
