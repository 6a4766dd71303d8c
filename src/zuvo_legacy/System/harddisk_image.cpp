// Wiping and partition images of a Harddisk: shred and dd_rescue passes,
// partclone saves, partclone and ntfsclone restores, each turning the
// tool's output into progress on an optional ProgressSubject (end 100,
// state the percentage done, message the stage).
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <fmt/format.h>

#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/harddisk.hpp"
#include "zuvo_legacy/System/harddisk_tools.hpp"
#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/System/image_stream.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/types.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/system/unique_fd.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

namespace sp = common::subprocess;
namespace is = image_stream;
using common::Regex;
using common::text_parts::lowerAscii;
using common::text_parts::trim;
using disk_tools::preloadEnv;
using system_log::logger;

namespace {

/// Reads `fd` to its end, handing over each line (without its line feed)
/// as it completes; a final line without line feed comes last.
template <class OnLine>
void readLines(int fd, OnLine&& onLine) {
  // Holds the unfinished tail between chunks. Reading "ab\nc" delivers "ab" and keeps "c" until
  // its line feed or the end of the stream arrives.
  std::string pending;
  for (std::string chunk; !(chunk = is::readChunk(fd, 4096)).empty();) {
    pending += chunk;
    // One chunk may complete several lines, so the buffer is emptied of whole lines before the
    // next read.
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      onLine(pending.substr(0, eol));
      pending.erase(0, eol + 1);
    }
  }
  if (!pending.empty()) onLine(pending);
}

// Builds the command text for an error message. Words are not quoted, so the result is meant for
// reading and not for running.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

/// Starts a located tool as an argument vector, its standard error merged
/// into the output handle.
sp::Process startTool(const std::vector<std::string>& argv) {
  List list;
  for (const auto& a : argv) list.push_back(Value(a));
  ExecuteOptions options;
  // Without a shell each list entry stays one argument, so spaces or special characters in a path
  // need no quoting.
  options.shell = false;
  sp::Process process = executeGetHandle(Value(std::move(list)), options);
  // The tools started here get no input; closing the handle keeps one that reads it from waiting
  // for data.
  process.closeStdin();
  return process;
}

/// The image argument taken apart: the file, or "-" with the caller's command.
struct ImageTarget {
  std::string shown;  // the file or "-"
  // Set only when the image argument names a pipe; its absence means `shown` is a plain file.
  std::optional<std::string> command;
};

// A leading bar marks a command that receives the image: "|gzip > a.gz" becomes "-" with the
// command "gzip > a.gz". The empty check comes first because front() needs a character.
ImageTarget saveTarget(const std::string& image) {
  if (!image.empty() && image.front() == '|') return {"-", image.substr(1)};
  return {image, std::nullopt};
}

// The mirror case for reading, with the bar at the end: "zcat a.gz|" becomes "-" with the command
// "zcat a.gz".
ImageTarget restoreSource(const std::string& image) {
  if (!image.empty() && image.back() == '|') return {"-", image.substr(0, image.size() - 1)};
  return {image, std::nullopt};
}

/// Shows bytes as ASCII, others escaped.
std::string asciiShown(std::string_view bytes) {
  std::string out;
  // Printable ASCII from space to tilde is kept, the rest is written as a hex escape, so a line
  // feed shows as "\x0a" and binary image headers stay on one log line.
  for (unsigned char c : bytes) out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  return out;
}

// Ends a save or restore when partclone reports failure. The error holds the whole chunk,
// including its unfinished last line, because the explanation may stand next to the failure line
// and not in it.
[[noreturn]] void failPartclone(const is::ChunkReader::Chunk& chunk) {
  std::vector<std::string> lines = chunk.lines;
  if (!chunk.rest.empty()) lines.push_back(chunk.rest);
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  throw RuntimeError("Failed: " + text);
}

/// Where the reading of a save or restore stream stands.
struct ImageProgress {
  // Null when the caller wants no progress; message() and completed() check this, other users must
  // do so themselves.
  ProgressSubject* subject = nullptr;
  // Set by the line callbacks once a header line announces the image data. Until then lines are
  // read as headers, afterwards as percentages.
  bool started = false;
  // Set by the line callbacks and the only normal way out of the loop in readImageStream.
  bool succeeded = false;

  void message(const std::string& text) const {
    if (subject) subject->setMessage(text);
  }
  /// A "Completed:" line once the image data flows.
  void completed(const std::string& line) const {
    if (!started) return;
    const auto percent = is::completedPercent(line);
    // The subject is updated only when the percentage changes, which spares its observers repeated
    // equal values. The test of `percent` comes first because a line may hold none.
    if (percent && subject && *percent != subject->getState()) {
      logger().debug(line);
      subject->setState(*percent);
    }
  }
};

/// Reads chunks of `job` and hands each complete line to `onLine` until a
/// line sets `progress.succeeded` (the rest of that chunk is still read).
/// A stream that ends without it first has the exit statuses checked, then
/// fails with "Failed: <last message>" after its empty reads; `onTimeout`
/// runs before that error is thrown.
template <class OnLine, class OnTimeout>
void readImageStream(is::ImageJob& job, ImageProgress& progress, OnLine&& onLine, OnTimeout&& onTimeout) {
  // The reader keeps the unfinished line, the last message and the count of empty reads between
  // chunks, so one reader has to serve the whole stream.
  is::ChunkReader reader;
  bool exitsChecked = false;
  while (!progress.succeeded) {
    const auto chunk = reader.take(job.readNext());
    // The callback also gets the chunk, which failPartclone needs for its error text. Lines after
    // the success line are still delivered, so totals printed behind it in the same chunk are not
    // lost.
    for (const auto& line : chunk.lines) onLine(line, chunk);
    // The flag limits this check to one call. It comes before the patience test so that a failed
    // exit status is reported in preference to the general last-message error.
    if (reader.ended() && !exitsChecked) {
      // The stream has ended: a tool or command that failed says so here.
      exitsChecked = true;
      job.finish(reader.lastMessage());
    }
    // An ended stream without success is not an immediate error if the exit check passes; the loop
    // goes on until the reader's patience runs out.
    if (reader.patienceExhausted()) {
      onTimeout(reader.lastMessage());
      throw RuntimeError("Failed: " + reader.lastMessage());
    }
  }
  common::clock_sleep(std::chrono::seconds(3));
  // After a success line the exit statuses still have to be checked, unless the stream's end
  // already led to that in the loop. A tool can thus print success and the call still fail.
  if (!exitsChecked) job.finish(reader.lastMessage());
}

}  // namespace

// ---- wiping ----

void Harddisk::shred(const Value& partition, const Value& iterations, ProgressSubject* progressSubject) {
  HookArgs args(HookId::Harddisk_shred);
  args.harddisk = this;
  args["partition"] = partition;
  args["iterations"] = iterations;
  args.progressSubject = progressSubject;
  runHooked(std::move(args), [this](HookArgs& a, Value&) {
    a["partition"] = Value(forceInt(a["partition"]));
    a["iterations"] = Value(forceInt(a["iterations"]));
    ProgressSubject* progress = a.progressSubject;
    const std::int64_t number = a["partition"].asInt();
    // Partition 0 stands for the whole disk.
    const std::string target = number == 0 ? device : getPartition(a["partition"]).at("device").str();
    const std::string passes = std::to_string(a["iterations"].asInt());
    if (progress) progress->setEnd(100);

    // "-v" makes shred print the progress lines parsed below, and "-n" sets the number of
    // overwrite passes.
    const std::vector<std::string> argv = {which("shred"), "-v", "-n", passes, target};
    sp::Process process = startTool(argv);
    // For "shred: /dev/sda1: pass 1/25 (random)...1.0GiB/2.0GiB 50%" the groups are "1", "25",
    // "random" and "1.0GiB/2.0GiB 50%". The last group may be empty.
    static const Regex passLine(R"(\s(\d+)\/(\d+)\s\(([^\)]+)\)\.\.\.(.*)$)");
    // Applied to the last group of the pattern above: "1.0GiB/2.0GiB 50%" gives "1.0GiB", "2.0GiB"
    // and "50".
    static const Regex positionPart(R"(([^\/]+)\/(\S+)\s+(\d+)%)");
    std::string lastError;
    bool parsing = true;
    readLines(process.stdoutFd(), [&](const std::string& raw) {
      // After the first blank line parsing stops but reading goes on. Draining the pipe matters,
      // since a tool blocked on a full pipe would never exit and the wait below would not return.
      if (!parsing) return;
      const std::string line = trim(raw);
      logger().debug("From shred =>>> " + line);
      if (line.empty()) {
        parsing = false;
        return;
      }
      const auto pass = passLine.search(line);
      if (!pass) {
        // A line that is no pass line is kept as a possible error message; the latest one is used
        // if shred exits with a failure.
        lastError = line;
        return;
      }
      logger().debug(fmt::format("Iteration: {}, data-type: {}", pass->group(1), pass->group(3)));
      const auto position = positionPart.search(pass->group(4));
      // A pass line without a position, such as one that announces the pass, has no percentage to
      // report.
      if (!position) return;
      const std::string where = position->group(1) + "/" + position->group(2);
      const std::int64_t percent = forceInt(Value(position->group(3)));
      logger().debug(fmt::format("Position: {}, percent: {}", where, percent));
      // The percentage belongs to the current pass, so the state starts over with each pass
      // instead of rising once from 0 to 100. The message tells which pass it is.
      if (progress && percent != progress->getState()) {
        progress->setState(percent);
        progress->setMessage(fmt::format("Pass {}/{} ({}), position: {}", pass->group(1), passes, pass->group(3), where));
      }
    });
    // Called after the output has been read to its end. The exit code alone decides success; text
    // kept in `lastError` does not fail the call by itself.
    const int code = process.wait();
    logger().debug(fmt::format("Exit code: {}", code));
    if (code != 0) throw RuntimeError(fmt::format("Command '{}' failed: {}", joined(argv), lastError));
    return Value();
  });
}

void Harddisk::fill(const Value& partition, const Value& infile, ProgressSubject* progressSubject) {
  HookArgs args(HookId::Harddisk_fill);
  args.harddisk = this;
  args["partition"] = partition;
  args["infile"] = infile;
  args.progressSubject = progressSubject;
  runHooked(std::move(args), [this](HookArgs& a, Value&) {
    a["partition"] = Value(forceInt(a["partition"]));
    a["infile"] = Value(forceFilename(a["infile"]));
    const std::string input(a["infile"].asText());
    if (input.empty()) throw ValueError("No input file given");
    ProgressSubject* progress = a.progressSubject;
    std::string target = device;
    // Defaults for partition 0: the disk device and the disk's own size. Another number replaces
    // both with the partition's values.
    std::int64_t bytes = size;
    if (a["partition"].asInt() != 0) {
      const Map& record = getPartition(a["partition"]);
      target = record.at("device").str();
      bytes = record.at("size").asInt();
    }
    // The limit for dd_rescue in KiB, rounded to the nearest whole number: 1048576 bytes give 1024
    // and the argument "1024k". The same figure is the 100 percent mark for the position below.
    const auto amount = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(bytes) / 1024));
    if (progress) progress->setEnd(100);

    sp::Process process = startTool({which("dd_rescue"), "-m", std::to_string(amount) + "k", input, target});
    static const Regex ratePattern(R"(avg\.rate:\s+(\d+)kB/s)");
    // Takes the whole KiB of the input position: "ipos: 2048.0k" gives 2048, which is 50 percent
    // of an amount of 4096.
    static const Regex positionPattern(R"(ipos:\s+(\d+)\.\d+k)");
    // Kept outside the loop because a chunk may hold a position but no rate; the message then
    // shows the last rate seen.
    std::int64_t rate = 0;
    std::int64_t chunks = 0;
    int emptyInARow = 0;
    for (;;) {
      const std::string chunk = is::readChunk(process.stdoutFd(), 1024);
      if (chunk.empty()) {
        // Ten empty reads in a row are tolerated and the eleventh fails. This also ends the loop
        // when the tool closes its output without printing a summary.
        if (++emptyInARow > 10) throw RuntimeError("Failed (timed out)");
        continue;
      }
      emptyInARow = 0;
      // Only every tenth chunk is looked at; the others give the tool time.
      if (chunks++ % 10 != 0) {
        common::clock_sleep(std::chrono::milliseconds(100));
      } else if (progress) {
        if (const auto m = ratePattern.search(chunk)) rate = forceInt(Value(m->group(1)));
        if (const auto m = positionPattern.search(chunk)) {
          const std::int64_t position = forceInt(Value(m->group(1)));
          // A target smaller than about half a KiB rounds to an amount of 0, which must not be
          // divided by.
          const double percent = amount > 0 ? static_cast<double>(position) * 100 / static_cast<double>(amount) : 0;
          logger().debug(fmt::format("Position: {}, xfermax: {}, percent: {}", position, amount, floatRepr(percent)));
          if (percent != static_cast<double>(progress->getState())) {
            progress->setState(static_cast<std::int64_t>(percent));
            progress->setMessage(fmt::format("Pos: {} MB, average transfer rate: {} kB/s",
                                             static_cast<std::int64_t>(std::nearbyint(static_cast<double>(position) / 1024)),
                                             rate));
          }
        }
      }
      // Looked for in every non-empty chunk, including those not parsed for progress, since this
      // is the loop's only exit without an error.
      if (chunk.find("Summary") != std::string::npos) break;
    }
    // Sampling can miss the last positions, so the final state is set explicitly.
    if (progress) progress->setState(100);
    common::clock_sleep(std::chrono::seconds(3));
    process.killGroup();
    return Value();
  });
}

void Harddisk::zeroFill(const Value& partition, ProgressSubject* progressSubject) {
  // Runs through fill, with its checks and its hooks. The source has no end; the amount passed
  // with "-m" is what bounds the copy.
  fill(partition, Value("/dev/zero"), progressSubject);
}

void Harddisk::randomFill(const Value& partition, ProgressSubject* progressSubject) {
  // Bounded by the same limit as zeroFill, as this source has no end either.
  fill(partition, Value("/dev/urandom"), progressSubject);
}

// ---- images ----

Map Harddisk::saveImage(const Value& partition, const Value& imageFile, ProgressSubject* progressSubject) {
  HookArgs args(HookId::Harddisk_saveImage);
  args.harddisk = this;
  args["partition"] = partition;
  args["imageFile"] = imageFile;
  args.progressSubject = progressSubject;
  // Defaults for a run that prints no totals that can be parsed. The callback below overwrites all
  // three together, and the map is returned directly, not through the result of the hooked body.
  Map result{{"TotalTime", Value("n/a")}, {"AveRate", Value("n/a")}, {"AveUnit", Value("n/a")}};
  runHooked(std::move(args), [&, this](HookArgs& a, Value&) {
    a["partition"] = Value(forceInt(a["partition"]));
    a["imageFile"] = Value(forceUnicode(a["imageFile"]));
    const Map& record = getPartition(a["partition"]);
    const std::string path = record.at("device").str();
    const ImageTarget image = saveTarget(std::string(a["imageFile"].asText()));
    ImageProgress progress{a.progressSubject};
    logger().info(fmt::format("Saving partition '{}' to partclone image '{}'", path, image.shown));
    if (progress.subject) progress.subject->setEnd(100);

    // The file system name selects the program: a record with "ntfs" leads to "partclone.ntfs".
    const std::string fs = record.find("fs") ? record.at("fs").str() : std::string();
    // With a pipe target the image name is "-", so partclone writes the image to its standard
    // output and the job passes it to the caller's command. With a plain file no command is given.
    const sp::Argv tool = {which("partclone." + fs), "--rescue", "--clone", "--force", "--source", path,
                           "--overwrite", image.shown};
    is::ImageJob job(tool, preloadEnv(ldPreload), image.command, is::Flow::toCommand);
    readImageStream(
        job, progress,
        [&](const std::string& line, const is::ChunkReader::Chunk& chunk) {
          logger().debug(" -->>> " + line);
          // Checked before the other markers; failPartclone throws, which leaves the callback and
          // the read loop at once.
          if (line.find("Partclone fail") != std::string::npos) failPartclone(chunk);
          if (line.find("Partclone successfully") != std::string::npos) progress.succeeded = true;
          // Tested independently of `started` and `succeeded`, because the totals may come before
          // or after the success line.
          if (line.find("Total Time") != std::string::npos) {
            if (const auto totals = is::parseTotalTime(line)) {
              result.set("TotalTime", Value(totals->totalTime));
              result.set("AveRate", Value(totals->aveRate));
              result.set("AveUnit", Value(totals->aveUnit));
            }
          }
          // Header phase: the bitmap scan and the "key: value" lines become messages. The key that
          // announces the image switches to the percentage phase, and its own message is replaced
          // by "Creating image".
          if (!progress.started) {
            if (line.find("Calculating bitmap") != std::string::npos) {
              logger().info("Save image: Scanning filesystem");
              progress.message("Scanning filesystem");
            } else if (const auto kv = is::keyLine(line)) {
              logger().info(fmt::format("Save image: {}: {}", kv->first, kv->second));
              progress.message(kv->first + ":" + kv->second);
              if (is::startsImage(kv->first)) {
                progress.message("Creating image");
                progress.started = true;
              }
            }
          } else {
            progress.completed(line);
          }
        },
        [](const std::string&) {});
    return Value();
  });
  return result;
}

void Harddisk::restoreImage(const Value& partition, const Value& imageFile, ProgressSubject* progressSubject) {
  HookArgs args(HookId::Harddisk_restoreImage);
  args.harddisk = this;
  args["partition"] = partition;
  args["imageFile"] = imageFile;
  args.progressSubject = progressSubject;
  runHooked(std::move(args), [this](HookArgs& a, Value&) {
    a["partition"] = Value(forceInt(a["partition"]));
    a["imageFile"] = Value(forceUnicode(a["imageFile"]));
    const ImageTarget image = restoreSource(std::string(a["imageFile"].asText()));
    ImageProgress progress{a.progressSubject};

    // The first bytes of the image decide which tool restores it, so they are fetched before
    // anything is written to the partition.
    std::string head;
    if (image.command) {
      // The command runs twice: once for its first bytes, then for the restore.
      head = is::peekCommandOutput(*image.command, is::kChunkSize);
      logger().debug(fmt::format("Read 128 Bytes from pipe '{}': {}", *image.command, asciiShown(head)));
      common::clock_sleep(std::chrono::seconds(1));
    } else {
      std::ifstream in(image.shown, std::ios::binary);
      if (!in) OSError::raiseFromErrno(errno, image.shown);
      // The buffer is sized for a full read and then cut to gcount(), so an image shorter than the
      // probe leaves no zero bytes in `head`.
      head.resize(is::kChunkSize);
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<std::size_t>(in.gcount()));
      logger().debug(fmt::format("Read 128 Bytes from file '{}': {}", image.shown, asciiShown(head)));
    }
    const bool ntfsclone = head.find("ntfsclone-image") != std::string::npos;
    // A head with neither marker stops the restore here, before a tool is started and the target
    // is overwritten.
    if (!ntfsclone && head.find("partclone-image") == std::string::npos) throw ValueError("Unknown image type.");
    logger().notice(ntfsclone ? "Image type is ntfsclone" : "Image type is partclone");

    const Map& record = getPartition(a["partition"]);
    const std::string path = record.at("device").str();
    // Puts the text of the coming exception on the subject as well, so an observer sees why the
    // restore stopped.
    const auto timedOut = [&](const std::string& last) { progress.message("Failed: " + last); };
    // Lower-case name of the restored file system. It stays empty if partclone prints no such
    // header, and then the NTFS steps at the end are skipped.
    std::string restoredFs;
    if (ntfsclone) {
      restoredFs = "ntfs";
      logger().info(fmt::format("Restoring ntfsclone-image '{}' to '{}'", image.shown, path));
      if (progress.subject) progress.subject->setEnd(100);
      progress.message("Restoring image");
      // "-" as the image makes ntfsclone read its standard input, which the job feeds from the
      // caller's command.
      const sp::Argv tool = {which("ntfsclone"), "--restore-image", "--overwrite", path, image.shown};
      is::ImageJob job(tool, preloadEnv(ldPreload), image.command, is::Flow::fromCommand);
      // Accepts a point or a comma as the decimal sign, since that depends on the locale. " 42.17
      // percent" gives 42; the fraction is dropped.
      static const Regex percentPattern(R"(\s(\d+)[\.\,]\d\d\spercent)");
      readImageStream(
          job, progress,
          [&](const std::string& line, const is::ChunkReader::Chunk&) {
            // Syncing follows the data, so this line counts as success for the read loop. The exit
            // status is still checked by readImageStream afterwards.
            if (line.find("Syncing") != std::string::npos) {
              logger().info("Restore image: Syncing");
              progress.message("Syncing");
              progress.succeeded = true;
            } else if (const auto m = percentPattern.search(line)) {
              const std::int64_t percent = forceInt(Value(m->group(1)));
              if (progress.subject && percent != progress.subject->getState()) {
                logger().debug(line);
                progress.subject->setState(percent);
              }
            } else {
              logger().debug(line);
            }
          },
          timedOut);
    } else {
      logger().info(fmt::format("Restoring partclone image '{}' to '{}'", image.shown, path));
      if (progress.subject) progress.subject->setEnd(100);
      progress.message("Scanning image");
      const sp::Argv tool = {which("partclone.restore"), "--source", image.shown, "--overwrite", path};
      is::ImageJob job(tool, preloadEnv(ldPreload), image.command, is::Flow::fromCommand);
      readImageStream(
          job, progress,
          [&](const std::string& line, const is::ChunkReader::Chunk& chunk) {
            logger().debug(" -->>> " + line);
            if (line.find("Partclone fail") != std::string::npos) failPartclone(chunk);
            if (line.find("Partclone successfully") != std::string::npos) progress.succeeded = true;
            // Once data flows, lines are only searched for a percentage and no longer parsed as
            // headers; failure and success markers are tested before this and stay effective in
            // both phases.
            if (progress.started) return progress.completed(line);
            const auto kv = is::keyLine(line);
            if (!kv) return;
            logger().info(fmt::format("Save image: {}: {}", kv->first, kv->second));
            progress.message(kv->first + ": " + kv->second);
            // A header such as "File system: NTFS" yields "ntfs". Lower-casing both key and value
            // makes the comparison below independent of partclone's spelling.
            if (lowerAscii(kv->first).find("file system") != std::string::npos) {
              restoredFs = lowerAscii(kv->second);
            } else if (is::startsImage(kv->first)) {
              progress.message("Restoring image");
              progress.started = true;
            }
          },
          timedOut);
    }

    // NTFS needs two corrections after either tool: the boot sector still holds the start sector
    // of the partition the image was taken from, and the file system still has its former size.
    if (restoredFs == "ntfs") {
      const Value* found = record.find("secStart");
      // Without a secStart field 0 is passed, and setNTFSPartitionStartSector then looks in the
      // record itself and fails if it finds no start.
      const Value start = found != nullptr ? *found : Value(0);
      setNTFSPartitionStartSector(a["partition"], start);
      progress.message("Resizing filesystem to partition size");
      // Size 0 makes resizeFilesystem derive the size from the partition. The name is given
      // explicitly because the partition record may still name the file system that was there
      // before the restore.
      resizeFilesystem(a["partition"], Value(0), Value("ntfs"));
    }
    return Value();
  });
}

}  // namespace zuvo::legacy
