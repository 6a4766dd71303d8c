/*
 * Gives a finished file its final name without replacing another, and opens unnamed files, where
 * file systems differ in what they support. Control falls from an atomic rename to a link with an
 * unlink and then to a checked rename, going on only when the error means the call is not offered.
 * Three of the system calls pass through one process-wide set of functions, which a test can fill
 * to imitate a refusal.
 */
#include "zuvo_legacy/Util/File/Zuvo/file_placement.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;

namespace {

detail::PlacementCalls& calls() {
  static detail::PlacementCalls c;
  return c;
}

int rename2(const char* from, const char* to, unsigned flags) {
  return calls().rename2 ? calls().rename2(from, to, flags) : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

int hardLink(const char* from, const char* to) { return calls().link ? calls().link(from, to) : ::link(from, to); }

// What a file system answers for a call it does not offer.
bool refused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM; }

std::string errnoText(int err) { return std::generic_category().message(err); }

}  // namespace

int openUnnamedFile(const fs::path& dir, int flags) {
  return calls().openUnnamed ? calls().openUnnamed(dir.c_str(), O_TMPFILE | flags, 0600)
                             : ::open(dir.c_str(), O_TMPFILE | flags, 0600);
}

bool noUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS; }

void placeWithoutReplacing(const fs::path& from, const fs::path& to) {
  if (rename2(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) return;
  // Kept at once, since later calls overwrite errno; the last message still quotes it.
  const int renameErr = errno;
  if (renameErr == EEXIST) OSError::raiseFromErrno(EEXIST, to.string());
  if (renameErr != EINVAL && renameErr != ENOSYS) OSError::raiseFromErrno(renameErr, to.string());
  if (hardLink(from.c_str(), to.c_str()) == 0) {
    // Both names lead to the same file here, so a failed unlink leaves the content reachable under
    // each of them.
    if (::unlink(from.c_str()) != 0) OSError::raiseFromErrno(errno, from.string());
    return;
  }
  const int linkErr = errno;
  if (linkErr == EEXIST) OSError::raiseFromErrno(EEXIST, to.string());
  if (!refused(linkErr)) OSError::raiseFromErrno(linkErr, to.string());
  // Neither: a plain rename, which would replace, once `to` is seen absent.
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link at `to` counts as something
  // there.
  if (::lstat(to.c_str(), &st) == 0) OSError::raiseFromErrno(EEXIST, to.string());
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  const int err = errno;
  // The exception's code is that of the plain rename; the two earlier refusals appear only in the
  // text.
  throw OSError(fmt::format("[Errno {}] {}: '{}' (the file system refuses renames that never replace: {}; and hard "
                            "links: {})",
                            err, errnoText(err), to.string(), errnoText(renameErr), errnoText(linkErr)),
                err, to.string());
}

namespace detail {

void setPlacementCallsForTests(PlacementCalls c) { calls() = std::move(c); }

}  // namespace detail

}  // namespace zuvo::legacy
