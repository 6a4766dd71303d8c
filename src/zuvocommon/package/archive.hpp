// The archive engine of the package code: type recognition, extraction,
// source walks and creation of tar archives, with byte progress.
//
// Every operation has two ways. The internal one reads and writes tar
// streams with libarchive (gzip and bzip2 through its filters, Zstandard
// through libzstd streams of our own); the external one runs GNU tar, cpio
// and the compression programs as pipelines of argument vectors, never
// through a shell and never by changing the process's working directory.
//
// Extraction never writes outside its destination: each member passes the
// shared ArchiveMemberValidator and the archive lands in a StagingArea that
// is moved into place only when every member was accepted
// (archive_member.hpp).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/package/archive_member.hpp"
#include "zuvocommon/package/archive_progress.hpp"

namespace zuvo::common::subprocess {
class ChildSetup;
}

namespace zuvo::common::package {

/// One file to put into an archive.
struct ArchiveFile {
  /// `path` is made absolute; `archive_path` gets a leading "/" when it has none.
  ArchiveFile(std::filesystem::path path, std::int64_t size, std::string archive_path);

  std::filesystem::path path;
  std::int64_t size;         // content size for progress; 0 for directories and unfollowed links
  std::string archive_path;  // "/" + the member name

  bool operator==(const ArchiveFile&) const = default;
};

extern const std::vector<std::string> CPIO_EXTRACT_COMMAND;
extern const std::vector<std::string> TAR_EXTRACT_COMMAND;
extern const std::vector<std::string> TAR_CREATE_COMMAND;

/// "zstd", "gz", "bzip2", "cpio" or "tar", from the first 262 bytes.
/// Throws TypeError "get_file_type only accepts gz, bzip2, zstd, cpio and tar files.".
std::string get_file_type(const std::filesystem::path& path);

/// Whether gzip work may use pigz: allowed by the configuration
/// (packages.use_pigz) and "pigz --version" at least 2.2.3. Decided once
/// per process.
bool use_pigz();
void reset_use_pigz_for_tests();

/// The external commands of the single steps.
std::vector<std::string> extract_command(const std::filesystem::path& archive,
                                         const std::optional<std::string>& file_pattern = std::nullopt);
std::vector<std::string> decompress_command(const std::filesystem::path& archive);
/// The program that decompresses `archive` for an extraction, which every
/// layer runs alike: chosen by the name's compression suffix (the program
/// then refuses other bytes: a ".gz" holding zstd or plain tar, a damaged
/// stream, bytes after a Zstandard stream's last frame), by the bytes only
/// for a name without one; empty for an uncompressed archive. `pigz`,
/// when given, decides between pigz and gunzip in place of use_pigz().
/// Throws as decompress_command, OSError when the file cannot be read.
std::vector<std::string> extraction_decompressor(const std::filesystem::path& archive,
                                                 const std::function<bool()>& pigz = nullptr);
std::vector<std::string> compress_command(const std::filesystem::path& archive, const std::string& compression);

struct ExtractOptions {
  std::optional<std::string> file_pattern = std::nullopt;  // shell-style pattern of member names
  ArchiveProgressListener* progress_listener = nullptr;
  MemberRules rules = MemberRules::packages;
  /// The internal way extracts only the members (by their names in the
  /// archive) this accepts; absent: every member the pattern lets through.
  std::function<bool(const std::string&)> select = nullptr;
};

/// Test seam: with `off`, the external way hands the programs every
/// archive without checking its members first, so that a test sees what
/// the kernel's confinement alone keeps out. Never used by the product.
void set_member_check_off_for_tests(bool off);
bool member_check_off_for_tests();

/// Whether the external way may be taken for an archive from outside: the
/// kernel can confine the programs (Landlock). Where it cannot, such
/// archives take the internal way (said at debug level).
bool external_extraction_confined();

/// Extracts `archive` into `destination` (created with its parents),
/// choosing the way. Throws the errors of the engine's failure table;
/// a refused member (ValueError naming it) leaves the destination unchanged.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     const ExtractOptions& options = {});
void extract_archive_internal(const std::filesystem::path& archive, const std::filesystem::path& destination,
                              const ExtractOptions& options = {});
void extract_archive_external(const std::filesystem::path& archive, const std::filesystem::path& destination,
                              const ExtractOptions& options = {});

/// Extracts the archive stored as the member `member` of the uncompressed
/// tar or cpio file `outer` (an inner archive of a package file), reading
/// it in place: nothing of it is copied to disk first. The way is chosen as
/// extract_archive chooses it for a file of that name. Members go into
/// `staging`, which the caller commits; messages name the files as they
/// will lie below `shown`. Throws as extract_archive, and FileNotFoundError
/// when `outer` has no such member.
void extract_archive_member(const std::filesystem::path& outer, const std::string& member, StagingArea& staging,
                            const std::filesystem::path& shown, const ExtractOptions& options = {});

/// One confined run of an extracting program over an archive, the archive
/// decompressed once (external_extraction).
struct ExternalRun {
  /// Writes the archive's uncompressed bytes, read on its standard input,
  /// to its standard output; empty: the archive is not compressed.
  std::vector<std::string> decompressor;
  /// GNU tar or GNU cpio extracting the archive read on its standard input
  /// into its working directory (the staging area); GNU tar lists what it
  /// extracts in the long form (tar_extraction_listing_options()).
  std::vector<std::string> extractor;
  bool tar = true;
  MemberRules rules = MemberRules::packages;
  /// The names handed to GNU tar, which extracts and lists those only;
  /// absent: every member.
  std::optional<std::set<std::string>> chosen = std::nullopt;
  /// Applied to every process; absent: the confinement beneath the staging
  /// area, made here (RuntimeError when the kernel cannot confine).
  const subprocess::ChildSetup* confinement = nullptr;
  /// More checks of each member as the program read it (with its path
  /// relative to the destination), after the validator's.
  std::function<void(const ArchiveMember& member, const std::string& relative)> check_member = nullptr;
  /// Told of every member as the program read it, once it passed the
  /// checks (none are kept).
  std::function<void(const ArchiveMember& member)> listed = nullptr;
  /// Told of the bytes fed, and of the programs' output as it comes.
  ArchiveProgressListener* progress_listener = nullptr;
  std::function<void(std::string_view)> on_output = nullptr;
  /// Throws for a program that failed (its command line, exit code and
  /// what the programs said); absent: RuntimeError "Command <cmd> failed:
  /// <output>".
  std::function<void(const std::string& command, int code, const std::string& said)> failed = nullptr;
  /// The internal way in the same one run: `extractor` only lists the
  /// archive (GNU tar "--list" in the long form, or GNU cpio's listing;
  /// confined where the kernel can, and run all the same where it cannot,
  /// as it writes nothing; GNU cpio's warnings refuse the archive), and
  /// libarchive's reading beside it
  /// extracts the members `select` takes (absent: every member) into the
  /// staging area, messages naming the files as they will lie below
  /// `shown`. Every member it read is compared with the listing as
  /// libarchive's plain reading would be.
  bool internal = false;
  std::function<bool(const std::string&)> select = nullptr;
  std::filesystem::path shown = {};
};

/// GNU tar's options that make it list each member it extracts as
/// tar_listing_options() list it.
std::vector<std::string> tar_extraction_listing_options();

/// The GNU cpio pattern that matches `name` alone (its wildcard characters
/// escaped): GNU cpio takes patterns only.
std::string cpio_literal_pattern(const std::string& name);

/// Extracts `archive` by `run` into `staging`, which the caller commits.
/// The archive is decompressed once: the stream goes through this process
/// to the extracting program and, beside it, to libarchive's reading (and,
/// for cpio, GNU cpio's own listing). Once all have ended, every member as
/// the program read it passes the validator and `check_member`, and the
/// readings must agree member by member (GNU tar's as they come, MemberMatch;
/// GNU cpio's at its end, require_same_members); until then
/// the members lie in the staging area only, where the kernel kept the
/// program's writes (with `internal`: where libarchive wrote them).
void external_extraction(const std::filesystem::path& archive, StagingArea& staging, const ExternalRun& run);

/// The members of `archive` as the validator sees them, in archive order
/// (read with libarchive; Zstandard by the ".zstd" suffix). An archive
/// for which the reader warns (junk skipped before a header) is refused.
std::vector<ArchiveMember> list_archive_members(const std::filesystem::path& archive);

/// "tar" or "cpio": what `archive` holds behind its compression, by its
/// content, whatever its name says. Throws TypeError for anything else.
std::string archive_content_type(const std::filesystem::path& archive);

struct WalkOptions {
  bool follow_symlinks = false;
  /// Absent: ["/.svn", "/.git"]; an empty list excludes nothing.
  std::optional<std::vector<std::string>> exclude_dirs = std::nullopt;
  /// Absent: ["*~", "[Tt]humbs.db", ".[Dd][Ss]_[Ss]tore"].
  std::optional<std::vector<std::string>> exclude_files = std::nullopt;
};

/// The entries to archive below `base_dir`, walked top-down in name order
/// (so one tree always gives the same archive). A linked directory that
/// leads back into the walked tree is listed as a link and not walked again.
std::vector<ArchiveFile> get_archive_files(const std::filesystem::path& base_dir, const WalkOptions& options = {});

/// True when `path` (a relative path, or "/" + a relative path) matches a
/// walk pattern: component by component from the right; a pattern starting
/// with "/" must match the whole path.
bool matches_walk_pattern(const std::string& path, const std::string& pattern);

/// Sees the bytes of an archive file in the order they are written to it,
/// so that digests of the file need no second read.
class ArchiveOutputObserver {
 public:
  virtual ~ArchiveOutputObserver() = default;
  /// Before the first byte of an uncompressed archive: bounds of its size.
  virtual void sizeRange(std::uint64_t lower, std::uint64_t upper) { (void)lower, (void)upper; }
  virtual void written(const void* data, std::size_t size) = 0;
};

struct CreateOptions {
  std::optional<std::string> compression = std::nullopt;  // absent, "zstd", "bz2" or "gz"
  bool dereference = false;
  ArchiveProgressListener* progress_listener = nullptr;
  /// Sees every byte of the file; creation then takes the internal way.
  ArchiveOutputObserver* output_observer = nullptr;
};

/// Writes a tar archive of `files`, choosing the way. A failed creation
/// leaves the partly written file in place.
void create_archive(const std::filesystem::path& archive, const std::vector<ArchiveFile>& files,
                    const CreateOptions& options = {});
void create_archive_internal(const std::filesystem::path& archive, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options = {});
void create_archive_external(const std::filesystem::path& archive, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options = {});
/// The internal way's writing alone: the archive goes to `fd` from its
/// current offset on (`name` in messages); the descriptor stays open.
void write_archive_internal(int fd, const std::string& name, const std::vector<ArchiveFile>& files,
                            const CreateOptions& options = {});
/// The header blocks that a member `name` with status `st` gets in every
/// archive of ours (a tar archive in the restricted pax format, owned by
/// nobody, times in whole seconds): 512 bytes, more where the name or size
/// needs an extended header.
std::string tar_member_header(const std::string& name, const struct stat& st);

/// A scoped change of the whole process's working directory, restored when
/// the scope ends. Other threads see the change: nothing in this engine
/// uses it.
class chdir {
 public:
  explicit chdir(const std::filesystem::path& directory);
  chdir(const chdir&) = delete;
  chdir& operator=(const chdir&) = delete;
  ~chdir();

 private:
  std::filesystem::path previous_;
};

}  // namespace zuvo::common::package
