// The older package flows' archive commands: tar and cpio archives, plain or
// compressed with gzip, bzip2 or zstd, read and written by the external
// programs (GNU tar, cpio, pigz/gzip/zcat, bzip2/bzcat, zstd/zstdcat, cat)
// run as pipelines of argument vectors, each program found by `which`.
//
// Extraction never writes outside its target: the programs run confined by
// the kernel (Landlock) to the staging area, and where the kernel cannot
// confine them the archive is extracted the internal way (libarchive). Before
// any program runs, every member, as the extracting program itself reads it
// (its own listing, which libarchive's reading of the same bytes must match
// member by member; GNU cpio's hard links judged as it makes them),
// passes the shared archive-member validator (absolute names, ".."
// components and links or hard links pointing outside are refused) and no
// member may lie below a link already in the target (for server data into
// "/": below one that is no link of the system itself). An archive is
// extracted only by the program of what it holds (a tar archive under a
// cpio name is refused). The program writes into a staging
// area inside the target, which is walked (devices, fifos, sockets, links
// leading outside and hard links to files outside are refused) before
// anything is moved into place. Creation feeds the file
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
              ProgressSubject* progressSubject = nullptr);
  virtual ~BaseArchive() = default;

  const std::string& getFilename() const { return _filename; }
  /// "gzip", "bzip2", "zstd" or empty for none.
  const std::string& getCompression() const { return _compression; }

  /// The member names. Throws RuntimeError "Failed to get archive content
  /// '<filename>': <err>".
  virtual std::vector<std::string> content() = 0;
  /// Extracts the members that match a pattern ("*" stands for any text,
  /// searched anywhere in the name; none: every member) into `targetPath`
  /// (created, one level). Throws RuntimeError "Failed to extract archive
  /// '<filename>': <err>"; nothing is written when a member is refused.
  /// The programs are handed the names selected, never the patterns.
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

  /// The members' names through the listing pipeline (non-empty lines).
  std::vector<std::string> listMembers(const Pipeline& command);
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
  /// Checks every member, notes the directories among them in `staging`
  /// and selects the names `select` takes; returns the selection flags in
  /// the order of `names`. Throws on a refused member.
  std::vector<bool> checkAndSelect(const std::vector<common::package::ArchiveMember>& members,
                                   const std::vector<std::string>& names, const std::string& targetPath,
                                   common::package::StagingArea& staging, const Selector& select);
  /// The confined extraction by `extractor` (GNU tar or cpio, reading the
  /// archive on its standard input) into `staging`, then committed: the
  /// archive is decompressed once, every member as the program read it is
  /// checked after the confined write and before anything is moved in, and
  /// the output lines are counted as progress (of `progressEnd`; 0: the
  /// number of members, known at the end). `chosen`: the names handed to
  /// GNU tar.
  void extractConfined(const std::vector<std::string>& extractor, bool tar, std::optional<std::set<std::string>> chosen,
                       std::int64_t progressEnd, common::package::StagingArea& staging, const std::string& targetPath,
                       const common::subprocess::ChildSetup* confinement);
  /// Where the kernel cannot confine the programs: the members selected
  /// among `names` (already checked) extracted the internal way into
  /// `staging`, which is then committed (said at debug level).
  void extractInternally(const std::vector<std::string>& names, const std::vector<bool>& selected,
                         common::package::StagingArea& staging, const std::string& targetPath);
  /// The names an extraction takes, in archive order; `every`: all.
  struct Selection {
    std::vector<std::string> names;
    bool every = false;
  };
  /// The internal way, and a selection, go by the members as the program
  /// lists them (`listed`, of `type` "tar" or "cpio"). Not `confined`: all
  /// checked, the selection extracted the internal way. Nothing selected:
  /// all checked, the staging area committed. Both: nullopt (done).
  /// Otherwise the selection, for the confined programs (which check the
  /// members again as they read them).
  std::optional<Selection> listedSelection(const std::vector<common::package::ArchiveMember>& listed,
                                           const std::string& type, const std::string& targetPath,
                                           common::package::StagingArea& staging, const Selector& select,
                                           bool confined);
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
  ProgressSubject* _progressSubject;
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
};

class TarArchive : public BaseArchive {
 public:
  using BaseArchive::BaseArchive;
  std::vector<std::string> content() override;
  void create(const std::vector<std::string>& fileList, const std::string& baseDir = ".",
              bool dereference = false) override;

 protected:
  void extractSelected(const std::string& targetPath, const Selector& select) override;

 private:
  /// The members as GNU tar reads them: its own verbose listing.
  std::vector<common::package::ArchiveMember> members();
};

class CpioArchive : public BaseArchive {
 public:
  using BaseArchive::BaseArchive;
  std::vector<std::string> content() override;
  void create(const std::vector<std::string>& fileList, const std::string& baseDir = ".",
              bool dereference = false) override;

 protected:
  void extractSelected(const std::string& targetPath, const Selector& select) override;

 private:
  /// The members as GNU cpio reads them: its own verbose listing; an
  /// archive for which it warns is refused.
  std::vector<common::package::ArchiveMember> members();
};

/// A TarArchive or CpioArchive for the file: by `format` ("tar" or "cpio",
/// any case; another throws ValueError "Unsupported format '<format>'"),
/// else by the existing file's type, else by its name's ending. Throws
/// RuntimeError "Failed to guess archive type of '<filename>'".
std::unique_ptr<BaseArchive> Archive(const std::string& filename, const std::optional<std::string>& format = std::nullopt,
                                     const std::optional<std::string>& compression = std::nullopt,
                                     ProgressSubject* progressSubject = nullptr);

}  // namespace zuvo::legacy
