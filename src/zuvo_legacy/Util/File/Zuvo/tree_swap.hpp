// Putting a directory tree built beside (or inside) a target directory in
// the target's place, for the restore steps of the backup archive and the
// undo of a failed configuration-server rename.
//
// A target that can be renamed is exchanged with the staged tree in one
// rename. A target that cannot (a mount point, a directory an overlay
// refuses to move, a file system without exchange) gets its entries
// exchanged one by one instead: the staged tree must then lie on the
// target's own mount, inside it (makeStagingFor places it so). Either way
// the old entries end up in the staged tree's place and are removed.
//
// Staged trees and files are named ".<stem>.zuvo-<kind>-XXXXXX" (kind
// "restore" or "rename"); removeStale() removes those a killed run left.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zuvo::legacy {

/// Whether `dir` is the root of a mount, a bind mount of its parent's file
/// system included.
bool isMountPoint(const std::filesystem::path& dir);

/// A new private directory for a tree that is to replace `target`: beside
/// it, or inside it when `target` is a mount point.
std::string makeStagingFor(const std::filesystem::path& target, std::string_view kind);

/// A new private directory "<dir>/.<stem>.zuvo-<kind>-XXXXXX".
std::string makeStagingIn(const std::filesystem::path& dir, const std::string& stem, std::string_view kind);

/// Puts the tree `staging` in the place of the directory `target` (created
/// when missing) and removes what it replaced. Where the entries are
/// exchanged one by one, `target` gets the owner, mode and times of
/// `staging`'s root after the staged tree is gone. Throws OSError.
void swapTree(const std::string& staging, const std::filesystem::path& target);

/// `from` copied to `to` (which must not exist) with owners, modes and
/// times: a directory with everything below it except an entry named
/// `skip`, a symbolic link as a link. Throws OSError naming the file, e.g.
/// "[Errno 28] No space left on device: '<to>'".
void copyKeepingAttributes(const std::filesystem::path& from, const std::filesystem::path& to,
                           const std::string& skip = {});

/// Whether `name` is one a run of `kind` gives the staging of `stem`.
bool isStagingName(std::string_view name, std::string_view stem, std::string_view kind);

/// Removes the staged trees and files of `kind` for `target` that a killed
/// run left beside it and, when it is a directory, inside it. Failures are
/// logged as warnings.
void removeStale(const std::filesystem::path& target, std::string_view kind);

}  // namespace zuvo::legacy
