// An in-memory Windows platform: process snapshot, sessions, windows and
// handles are tables the test fills; process start and the search path
// stay the POSIX ones, so commands run as real children.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "zuvo_legacy/System/windows_platform.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::test {

class FakeWindowsPlatform : public legacy::windows::PosixPlatform {
 public:
  using Handle = legacy::windows::Handle;

  /// Absent: the first entry of a snapshot cannot be read.
  std::optional<std::vector<legacy::windows::ProcessEntry>> processes = std::vector<legacy::windows::ProcessEntry>{};
  std::map<std::uint32_t, std::uint32_t> sessions;
  std::vector<std::pair<Handle, std::uint32_t>> windows;
  std::vector<Handle> closed;
  std::vector<std::pair<Handle, unsigned>> terminated;

  std::optional<std::vector<legacy::windows::ProcessEntry>> processSnapshot() override { return processes; }
  std::optional<std::uint32_t> processIdToSessionId(std::uint32_t pid) override {
    auto it = sessions.find(pid);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  /// The handle of a process is 0x1000 plus its id; an unknown id fails
  /// as the platform does.
  Handle openProcess(std::uint32_t pid) override {
    if (processes) {
      for (const auto& entry : *processes)
        if (entry.processId == pid) return 0x1000 + pid;
    }
    throw OSError("The parameter is incorrect.", 87);
  }
  std::vector<std::pair<Handle, std::uint32_t>> enumWindows() override { return windows; }
  void sendCloseMessage(Handle window) override { closed.push_back(window); }
  void terminateProcess(Handle process, unsigned exitCode) override { terminated.emplace_back(process, exitCode); }
};

}  // namespace zuvo::test
