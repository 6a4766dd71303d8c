// librsync deltas: the signature of a file, the delta of a new file against
// the signature of an old one, and the new file rebuilt from the old file
// and the delta.
//
// The library is loaded when first used, by the name "rsync" from the
// system's library search path; where it is missing the operations fail
// with the availability error and callers do without deltas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::sync {

inline constexpr std::size_t MAX_SPOOL = 5242880;  // signature held in memory up to this size
inline constexpr int RS_DONE = 0;
inline constexpr int RS_BLOCKED = 1;
inline constexpr std::size_t RS_JOB_BLOCKSIZE = 65536;
inline constexpr std::size_t RS_DEFAULT_BLOCK_LEN = 2048;
inline constexpr std::size_t RS_DEFAULT_STRONG_LEN = 8;
inline constexpr std::uint32_t RS_MD4_SIG_MAGIC = 0x72730136;

/// A librsync result other than done or blocked; the text is librsync's own.
ZUVO_DECLARE_ERROR(LibrsyncError, Exception)

/// Loads the library unless loaded. Throws RuntimeError "Could not find
/// librsync, make sure it is installed" or "Could not load librsync at
/// '<path>'"; on Windows, where "librsync" is loaded by name, "Could not
/// load librsync, make sure it is installed".
void loadLibrsync();
/// Whether the library can be loaded.
bool librsyncAvailable();
/// For tests: the library name searched for ("rsync" when empty); forgets a
/// loaded library.
void setLibrsyncNameForTests(const std::string& name);
/// For tests: the size beyond which a signature goes to a temporary file
/// (0: MAX_SPOOL).
void setMaxSpoolForTests(std::size_t bytes);

/// The signature of the file: Base64 text in MIME lines (76 characters,
/// each ended by "\n") with `base64`, else the raw bytes.
std::string librsyncSignature(const Value& filename, bool base64 = true);
/// Writes the delta that turns the file of the raw signature into `filename`.
void librsyncDeltaFile(const Value& filename, const std::string& signature, const Value& deltafile);
/// Writes `newfile` from `oldfile` and the delta.
void librsyncPatchFile(const Value& oldfile, const Value& deltafile, const Value& newfile);

}  // namespace zuvo::legacy::sync
