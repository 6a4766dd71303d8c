/*
 * Runs a disk imaging tool, joined by a pipe to a shell command when one is given, and turns the
 * text they print into lines and figures. An ImageJob owns the processes and the read end of one
 * shared stream; readNext() hands out raw bytes, ChunkReader::take() cuts them into UTF-8 lines,
 * and the parsing functions pick totals, key pairs and percentages out of single lines. finish()
 * drains and closes the stream, then turns a non-zero exit status into an exception. A job
 * destroyed without finish() kills its process groups instead.
 */
#include "zuvo_legacy/System/image_stream.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fmt/format.h>

#include "zuvo_legacy/System/harddisk.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/system/unique_fd.hpp"
#include "zuvocommon/types/value.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::image_stream {

namespace sp = common::subprocess;
using common::Regex;
using common::UniqueFd;
using common::text_parts::lowerAscii;
using common::text_parts::trim;
using system_log::logger;

namespace {

// Takes an unsigned char because 0x85 would be negative in a signed char and not compare equal.
// Both halves of "\r\n" count as boundaries here; take() joins them.
bool isBoundary(unsigned char c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e) || c == 0x85;
}

struct PipeEnds {
  UniqueFd read, write;
};

PipeEnds makePipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of processes that were not handed them. A stray copy of a
  // write end would stop the reader from seeing the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) OSError::raiseFromErrno(errno, "pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

sp::Environment childEnvironment(const Environment& overlay) {
  sp::Environment env = get_subprocess_environment();
  for (const auto& [k, v] : overlay) env[k] = v;
  return env;
}

}  // namespace

// ---- chunks and lines ----

std::string readChunk(int fd, std::size_t size) {
  // Sized for the largest read, then cut to what arrived: with size 128 and 40 bytes waiting the
  // result has 40 bytes.
  std::string buffer(size, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), size);
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (errno != EINTR) OSError::raiseFromErrno(errno, "tool output");
  }
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Code points 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9
      // (0x80 | 0x29).
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// The held-back rest stays in raw bytes and is converted only on the way out, so no byte is
// converted twice. Example: "ab\r" gives the line "ab"; a following "\ncd" skips the "\n" and
// holds back "cd", with no empty line between.
ChunkReader::Chunk ChunkReader::take(std::string_view bytes) {
  Chunk chunk;
  // The end of the stream does not turn the unfinished rest into a line: it is reported in `rest`
  // only, and lastMessage_ keeps its value.
  if (bytes.empty()) {
    ++emptyInARow_;
    chunk.rest = latin1ToUtf8(rest_);
    return chunk;
  }
  emptyInARow_ = 0;
  std::size_t i = 0;
  // A "\r\n" split between two chunks is one boundary.
  if (afterCarriageReturn_ && bytes.front() == '\n') i = 1;
  std::string current = std::move(rest_);
  rest_.clear();
  for (; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (!isBoundary(c)) {
      current += static_cast<char>(c);
      continue;
    }
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    chunk.lines.push_back(latin1ToUtf8(current));
    current.clear();
  }
  afterCarriageReturn_ = bytes.back() == '\r';
  rest_ = std::move(current);
  chunk.rest = latin1ToUtf8(rest_);
  // A chunk without a complete line leaves the earlier message in place.
  if (!chunk.lines.empty()) lastMessage_ = chunk.lines.back();
  return chunk;
}

// ---- what the lines say ----

std::optional<Totals> parseTotalTime(std::string_view line) {
  static const Regex pattern(R"(Total\sTime:\s(\d+:\d+:\d+),\sAve.\sRate:\s*(\d*.\d*)([GgMm]B/min))");
  auto m = pattern.search(line);
  if (!m) return std::nullopt;
  Totals totals{m->group(1), m->group(2), m->group(3)};
  // The pattern admits only G, g, M or m as first letter, so one character decides. "1.5" in
  // GB/min becomes 1536 in MB/min; a rate already in MB/min is passed on as the text that was
  // read.
  if (totals.aveUnit[0] == 'G' || totals.aveUnit[0] == 'g') {
    double rate = 0;
    // The pattern also matches a rate without digits, such as a lone ".", which std::stod rejects.
    try {
      rate = std::stod(totals.aveRate);
    } catch (const std::exception&) {
      throw ValueError("could not convert string to float: '" + totals.aveRate + "'");
    }
    totals.aveRate = floatRepr(rate * 1024);
    totals.aveUnit = "MB/min";
  }
  return totals;
}

std::optional<std::pair<std::string, std::string>> keyLine(std::string_view line) {
  // Counting the colons keeps out lines that carry a clock time: "Total Time: 00:01:02" has three.
  // A line such as "abc:" passes and gives an empty value.
  if (std::count(line.begin(), line.end(), ':') != 1 || line.find("http:") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto colon = line.find(':');
  return std::make_pair(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
}

bool startsImage(std::string_view key) {
  const std::string lower = lowerAscii(key);
  return lower.find("used") != std::string::npos || lower.find("space in use") != std::string::npos;
}

std::optional<long long> completedPercent(std::string_view line) {
  static const Regex pattern(R"(Completed:\s*([\d\.]+)%)");
  auto m = pattern.search(line);
  if (!m) return std::nullopt;
  try {
    // nearbyint follows the current rounding mode, by default half to even: 12.5 gives 12 and 13.5
    // gives 14.
    return static_cast<long long>(std::nearbyint(std::stod(m->group(1))));
  } catch (const std::exception&) {
    throw ValueError("could not convert string to float: '" + m->group(1) + "'");
  }
}

// ---- the job ----

ImageJob::ImageJob(const sp::Argv& tool, const Environment& toolEnv, const std::optional<std::string>& command,
                   Flow flow) {
  // Both pipes are locals, so the ends still owned here close when the constructor is left, by
  // return or by exception. Only the stream's read end is released into stream_.
  PipeEnds stream = makePipe();
  std::optional<PipeEnds> image;
  if (command) image = makePipe();

  sp::StartOptions toolStart;
  toolStart.env = childEnvironment(toolEnv);
  toolStart.in = sp::Stdio::null;
  toolStart.out = sp::Stdio::fd;
  toolStart.outFd = stream.write.get();
  toolStart.err = sp::Stdio::merge;
  // When saving, the tool's standard output is the image itself, so only its standard error may go
  // to the text stream.
  if (image && flow == Flow::toCommand) {
    toolStart.outFd = image->write.get();
    toolStart.err = sp::Stdio::fd;
    toolStart.errFd = stream.write.get();
  } else if (image) {
    toolStart.in = sp::Stdio::fd;
    toolStart.inFd = image->read.get();
  }

  try {
    if (image && flow == Flow::fromCommand) {
      // The image source runs first, so the tool finds data waiting.
      sp::StartOptions source;
      source.env = childEnvironment({});
      source.in = sp::Stdio::null;
      source.out = sp::Stdio::fd;
      source.outFd = image->write.get();
      source.err = sp::Stdio::fd;
      source.errFd = stream.write.get();
      logger().info(fmt::format("Executing: {}", *command));
      members_.push_back({*command, sp::start(sp::shellArgv(*command), source)});
    }
    logger().info(fmt::format("Executing: {}", sp::argvRepr(tool)));
    // Inserted at the front because an image source may already be in the list; finish() goes
    // through it in order and so reports the tool's failure first.
    members_.insert(members_.begin(), Member{tool.front(), sp::start(tool, toolStart)});
    if (image && flow == Flow::toCommand) {
      sp::StartOptions sink;
      sink.env = childEnvironment({});
      sink.in = sp::Stdio::fd;
      sink.inFd = image->read.get();
      sink.out = sp::Stdio::fd;
      sink.outFd = stream.write.get();
      sink.err = sp::Stdio::merge;
      logger().info(fmt::format("Executing: {}", *command));
      members_.push_back({*command, sp::start(sp::shellArgv(*command), sink)});
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the processes already
    // started are killed here.
    for (auto& m : members_) m.process->killGroup();
    throw;
  }
  // Only the processes hold the write ends now: the stream ends with them.
  stream_ = stream.read.release();
}

ImageJob::~ImageJob() {
  if (stream_ >= 0) ::close(stream_);
  // Members that finish() has waited for are empty. If finish() threw at one member, those after
  // it are still set and end here.
  for (auto& m : members_) {
    if (m.process) m.process->killGroup();
  }
  // Process's destructor reaps each.
}

std::string ImageJob::readNext(std::size_t size) { return stream_ < 0 ? std::string() : readChunk(stream_, size); }

void ImageJob::finish(const std::string& lastMessage) {
  // The processes share one deadline. Draining matters because a process that writes into a full
  // pipe blocks and would not exit.
  const double limit = common::clock()->monotonic() + kDiskToolTimeout;
  char drop[4096];
  auto running = [this] {
    return std::any_of(members_.begin(), members_.end(), [](Member& m) { return m.process && !m.process->poll(); });
  };
  // Once every writer has closed the stream the processes are ending: the
  // waits below take them.
  while (stream_ >= 0 && running()) {
    if (common::clock()->monotonic() > limit) {
      for (auto& m : members_) {
        if (m.process) m.process->killGroup();
      }
      break;
    }
    // Waits at most 100 ms at a time, so the deadline and the exit check come round even when the
    // stream is silent.
    pollfd p{stream_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::read(stream_, drop, sizeof drop) == 0) break;
  }
  if (stream_ >= 0) ::close(stream_);
  stream_ = -1;
  for (auto& m : members_) {
    if (!m.process) continue;
    const int code = m.process->wait();
    // Members left in the group (a command's background children) go too.
    m.process->killGroup();
    // Cleared before the throw, so the destructor leaves this process alone.
    m.process.reset();
    if (code != 0) {
      throw RuntimeError(fmt::format("Failed: '{}' ended with exit code {}: {}", m.name, code, lastMessage));
    }
  }
}

std::string peekCommandOutput(const std::string& command, std::size_t size) {
  sp::StartOptions start;
  start.env = childEnvironment({});
  start.in = sp::Stdio::null;
  start.out = sp::Stdio::pipe;
  start.err = sp::Stdio::null;
  logger().info(fmt::format("Executing: {}", command));
  sp::Process process = sp::start(sp::shellArgv(command), start);
  std::string bytes;
  // A pipe read may return less than asked for. Each round asks only for the missing bytes, so the
  // result does not grow past `size`.
  while (bytes.size() < size) {
    const std::string chunk = readChunk(process.stdoutFd(), size - bytes.size());
    if (chunk.empty()) break;
    bytes += chunk;
  }
  if (!process.poll()) {
    logger().info(fmt::format("Killing process {}", process.pid()));
  }
  // Killed before the wait: a command with more output would block once nobody reads the pipe, and
  // the wait would hang. The exit status is ignored, as being killed is a normal end here.
  process.killGroup();
  process.wait();
  // Whatever of the group outlived its leader goes as well.
  process.killGroup();
  return bytes;
}

}  // namespace zuvo::legacy::image_stream
