// Rewriting a file whole so that readers see either the old or the new
// content: the text goes to a private temporary file (mkstemp) in the same
// directory that takes the old file's owner, group and mode, and is then
// renamed over the old file. A link at the path is replaced, never followed.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::common {

/// Writes `text` over `path` as above (a new file gets mkstemp's mode 0600).
/// The owner is kept only where the caller may give it (else the group, else
/// neither); the mode always follows the old file. Where the directory is
/// not writable (an administrator who may write the file but not its
/// directory), the file is rewritten in place (O_NOFOLLOW). Throws OSError
/// naming the path; on failure the temporary file is removed and the old
/// file stays as it was.
void writeFileKeepingRights(const std::string& path, const std::string& text);

/// Writes `bytes` to `path` (created with 0666 less the umask, or
/// truncated), checking every write and the close. On failure the partly
/// written file is removed and OSError names the path with the system's
/// error (a full disk: "[Errno 28] No space left on device: '<path>'").
void writeFileWhole(const std::string& path, std::string_view bytes);

}  // namespace zuvo::common
