// The external way: GNU tar, cpio and the compression programs run as
// pipelines through the subprocess helper, each process with its own
// working directory (the process's own never changes).
#include <algorithm>
#include <iterator>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <fcntl.h>
#include <fnmatch.h>
#include <fmt/format.h>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/package/archive_detail.hpp"
#include "zuvocommon/system/landlock.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::common::package {

namespace fs = std::filesystem;
namespace sp = subprocess;

namespace {

constexpr std::size_t kFeedChunk = 524'288;
constexpr double kExtractTimeout = 7200.0;
constexpr int kListingLatencyMs = 10;

std::string joinedOutput(const sp::PipelineResult& result) {
  std::string out = result.out;
  for (const auto& e : result.err) out += e;
  return output_text(out);
}

// The number between the last pair of bars of the last line of `text`.
std::optional<std::int64_t> lastCheckpoint(const std::string& text) {
  std::size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return std::nullopt;
  std::size_t start = text.rfind('\n', end);
  std::string line = text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
  std::size_t close = line.rfind('|');
  if (close == std::string::npos || close == 0) return std::nullopt;
  std::size_t open = line.rfind('|', close - 1);
  if (open == std::string::npos || close - open < 2 || close - open > 19) return std::nullopt;
  std::string digits = line.substr(open + 1, close - open - 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(digits);
}

}  // namespace

std::string output_text(const std::string& bytes) {
  std::string text = sp::decodeOutput(bytes);
  static const std::string replacement = "\xEF\xBF\xBD";
  for (std::size_t p; (p = text.find(replacement)) != std::string::npos;) text.erase(p, replacement.size());
  return text;
}

namespace {

// The output of `listing` (the last command) fed with `bytes` through the
// decompressors before it, run in the "C" locale. With `quiet`, anything
// the lister says on standard error (GNU cpio: "skipped N bytes of junk")
// refuses the archive.
// The environment of the programs whose listings are read: untranslated,
// every byte of a name quoted, times in UTC.
sp::Environment listingEnvironment() {
  sp::Environment env = sp::defaultEnvironment();
  env["LC_ALL"] = "C";
  env["TZ"] = "UTC";
  return env;
}

std::string programListing(ArchiveBytes& bytes, std::vector<sp::Argv> commands, bool quiet) {
  sp::PipelineOptions po(sp::Timeout::seconds(kExtractTimeout));
  po.env = listingEnvironment();
  std::string_view block;
  po.feed = [&](std::string& chunk) {
    if (block.empty()) block = bytes.read();
    chunk.assign(block.substr(0, kFeedChunk));
    block.remove_prefix(chunk.size());
    return !chunk.empty();
  };
  sp::PipelineResult result = sp::runPipeline(commands, po);
  for (int code : result.exitCodes) {
    if (code == 0) continue;
    std::string out = result.out;
    for (const auto& e : result.err) out += e;
    throw RuntimeError(fmt::format("Command {} failed: {}", sp::pipelineText(commands), output_text(out)));
  }
  if (quiet && !result.err.empty() && !result.err.back().empty())
    throw ValueError(fmt::format("Refusing archive '{}': {}", escaped_utf8(bytes.name()),
                                 escaped_utf8(result.err.back())));
  return result.out;
}

// One stream handed to readers on threads of their own, so that one
// decompression feeds the extracting program and the readings beside it.
// Either push() writes blocks into a pipe for each reader, or the
// pipeline's relay hands the decompressor's output to the first reader,
// which reads it as it passes it on (PipeRelay) to the extracting program
// and to the pipes of the others. A reader that has ended (libarchive
// stops at the end of the archive) or failed takes nothing more; the
// stream still reaches the others. Its error is kept for the checks after
// the run, which name a member the extracting program read before a
// reading's refusal of the archive, the same whichever reader ended first.
class StreamCopies {
 public:
  using Reader = std::function<void(ArchiveBytes& stream)>;

  StreamCopies(std::string name, std::vector<Reader> readers, bool relayed)
      : name_(std::move(name)), errors_(readers.size()) {
    threads_.reserve(readers.size());
    for (std::size_t i = relayed ? 1 : 0; i < readers.size(); ++i) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        finish();
        OSError::raiseFromErrno(err);
      }
      ::fcntl(fds[1], F_SETPIPE_SZ, kCopyPipe);
      writeEnds_.push_back(fds[1]);
      threads_.emplace_back([this, i, pipe = fds[0], reader = std::move(readers[i])] {
        try {
          ArchiveBytes stream(name_, pipe);
          reader(stream);
        } catch (...) {
          errors_[i] = std::current_exception();
        }
      });
    }
    if (relayed) first_ = std::move(readers.front());
  }
  StreamCopies(const StreamCopies&) = delete;
  StreamCopies& operator=(const StreamCopies&) = delete;
  ~StreamCopies() { finish(); }

  /// The pipeline's relay (PipelineOptions::relayTo): the first reader
  /// reads the stream from `from` and hands it on to `to` and to the
  /// other readers' pipes, on a thread of its own; then the rest of the
  /// stream goes on to them.
  void relay(int from, int to) {
    std::vector<int> outputs{to};
    for (int& fd : writeEnds_)
      if (fd >= 0) outputs.push_back(std::exchange(fd, -1));
    auto relay = std::make_shared<sp::PipeRelay>(from, std::move(outputs));
    threads_.emplace_back([this, relay, reader = std::move(first_)] {
      sp::PipeSignalHeld held;
      try {
        ArchiveBytes stream(name_, *relay);
        reader(stream);
      } catch (...) {
        errors_.front() = std::current_exception();
      }
      try {
        relay->finish();
      } catch (...) {
        if (!errors_.front()) errors_.front() = std::current_exception();
      }
    });
  }

  /// Writes `block` into every pipe whose reader still reads.
  void push(std::string_view block) {
    for (int& fd : writeEnds_) {
      if (fd < 0) continue;
      std::size_t offset = 0;
      sp::writeToPipe(fd, block, offset);
      if (offset < block.size()) ::close(std::exchange(fd, -1));  // its reader has ended
    }
  }

  /// The end of the stream: waits for every reader to end.
  void finish() {
    for (int& fd : writeEnds_)
      if (fd >= 0) ::close(std::exchange(fd, -1));
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }

  /// What reader `i` failed with (call after finish()).
  std::exception_ptr error(std::size_t i) const { return errors_[i]; }

 private:
  static constexpr int kCopyPipe = 1 << 20;

  std::string name_;
  Reader first_;  // the relay's reader, until the relay starts
  std::vector<std::exception_ptr> errors_;
  std::vector<int> writeEnds_;
  std::vector<std::thread> threads_;
};

void rethrowIf(const std::exception_ptr& error) {
  if (error) std::rethrow_exception(error);
}

}  // namespace

namespace {

// The one run of external_extraction over `bytes`.
void runExternal(ArchiveBytes& bytes, StagingArea& staging, const ExternalRun& run) {
  const std::string archive = bytes.name();
  std::vector<sp::Argv> commands;
  if (!run.decompressor.empty()) commands.push_back(run.decompressor);
  commands.push_back(run.extractor);
  const bool tar = run.tar;
  const bool internal = run.internal;

  // The programs run confined to the staging directory: the kernel keeps
  // their writes inside, whatever links they make or follow. Programs that
  // only list and decompress write nothing there: they run confined where
  // the kernel can confine them.
  std::unique_ptr<WriteConfinement> ownConfinement;
  const sp::ChildSetup* confinement = run.confinement;
  if (!confinement) {
    ownConfinement = WriteConfinement::beneath(staging.path());
    confinement = ownConfinement.get();
  }
  if (!confinement && !internal)
    throw RuntimeError(fmt::format("Refusing to extract '{}' with {}: the kernel cannot confine it (no Landlock)",
                                   escaped_utf8(archive), run.extractor.front()));

  // The archive is decompressed once. The stream goes to the extracting
  // program and, beside it, to libarchive's reading (the internal way's,
  // and what "-x" shows) and, for cpio, to GNU cpio's own listing; GNU tar
  // lists what it extracts. The internal way turns this round: the program
  // only lists, and libarchive's reading is the extraction. Every member
  // as each reader read it passes the validator (GNU tar's and, beside
  // it, libarchive's as they are read; GNU cpio's once all have ended) and
  // the two readings must agree member by member (GNU cpio prints names
  // unquoted, GNU tar may read data as headers), GNU cpio's hard links
  // judged as it makes them. Until then the members lie in the staging
  // area only, where the kernel kept the programs' writes (or libarchive
  // wrote them); a refusal leaves them to be removed with it, and what a
  // program wrote is walked again before it is moved in
  // (StagingArea::commit); what the engine's writer made was checked as it
  // was made.
  if (!internal) staging.written_by_program();
  const bool check = !member_check_off_for_tests();
  // GNU tar's reading and libarchive's are compared member by member as
  // they come, keeping only what one has read ahead of the other; GNU
  // cpio's listing comes at its end, and libarchive's reading of a cpio
  // archive is kept whole for it.
  const bool matched = check && tar;
  MemberMatch match;
  std::vector<ArchiveMember> library;
  // libarchive's members pass a validator of their own on the reading's
  // thread where the writer does not check them all (GNU tar writes, or a
  // selection leaves some out); the first refusal is kept for the checks
  // after the run.
  const bool libraryChecked = tar && (!internal || run.select);
  ArchiveMemberValidator libraryValidator(run.rules);
  std::exception_ptr libraryRefusal;
  auto takeLibrary = [&](ArchiveMember&& member) {
    if (!matched) {
      library.push_back(std::move(member));
      return;
    }
    // GNU tar, handed names, extracts (and lists) the members of those names
    // only.
    if (run.chosen && !run.chosen->count(member.name)) return;
    if (libraryChecked && !libraryRefusal) {
      try {
        libraryValidator.check(member);
      } catch (...) {
        libraryRefusal = std::current_exception();
      }
    }
    match.library(std::move(member));
  };
  bool cpioDeferring = false;
  std::string cpioListing;
  std::vector<StreamCopies::Reader> readers;
  if (internal) {
    ExtractOptions extraction;
    extraction.rules = run.rules;
    extraction.select = run.select;
    readers.emplace_back([&, extraction](ArchiveBytes& stream) {
      extract_internal_reading(stream, staging, run.shown, extraction, &cpioDeferring,
                               [&](const ArchiveMember& member) { takeLibrary(ArchiveMember(member)); });
    });
  } else if (check) {
    readers.emplace_back([&](ArchiveBytes& stream) {
      stream.read_for_headers();
      read_members(stream, &cpioDeferring, takeLibrary);
    });
    if (!tar)
      readers.emplace_back([&](ArchiveBytes& stream) { cpioListing = programListing(stream, {cpio_listing_command()}, true); });
  }
  const bool copied = !readers.empty();
  const bool decompressed = commands.size() > 1;
  StreamCopies copies(archive, std::move(readers), copied && decompressed);

  std::optional<ArchiveProgress> progress;
  if (run.progress_listener) {
    progress.emplace(bytes.size());
    progress->register_progress_listener(run.progress_listener);
  }
  sp::PipelineOptions po(sp::Timeout::seconds(kExtractTimeout));
  po.env = listingEnvironment();
  po.cwd.assign(commands.size(), staging.path().string());
  po.childSetup = confinement;
  // The decompressor reads a whole file itself; its offset, shared with
  // this process, is the progress.
  const int file = decompressed ? bytes.whole_file() : -1;
  std::int64_t fileRead = 0;
  auto fileProgress = [&] {
    if (!progress) return;
    const std::int64_t at = ::lseek(file, 0, SEEK_CUR);
    if (at > fileRead) progress->advance(at - std::exchange(fileRead, at));
  };
  // An inner archive read in place: the decompressor takes its range of
  // the package file, spliced into its pipe.
  const std::optional<ArchiveBytes::FileRange> range =
      decompressed && file < 0 ? bytes.member_range() : std::nullopt;
  std::int64_t handed = 0, handedShown = 0;
  std::string_view block;
  if (file >= 0) {
    po.inputFd = file;
    po.onRound = fileProgress;
  } else if (range) {
    po.inputFd = range->fd;
    po.inputOffset = range->offset;
    po.inputLength = range->size;
    po.inputHanded = &handed;
    po.onRound = [&] {
      if (progress && handed > handedShown) progress->advance(handed - std::exchange(handedShown, handed));
    };
  } else {
    po.feed = [&](std::string& chunk) {
      if (block.empty()) block = bytes.read();
      chunk.assign(block.substr(0, kFeedChunk));
      block.remove_prefix(chunk.size());
      if (!chunk.empty() && progress) progress->advance(static_cast<std::int64_t>(chunk.size()));
      if (copied && !decompressed) copies.push(chunk);
      return !chunk.empty();
    };
  }
  if (copied && decompressed) po.relayTo = [&copies](int from, int to) { copies.relay(from, to); };
  // GNU tar's listing is read as it comes: each member it names passes
  // the validator while the stream still flows, and a refusal ends the
  // run at once.
  const bool listedAsRead = matched;
  std::vector<ArchiveMember> listed;  // GNU cpio's
  ArchiveMemberValidator validator(run.rules);
  auto takeListed = [&](std::vector<ArchiveMember> members) {
    for (ArchiveMember& member : members) {
      std::string rel = validator.check(member);
      if (run.check_member && !rel.empty()) run.check_member(member, rel);
      if (member.type == MemberType::directory) staging.listed_directory(std::move(rel));
      if (run.listed) run.listed(member);
    }
    if (matched) match.program(members);
    else std::move(members.begin(), members.end(), std::back_inserter(listed));
  };
  std::string listing;  // GNU tar's listing, from the start of its last line on
  // GNU tar writes its listing a line per member: it is read as the
  // stream flows, not on a wake-up of its own per line.
  if (tar) po.outputLatencyMs = kListingLatencyMs;
  po.keepOutput = !listedAsRead;
  if (run.on_output || listedAsRead)
    po.onOutput = [&, last = commands.size() - 1](std::size_t stage, sp::Stream stream, std::string_view data) {
      if (run.on_output) run.on_output(data);
      if (!listedAsRead || stage != last || stream != sp::Stream::out) return;
      listing.append(data);
      if (const std::size_t end = listing.rfind('\n'); end != std::string::npos) {
        takeListed(members_of_tar_listing(std::string_view(listing).substr(0, end + 1)));
        listing.erase(0, end + 1);
      }
    };
  sp::PipelineResult result = sp::runPipeline(commands, po);
  if (file >= 0) fileProgress();
  if (range && po.onRound) po.onRound();
  copies.finish();
  std::string cmd = sp::pipelineText(commands);
  // What the programs said (GNU tar's listing on its standard output aside).
  std::string said;
  for (const auto& e : result.err) said += e;
  const std::string out = tar ? output_text(said) : joinedOutput(result);
  archive_logger().debug(fmt::format("{} output: {}", cmd, out));
  // Any process failing fails the extraction: a decompressor that stopped
  // early can leave a truncated stream that the extractor accepts. A
  // member refused (the program may have failed on it, held in by the
  // kernel) is said first.
  auto programFailure = [&] {
    for (int code : result.exitCodes) {
      if (code == 0) continue;
      if (run.failed) run.failed(cmd, code, said);
      throw RuntimeError(fmt::format("Command {} failed: {}", cmd, out));
    }
  };
  if (!check) {
    programFailure();
    if (internal) rethrowIf(copies.error(0));
    if (run.listed && (tar || internal))
      for (const ArchiveMember& member : tar ? members_of_tar_listing(result.out) : members_of_cpio_listing(result.out))
        run.listed(member);
    return;
  }
  auto refusal = [&](std::size_t reader) {
    try {
      rethrowIf(copies.error(reader));
    } catch (const ValueError&) {
      throw;
    } catch (...) {
    }
  };
  if (!tar && !internal) refusal(1);
  // GNU cpio goes on after a warning ("skipped N bytes of junk"): another
  // reader may read those bytes otherwise.
  if (!tar && internal && std::all_of(result.exitCodes.begin(), result.exitCodes.end(), [](int c) { return c == 0; }) &&
      !result.err.empty() && !result.err.back().empty())
    throw ValueError(fmt::format("Refusing archive '{}': {}", escaped_utf8(archive), escaped_utf8(result.err.back())));
  takeListed(listedAsRead ? members_of_tar_listing(listing)
                          : members_of_cpio_listing(internal ? result.out : cpioListing));
  refusal(0);
  // GNU tar leaves out (and says so) a member it will not write.
  if (tar) {
    if (!copies.error(0)) rethrowIf(libraryRefusal);
  } else {
    // GNU cpio makes the hard links of the members it read.
    for (const ArchiveMember& member : cpio_members_as_made(library, cpioDeferring)) libraryValidator.check(member);
  }
  programFailure();
  if (!tar && !internal) rethrowIf(copies.error(1));
  rethrowIf(copies.error(0));
  if (matched) match.finish(archive);
  else require_same_members(listed, library, archive);
}

}  // namespace

std::vector<std::string> tar_extraction_listing_options() {
  sp::Argv listing = tar_listing_options();
  std::replace(listing.begin(), listing.end(), std::string("--list"), std::string("--verbose"));
  return listing;
}

void external_extraction(const fs::path& archive, StagingArea& staging, const ExternalRun& run) {
  ArchiveBytes bytes(archive);
  runExternal(bytes, staging, run);
}

void extract_compared(const std::function<std::unique_ptr<ArchiveBytes>()>& open, StagingArea& staging,
                      const fs::path& shown, const ExtractOptions& options, Way way) {
  std::unique_ptr<ArchiveBytes> headers = open();
  const fs::path archive = headers->name();
  ExternalRun run;
  run.rules = options.rules;
  run.progress_listener = options.progress_listener;
  // One decompressor for every layer and way: each decides alike on the
  // same bytes.
  run.decompressor = extraction_decompressor_for(archive, headers->head());
  // The extractor by what the archive holds, not by its name: GNU cpio
  // reads a tar archive as old tar, blind to what pax headers say.
  const std::string type = content_type_of(*headers);
  headers.reset();
  const bool tar = type == "tar";
  run.tar = tar;
  if (!tar) staging.without_owners();
  if (options.file_pattern || options.select || way == Way::internal) {
    // libarchive's reading of the one stream extracts the members (those
    // the pattern and the selection take, by libarchive's names, the
    // shell-style pattern without escapes), while the program only lists
    // it: the archive is decompressed once and nothing else is written.
    const std::optional<std::string> pattern = options.file_pattern;
    const std::function<bool(const std::string&)> select = options.select;
    auto taken = [pattern, select](const std::string& name) {
      if (select && !select(name)) return false;
      return !pattern || ::fnmatch(pattern->c_str(), name.c_str(), FNM_NOESCAPE) == 0;
    };
    run.internal = true;
    if (pattern || select) run.select = taken;
    run.shown = shown;
    if (tar) {
      run.extractor = {"tar"};
      run.extractor.insert(run.extractor.end(), tar_listing_options().begin(), tar_listing_options().end());
      run.extractor.insert(run.extractor.end(), {"--file", "-"});
    } else {
      run.extractor = cpio_listing_command();
    }
    bool found = false;
    if (pattern) run.listed = [&](const ArchiveMember& member) { found = found || taken(member.name); };
    std::unique_ptr<ArchiveBytes> bytes = open();
    runExternal(*bytes, staging, run);
    if (pattern && !found)
      throw FileNotFoundError(fmt::format("Did not find file pattern {} in tar file", *pattern));
    return;
  }
  sp::Argv extractor = tar ? TAR_EXTRACT_COMMAND : CPIO_EXTRACT_COMMAND;
  // The archive's modes, not those the umask leaves, as the internal way
  // and GNU cpio give them (GNU tar does so by itself only for root).
  if (tar && ::geteuid() != 0) extractor.insert(extractor.begin() + 1, "--preserve-permissions");
  // GNU tar lists every member it extracts as its listing would
  // ("--verbose" twice: the long form), so that its reading is taken from
  // the extraction itself.
  if (tar) {
    const sp::Argv listing = tar_extraction_listing_options();
    extractor.insert(extractor.begin() + 1, listing.begin(), listing.end());
  }
  run.extractor = std::move(extractor);
  std::unique_ptr<ArchiveBytes> bytes = open();
  runExternal(*bytes, staging, run);
}

std::string cpio_literal_pattern(const std::string& name) {
  std::string literal;
  for (char c : name) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') literal += '\\';
    literal += c;
  }
  return literal;
}

namespace {
std::atomic<bool> memberCheckOff{false};
}  // namespace

bool member_check_off_for_tests() { return memberCheckOff.load(); }
void set_member_check_off_for_tests(bool off) { memberCheckOff.store(off); }

void create_archive_external(const fs::path& archiveIn, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options) {
  if (files.empty()) throw ValueError("No files to archive");
  fs::path archive = fs::absolute(archiveIn);
  std::string baseDir;
  for (const auto& file : files) {
    std::size_t below = 0;
    for (char c : file.archive_path.substr(1)) below += c == '/';
    if (file.archive_path.size() > 1) ++below;
    fs::path base = file.path;
    for (std::size_t i = 0; i < below; ++i) base = base.parent_path();
    if (baseDir.empty()) baseDir = base.string();
    else if (base.string() != baseDir)
      throw ValueError(fmt::format("Files must be in the same base directory, found: {} and {}", baseDir, base.string()));
  }
  const std::string compression = options.compression.value_or("");
  if (compression == "bz2" || compression == "bzip2")
    archive_logger().warning("Creating unsyncable package (no zsync or rsync support)");
  std::error_code ignored;
  fs::remove(archive, ignored);

  std::vector<sp::Argv> commands;
  sp::Argv tar = TAR_CREATE_COMMAND;
  tar.push_back(compression.empty() ? archive.string() : "-");
  if (options.dereference) tar.push_back("--dereference");
  // --verbatim-files-from: a listed name beginning with "-" is a file name.
  // --no-wildcards: a listed name is that name.
  tar.insert(tar.end(), {"--no-wildcards", "--verbatim-files-from", "--files-from=-", "--checkpoint=100", "--checkpoint-action=echo=|%u|"});
  commands.push_back(tar);
  sp::PipelineOptions po(sp::Timeout::none());
  po.cwd = {baseDir};
  if (!compression.empty()) {
    sp::Argv compressor = compress_command(archive, compression);
    bool toStdout = compressor.front() != "zstd";
    commands.push_back(compressor);
    po.cwd.push_back(baseDir);
    po.err = {sp::Stdio::pipe, compressor.front() == "zstd" ? sp::Stdio::null : sp::Stdio::pipe};
    if (toStdout) po.outputFile = archive.string();
  }

  std::optional<ArchiveProgress> progress;
  const std::int64_t total = start_creation_progress(files, options.progress_listener, progress);
  std::string cmd = sp::pipelineText(commands);
  archive_logger().debug(fmt::format("Executing {} at {}", cmd, baseDir));

  // Names are checked before the pipeline starts, so a bad one leaves no
  // process behind.
  std::vector<std::string> lines;
  lines.reserve(files.size());
  for (const auto& file : files) {
    std::string name = file.archive_path.substr(1);
    if (name.find('\n') != std::string::npos) throw ValueError(fmt::format("Invalid filename '{}'", name));
    lines.push_back((name.empty() ? "." : name) + "\n");
  }
  std::size_t next = 0;
  std::string tarErr;
  po.feed = [&](std::string& chunk) {
    if (next == lines.size()) {
      archive_logger().debug("All filenames sent, closing stdin");
      return false;
    }
    chunk = lines[next++];
    return true;
  };
  po.onOutput = [&](std::size_t stage, sp::Stream stream, std::string_view data) {
    if (stage != 0 || stream != sp::Stream::err) return;
    tarErr.append(data);
    if (auto checkpoint = lastCheckpoint(tarErr); checkpoint && progress) progress->set_completed(*checkpoint * 20 * 512);
  };
  sp::PipelineResult result = sp::runPipeline(commands, po);
  archive_logger().debug(fmt::format("Process ended with exit code {}", result.exitCodes.back()));
  if (progress) progress->set_completed(total);
  std::string out = joinedOutput(result);
  archive_logger().debug(out);
  bool failed = out.find("Exiting with failure status") != std::string::npos;
  for (int code : result.exitCodes) failed = failed || code != 0;
  if (failed) throw RuntimeError(fmt::format("Command {} failed: {}", cmd, out));
}

}  // namespace zuvo::common::package
