// Share mounts on macOS: mount_smbfs and mount_webdav ask for the user name
// and the password on their terminal, so they run under a pseudo-terminal
// whose prompts this driver answers.
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "zuvo_legacy/System/darwin_layer.hpp"
#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/linux_mounts.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::Darwin {

namespace {

using common::text_parts::lowerAscii;
using system_log::logger;

// In milliseconds. Each expect() call reads it when it starts, so the limit applies to each prompt
// separately and not to the mount as a whole.
std::atomic<long long> promptWaitMs{30'000};

/// A child on the slave side of a pseudo-terminal, read and answered from
/// the master side.
class PtyProcess {
 public:
  // Builds the argument array before the fork, so the child has nothing left to do but exec. The
  // pointers refer to the strings in argv, and the closing null ends the list for execvp. A failed
  // exec ends the child with 127, which reaches the caller through close() like any other exit
  // code.
  explicit PtyProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) OSError::raiseFromErrno(errno, argv.front());
    if (pid_ == 0) {
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  // Cleans up when an exception leaves runMount before close(). After close() both conditions are
  // false and nothing happens here. forkpty makes the child the leader of its own session and
  // process group, so the negative pid also reaches helpers it has started; waiting afterwards
  // leaves no zombie.
  ~PtyProcess() {
    if (master_ >= 0) ::close(master_);
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  /// Reads until `prompt` matches the output read since the last answer
  /// (true) or the output ends (false). Throws TimeoutError when neither
  /// comes within the prompt wait; the child's process group is killed.
  bool expect(const common::Regex* prompt, const std::string& waitingFor) {
    // Fixed once per call, so output that trickles in does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(promptWaitMs.load());
    for (;;) {
      // Checked before ended_, so a prompt that arrived together with the end of the output still
      // counts. Clearing pending_ keeps an answered prompt from matching again.
      if (prompt && prompt->matches(pending_)) {
        pending_.clear();
        return true;
      }
      if (ended_) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        kill();
        throw TimeoutError(fmt::format("Timed out after {} seconds waiting for {}",
                                       static_cast<double>(promptWaitMs.load()) / 1000.0, waitingFor));
      }
      pollfd p{master_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0) {
        if (errno == EINTR) continue;
        OSError::raiseFromErrno(errno, "poll");
      }
      // Back to the top, where the remaining time is computed anew and the timeout is raised.
      if (ready == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      // Linux reports a closed slave side as EIO rather than as a zero-length read, so both are
      // taken as the end. output_ keeps everything for the final report, while pending_ holds just
      // the text since the last answer.
      if (n > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
        pending_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno == EIO) {
        ended_ = true;  // the slave side closed: the child has ended
      } else if (errno != EINTR && errno != EAGAIN) {
        OSError::raiseFromErrno(errno, "read");
      }
    }
  }

  // write() may accept only part of the text, so the loop continues from the first byte not yet
  // written.
  void send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        OSError::raiseFromErrno(errno, "write");
      }
      done += static_cast<std::size_t>(n);
    }
  }

  /// The exit code (128 + signal for a child ended by a signal).
  int close() {
    ::close(master_);
    // Keeps the destructor from closing the descriptor number a second time, when it may already
    // belong to something else.
    master_ = -1;
    int status = 0;
    // Waits without a time limit and restarts when a signal interrupts the call.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // For example, a child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

  const std::string& output() const { return output_; }

 private:
  void kill() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool ended_ = false;
  std::string output_;
  std::string pending_;
};

/// Runs the mount command and answers its prompts; throws with the reason
/// on failure. The password never reaches the log or an error text.
void runMount(const std::vector<std::string>& argv, const std::string& commandLine, bool asksUser,
              const std::string& username, const std::string& password) {
  // The colon and space at the end of the pattern hold back the match until the whole prompt has
  // arrived, as a read may deliver it in pieces.
  static const common::Regex userPrompt("Username.*: ");
  static const common::Regex passwordPrompt("Password.*: ");
  common::logging::add_secret(password);
  auto masked = [&](const std::string& text) {
    std::string out = common::logging::mask_secrets(text);
    // An empty password must be skipped: find("") succeeds at every position, so the loop would
    // not end.
    if (!password.empty()) {
      for (std::size_t at = out.find(password); at != std::string::npos; at = out.find(password, at))
        out.replace(at, password.size(), common::logging::SECRET_REPLACEMENT_STRING);
    }
    return out;
  };
  PtyProcess process(argv);
  // mount_smbfs gets the user name in its address, so this step applies to WebDAV alone. If the
  // output ends here, ended_ stays set and the next expect() does not wait again.
  if (asksUser && process.expect(&userPrompt, "the user name prompt")) process.send(username + "\n");
  // No password prompt is an accepted outcome: the output just ends, and the exit code decides
  // between success and failure.
  if (process.expect(&passwordPrompt, "the password prompt or the end of the output")) {
    process.send(password + "\n");
    // Without a pattern nothing can match, so this reads until the child's output ends.
    process.expect(nullptr, "the end of the output");
  }
  // Masked before either use below, since the terminal can echo the typed password into the
  // output.
  const std::string output = masked(common::subprocess::decodeOutput(process.output(), "utf-8"));
  const int code = process.close();
  logger().debug(fmt::format("Command exit code is {}, output: {}", code, output));
  if (code != 0)
    throw RuntimeError(fmt::format("Command '{}' failed with exit code {}: {}", commandLine, code, output));
}

}  // namespace

void setPromptWaitForTests(std::chrono::milliseconds wait) { promptWaitMs.store(wait.count()); }

// Compares whole names in lower case. "//guest@nas/data on /Volumes/data (smbfs, nodev)" yields
// the groups "//guest@nas/data" and "/volumes/data", and a match with either one is enough.
bool is_mounted(const std::string& devOrMountpoint) {
  static const common::Regex line(R"(^(.*)\s+on\s+(.*)\s\(.*$)");
  const std::string wanted = lowerAscii(devOrMountpoint);
  ExecuteOptions options;
  options.shell = false;
  for (const std::string& raw : execute(Value(List{Value("mount")}), options)) {
    const auto m = line.match(lowerAscii(common::text_parts::trim(raw)));
    if (m && (wanted == (*m)[1] || wanted == (*m)[2])) return true;
  }
  return false;
}

void mount(const std::string& devArg, const std::string& mountpointArg, const Map& options) {
  const std::string dev = common::forceString(Value(devArg));
  const std::string mountpoint = common::forceString(Value(mountpointArg));
  struct stat st {};
  if (::stat(mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::create_directories(mountpoint, ec);
    if (ec) OSError::raiseFromErrno(ec.value(), mountpoint);
  }
  if (Posix::is_mounted(mountpoint)) {
    logger().debug(fmt::format("Mountpoint '{}' already mounted, umounting before mount", mountpoint));
    umount(mountpoint);
  }

  const std::string lower = lowerAscii(dev);
  bool known = false;
  for (const char* prefix : {"smb://", "cifs://", "webdav://", "webdavs://", "http://", "https://"})
    known = known || lower.starts_with(prefix);
  if (!known) throw ValueError(fmt::format("Cannot mount unknown fs type '{}'", dev));

  static const common::Regex address(R"(^(smb|cifs|webdav|webdavs|http|https)://([^/]+)/([^/].*)$)",
                                     common::Regex::caseless | common::Regex::dotall);
  const auto m = address.match(dev);
  if (!m) throw ValueError(fmt::format("Bad {} uri '{}'", dev.substr(0, dev.find("://")), dev));
  std::string scheme = lowerAscii((*m)[1]);
  // Replacing the first six letters maps "webdav" to "http" and keeps a final "s", so "webdavs"
  // becomes "https".
  if (scheme.starts_with("webdav")) scheme.replace(0, 6, "http");
  const std::string& server = (*m)[2];
  const std::string& share = (*m)[3];

  std::string username = "guest";
  if (const Value* u = options.find("username"); u && !u->isNone()) username = common::forceString(*u);
  {
    std::string collapsed;
    bool inRun = false;
    for (char c : username) {
      if (c == '\\') {
        if (!inRun) collapsed += ';';
        inRun = true;
        continue;
      }
      inRun = false;
      collapsed += c;
    }
    username = std::move(collapsed);
  }
  std::string password;
  if (const Value* p = options.find("password"); p && !p->isNone()) password = common::forceString(*p);

  const bool webdav = scheme == "http" || scheme == "https";
  std::vector<std::string> argv;
  if (webdav)
    argv = {"mount_webdav", "-i", fmt::format("{}://{}/{}", scheme, server, share), mountpoint};
  else
    argv = {"mount_smbfs", fmt::format("//{}@{}/{}", username, server, share), mountpoint};
  const std::string commandLine = common::subprocess::pipelineText({argv});
  logger().info(fmt::format("Executing: {}", commandLine));
  // Whatever fails in the run, a timeout included, is logged and reaches the caller as a
  // RuntimeError that names the device.
  try {
    runMount(argv, commandLine, webdav, username, password);
  } catch (const std::exception& e) {
    const std::string error = fmt::format("Failed to mount '{}': {}", dev, system_log::errorText(e));
    logger().error(error);
    throw RuntimeError(error);
  }
}

}  // namespace zuvo::legacy::Darwin
