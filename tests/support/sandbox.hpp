// Runs the real `zuvo` executable under a tool name inside a private mount
// namespace, with overlays over /etc and /var, a /run of its own (which
// holds /var/lock's target) and a temporary HOME, so that
// nothing the tool reads or writes touches the machine's own configuration.
// The machine's own /etc/zuvo, /var/lib/zuvo and /var/log/zuvo are hidden:
// the tool sees only what the test put there, as on a fresh machine.
//
// StandIns and runWithStandIns run test code itself inside a private mount
// namespace (a forked child) in which recording stand-ins are bound over
// the real programs' paths and are the only programs on PATH, so code that
// could reach mount, umount, shutdown, ip, ifconfig, sudo, ... never runs
// the machine's own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/require.hpp"
#include "support/run_process.hpp"

namespace zuvo::test {

class Sandbox {
 public:
  Sandbox();

  /// True when private mount namespaces with overlays work here (as root).
  static bool available();

  /// The temporary HOME of the tool.
  std::string home() const { return dir_ / "home"; }
  /// Writes a file that the tool sees at the absolute path `path` (under /etc, /var or /run).
  void writeSystemFile(const std::string& path, const std::string& content);
  /// Reads back a file the tool wrote (or that was written before) at `path` under /etc, /var or /run.
  std::string readSystemFile(const std::string& path) const;
  /// Host path of a file the tool sees under /etc or /var (in the overlay's upper directory) or /run.
  std::string hostPath(const std::string& path) const;
  /// Creates directories that the tool sees at the given absolute paths.
  void makeSystemDirs(const std::vector<std::string>& paths);

  /// Later runs get a private /tmp (the host directory tmpDir(), empty at
  /// first), so that files a tool keeps in /tmp stay apart per test.
  void usePrivateTmp();
  /// Host path of the private /tmp.
  std::string tmpDir() const { return dir_ / "tmp"; }
  /// Later runs get a private PID namespace with their own /proc: the tool
  /// sees only the processes started in it, not those of the machine.
  void usePrivateProcesses() { privateProcesses_ = true; }
  /// Later runs get a network namespace of their own with only the loopback
  /// device up: nothing of the machine's answers on localhost there.
  void usePrivateNetwork() { privateNetwork_ = true; }
  /// Later runs start in `directory`, a path as the tool sees it (for
  /// instance one below the private /tmp).
  void setWorkingDirectory(std::string directory);
  /// Later runs of tools drop to this user and group, without supplementary
  /// groups, once the overlays are mounted (65534 is "nobody").
  void runAsUser(unsigned uid, unsigned gid) { user_ = std::make_pair(uid, gid); }

  /// The argument vector that run() executes (for callers that start it
  /// themselves, e.g. inside a terminal multiplexer). HOME is not part of it.
  std::vector<std::string> command(const std::string& tool, const std::vector<std::string>& args) const;

  /// Runs the executable as `tool` (e.g. "zuvo-admin") with `args`.
  /// `env` adds to the environment (HOME is set to home()).
  ProcessResult run(const std::string& tool, const std::vector<std::string>& args, const std::string& input = {},
                    std::map<std::string, std::string> env = {}) const;

  /// The argument vector that runProgram() executes (HOME is not part of it).
  std::vector<std::string> programCommand(const std::string& program, const std::vector<std::string>& args) const;

  /// Runs another program (a test program given by its path) with the same
  /// overlays over /etc and /var and HOME set to home().
  ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input = {}, std::map<std::string, std::string> env = {}) const;

 private:
  /// Hides the machine's zuvo directories from the overlays.
  void hideMachineDirs() const;
  /// The unshare command line that starts the namespace.
  std::vector<std::string> namespaceCommand() const;
  /// Appends `program` started as `tool`, as the user of runAsUser() when set.
  void appendProgram(std::vector<std::string>& argv, const std::string& tool, const std::string& program) const;

  TempDir dir_;
  bool privateTmp_ = false;
  bool privateProcesses_ = false;
  bool privateNetwork_ = false;
  std::string workingDirectory_;
  std::optional<std::pair<unsigned, unsigned>> user_;
};

/// One recorded call of a stand-in.
struct StandInCall {
  std::string program;              // the name it was started under
  std::vector<std::string> argv;    // its arguments (without the name)
  std::string input;                // what it read on standard input
  std::map<std::string, std::string> env;  // its environment
  /// Copies of the files named by "credentials=", "conf=" (inside option
  /// lists) and the argument after "--config": base name -> (content, mode).
  std::map<std::string, std::pair<std::string, int>> files;
};

/// Recording stand-in programs in a temporary directory.
class StandIns {
 public:
  StandIns();
  /// Adds a stand-in for `program` that prints `output` and exits with 0.
  void add(const std::string& program, const std::string& output = {});
  /// A stand-in bound over the real programs' paths but not on PATH (the
  /// program must not be found, yet must never run for real either).
  void bindOnly(const std::string& program);
  /// The stand-in of `program` (added before) is bound at the absolute
  /// `path` too. Where the machine has nothing at `path`, the namespace
  /// gets an overlay over its directory and an empty file there as the
  /// mount point; the machine's directory never changes.
  void bindAt(const std::string& program, const std::string& path);
  const std::vector<std::pair<std::string, std::string>>& boundAt() const { return boundAt_; }
  /// Puts the machine's own `program` (one that changes nothing, such as a
  /// shell) on the stand-ins' PATH.
  void passThrough(const std::string& program);
  /// Calls whose first argument is `firstArgument` print `output` instead.
  void outputFor(const std::string& program, const std::string& firstArgument, const std::string& output);
  /// The next call only prints `message` to standard error and exits with 32.
  void failOnce(const std::string& program, const std::string& message);
  /// Shell text run by the stand-in after recording (arguments in "$@",
  /// its recorded input in "$d/stdin"); it may print and exit.
  void behaveBy(const std::string& program, const std::string& script);
  /// Every call prints `message` to standard error and exits with 32.
  void failAlways(const std::string& program, const std::string& message);
  /// Every call ends with exit code `code` (after its output).
  void exitWith(const std::string& program, int code);
  /// An overlay (upper and work directories in the stand-ins' temporary
  /// directory) is mounted over `directory`, when it exists, so that what
  /// the body writes there never reaches the machine.
  void overlay(const std::string& directory);
  const std::vector<std::string>& overlays() const { return overlays_; }
  /// The overlay's upper directory of an entry of overlays(): what the body wrote there.
  std::string overlayUpper(const std::string& directory) const;
  /// Stand-ins over the trust-store update commands ("update-ca-certificates",
  /// "update-ca-trust") and an overlay over the anchors directory, for code
  /// that installs a CA certificate.
  void guardTrustStore();
  const std::vector<std::string>& programs() const { return programs_; }
  std::string binDir() const { return dir_ / "bin"; }
  /// The stand-in file of `program` (on PATH or bound only).
  std::string standInPath(const std::string& program) const;
  /// Every call so far, in order.
  std::vector<StandInCall> calls() const;
  /// The calls of one program.
  std::vector<StandInCall> calls(const std::string& program) const;

 private:
  TempDir dir_;
  std::vector<std::string> programs_;
  std::vector<std::string> overlays_;
  std::vector<std::pair<std::string, std::string>> boundAt_;  // program, path
};

/// What test code run in the namespace gave: its text, or the text of the
/// error it threw.
struct NamespaceResult {
  bool ok = false;
  std::string value;
  std::string error;
};

/// True when a private mount namespace with bind mounts can be made here
/// (as root, where the kernel allows unshare).
bool standInNamespaceAvailable();

/// Runs `body` in a forked child inside a private mount namespace: every
/// stand-in is bound over each existing program of its name in the usual
/// program directories, PATH holds only the stand-ins, standard input is
/// /dev/null. Returns what body returned or the text of its error.
NamespaceResult runWithStandIns(const StandIns& standIns, const std::function<std::string()>& body);

}  // namespace zuvo::test

/// The test runs the real executable in a Sandbox.
#define ZUVO_REQUIRE_SANDBOX() \
  ZUVO_REQUIRE(::zuvo::test::Sandbox::available(), "private mount namespaces are refused here (needs root and unshare)")
/// The test runs code inside runWithStandIns.
#define ZUVO_REQUIRE_STAND_INS()                          \
  ZUVO_REQUIRE(::zuvo::test::standInNamespaceAvailable(), \
               "private mount namespaces are not available here (needs root and unshare)")
