// The running image tools of the disk operations and the stream of text
// they print.
//
// A save or restore runs one tool (an argument vector) and, when the caller
// gave a pipe, the caller's own command line through /bin/sh -c, the two
// joined by a pipe made here. Everything the operation reads — the tool's
// messages and the command's standard error (and, when saving, its standard
// output) — arrives on one stream pipe shared by those writers. Each process
// runs in a process group of its own; whatever is still running when the
// job goes is ended by a group kill and reaped.
//
// The stream is read in chunks of 128 bytes, decoded as Latin-1 and split
// into lines at the line boundaries of text: "\n", "\r", "\r\n", "\v",
// "\f", 0x1C to 0x1E and 0x85. A chunk that stops inside a line holds the
// unfinished rest back for the next chunk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo_legacy/System/execute.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::legacy::image_stream {

/// Bytes of one chunk of the stream.
inline constexpr std::size_t kChunkSize = 128;
/// Empty chunks in a row that a stream may give before it counts as ended
/// without its success line.
inline constexpr int kEmptyChunksAllowed = 100;

/// Turns the chunks of a stream into complete lines (UTF-8).
class ChunkReader {
 public:
  struct Chunk {
    /// The complete lines of this chunk, the rest held back before included.
    std::vector<std::string> lines;
    /// The unfinished rest held back for the next chunk.
    std::string rest;
  };

  /// Takes one chunk of bytes. An empty chunk (the end of the stream)
  /// counts towards patienceExhausted(); a non-empty one clears the count.
  Chunk take(std::string_view bytes);
  /// The last complete line seen so far (empty before the first).
  const std::string& lastMessage() const { return lastMessage_; }
  /// True once more than kEmptyChunksAllowed empty chunks came in a row.
  bool patienceExhausted() const { return emptyInARow_ > kEmptyChunksAllowed; }
  /// True after an empty chunk.
  bool ended() const { return emptyInARow_ > 0; }

 private:
  std::string rest_;  // raw bytes
  bool afterCarriageReturn_ = false;
  std::string lastMessage_;
  int emptyInARow_ = 0;
};

/// Reads up to `size` bytes of `fd` (retrying an interrupted read); empty
/// at the end of the stream. Throws the OSError of a failed read.
std::string readChunk(int fd, std::size_t size);

/// Latin-1 bytes as UTF-8 text.
std::string latin1ToUtf8(std::string_view bytes);

/// The save result's totals from a partclone "Total Time" line: TotalTime,
/// AveRate (a GB/min rate × 1024, in MB/min) and AveUnit; nothing when the
/// line does not have that form.
struct Totals {
  std::string totalTime, aveRate, aveUnit;
};
std::optional<Totals> parseTotalTime(std::string_view line);

/// Key and value (both trimmed) of a line before the image has started: one
/// with exactly one ":" and without "http:"; nothing for other lines.
std::optional<std::pair<std::string, std::string>> keyLine(std::string_view line);

/// Whether a key line's key (any case) marks the start of the image data:
/// "used", or "space in use" as partclone 0.3 prints it.
bool startsImage(std::string_view key);

/// The "Completed: <x>%" figure of a partclone progress line, rounded half
/// to even; nothing for other lines.
std::optional<long long> completedPercent(std::string_view line);

/// Which way the image flows between the tool and the caller's command.
enum class Flow {
  toCommand,    // the tool's standard output feeds the command's standard input
  fromCommand,  // the command's standard output feeds the tool's standard input
};

/// One running tool, optionally joined to the caller's command line.
class ImageJob {
 public:
  /// Starts `tool` with `toolEnv` laid over the layer's child environment.
  /// Without `command` the tool's standard output and error form the
  /// stream and its standard input is /dev/null. Throws what
  /// subprocess::start throws; nothing is left running then.
  ImageJob(const common::subprocess::Argv& tool, const Environment& toolEnv, const std::optional<std::string>& command,
           Flow flow);
  ImageJob(const ImageJob&) = delete;
  ImageJob& operator=(const ImageJob&) = delete;
  /// Ends whatever is still running (group kill) and reaps it.
  ~ImageJob();

  /// Reads up to `size` bytes of the stream; empty at its end.
  std::string readNext(std::size_t size = kChunkSize);
  /// Reads and drops what the stream still brings while the processes end,
  /// then closes the stream and checks their exit statuses (the tool's
  /// first): a non-zero status throws RuntimeError "Failed: '<program>'
  /// ended with exit code <code>: <lastMessage>". A process still running
  /// after kDiskToolTimeout seconds is ended by a group kill.
  void finish(const std::string& lastMessage);

 private:
  struct Member {
    std::string name;
    std::optional<common::subprocess::Process> process;
  };
  std::vector<Member> members_;  // the tool first
  int stream_ = -1;
};

/// Runs `command` through /bin/sh -c with standard error discarded, reads
/// the first `size` bytes of its standard output (fewer when it ends
/// sooner), then ends its process group. Throws as subprocess::start does.
std::string peekCommandOutput(const std::string& command, std::size_t size);

}  // namespace zuvo::legacy::image_stream
