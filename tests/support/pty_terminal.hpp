// A program on a pseudo-terminal of its own (it leads the terminal's
// session): what it shows, keys typed, its exit code, and the terminal
// closed under it as a dropped connection closes it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace zuvo::test {

class Terminal {
 public:
  /// Starts `argv` (looked up in PATH) with the `env` entries set.
  explicit Terminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  /// Reads until the shown text holds `text` (from `from` on); false after
  /// `seconds`.
  bool waitFor(const std::string& text, std::size_t from = 0, int seconds = 20);
  /// Reads what the program has written so far, so that a program that
  /// writes much (a full-screen view) never blocks on a full terminal while
  /// the test waits for something else.
  void readAvailable();
  void type(const std::string& keys);
  /// Reads to the end and returns the exit code (128 + the signal's number
  /// for a program ended by a signal).
  int finish();
  /// As finish(), but a program still running after `seconds` is killed
  /// and -1 returned.
  int finishWithin(int seconds);
  const std::string& shown() const { return shown_; }
  pid_t pid() const { return pid_; }
  /// Closes the terminal (the kernel hangs up its session: SIGHUP) and
  /// returns the exit code.
  int hangUp();

 private:
  bool readSome(int timeoutMs);

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string shown_;
};

}  // namespace zuvo::test
