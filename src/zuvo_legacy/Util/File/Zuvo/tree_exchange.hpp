// The journalled part of putting a staged tree in a target's place, for
// tree_swap.cpp alone.
//
// Every change (a rename that never replaces, a directory made or
// removed, a directory's owner, mode and times) is written to a journal
// file before it is made, so that a failure undoes the changes made so
// far in reverse order, and a run killed at any moment leaves a journal
// from which the next run undoes them (no "commit" line yet) or finishes
// the step (removes the old entries). Nothing old is removed before the
// commit: old entries are moved aside into "<staging>-old".
//
// Journal: "<staging name>.journal" beside the target (so that it is no
// change of the target), or beside the staging inside a target that is a
// mount point when the target's parent cannot be written; one line per
// record, paths in hexadecimal:
//   root <target> <staging> <mode> <uid> <gid> <atime> <mtime>   staged root's attributes
//   attrs <dir> - <mode> <uid> <gid> <atime> <mtime>            a target directory before it changes
//   move <from> <to> [<mtime> [<moved>]]                        a rename that never replaces (a
//                                                               staged entry's time when it moved in,
//                                                               and the wall clock then)
//   mkdir <dir> -  /  rmdir <dir> -
//   commit                                                      the new tree is in place
//   undo                                                        a put-back began (after a commit too)
//   undone                                                      every change is undone
// Times are "<seconds>.<nanoseconds>". Which renames happened is read
// from the tree (a rename that never replaces leaves its source or its
// destination, never both), so a record written just before a kill is
// undone only when its change was made. Nothing is removed before the
// line that allows it ("commit": the old entries; "undone": the staging)
// is on disk, so the undo of a journal may be killed at any point and
// run again any number of times. The undo never removes what was written
// meanwhile (a service that made an entry again where an old one lay
// aside, or wrote into a staged entry in the target, a file below a
// staged directory updated in place included): it is kept beside the old
// entry as "<name>.zuvo-written-meanwhile", with a warning.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace zuvo::legacy::detail {

/// Exchanges the entries of the directory `target` with those of
/// `staging`, entry by entry (directories that cannot be moved get their
/// own entries exchanged), skipping the names in `skip`; then removes the
/// old entries and gives `target` the owner, mode and times of
/// `staging`'s root. On failure the target is put back as it was, the
/// staging removed, and the error passed on (an OSError saying that the
/// next run completes the put-back when even that fails).
void exchangeJournalled(const std::filesystem::path& staging, const std::filesystem::path& target,
                        const std::set<std::string>& skip);

/// Puts `staging` in the place of `target` with two renames (a file system
/// without exchange), journalled like exchangeJournalled.
void replaceJournalled(const std::filesystem::path& staging, const std::filesystem::path& target);

/// Finishes or undoes the steps whose journals a killed run left for the
/// staging names `.<stem>.zuvo-<kind>-XXXXXX` of `target`. Returns false
/// when a journal could not be completed (it stays, with its stagings).
bool recoverJournals(const std::filesystem::path& target, std::string_view kind);

/// A directory whose parent cannot be written holds what a step makes
/// beside a base (its journal, its host-key marker) inside it: removing
/// that changes its modification time, which the step then sets back. So
/// that a kill between the two leaves no other time, `noteTimes` first
/// keeps the times where no change of the directory is needed, written
/// and synced: with `beside` and a parent that can be written, in the file
/// ".<name>.zuvo-restore-times" beside it; where the parent cannot be
/// written, in an extended attribute of the directory itself (which
/// changes none of its times), or, where the file system keeps no such
/// attribute, in the file ".zuvo-restore-times-<SHA-1 of its absolute
/// path>" in the first directory of the tool's own that can be written and
/// lies outside it ("/var/lib/zuvo/tmp", made when missing, then
/// "/etc/zuvo"). The times are "<atime> <mtime>", each
/// seconds.nanoseconds; a file holds them and, on its second line, the
/// directory's absolute path. `dropNotedTimes` removes the note after the
/// step; the next run gives back whatever is noted in any of these places
/// (`giveBackNotedTimes`: recoverJournals does, before anything else).
/// The note is empty where nothing could be kept (or nothing is to be
/// kept: a parent that can be written without `beside`).
struct NotedTimes {
  enum class Where { nowhere, file, attribute } where = Where::nowhere;
  std::filesystem::path file;
  explicit operator bool() const { return where != Where::nowhere; }
};
NotedTimes noteTimes(const std::filesystem::path& dir, const timespec& atime, const timespec& mtime,
                     bool beside = false);
void dropNotedTimes(const std::filesystem::path& dir, const NotedTimes& noted);
void giveBackNotedTimes(const std::filesystem::path& dir);

/// The journal path of a staging directory (where it lies, when it does).
std::filesystem::path journalOf(const std::filesystem::path& staging);

/// Test seam: called before each change with `after` false (a non-zero
/// result fails the change with that errno) and after it with `after`
/// true (result ignored). Empty: no calls.
using SwapHook = std::function<int(bool after)>;
void setSwapHook(SwapHook hook);
/// The hook's calls around a change made outside the journal.
int hookBeforeChange();
void hookAfterChange();

}  // namespace zuvo::legacy::detail
