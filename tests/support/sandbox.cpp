/*
 * Isolates tests from the machine by two routes. Sandbox prepares layers in a temporary directory
 * and builds an unshare command line whose shell script mounts them and then execs the tool;
 * runProcess executes it. StandIns writes recording scripts and the files that steer them, and
 * runWithStandIns forks a child that mounts them over the real programs before it calls the test's
 * function. In both routes the mounts live in a private namespace, and results come back through
 * the temporary directory and pipes. Everything a run needs on disk must be there before its
 * mounts are made.
 */
#include "support/sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::test {

namespace fs = std::filesystem;

namespace {
// Mounts the overlays, then runs "$@". Paths come in as positional
// parameters so that nothing is interpolated into the script. Below each
// upper directory lies the sandbox's hiding layer (see hideMachineDirs).
// /run (and with it /var/lock, a link to /run/lock) is a directory of the
// sandbox, bound so that every run of one sandbox sees the same files and
// the same locks on them, as tools on one machine do.
const char* kScript =
    "set -e\n"
    "r=$1; shift\n"
    "mount -t overlay overlay -o lowerdir=$r/etc-hide:/etc,upperdir=$r/etc-up,workdir=$r/etc-work /etc\n"
    "mount -t overlay overlay -o lowerdir=$r/var-hide:/var,upperdir=$r/var-up,workdir=$r/var-work /var\n"
    "mount --bind $r/run /run\n"
    "exec \"$@\"\n";

// The same with a private /tmp and a working directory: "$2" is "tmp" for
// the private /tmp, "$3" the working directory (may be empty), "$4" the
// program binary and "$5" the file in the private /tmp it is bound onto
// (the binary itself may lie below the real /tmp, which the private one hides).
const char* kScriptWithTmp =
    "set -e\n"
    "r=$1; t=$2; w=$3; b=$4; f=$5; shift 5\n"
    "mount -t overlay overlay -o lowerdir=$r/etc-hide:/etc,upperdir=$r/etc-up,workdir=$r/etc-work /etc\n"
    "mount -t overlay overlay -o lowerdir=$r/var-hide:/var,upperdir=$r/var-up,workdir=$r/var-work /var\n"
    "mount --bind $r/run /run\n"
    "if [ \"$t\" = tmp ]; then mount --bind \"$b\" \"$f\"; mount --rbind \"$r/tmp\" /tmp; fi\n"
    "if [ -n \"$w\" ]; then cd \"$w\"; fi\n"
    "exec \"$@\"\n";

// The machine's own zuvo directories, which no tool in a sandbox may see.
const char* kMachineDirs[] = {"/etc/zuvo", "/var/lib/zuvo", "/var/log/zuvo"};

// Turns a path as the tool sees it into the host path behind it. With root R, "/etc/zuvo/a"
// becomes "R/etc-up/zuvo/a", while "/run/lock/a" becomes "R/run/lock/a" because /run is a plain
// bind mount without layers. The slash after the top directory is part of the match, so a bare
// "/etc" is refused.
std::string upperFor(const std::string& root, const std::string& path) {
  if (path.rfind("/run/", 0) == 0) return root + path;
  for (const char* top : {"/etc/", "/var/"}) {
    std::string t(top);
    if (path.rfind(t, 0) == 0) return root + "/" + t.substr(1, 3) + "-up/" + path.substr(t.size());
  }
  throw std::invalid_argument("sandbox paths must lie under /etc, /var or /run: " + path);
}
}  // namespace

Sandbox::Sandbox() {
  // The work directories stand beside the upper ones because overlayfs needs both on one
  // filesystem. The hiding layers start empty and are filled by hideMachineDirs().
  for (const char* d : {"etc-hide", "etc-up", "etc-work", "var-hide", "var-up", "var-work", "home", "bin", "run/lock"})
    fs::create_directories(dir_ / d);
  // As on the machine: /run is root's, /run/lock everyone's with the sticky bit.
  fs::permissions(dir_ / "run", fs::perms(0755));
  // The mode is set explicitly because the umask cuts down the one given at creation.
  fs::permissions(dir_ / "run/lock", fs::perms(01777));
}

void Sandbox::hideMachineDirs() const {
  // A whiteout in the layer between the machine's directory and the upper
  // one: the tool sees only what the test put into the upper directory (a
  // directory of the upper layer alone, as on a machine that never had
  // one), whether or not the machine has the directory.
  for (const char* path : kMachineDirs) {
    struct stat st {};
    // Where the machine lacks the directory there is nothing to hide.
    if (::lstat(path, &st) != 0) continue;
    const std::string top = std::string(path).substr(1, 3);  // "etc" or "var"
    // "/var/lib/zuvo" gives top "var" and the rest "lib/zuvo", so the whiteout is
    // var-hide/lib/zuvo.
    const fs::path whiteout = fs::path(dir_ / (top + "-hide")) / std::string(path).substr(5);
    // Each command built for this sandbox comes through here, and a second mknod at the same path
    // would fail.
    if (::lstat(whiteout.c_str(), &st) == 0) continue;
    fs::create_directories(whiteout.parent_path());
    // Overlayfs takes a character device numbered 0/0 as "this name does not exist below". Making
    // one needs root's rights.
    if (::mknod(whiteout.c_str(), S_IFCHR | 0000, ::makedev(0, 0)) != 0)
      throw std::runtime_error("cannot create the whiteout " + whiteout.string() + ": " + std::strerror(errno));
  }
}

// Builds the front of a command line, to which the callers append the program to run. The
// whiteouts are made first, as they must be in place when the script mounts the overlays.
std::vector<std::string> Sandbox::namespaceCommand() const {
  hideMachineDirs();
  std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private"};
  if (privateProcesses_) {
    // A new PID namespace holds only the children of unshare, hence the fork. The child is killed
    // if unshare dies, and a fresh /proc matches the new process numbers.
    for (const char* option : {"--pid", "--fork", "--kill-child", "--mount-proc"}) argv.push_back(option);
  }
  if (privateNetwork_) argv.push_back("--net");
  // Ends unshare's own options, so that those of the appended command are left alone.
  argv.push_back("--");
  // The new network namespace starts with its loopback device down.
  if (privateNetwork_)
    argv.insert(argv.end(), {"/bin/sh", "-c", "PATH=/usr/sbin:/sbin:$PATH ip link set lo up && exec \"$@\"", "sh"});
  return argv;
}

// Tries the real mounts once with /bin/true and keeps the answer for the rest of the process. The
// script stops at its first failing mount, so exit code 0 means that the whole setup worked. An
// exception, for instance when unshare cannot be started, counts as unavailable.
bool Sandbox::available() {
  static const bool ok = [] {
    if (geteuid() != 0) return false;
    try {
      Sandbox probe;
      std::vector<std::string> argv = probe.namespaceCommand();
      argv.insert(argv.end(), {"/bin/sh", "-c", kScript, "sh", probe.dir_.path(), "/bin/true"});
      ProcessResult r = runProcess(argv);
      return r.exitCode == 0;
    } catch (...) {
      return false;
    }
  }();
  return ok;
}

void Sandbox::writeSystemFile(const std::string& path, const std::string& content) {
  writeFile(upperFor(dir_.path(), path), content);
}

// Looks only at the sandbox's own layer: a file that just the machine has under /etc is not found,
// and readFile throws.
std::string Sandbox::readSystemFile(const std::string& path) const { return readFile(upperFor(dir_.path(), path)); }

std::string Sandbox::hostPath(const std::string& path) const { return upperFor(dir_.path(), path); }

void Sandbox::makeSystemDirs(const std::vector<std::string>& paths) {
  // The added slash lets a bare "/etc" or "/run" pass the prefix test in upperFor().
  for (const auto& p : paths) fs::create_directories(upperFor(dir_.path(), p + "/"));
}

void Sandbox::usePrivateTmp() {
  // The script binds this directory over /tmp, so it has to exist before a command runs.
  fs::create_directories(tmpDir());
  privateTmp_ = true;
}

void Sandbox::setWorkingDirectory(std::string directory) { workingDirectory_ = std::move(directory); }

// Builds the command line in one of two forms: the longer script when a private /tmp or a working
// directory is set, otherwise the plain one. In both the executable is started under the tool's
// name, through a link, a bound file or a replaced argv[0]. Links and mount points are created on
// the host here, so the call writes to disk although it is const.
std::vector<std::string> Sandbox::command(const std::string& tool, const std::vector<std::string>& args) const {
  if (privateTmp_ || !workingDirectory_.empty()) {
    // The private /tmp hides the sandbox's own directory (which lies in the
    // real /tmp), so the tool's link is reached through the private /tmp.
    std::string link = dir_ / ("bin/" + tool);
    std::string seen = link;
    // The same file has two names here: link is its host path, used as the mount target, and seen
    // is its path once /tmp is covered. The script binds the binary first and then /tmp
    // recursively, so the inner bind is carried along; after /tmp is covered the host path can no
    // longer be reached.
    if (privateTmp_) {
      // A plain file the binary is bound onto inside the namespace.
      link = tmpDir() + "/.sandbox-bin/" + tool;
      seen = "/tmp/.sandbox-bin/" + tool;
      fs::create_directories(tmpDir() + "/.sandbox-bin");
      if (!fs::exists(link)) writeFile(link, "");
    } else if (!fs::is_symlink(link)) {
      fs::create_symlink(zuvoBinary(), link);
    }
    std::vector<std::string> argv = namespaceCommand();
    // The word "sh" becomes $0 and the five values after it $1 to $5, which the script shifts away
    // before it execs the rest. Without the private /tmp, $2 is empty and the script leaves $4 and
    // $5 unused.
    argv.insert(argv.end(), {"/bin/sh", "-c", kScriptWithTmp, "sh", dir_.path(), privateTmp_ ? "tmp" : "",
                             workingDirectory_, fs::canonical(zuvoBinary()).string(), link});
    // Another user cannot enter the sandbox's own directory: it starts the
    // binary by its own path under the tool's name.
    appendProgram(argv, tool, user_ && !privateTmp_ ? fs::canonical(zuvoBinary()).string() : seen);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::string link = dir_ / ("bin/" + tool);
  if (!fs::is_symlink(link)) fs::create_symlink(zuvoBinary(), link);
  std::vector<std::string> argv = namespaceCommand();
  // This script takes one parameter, the sandbox directory; what follows it is the program with
  // its arguments.
  argv.insert(argv.end(), {"/bin/sh", "-c", kScript, "sh", dir_.path()});
  // The sandbox's own directory is the test's alone: another user starts
  // the binary by its own path under the tool's name.
  appendProgram(argv, tool, user_ ? fs::canonical(zuvoBinary()).string() : link);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Adds the program as the last part before its arguments, which the callers append. The change of
// user comes this late because the mounts before it need root.
void Sandbox::appendProgram(std::vector<std::string>& argv, const std::string& tool, const std::string& program) const {
  if (!user_) {
    argv.push_back(program);
    return;
  }
  // In the bash command $0 is the tool name and "$@" the program with its arguments, so exec -a
  // starts the binary with the tool name as its argv[0]. A plain POSIX sh need not know exec -a.
  argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(user_->first),
                           "--regid=" + std::to_string(user_->second), "--clear-groups", "--", "/bin/bash", "-c",
                           "exec -a \"$0\" \"$@\"", tool, program});
}

ProcessResult Sandbox::run(const std::string& tool, const std::vector<std::string>& args, const std::string& input,
                           std::map<std::string, std::string> env) const {
  // emplace leaves an existing entry alone, so a HOME passed by the caller wins.
  env.emplace("HOME", home());
  return runProcess(command(tool, args), input, env);
}

// Starts the program directly by the given path, without a link or a change of user. The private
// process and network settings still apply, through namespaceCommand().
std::vector<std::string> Sandbox::programCommand(const std::string& program,
                                                 const std::vector<std::string>& args) const {
  std::vector<std::string> argv = namespaceCommand();
  argv.insert(argv.end(), {"/bin/sh", "-c", kScript, "sh", dir_.path(), program});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProcessResult Sandbox::runProgram(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input, std::map<std::string, std::string> env) const {
  env.emplace("HOME", home());
  return runProcess(programCommand(program, args), input, env);
}

// ---- recording stand-ins ----

namespace {

// The stand-in: records its name, arguments, standard input and copies of
// the files its options name (where it may write), then behaves as the
// files under behave/ say.
const char* kStandIn = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
rec=@REC@
name=${0##*/}
i=0
# Start at the number of calls so far (the loop still settles races).
i=$(ls "$rec/calls" | wc -l)
d=
while ! mkdir "$rec/calls/$(printf %05d $i)" 2>/dev/null; do
  # A stand-in that may not write there (an extractor the kernel confines
  # to its staging directory) records nothing and only behaves.
  [ -e "$rec/calls/$(printf %05d $i)" ] || { d=none; break; }
  i=$((i+1))
done
if [ -z "$d" ]; then
d="$rec/calls/$(printf %05d $i)"
printf '%s' "$name" > "$d/program"
for a in "$@"; do printf '%s\0' "$a"; done > "$d/argv"
if [ -t 0 ]; then : > "$d/stdin"; else timeout 5 cat > "$d/stdin"; fi
env -0 > "$d/env"
mkdir "$d/files"
save() {
  [ -f "$1" ] || return 0
  b=${1##*/}
  cp "$1" "$d/files/$b"
  stat -c %a "$1" > "$d/files/$b.mode"
}
prev=
for a in "$@"; do
  [ "$prev" = "--config" ] && save "$a"
  oldifs=$IFS; IFS=,
  for o in $a; do
    case $o in
      credentials=*) save "${o#credentials=}" ;;
      conf=*) save "${o#conf=}" ;;
    esac
  done
  IFS=$oldifs
  prev=$a
done
fi
b="$rec/behave/$name"
if [ -f "$b.sh" ]; then . "$b.sh"; fi
if [ -f "$b.once" ]; then cat "$b.once" >&2; rm -f "$b.once"; exit 32; fi
if [ -f "$b.always" ]; then cat "$b.always" >&2; exit 32; fi
if [ -n "$1" ] && [ -f "$b.out.$1" ]; then cat "$b.out.$1"; elif [ -f "$b.out" ]; then cat "$b.out"; fi
if [ -f "$b.code" ]; then exit "$(cat "$b.code")"; fi
exit 0
)SH";

// The order matters to passThrough(), which takes the first match; runWithStandIns goes through
// the whole list.
const char* kProgramDirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Continues after partial writes and gives up silently on an error, as the forked child has no
// other way to report one.
void writeAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

StandIns::StandIns() {
  // The script makes each call directory with a plain mkdir, which needs "calls" to be there
  // already.
  for (const char* d : {"bin", "calls", "behave"}) fs::create_directories(dir_ / d);
}

void StandIns::bindOnly(const std::string& program) {
  std::string script = kStandIn;
  // The single quotes make the shell take the directory as one literal word.
  script.replace(script.find("@REC@"), 5, "'" + dir_.path() + "'");
  // Outside bin, the script is not found through PATH, but it is still listed in programs_ and so
  // bound over the real program.
  const std::string path = dir_ / ("hidden/" + program);
  writeFile(path, script);
  fs::permissions(path, fs::perms(0755));
  if (std::find(programs_.begin(), programs_.end(), program) == programs_.end()) programs_.push_back(program);
}

// Only notes the wish and, for a missing path, asks for the overlay; the mount point and the bind
// are made in the child of runWithStandIns.
void StandIns::bindAt(const std::string& program, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) overlay(fs::path(path).parent_path().string());
  boundAt_.emplace_back(program, path);
}

// An entry's position names its directory: the first is overlay-0, the second overlay-1.
// overlayUpper() works the name out again from the position, so entries must not be removed or
// reordered. Asking twice for one directory changes nothing.
void StandIns::overlay(const std::string& directory) {
  if (std::find(overlays_.begin(), overlays_.end(), directory) != overlays_.end()) return;
  const std::string base = dir_ / ("overlay-" + std::to_string(overlays_.size()));
  fs::create_directories(base + "/upper");
  fs::create_directories(base + "/work");
  overlays_.push_back(directory);
}

std::string StandIns::overlayUpper(const std::string& directory) const {
  const auto it = std::find(overlays_.begin(), overlays_.end(), directory);
  // An empty string means that no overlay was asked for.
  if (it == overlays_.end()) return {};
  return dir_ / ("overlay-" + std::to_string(it - overlays_.begin()) + "/upper");
}

// Covers the commands and directories of more than one kind of distribution. Those the machine
// lacks are skipped when the namespace is set up.
void StandIns::guardTrustStore() {
  add("update-ca-certificates");
  add("update-ca-trust");
  overlay("/usr/local/share/ca-certificates");
  overlay("/etc/ssl/certs");
  overlay("/etc/pki/ca-trust");
}

std::string StandIns::standInPath(const std::string& program) const {
  const std::string hidden = dir_ / ("hidden/" + program);
  // A program given to both bindOnly() and add() is bound from its hidden copy.
  return fs::exists(hidden) ? hidden : binDir() + "/" + program;
}

void StandIns::add(const std::string& program, const std::string& output) {
  std::string script = kStandIn;
  script.replace(script.find("@REC@"), 5, "'" + dir_.path() + "'");
  const std::string path = binDir() + "/" + program;
  writeFile(path, script);
  fs::permissions(path, fs::perms(0755));
  // An empty output writes nothing, so adding a program again without one keeps its earlier
  // output.
  if (!output.empty()) writeFile(dir_ / ("behave/" + program + ".out"), output);
  if (std::find(programs_.begin(), programs_.end(), program) == programs_.end()) programs_.push_back(program);
}

void StandIns::passThrough(const std::string& program) {
  for (const char* dir : kProgramDirs) {
    const std::string real = std::string(dir) + "/" + program;
    if (::access(real.c_str(), X_OK) == 0) {
      // The program stays out of programs_, so nothing is bound over it. A name that is already in
      // bin makes create_symlink throw.
      fs::create_symlink(real, binDir() + "/" + program);
      return;
    }
  }
  throw std::runtime_error("no program " + program + " to pass through");
}

void StandIns::outputFor(const std::string& program, const std::string& firstArgument, const std::string& output) {
  // The script looks for this file before the general one: a call "ip addr" prints ip.out.addr if
  // it exists, otherwise ip.out.
  writeFile(dir_ / ("behave/" + program + ".out." + firstArgument), output);
}

void StandIns::exitWith(const std::string& program, int code) {
  // Read last by the script: a call that fails through failOnce() or failAlways() has already left
  // with 32.
  writeFile(dir_ / ("behave/" + program + ".code"), std::to_string(code));
}

void StandIns::failOnce(const std::string& program, const std::string& message) {
  writeFile(dir_ / ("behave/" + program + ".once"), message);
}

void StandIns::behaveBy(const std::string& program, const std::string& script) {
  // The script sources this text ahead of the other behaviour files, so it shares variables such
  // as $d, and an exit in it skips them.
  writeFile(dir_ / ("behave/" + program + ".sh"), script);
}

void StandIns::failAlways(const std::string& program, const std::string& message) {
  writeFile(dir_ / ("behave/" + program + ".always"), message);
}

std::vector<StandInCall> StandIns::calls() const {
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator(dir_ / "calls")) dirs.push_back(e.path().string());
  // The numbers are padded to five digits, so sorting by name gives the order of the calls: 00002
  // comes before 00010.
  std::sort(dirs.begin(), dirs.end());
  std::vector<StandInCall> out;
  for (const auto& d : dirs) {
    StandInCall call;
    call.program = readFile(d + "/program");
    call.argv = splitNul(readFile(d + "/argv"));
    if (fs::exists(d + "/stdin")) call.input = readFile(d + "/stdin");
    if (fs::exists(d + "/env")) {
      for (const auto& entry : splitNul(readFile(d + "/env"))) {
        const auto eq = entry.find('=');
        if (eq != std::string::npos) call.env[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
    if (fs::exists(d + "/files")) {
      for (const auto& f : fs::directory_iterator(d + "/files")) {
        const std::string name = f.path().filename().string();
        if (name.ends_with(".mode")) continue;
        // stat printed the mode in octal: "600" is read in base 8 as 384, which is 0600. The line
        // end after it stops the parsing.
        int mode = std::stoi(readFile(f.path().string() + ".mode"), nullptr, 8);
        call.files[name] = {readFile(f.path().string()), mode};
      }
    }
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<StandInCall> StandIns::calls(const std::string& program) const {
  std::vector<StandInCall> out;
  for (auto& c : calls()) {
    // calls() returned a temporary that lives as long as the loop, so its entries can be moved
    // out.
    if (c.program == program) out.push_back(std::move(c));
  }
  return out;
}

// Sends a short text through a complete runWithStandIns() and keeps the answer for the rest of the
// process.
bool standInNamespaceAvailable() {
  static const bool ok = [] {
    if (geteuid() != 0) return false;
    StandIns probe;
    probe.add("zuvo-probe");
    NamespaceResult r = runWithStandIns(probe, [] { return std::string("ok"); });
    return r.ok && r.value == "ok";
  }();
  return ok;
}

// The child sends one message through the pipe: "O" and the returned text, or "E" and an error. It
// leaves through _exit, so it runs neither the exit handlers nor the destructors of the test
// process it was copied from. Changes the body makes to variables stay in the child; the text and
// the files it writes are what the caller can see.
NamespaceResult runWithStandIns(const StandIns& standIns, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    // Never returns, so each setup step below can rely on the ones before it.
    auto fail = [&](const std::string& what) {
      writeAll(fds[1], "E" + what);
      ::_exit(1);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare failed");
    // A new namespace inherits the propagation of its mounts; while they were shared, the mounts
    // below would show up on the machine too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making mounts private failed");
    // Overlays first: one over a program directory would hide the binds below.
    for (std::size_t i = 0; i < standIns.overlays().size(); ++i) {
      const std::string& target = standIns.overlays()[i];
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const std::string upper = standIns.overlayUpper(target);
      // Cuts the five letters of "upper" off: ".../overlay-0/upper" becomes ".../overlay-0/work".
      const std::string work = upper.substr(0, upper.size() - 5) + "work";
      // The directory serves as its own lower layer: its present contents stay visible while
      // writes go to the upper one.
      const std::string options = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
      if (::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) fail("overlay over " + target + " failed");
    }
    for (const auto& program : standIns.programs()) {
      const std::string standIn = standIns.standInPath(program);
      for (const char* dir : kProgramDirs) {
        const std::string real = std::string(dir) + "/" + program;
        struct stat st {};
        // A bind mount needs an existing target, so directories without the program are passed
        // over.
        if (::stat(real.c_str(), &st) != 0) continue;
        if (::mount(standIn.c_str(), real.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("binding over " + real + " failed");
      }
    }
    for (const auto& [program, path] : standIns.boundAt()) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        // The mount point goes into the overlay's upper directory.
        const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
        // Happens, for instance, when the parent directory does not exist, as its overlay was then
        // skipped above.
        if (created < 0) fail("creating the mount point " + path + " failed");
        ::close(created);
      }
      const std::string standIn = standIns.standInPath(program);
      if (::mount(standIn.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("binding at " + path + " failed");
    }
    ::setenv("PATH", standIns.binDir().c_str(), 1);
    // Reads from standard input meet end of file at once instead of waiting on the test's
    // terminal.
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) {
      ::dup2(null, 0);
      ::close(null);
    }
    std::string message;
    try {
      // The leading letter makes even an empty result one byte long, so no bytes at all means that
      // the child died early.
      message = "O" + body();
    } catch (const zuvo::Exception& e) {
      message = "E" + e.text();
    } catch (const std::exception& e) {
      message = "E" + std::string(e.what());
    }
    writeAll(fds[1], message);
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // Reading ends when the last copy of the write end is closed, which is why the parent has just
  // closed its own. A process the body leaves running with that descriptor holds up the return.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Reaps the child; the outcome is judged by the message alone, not by the exit status.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  NamespaceResult result;
  if (text.empty()) {
    result.error = "the namespace child ended without a result";
    return result;
  }
  result.ok = text[0] == 'O';
  (result.ok ? result.value : result.error) = text.substr(1);
  return result;
}

}  // namespace zuvo::test
