// The one-shot run's pipe through a shell command, streamed both ways: the
// rendering goes into the command's standard input as it is made, through a
// stdio stream over the pipe, while a second thread copies the command's
// standard output to the tool's as it comes and collects its standard error.
// Neither side holds the whole text, and neither waits on a full pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <exception>
#include <functional>
#include <iconv.h>
#include <thread>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvoutils/admin/rendering.hpp"
#include "zuvoutils/admin/shell.hpp"

namespace zuvo::utils {

namespace sp = common::subprocess;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

bool isUtf8(const std::string& encoding) {
  const std::string lower = common::text_parts::lowerAscii(encoding);
  return lower == "utf-8" || lower == "utf8";
}

// The length of the longest prefix of `data` that ends with a whole UTF-8
// character (a sequence cut at the end waits for its rest).
std::size_t wholeCharacters(std::string_view data) {
  for (std::size_t back = 1; back <= 3 && back <= data.size(); ++back) {
    const auto c = static_cast<unsigned char>(data[data.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? data.size() - back : data.size();
  }
  return data.size();
}

// How often a wait looks at signals that end the tool without waking it
// (the quit signal).
constexpr int kSignalLookMs = 50;
// The longest colour code of the shell's.
constexpr std::size_t kLongestColor = 16;

// The command's standard input behind a stdio stream (fopencookie).
struct CommandInput {
  int fd = -1;
  std::string encoding;  // empty: UTF-8, written as it is
  std::string carry;     // the start of a character whose rest comes with the next write
  bool gone = false;     // the command closed its end: the rest of the input is moot

  std::function<bool()> ending;  // a signal ends the tool: stop writing

  // Writes through a non-blocking pipe, waiting in poll() for room, so that
  // a signal that ends the tool ends the wait whichever thread took it.
  bool writeAll(const char* data, std::size_t size) {
    while (size > 0) {
      if (ending && ending()) return false;
      const ssize_t n = ::write(fd, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        waitForRoom();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) gone = true;
      return false;
    }
    return true;
  }
  void waitForRoom() const {
    std::array<pollfd, 2> fds{{{fd, POLLOUT, 0}, {interruptWakeFd(), POLLIN, 0}}};
    ::poll(fds.data(), fds[1].fd >= 0 ? 2 : 1, kSignalLookMs);
  }
  bool writeEncoded(std::string_view text) {
    if (encoding.empty()) return writeAll(text.data(), text.size());
    carry.append(text);
    const std::size_t whole = wholeCharacters(carry);
    const std::string encoded = encodeText(carry.substr(0, whole), encoding);
    carry.erase(0, whole);
    return writeAll(encoded.data(), encoded.size());
  }
  static ssize_t write(void* cookie, const char* data, std::size_t size) {
    auto& in = *static_cast<CommandInput*>(cookie);
    return in.writeEncoded(std::string_view(data, size)) ? static_cast<ssize_t>(size) : -1;
  }
  static int close(void* cookie) {
    auto& in = *static_cast<CommandInput*>(cookie);
    bool ok = true;
    if (!in.carry.empty()) {
      const std::string rest = encodeText(in.carry, in.encoding);
      in.carry.clear();
      ok = in.writeAll(rest.data(), rest.size());
    }
    ::close(in.fd);
    in.fd = -1;
    return ok ? 0 : EOF;
  }
};

// Lines (each ending with a line feed) as the one-shot run prints a line:
// without the shell's colour codes and without trailing blanks. Most output
// has neither and stays as it is.
std::string shownLines(std::string text) {
  bool plain = text.find('\x1b') == std::string::npos;
  for (auto at = text.find('\n'); plain && at != std::string::npos; at = text.find('\n', at + 1))
    if (at > 0 && std::string_view(" \t\r\f\v").find(text[at - 1]) != std::string_view::npos) plain = false;
  if (plain) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    out += withoutTrailingBlanks(withoutColors(text.substr(start, end - start)));
    out += '\n';
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// Copies the command's standard output to `out` as it comes (decoded,
// colour codes taken out, no blanks at the ends of lines) and collects its
// standard error, until both end. A line is shown before its line feed
// comes (whole characters up to its last one that is no blank), so a long
// line without line feeds is streamed, not held; each byte is looked at a
// bounded number of times.
struct OutputCopy {
  int outFd = -1;
  int errFd = -1;
  std::FILE* out = nullptr;
  std::string inputEncoding;
  std::string err;
  bool writeFailed = false;

  void show(const std::string& text) {
    if (writeFailed || text.empty()) return;
    // Shown as it comes, not when a buffer is full.
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) writeFailed = true;
  }
  // Writes whole lines, each ending with a line feed.
  void write(std::string_view bytes) {
    if (writeFailed || bytes.empty()) return;
    show(shownLines(sp::decodeOutput(bytes, inputEncoding)));
  }
  // Shows what may be shown of `pending`, a line without its end so far,
  // and keeps the rest: an unfinished character or colour code and the
  // blanks at its end (they go when the line ends there). In an encoding
  // other than UTF-8 the line is held whole.
  void writePartial(std::string& pending) {
    if (writeFailed || !isUtf8(inputEncoding)) return;
    std::size_t cut = wholeCharacters(pending);
    const std::size_t escape = pending.rfind('\x1b', cut == 0 ? 0 : cut - 1);
    if (escape != std::string::npos && escape + kLongestColor > cut && pending.find('m', escape) >= cut) cut = escape;
    if (cut == 0) return;
    std::string shown = withoutColors(pending.substr(0, cut));
    const auto last = shown.find_last_not_of(" \t\r\f\v");
    std::string rest = last == std::string::npos ? shown : shown.substr(last + 1);
    shown.resize(last == std::string::npos ? 0 : last + 1);
    rest.append(pending, cut);
    pending = std::move(rest);
    if (!shown.empty()) show(sp::decodeOutput(shown, inputEncoding));
  }
  void run() {
    std::string pending;
    std::array<char, 65536> buffer;
    bool outOpen = true, errOpen = errFd >= 0;
    while (outOpen || errOpen) {
      std::array<pollfd, 2> fds{};
      nfds_t n = 0;
      if (outOpen) fds[n++] = {outFd, POLLIN, 0};
      if (errOpen) fds[n++] = {errFd, POLLIN, 0};
      if (::poll(fds.data(), n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (fds[i].fd == errFd) {
          if (got <= 0) errOpen = false;
          else err.append(buffer.data(), static_cast<std::size_t>(got));
          continue;
        }
        if (got <= 0) {
          outOpen = false;
          continue;
        }
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        const auto lastLineFeed = chunk.rfind('\n');
        if (lastLineFeed == std::string_view::npos) {
          pending.append(chunk);
          writePartial(pending);
          continue;
        }
        pending.append(chunk.substr(0, lastLineFeed + 1));
        write(pending);
        pending.assign(chunk.substr(lastLineFeed + 1));
      }
    }
    // The last line, empty when the output ended with a line feed.
    pending += '\n';
    write(pending);
  }
};

// Signals the copying thread never takes: they reach the thread that acts
// on them (a blocked write there returns).
struct SignalsHeld {
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&held, s);
    ::pthread_sigmask(SIG_BLOCK, &held, &old);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  sigset_t old;
};

}  // namespace

void streamThroughCommand(const std::string& command, const std::function<void(std::FILE*)>& render, std::FILE* out,
                          const std::string& outputEncoding, const std::string& inputEncoding,
                          const std::function<bool()>& ending) {
  logger().notice("Executing: '" + command + "'");
  sp::StartOptions options;
  options.in = sp::Stdio::pipe;
  options.out = sp::Stdio::pipe;
  options.err = sp::Stdio::pipe;
  sp::Process process = sp::start(sp::shellArgv(command), options);
  std::fflush(out);

  // A signal that ends the tool (termination, a hang-up, the quit signal)
  // ends the command and the tool at once, not when the command ends.
  auto ended = [&] { return interruptRequested() || (ending && ending()); };
  CommandInput input;
  input.fd = process.releaseStdin();
  input.ending = ended;
  ::fcntl(input.fd, F_SETFL, ::fcntl(input.fd, F_GETFL) | O_NONBLOCK);
  if (!isUtf8(outputEncoding)) input.encoding = outputEncoding;
  OutputCopy copy;
  copy.outFd = process.stdoutFd();
  copy.errFd = process.stderrFd();
  copy.out = out;
  copy.inputEncoding = inputEncoding;

  std::exception_ptr failure;
  bool endedBySignal = false;
  {
    // SIGPIPE held back on this thread (and the copying thread it starts):
    // a command that stops reading ends the input, not the tool.
    sp::PipeSignalHeld held;
    std::thread copier([&copy] {
      SignalsHeld signals;
      copy.run();
    });
    cookie_io_functions_t io{nullptr, &CommandInput::write, nullptr, &CommandInput::close};
    std::FILE* in = ::fopencookie(&input, "w", io);
    if (!in) {
      ::close(input.fd);
      failure = std::make_exception_ptr(RuntimeError("Cannot write to the command"));
    } else {
      std::setvbuf(in, nullptr, _IOFBF, 1 << 16);
      try {
        render(in);
      } catch (...) {
        if (!input.gone) failure = std::current_exception();
      }
      // Closing ends the command's input; a command that has gone took what it wanted.
      if (std::fclose(in) != 0 && !input.gone && !failure)
        failure = std::make_exception_ptr(RuntimeError("Cannot write to the command"));
    }
    // The command's end, or a signal that ends the tool first.
    const int wakeFd = interruptWakeFd();
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid(), 0));
    endedBySignal = ended();
    while (!endedBySignal && !failure && !process.poll()) {
      std::array<pollfd, 2> fds{{{pidFd, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
      ::poll(fds.data(), wakeFd >= 0 ? 2 : 1, kSignalLookMs);
      endedBySignal = ended();
    }
    if (pidFd >= 0) ::close(pidFd);
    if (endedBySignal) {
      logger().info("Ending the command: the tool ends");
      sp::endInterrupted({&process});
    } else if (failure) {
      process.killGroup();
    }
    copier.join();
  }
  const int code = process.wait();
  if (endedBySignal) throw Interrupted{};
  if (failure) std::rethrow_exception(failure);
  if (code != 0) throw RuntimeError("Exitcode: " + std::to_string(code) + "\n" + sp::decodeOutput(copy.err, inputEncoding));
  if (copy.writeFailed) throw RuntimeError("Cannot write output");
}

// Encodes UTF-8 text into `encoding`, unencodable characters as "?".
std::string encodeText(const std::string& text, const std::string& encoding) {
  if (isUtf8(encoding)) return text;
  iconv_t cd = iconv_open((encoding + "//TRANSLIT").c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out;
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  std::array<char, 4096> buf;
  while (inLeft > 0) {
    char* o = buf.data();
    std::size_t oLeft = buf.size();
    std::size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf.data(), buf.size() - oLeft);
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += '?';  // skip one whole UTF-8 character
      do {
        ++in;
        --inLeft;
      } while (inLeft > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace zuvo::utils
