// The one way the program starts external programs.
//
// Every external program runs from an argument vector; nothing here calls a
// shell. A caller that owns a command line of its own passes shellArgv(line).
// run() reads standard output and standard error with poll(), so a child
// that fills both pipes never blocks, writes optional input without
// blocking either, and enforces a time-out that the caller must choose: on
// expiry the child is killed with everything it started.
//
// Job control belongs to the shell: where the tool has a controlling
// terminal, a child stays in the tool's process group (the shell's job),
// so that Ctrl-C, Ctrl-Z, `bg`, `fg` and a hang-up act on the tool and its
// children together; the terminal's foreground is never handed around.
// Without a terminal a child leads a process group of its own. Either way
// a child is ended with what it started (process_family.hpp).
//
// Exit codes follow one convention: the exit status, or the negated signal
// number for a child ended by a signal.
//
// Thread safety: every call works on its own child and descriptors; calls
// may run on any thread at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#ifndef _WIN32
#include <signal.h>
#endif
#include <vector>

namespace zuvo::common::subprocess {

using Argv = std::vector<std::string>;
/// A complete child environment (name -> value).
using Environment = std::map<std::string, std::string>;

/// {"/bin/sh", "-c", line}: only for callers that run their own command line.
Argv shellArgv(std::string line);

/// `word` for a POSIX shell: unchanged when it holds only letters, digits
/// and "_./-+:=@%,", else in single quotes (a quote inside as '\'').
std::string shellQuote(std::string_view word);

/// The path of the executable `name`: `name` itself when it holds a "/",
/// else the first directory of `searchPath` (":"-separated; "/bin:/usr/bin"
/// when absent) that holds it, joined with the name. Absent when not found.
std::optional<std::string> findProgram(const std::string& name, const std::optional<std::string>& searchPath);

/// How long run() lets a child live. There is no default: every caller says
/// which limit it wants, or none() explicitly.
class Timeout {
 public:
  static Timeout seconds(double s) { return Timeout(s); }
  static Timeout none() { return Timeout(-1.0); }
  bool limited() const { return seconds_ >= 0.0; }
  double seconds() const { return seconds_; }

 private:
  explicit Timeout(double s) : seconds_(s) {}
  double seconds_;
};

/// What a standard stream of the child is connected to.
enum class Stdio {
  inherit,  // the caller's own stream
  pipe,     // a pipe to the caller
  null,     // /dev/null
  merge,    // standard error only: the same pipe as standard output
  fd,       // StartOptions::inFd / outFd / errFd
};

#ifdef _WIN32
// Windows has no POSIX user and group ids; the names keep this header usable there.
using uid_t = std::uint32_t;
using gid_t = std::uint32_t;
#endif

/// Identity the child switches to before the program starts (group, then
/// supplementary groups, then user).
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

/// The environment a child gets when its caller passes none: the program's
/// own environment, cleaned as the child-environment rules say.
Environment defaultEnvironment();

/// A child that the Windows platform's process creation started (see
/// zuvocommon/system/windows_services.hpp); its pipe ends are read without
/// blocking until they are handed over.
class PlatformChild {
 public:
  virtual ~PlatformChild() = default;
  /// The exit code once the child has ended, without waiting.
  virtual std::optional<int> exitCode() = 0;
  /// Waits up to `milliseconds` (absent: without limit); true when ended.
  virtual bool waitFor(std::optional<std::uint32_t> milliseconds) = 0;
  virtual std::uint32_t processId() = 0;
  /// What the child has written so far to standard output or error.
  virtual std::string readStdout() = 0;
  virtual std::string readStderr() = 0;
  virtual void writeStdin(std::string_view data) = 0;
  virtual void closeStdin() = 0;
  /// Ends the child (and what it started); never throws.
  virtual void kill() = 0;
  /// What a wait for the child together with other objects waits on (on
  /// Windows the process handle, signalled once it ended); null when the
  /// child has none, and waits then look at it at short intervals.
  virtual void* waitHandle() { return nullptr; }
  /// Hand a pipe end to the caller as a blocking C runtime descriptor,
  /// which the caller owns (-1 when that stream is no pipe).
  virtual int releaseStdin() = 0;
  virtual int releaseStdout() = 0;
  virtual int releaseStderr() = 0;
};

/// Waits up to `seconds` for the child, however long that is; true when it
/// has ended.
bool waitForChild(PlatformChild& child, double seconds);

/// A started child. Owns its pipe ends and its process: the destructor
/// closes the pipes and reaps the child (so no zombie is left behind).
class Process {
 public:
  /// A child of the Windows platform; its pipe ends become this object's.
  explicit Process(std::unique_ptr<PlatformChild> child);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  /// Pipe ends (-1 when that stream is no pipe). The object keeps ownership.
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  /// Closes the write end of the child's standard input.
  void closeStdin();
  /// Hands a pipe end to the caller, who must close it.
  int releaseStdout();
  int releaseStdin();
  int releaseStderr();

  /// The exit code when the child has ended, without waiting.
  std::optional<int> poll();
  /// Waits for the child and returns its exit code. On Windows, where a
  /// console Ctrl-C never reaches a child, every wait is a safe point as
  /// waitInterruptibly() is (the destructor's wait is none).
  int wait();
  /// Waits at most `timeout`; TimeoutError (the child keeps running) when
  /// it has not ended by then.
  int wait(const Timeout& timeout);
  /// SIGKILL to the child and everything it started (the processes below
  /// it, the members of a group it leads, those sent SIGTERM before when
  /// it was interrupted, also once it has ended); a child of the Windows
  /// platform is ended with everything it started (never throws).
  void killGroup();
  /// Waits for the child as a safe point of the tool: when an interrupt
  /// (SIGINT, SIGTERM, SIGHUP) ends this thread's work, the child is ended
  /// as endInterrupted() says and zuvo::Interrupted is thrown.
  int waitInterruptibly();

 private:
  friend struct ProcessAccess;
  Process() = default;
  void closeAll();
  struct FamilyRecord;
  /// `signal` to the child and what it started (POSIX).
  void signalFamily(int signal);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> exitCode_;
  std::unique_ptr<PlatformChild> child_;
  std::shared_ptr<FamilyRecord> family_;
};

/// Work a child does last before it executes its program (after its
/// streams, directory and identity are set), such as confining itself.
/// Runs in the forked child: async-signal-safe calls only.
class ChildSetup {
 public:
  /// 0, or the errno value that fails the start.
  virtual int inChild() const noexcept = 0;

 protected:
  ~ChildSetup() = default;
};

struct StartOptions {
  std::optional<Environment> env;  // absent: defaultEnvironment()
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
  std::optional<Credentials> user;
  std::string cwd;  // empty: the caller's
  /// With Stdio::fd: the descriptors the child gets as standard input,
  /// output and error (the caller keeps them and closes its copies).
  int inFd = -1;
  int outFd = -1;
  int errFd = -1;
  /// Further descriptors the child keeps open at their own numbers (each
  /// above 2; the caller keeps its copies), for a program that is told
  /// "/dev/fd/<n>". Every other descriptor is closed on exec as usual.
  std::vector<int> keepFds;
  /// Not owned; must outlive start().
  const ChildSetup* childSetup = nullptr;
};

/// Starts argv[0] (looked up in the child environment's PATH when it holds
/// no "/"), in the tool's process group at a terminal, else in a group of
/// its own. Throws FileNotFoundError when the
/// program is not found and the matching OSError when it cannot start.
Process start(const Argv& argv, const StartOptions& options = {});

/// How long children get to end on their own once an interrupt reached
/// the wait for them, before they are killed.
inline constexpr double kInterruptGraceSeconds = 5.0;

/// The safe point of every wait for children (run(), runPipeline(),
/// Process::waitInterruptibly(), and the caller's own poll loops): when an
/// interrupt ends this thread's work (zuvo::interruptionPoint), the
/// children and what they started get SIGTERM, are given
/// kInterruptGraceSeconds to end (a second signal kills them at once), are
/// killed then, reaped, and zuvo::Interrupted is thrown. Otherwise nothing
/// happens. On Windows (Process::waitInterruptibly() and these) each
/// child's job is ended at once: Windows has no request to end.
void interruptionPoint(const std::vector<Process*>& children);
/// The descriptor a poll() for children adds to its set (POLLIN) to wake
/// up at an interrupt that ends this thread's work; -1 when none can.
int interruptWakeFd();
/// Ends the children as interruptionPoint() does, without throwing.
void endInterrupted(const std::vector<Process*>& children);

/// Starts argv detached: a new session, standard streams on /dev/null, and
/// reparented at once, so it is never waited for and never becomes a zombie
/// of this process. Throws as start() does.
void startDetached(const Argv& argv, const std::optional<Environment>& env = std::nullopt);

enum class Stream { out, err };

struct RunOptions {
  explicit RunOptions(Timeout t) : timeout(t) {}
  Timeout timeout;
  std::optional<Environment> env;  // absent: defaultEnvironment()
  /// Bytes written to the child's standard input, which is then closed.
  /// Absent: the child shares the caller's standard input.
  std::optional<std::string> input;
  /// standard error: pipe (collected into Result::err), merge, null or inherit.
  Stdio err = Stdio::pipe;
  /// The output may hold secrets: it is never logged, and failures of the
  /// helper name only the program, not its arguments.
  bool quiet = false;
  /// Called with each chunk as it arrives, standard output before standard
  /// error within one round. An exception thrown here kills the child's
  /// group, reaps it and reaches the caller of run().
  std::function<void(Stream, std::string_view)> onOutput;
  std::string cwd;
};

struct Result {
  int exitCode = 0;
  std::string out;
  std::string err;
};

/// Runs argv to its end. Throws FileNotFoundError/OSError when the program
/// cannot start and TimeoutError (after killing the child and what it started)
/// when the time-out passes. Output written by a background grandchild
/// after the child itself has ended is not waited for.
Result run(const Argv& argv, const RunOptions& options);

/// A pipeline: processes joined by pipes, each one's standard output the
/// next one's standard input. A time-out or an exception kills all of them
/// with what they started.
struct PipelineOptions {
  explicit PipelineOptions(Timeout t) : timeout(t) {}
  Timeout timeout;
  std::optional<Environment> env;  // absent: defaultEnvironment()
  /// Working directory of each process (empty or missing: the caller's).
  std::vector<std::string> cwd;
  /// Standard error of each process: pipe (collected) or null; missing: pipe.
  std::vector<Stdio> err;
  /// The first process reads this file; empty: the open file `inputFd`,
  /// or a pipe fed by `feed`, or /dev/null when there is none of them.
  std::string inputFile;
  /// The first process reads this open file from its offset, which it
  /// shares with the caller: the caller may watch it move (onRound).
  int inputFd = -1;
  /// With `inputFd` and an `inputLength` of 0 or more: the first process
  /// reads only the bytes [inputOffset, inputOffset + inputLength) of the
  /// file, through a pipe that the caller fills with splice(2) (the bytes
  /// pass the caller without a copy); the file's offset stays. A file that
  /// ends before fails the run. `inputHanded`, when given, counts the
  /// bytes handed on so far (for onRound).
  std::int64_t inputOffset = 0;
  std::int64_t inputLength = -1;
  std::int64_t* inputHanded = nullptr;
  /// The last process writes this file: a new file beside it (mode 0666
  /// less the umask, or that of the file it replaces) moved over the name
  /// when the pipeline ends or is cut short; empty: a pipe, collected into
  /// PipelineResult::out.
  std::string outputFile;
  /// Called whenever the first process can take more input and what the
  /// previous call gave is written: fills `chunk` and returns true, or
  /// returns false at the end of the input (the pipe is then closed).
  std::function<bool(std::string& chunk)> feed;
  /// Called with each chunk of output as it arrives (stage index).
  /// Exceptions thrown here, or by `feed`, kill every process and reach
  /// the caller.
  std::function<void(std::size_t stage, Stream, std::string_view)> onOutput;
  /// false: the last process's standard output goes to `onOutput` only
  /// (PipelineResult::out stays empty), for a long output taken as it comes.
  bool keepOutput = true;
  /// Called after every round of the loop (input handed on, output read).
  /// An exception thrown here kills every process and reaches the caller.
  std::function<void()> onRound;
  /// Applied in every process of the pipeline (StartOptions::childSetup).
  const ChildSetup* childSetup = nullptr;
  /// With `relayTo`: the standard output of process `relayFrom` reaches
  /// the next process through the caller. Once both have started, it is
  /// given the read end of the first one's pipe and the write end of the
  /// next one's (large, blocking pipes), which it owns from then on, even
  /// when it throws: it moves the stream on (on a thread of its own, with a
  /// PipeRelay) and closes both at the end. The run waits for the
  /// processes, not for the caller's relay.
  std::size_t relayFrom = 0;
  std::function<void(int from, int to)> relayTo;
  /// Above 0: the last process's standard output (a pipe) is not waited
  /// for on its own; it is read in every round and at least this often,
  /// through a pipe of a megabyte. For a program that writes a line per
  /// step (a listing as it extracts), a wake-up per line would cost more
  /// than its work.
  int outputLatencyMs = 0;
};

struct PipelineResult {
  std::vector<int> exitCodes;    // per process
  std::string out;               // the last process's standard output (when piped)
  std::vector<std::string> err;  // per process (empty when not piped)
};

/// Runs the processes to their end, reading every output with poll() while
/// the input is fed, so that no process stalls on a full pipe. Throws as
/// run() does; TimeoutError after killing every process of the pipeline.
PipelineResult runPipeline(const std::vector<Argv>& commands, const PipelineOptions& options);

#ifndef _WIN32
/// SIGPIPE held back on the calling thread (and on threads it starts
/// meanwhile) while it writes to pipes whose reader may have gone: the
/// write fails with EPIPE instead. A SIGPIPE those writes raised is taken
/// back at the end, unless one was pending before. Holds nest: one made
/// while another is held on the thread costs nothing.
class PipeSignalHeld {
 public:
  PipeSignalHeld();
  ~PipeSignalHeld();
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool wasPending_ = false;
  bool outermost_ = true;  // a hold inside another on this thread does nothing
};

/// A stream moved from the pipe `from` into other pipes (the next process's
/// input, copies for readers beside it) by the thread that reads the stream
/// itself: every byte it takes from `from` has first been duplicated into
/// each pipe that still reads (tee(2): the stream passes the caller without
/// a copy). So one thread, woken once for each piece the writer makes,
/// hands the piece on and reads it. A pipe whose reader has gone takes
/// nothing more; the rest of the stream still reaches the others. The
/// relay owns every descriptor. Its calls block, and raise no SIGPIPE.
class PipeRelay {
 public:
  PipeRelay(int from, std::vector<int> to);
  ~PipeRelay();
  PipeRelay(const PipeRelay&) = delete;
  PipeRelay& operator=(const PipeRelay&) = delete;

  /// The pipe the stream comes from, for the caller to read or splice from.
  int source() const { return from_; }
  /// Waits until the next bytes of the stream are in every pipe that still
  /// reads; how many of them the caller may now take from source() (at most
  /// `want`): 0 at the end of the stream. Throws OSError.
  std::size_t ahead(std::size_t want);
  /// The caller took `n` bytes of those (n <= what ahead() gave).
  void took(std::size_t n) { head_ += n; }
  /// Passes the rest of the stream to the pipes, then closes them: the end
  /// of their stream. Throws OSError (the pipes are closed then too).
  void finish();

 private:
  struct Copy {
    int fd;
    std::uint64_t at = 0;  // bytes of the stream it holds
  };
  void closeCopies();
  void gather();

  int from_;
  std::vector<Copy> copies_;  // those that still read
  std::uint64_t head_ = 0;    // bytes of the stream taken from `from`
  int dropFd_ = -1;           // /dev/null, for finish() once nobody reads
  bool gathers_;              // few cores: the stream is moved in larger pieces
  bool paused_ = false;       // the last wait was a pause
  std::uint64_t waitedAt_ = 0;  // head_ at the last wait
};

#endif

/// Writes `data` from `offset` on to the pipe `fd`, as much as it takes (all
/// of it when `fd` blocks), with SIGPIPE held back. True when all of it is
/// written, or when the reader has gone (offset then short of the end).
bool writeToPipe(int fd, std::string_view data, std::size_t& offset);

/// The command line of a pipeline as text: the argument vectors joined by
/// " | ", each argument quoted only when it needs it.
std::string pipelineText(const std::vector<Argv>& commands);

/// Decodes child output in `encoding` ("utf-8" and every name iconv knows),
/// replacing undecodable bytes by U+FFFD. Unknown encodings throw LookupError.
std::string decodeOutput(std::string_view bytes, std::string_view encoding = "utf-8");

/// Python-style display of an argument vector: ['a', 'b c'].
std::string argvRepr(const Argv& argv);

}  // namespace zuvo::common::subprocess
