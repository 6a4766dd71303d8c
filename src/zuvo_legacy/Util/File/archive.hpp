// The older package flows' archive commands: tar and cpio archives, plain or
// compressed with gzip, bzip2 or zstd, read and written by the external
// programs (GNU tar, cpio, pigz/gzip/zcat, bzip2/bzcat, zstd/zstdcat, cat)
// run as pipelines of argument vectors, each program found by `which`.
//
// Extraction never writes outside its target and decompresses the archive
// once: the programs run confined by the kernel (Landlock) to a staging
// area inside the target; where the kernel cannot confine them, and for a
// selection of members, the archive is extracted there the internal way
// (libarchive, reading the stream the program lists). Before anything is moved in, every member, as
// the program itself read it (its own listing, which libarchive's reading
// of the same bytes must match member by member; GNU cpio's hard links
// judged as it makes them), passes the shared archive-member validator
// (absolute names, ".." components and links or hard links pointing
// outside are refused) and no member may lie below a link already in the
// target (for server data into "/": below one that is no link of the
// system itself); a refusal removes the staging area with what it holds.
// An archive is extracted only by the program of what it holds (a tar
// archive under a cpio name is refused). The staging area is walked
// (devices, fifos, sockets, links leading outside and hard links to files
// outside are refused) before anything is moved into place. Creation feeds the file
// list to tar and cpio one name a line (tar reads it verbatim, so a file
// named "-C .." is a file).
//
// Progress: the number of lines the programs write (one per member) is
// counted on the optional progress subject.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zuvo::common::subprocess {
struct PipelineOptions;
class ChildSetup;
}
namespace zuvo::common::package {
struct ArchiveMember;
class StagingArea;
class PlantedLinks;
}

namespace zuvo::legacy {

class ProgressSubject;  // Util/message.hpp

/// ".zst", ".gz", ".bzip2", ".cpio" or ".tar" from the first 262 bytes.
/// Throws NotImplementedError "getFileType only accepts .gz, .bzip2, .zst,
/// .cpio and .tar files." for anything else.
std::string getFileType(const std::string& filename);

/// Whether gzip work may use pigz: not forbidden by the main configuration
/// (older reader; an I/O error reading it is ignored) and "pigz --version"
/// at least 2.2.3. Decided once per process; a configuration error other
/// than an I/O error propagates and is not remembered.
bool is_pigz_available();
/// Whether "zstd --version" runs. Decided once per process.
bool is_zstd_available();
/// Forgets both decisions (tests only).
void resetArchiveProbesForTests();

class BaseArchive {
 public:
  /// `compression` (any case): "gzip", "bzip2" or "zstd"; absent or empty:
  /// from the existing file's type, none for a file that does not exist.
  /// Throws ValueError "Compression '<c>' not supported".
  BaseArchive(std::string filename, std::optional<std::string> compression = std::nullopt,
              std::shared_ptr<ProgressSubject> progressSubject = nullptr);
  virtual ~BaseArchive() = default;

  const std::string& getFilename() const { return _filename; }
  /// "gzip", "bzip2", "zstd" or empty for none.
  const std::string& getCompression() const { return _compression; }

  /// The member names, each as its bytes in the archive (a name that is not
  /// UTF-8 stays the same bytes, so that extract() takes it back as a
  /// pattern). Throws RuntimeError "Failed to get archive content
  /// '<filename>': <err>".
  virtual std::vector<std::string> content() = 0;
  /// Extracts the members that match a pattern ("*" stands for any text,
  /// searched anywhere in the name; none: every member; a byte of a pattern
  /// or a name that is no part of a UTF-8 character matches that byte, as
  /// one character) into `targetPath`
  /// (created, one level). Throws RuntimeError "Failed to extract archive
  /// '<filename>': <err>"; nothing is written when a member (selected or
  /// not) is refused. A selection is extracted the internal way (libarchive,
  /// by name) from the stream the program lists: the programs are handed
  /// no names, the archive is decompressed once and nothing unselected is
  /// written.
  void extract(const std::string& targetPath = ".", const std::vector<std::string>& patterns = {});
  /// Extracts the members of exactly these names (each a name, never a
  /// pattern) into `targetPath`, as extract() does.
  void extractMembers(const std::string& targetPath, const std::vector<std::string>& names);
  /// Writes the archive from `fileList` (relative to `baseDir`). Throws
  /// RuntimeError "Failed to create archive '<filename>': <err>".
  virtual void create(const std::vector<std::string>& fileList, const std::string& baseDir = ".",
                      bool dereference = false) = 0;

 protected:
  using Pipeline = std::vector<std::vector<std::string>>;

  /// The members' names through the listing pipeline (non-empty lines);
  /// `setting` (NAME=value) is added to the programs' environment.
  std::vector<std::string> listMembers(const Pipeline& command, const std::string& setting = {});
  /// Creates the target directory (one level) when it is none. Throws
  /// RuntimeError "Failed to create target dir '<targetPath>': <err>".
  static void makeTarget(const std::string& targetPath);
  /// A staging area in the target for one extraction.
  std::unique_ptr<common::package::StagingArea> stagingIn(const std::string& targetPath);
  /// Refuses (ValueError) an archive that holds `type` ("tar" or "cpio")
  /// under another name: the class's program would read it otherwise.
  void requireContent(const std::string& type) const;
  /// Which member names an extraction takes; nullptr: every member.
  using Selector = std::function<bool(const std::string&)>;
  /// The extraction of the members `select` takes (the program's part).
  virtual void extractSelected(const std::string& targetPath, const Selector& select) = 0;
  /// Whether libarchive extracts, beside the program's listing: where the
  /// kernel cannot confine the programs (no `confinement`), and for a
  /// selection, which is known only by the names read.
  static bool extractsInternally(const common::subprocess::ChildSetup* confinement, const Selector& select) {
    return confinement == nullptr || static_cast<bool>(select);
  }
  /// The one run over the archive, which is decompressed once (by the
  /// decompressor of its compression, relayed through this process; an
  /// uncompressed archive is read from the file), into `staging`, then
  /// committed; every program runs under `confinement` (the kernel's,
  /// beneath the staging area) where there is one. Unless
  /// extractsInternally(), `program` (GNU tar or cpio reading the archive
  /// on its standard input) extracts every member there and libarchive
  /// reads the stream beside it; otherwise `program` only lists the members
  /// and libarchive's reading beside it is the extraction of the members
  /// `select` takes (the internal way). Every member as the program read it passes the shared
  /// validator and checkNoLinkOnTheWay, its directories are noted in
  /// `staging`, and libarchive's reading must agree with the program's
  /// member by member; only then does anything move in. Progress: the
  /// confined program's output lines (one a member); at the end, the number
  /// of members taken.
  void extractOnce(const std::vector<std::string>& program, bool tar, const Selector& select,
                   common::package::StagingArea& staging, const std::string& targetPath,
                   const common::subprocess::ChildSetup* confinement);
  /// Runs the pipeline counting the line feeds of its output as progress;
  /// throws RuntimeError "Command '<cmd>' failed with code <n>: <stderr>".
  void runCounted(const Pipeline& command, common::subprocess::PipelineOptions& options);
  /// Runs the creation pipeline in `baseDir`, feeding it the list.
  void creationDriver(const std::vector<std::string>& fileList, const std::string& baseDir, const Pipeline& command);

  /// The tar option, decompressor and compressor of the compression.
  std::vector<std::string> tarCompressionOptions();
  /// The decompressor reads the file, or (without `withFile`) its
  /// standard input.
  std::vector<std::string> decompressor(bool withFile = true);
  std::vector<std::string> compressor(bool rsyncable);
  /// Throws RuntimeError "Zstd not available" for zstd without it.
  void requireZstd();

  std::string _filename;
  std::string _compression;
  /// Shared with whoever made the archive: a script may drop its subject
  /// while the archive lives.
  std::shared_ptr<ProgressSubject> _progressSubject;
  bool _followSystemLinks = false;
  common::package::PlantedLinks* _planted = nullptr;

 public:
  /// Later extractions note every link they put into the target in
  /// `planted` and never go through one noted there; with
  /// `followSystemLinks` (server data into "/") they go on through links
  /// of the system itself (root's, there before, leading inside the
  /// target), otherwise through no link in the target at all.
  void setLinkRules(bool followSystemLinks, common::package::PlantedLinks* planted) {
    _followSystemLinks = followSystemLinks;
    _planted = planted;
  }
  /// Later extractions refuse a member whose name holds a line break (the
  /// package content file lists one name per line), before anything of the
  /// archive lands in the target.
  void setOneNamePerLine(bool oneNamePerLine) { _oneNamePerLine = oneNamePerLine; }

 protected:
  bool _oneNamePerLine = false;
};

class TarArchive : public BaseArchive {
 public:
  using BaseArchive::BaseArchive;
  std::vector<std::string> content() override;
  void create(const std::vector<std::string>& fileList, const std::string& baseDir = ".",
              bool dereference = false) override;

 protected:
  void extractSelected(const std::string& targetPath, const Selector& select) override;
};

class CpioArchive : public BaseArchive {
 public:
  using BaseArchive::BaseArchive;
  std::vector<std::string> content() override;
  void create(const std::vector<std::string>& fileList, const std::string& baseDir = ".",
              bool dereference = false) override;

 protected:
  void extractSelected(const std::string& targetPath, const Selector& select) override;
};

/// A TarArchive or CpioArchive for the file: by `format` ("tar" or "cpio",
/// any case; another throws ValueError "Unsupported format '<format>'"),
/// else by the existing file's type, else by its name's ending. Throws
/// RuntimeError "Failed to guess archive type of '<filename>'".
std::unique_ptr<BaseArchive> Archive(const std::string& filename, const std::optional<std::string>& format = std::nullopt,
                                     const std::optional<std::string>& compression = std::nullopt,
                                     std::shared_ptr<ProgressSubject> progressSubject = nullptr);

}  // namespace zuvo::legacy
