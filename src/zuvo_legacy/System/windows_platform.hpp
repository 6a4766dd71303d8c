// The platform operations the Windows layer stands on.
//
// The Windows layer's logic (output handling of execute, process-name
// matching, window lists) does not depend on Windows: it calls the platform
// through this interface. The POSIX implementation starts real children
// with the shared subprocess helper (a command line through /bin/sh -c)
// and looks programs up in PATH; the process-table, window and handle
// operations exist only on Windows and fail with NotImplementedError there.
// Tests install an in-memory platform (tests/support/windows_fake_platform.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvo::legacy::windows {

using Environment = std::map<std::string, std::string>;
using Handle = std::uintptr_t;

/// One entry of a process snapshot: the id and the executable's file name
/// as the platform stores it (bytes in code page Windows-1252).
struct ProcessEntry {
  std::uint32_t processId = 0;
  std::string exeFile;
};

/// How a child is started.
struct ChildStart {
  /// Through the command interpreter: `line`; else `argv`.
  bool shell = true;
  std::string line;
  std::vector<std::string> argv;
  Environment env;
  bool pipeStdin = false;
  /// Standard error: a pipe of its own, merged into standard output, or the
  /// program's own standard error.
  enum class Err { pipe, merge, inherit } err = Err::pipe;
};

/// A started child with its pipe ends. Reads never block.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  /// The exit code once the child has ended.
  virtual std::optional<int> exitCode() = 0;
  /// What the child has written so far to standard output or error.
  virtual std::string readStdout() = 0;
  virtual std::string readStderr() = 0;
  virtual void writeStdin(std::string_view data) = 0;
  virtual void closeStdin() = 0;
  /// Ends the child (and what it started); never throws.
  virtual void kill() = 0;
  /// Hands the readable end of standard output to the caller, who owns it.
  virtual int releaseStdout() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  /// Search-path lookup of an executable.
  virtual std::optional<std::string> searchPath(const std::string& cmd) = 0;
  /// Process start with pipes and an environment map. Throws OSError.
  virtual std::unique_ptr<ChildProcess> startProcess(const ChildStart& start) = 0;
  /// A snapshot of all processes in the platform's order; absent when its
  /// first entry cannot be read.
  virtual std::optional<std::vector<ProcessEntry>> processSnapshot() = 0;
  /// The session of a process; absent when it cannot be found.
  virtual std::optional<std::uint32_t> processIdToSessionId(std::uint32_t processId) = 0;
  /// A handle with terminate access; throws the platform's error.
  virtual Handle openProcess(std::uint32_t processId) = 0;
  /// Every top-level window with the id of its owning process, in order.
  virtual std::vector<std::pair<Handle, std::uint32_t>> enumWindows() = 0;
  /// A synchronous close request.
  virtual void sendCloseMessage(Handle window) = 0;
  virtual void terminateProcess(Handle process, unsigned exitCode) = 0;
};

/// The POSIX implementation (real children; Windows-only operations throw
/// NotImplementedError naming the operation).
class PosixPlatform : public Platform {
 public:
  std::optional<std::string> searchPath(const std::string& cmd) override;
  std::unique_ptr<ChildProcess> startProcess(const ChildStart& start) override;
  std::optional<std::vector<ProcessEntry>> processSnapshot() override;
  std::optional<std::uint32_t> processIdToSessionId(std::uint32_t processId) override;
  Handle openProcess(std::uint32_t processId) override;
  std::vector<std::pair<Handle, std::uint32_t>> enumWindows() override;
  void sendCloseMessage(Handle window) override;
  void terminateProcess(Handle process, unsigned exitCode) override;
};

/// The platform in use (the POSIX one unless a test set another).
Platform& platform();
/// Tests only: the platform to use from now on (null: the POSIX one again).
void setPlatformForTests(std::shared_ptr<Platform> replacement);

}  // namespace zuvo::legacy::windows
