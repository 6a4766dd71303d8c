// A restore of a File store killed, or failing with EIO, at each of its
// changes to the file system in turn, then the next run killed or failing
// at each of its own changes, twice, then a clean run: the store ends
// byte for byte as the old tree or as the archive's (contents, modes,
// owners, times, the base directory's own attributes), with the host-key
// file that goes with it, and nothing of a staging is left behind.
//
// The faults come from outside the product: the real `zuvo-backup` runs
// in the sandbox with a preload library (support/programs/crash_shim.c)
// that counts the calls that rename, link, make or remove a name below
// /var/lib/zuvo or /etc/zuvo and the writes and syncs of journals and
// markers there, and kills or fails the chosen one. Every kind of base
// is made inside the sandbox's private mount namespace: a plain
// directory, a tmpfs (also one whose parent is read-only, so that the
// journal lies inside it, and such a one on which every extended
// attribute fails to be set, so that its times cannot be noted on it), a
// symbolic link to the tree, a bind mount, an
// overlay (the tree in its lower or in its upper layer), bindfs and
// fuse-overlayfs.
//
// By default two kinds (tmpfs, and tmpfs under a read-only parent) run
// every change of the restore (without extended attributes there: every
// kill, and a sample of the failures), each with a clean run after it, and a
// sample of the next runs stopped at their own changes; the other kinds a
// sample of both, which changes with the day (ZUVO_CRASH_SEED picks it).
// A failure prints its sequence, which ZUVO_CRASH_SEQUENCES runs again;
// ZUVO_CRASH_SWEEP=1 runs every sequence on every kind (scripts/crash-sweep,
// which splits them with ZUVO_CRASH_SHARD).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/backend/backup_root.hpp"
#include "zuvo_legacy/Backend/File/file_backend.hpp"
#include "zuvocommon/types/value.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using zuvo::test::ProcessResult;
using zuvo::test::readFile;
using zuvo::test::TempDir;

namespace {

const char* kBase = "/var/lib/zuvo/config";
const char* kKeys = "/etc/zuvo/pckeys";

// Sets up the base of a kind from the tree "$old" (its root's attributes
// included), runs the sequences given as "<restore at>:<how>:<recover
// at>:<how>" (0: no fault), each from a fresh base: the restore (with the
// words "$restore" added), the shell text "$service" (what the service
// writes meanwhile), two runs of the next create stopped the same way and
// a clean one. Leaves in "$out/<n>" the tree before and after, the
// host-key file after, the names left beside and in the base, the exit
// codes, the output and the logs of the shim.
const char* kScript = R"SH(
set -u
kind=$1 tool=$2 shim=$3 archive=$4 old=$5 oldkeys=$6 out=$7 restore=$8 service=$9
shift 9
base=/var/lib/zuvo/config
work=$out/mnt
setup() {
  rm -rf "$work"; mkdir -p "$work"
  case $kind in
    plain)
      mkdir "$work/var"; mount --bind "$work/var" /var/lib/zuvo || exit 77
      cp -a "$old" "$base" ;;
    tmpfs)
      mkdir -p "$base"; mount -t tmpfs -o mode=0755 tmpfs "$base" || exit 77
      cp -a "$old/." "$base/"; chmod --reference="$old" "$base"; touch -h -r "$old" "$base" ;;
    bind)
      cp -a "$old" "$work/src"; mkdir -p "$base"; mount --bind "$work/src" "$base" || exit 77 ;;
    overlayLower)
      mkdir "$work/lower" "$work/upper" "$work/work"; cp -a "$old" "$work/lower/config"
      mount -t overlay overlay -o "lowerdir=$work/lower,upperdir=$work/upper,workdir=$work/work,redirect_dir=off" \
        /var/lib/zuvo || exit 77 ;;
    overlayUpper)
      mkdir "$work/lower" "$work/work"; cp -a "$old" "$work/upper"; mkdir -p "$base"
      mount -t overlay overlay -o "lowerdir=$work/lower,upperdir=$work/upper,workdir=$work/work" "$base" || exit 77 ;;
    bindfs)
      command -v bindfs >/dev/null || exit 77
      cp -a "$old" "$work/src"; mkdir -p "$base"; bindfs "$work/src" "$base" || exit 77 ;;
    tmpfsReadOnlyParent|tmpfsReadOnlyParentNoXattr)
      # The journal cannot lie beside the base: it lies inside, with the staging.
      mount -t tmpfs -o mode=0755 tmpfs /var/lib/zuvo || exit 77
      mkdir "$base"; mount -t tmpfs -o mode=0755 tmpfs "$base" || exit 77
      cp -a "$old/." "$base/"; chmod --reference="$old" "$base"; touch -h -r "$old" "$base"
      mount -o remount,ro /var/lib/zuvo || exit 77 ;;
    linked)
      mkdir -p /var/lib/zuvo/real; cp -a "$old" /var/lib/zuvo/real/config; ln -s real/config "$base" ;;
    fuseOverlay)
      command -v fuse-overlayfs >/dev/null || exit 77
      mkdir "$work/upper" "$work/work"; cp -a "$old" "$work/lower"; mkdir -p "$base"
      fuse-overlayfs -o "lowerdir=$work/lower,upperdir=$work/upper,workdir=$work/work" "$base" || exit 77 ;;
  esac
  cp -a "$oldkeys" /etc/zuvo/pckeys
}
teardown() {
  for m in "$base" /var/lib/zuvo; do
    while mountpoint -q "$m"; do umount "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null || break; done
  done
  rm -rf /var/lib/zuvo/* /var/lib/zuvo/.[!.]* "$work"
}
# Every run asks lsb_release for the distributor (Debian has no
# /etc/lsb-release to read it from), which costs more than the rest of the
# run: the runs get its answer, asked once, from a stand-in.
mkdir -p "$out/bin"
if command -v lsb_release >/dev/null; then
  lsb_release -i >"$out/bin/lsb_release.answer" 2>/dev/null
  printf '#!/bin/sh\nexec cat %s/bin/lsb_release.answer\n' "$out" >"$out/bin/lsb_release"
  chmod +x "$out/bin/lsb_release"
fi
# Where the base keeps no extended attributes, every setting of one fails.
xattr=; [ "$kind" = tmpfsReadOnlyParentNoXattr ] && xattr=ENOSPC
run() {  # <step> <at> <how> <arguments>
  step=$1 at=$2 how=$3; shift 3
  env PATH="$out/bin:$PATH" LD_PRELOAD="$shim" ZUVO_CRASH_PATHS=/var/lib/zuvo:/etc/zuvo ZUVO_CRASH_AT="$at" ZUVO_CRASH_HOW="$how" \
    ZUVO_CRASH_XATTR="$xattr" \
    ZUVO_CRASH_LOG="$dir/$step.calls" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    "$tool" --log-file "" "$@" >>"$dir/output" 2>&1
  echo "$step $?" >>"$dir/codes"
}
n=0
for sequence in "$@"; do
  n=$((n+1)); dir=$out/$n; mkdir -p "$dir"
  IFS=: read -r at how rat rhow <<EOF
$sequence
EOF
  setup
  cp -a "$(readlink -f "$base")" "$dir/before"
  # shellcheck disable=SC2086
  run restore "$at" "$how" restore --backends file $restore "$archive"
  # What the service writes before the next run.
  if [ -n "$service" ]; then sh -c "$service"; fi
  if [ "$rat" = 0 ]; then
    # One clean run, which counts its changes.
    run recover1 0 none create --backends file --no-configuration -c none "$dir/r1.tar"
    echo "clean $(tail -n 1 "$dir/codes" | cut -d' ' -f2)" >>"$dir/codes"
  elif [ "$rat" != - ]; then
    run recover1 "$rat" "$rhow" create --backends file --no-configuration -c none "$dir/r1.tar"
    run recover2 "$rat" "$rhow" create --backends file --no-configuration -c none "$dir/r2.tar"
    run clean 0 none create --backends file --no-configuration -c none "$dir/r3.tar"
  fi
  cp -a "$(readlink -f "$base")" "$dir/after"
  cp -a /etc/zuvo/pckeys "$dir/keys"
  [ -L "$base" ] && readlink "$base" >"$dir/link"
  ls -a /var/lib/zuvo "$base" "$(dirname "$(readlink -f "$base")")" /etc/zuvo >"$dir/names"
  teardown
done
exit 0
)SH";

// Every entry of a copied tree (its root as "."): type, mode, owner,
// modification time and content or link target.
std::string manifest(const fs::path& dir, bool times = true) {
  std::vector<std::string> lines;
  auto line = [&](const fs::path& path, const std::string& rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::string what = S_ISDIR(st.st_mode) ? "dir"
                       : S_ISLNK(st.st_mode) ? "link " + fs::read_symlink(path).string()
                                             : "file " + zuvo::legacy::testing::sha1Hex(readFile(path));
    // Extended attributes by name (cp -a keeps them): a run may note a
    // directory's times there while it changes it, and must drop them.
    std::string names(4096, '\0');
    const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
    names.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::replace(names.begin(), names.end(), '\0', ' ');
    lines.push_back(fmt::format("{} {} {:o} {}:{} {}{}", rel, what, st.st_mode & 07777, st.st_uid, st.st_gid,
                                S_ISLNK(st.st_mode) || !times ? 0 : st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                                names.empty() ? "" : " xattrs " + names));
  };
  if (!fs::exists(fs::symlink_status(dir))) return "(missing)";
  line(dir, ".");
  for (const auto& e : fs::recursive_directory_iterator(dir)) line(e.path(), e.path().lexically_relative(dir).string());
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Line `n` (from 1) of a file of the shim's calls, "" when there is none.
std::string callAt(const fs::path& file, int n) {
  std::ifstream in(file);  // no file: the run changed nothing
  std::string line;
  for (int i = 0; i < n && std::getline(in, line);) ++i;
  return n > 0 ? line : "";
}

// ZUVO_CRASH_SHARD="<i>/<n>" (from 0) keeps every n-th of the sequences
// of a run, from the i-th, so that a sweep can run on all cores.
template <class T>
void keepShard(std::vector<T>& items) {
  const char* given = std::getenv("ZUVO_CRASH_SHARD");
  if (!given) return;
  unsigned index = 0, count = 1;
  if (std::sscanf(given, "%u/%u", &index, &count) != 2 || index >= count)
    throw std::runtime_error(std::string("ZUVO_CRASH_SHARD '") + given + "' is not <index>/<count> with index below count");
  std::vector<T> kept;
  for (std::size_t i = index; i < items.size(); i += count) kept.push_back(items[i]);
  items = std::move(kept);
}

int lineCount(const fs::path& file) {
  std::ifstream in(file);
  return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

struct Sequence {
  int at = 0;
  std::string how = "none";
  int recoverAt = -1;  // -1: no recovery runs
  std::string recoverHow = "none";
  std::string text() const {
    return fmt::format("{}:{}:{}:{}", at, how, recoverAt < 0 ? "-" : std::to_string(recoverAt), recoverHow);
  }
  std::string describe() const {
    std::string s = fmt::format("restore {} at its change {}",
                                how == "eio" ? "failing" : how == "eio-stuck" ? "failing, its put-back too," : "killed", at);
    if (recoverAt > 0)
      s += fmt::format(", then two runs {} at their change {}, then a clean run",
                       recoverHow == "eio" ? "failing" : "killed", recoverAt);
    else if (recoverAt == 0)
      s += ", then a clean run";
    return s;
  }
};

class CrashSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    ZUVO_REQUIRE(std::getenv("ZUVO_BINARY") != nullptr, "ZUVO_BINARY does not name the zuvo executable");
    fs::create_symlink(std::getenv("ZUVO_BINARY"), work("zuvo-backup"));
    box_.writeSystemFile("/etc/zuvo/zuvo.conf", "[service]\nurl = https://localhost:4447\n");
    box_.writeSystemFile("/etc/zuvo/backends/file.conf",
                         "module = 'File'\nconfig = {'baseDir': '/var/lib/zuvo/config', 'hostKeyFile': "
                         "'/etc/zuvo/pckeys', 'fileUserName': 'root', 'fileGroupName': 'root'}\n");
    box_.writeSystemFile("/etc/zuvo/backendManager/dispatch.conf", "backend_.* : file\n.* : file\n");
    box_.makeSystemDirs({"/var/log/zuvo", "/etc/zuvo/backendManager/extend.d"});
  }

  /// Takes the archive of what the sandbox's store holds now.
  void takeArchive() {
    ProcessResult r = box_.run("zuvo-backup", {"create", "--backends", "file", "--no-configuration", "-c", "none",
                                               work("f.tar")},
                               {}, {{"ZUVO_HOST_ID", hostId_}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  /// Keeps what the sandbox's store holds now as the old tree of every
  /// sequence (the base directory gets a time of its own) and empties it.
  void keepOldTree() {
    const std::string base = box_.hostPath(kBase);
    copy("cp", {"-a", base, work("old")});
    copy("cp", {"-a", box_.hostPath(kKeys), work("oldkeys")});
    const timespec t[2] = {{1600000000, 123}, {1600000000, 123}};
    ::utimensat(AT_FDCWD, work("old").c_str(), t, AT_SYMLINK_NOFOLLOW);
    fs::remove_all(base);
  }

  static void copy(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = zuvo::test::runProcess(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  std::string work(const std::string& name) const { return work_ / name; }

  /// Runs the sequences on a fresh base each; the directories with what
  /// each left (false: the kind of base cannot be made here).
  bool runAll(const std::vector<Sequence>& sequences, const std::string& out, const std::string& kind,
              const std::string& restoreWords = {}, const std::string& service = {}) {
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::string> argv = {"-c",           kScript,        "sh", kind, work("zuvo-backup"), ZUVO_CRASH_SHIM,
                                     work("f.tar"), work("old"), work("oldkeys"), out, restoreWords, service};
    for (const Sequence& s : sequences) argv.push_back(s.text());
    ProcessResult r = box_.runProgram("/bin/sh", argv, {}, {{"ZUVO_HOST_ID", hostId_}});
    if (r.exitCode == 77) return false;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return true;
  }

  TempDir work_;
  zuvo::test::Sandbox box_;
  std::string hostId_ = "backup.example.org";
};

class RestoreCrash : public CrashSandbox, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    CrashSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The archive's tree.
    box_.writeSystemFile(kKeys, "client1.example.org:0123456789abcdef\n");
    box_.writeSystemFile(std::string(kBase) + "/clients/client1.example.org.ini", "[info]\ndescription = one\n");
    box_.writeSystemFile(std::string(kBase) + "/depots/depot1.example.org.ini", "[depotserver]\n");
    box_.writeSystemFile(std::string(kBase) + "/products/p1_1.0-1.ini", "[Product]\nid = p1\n");
    box_.writeSystemFile(std::string(kBase) + "/udb/sub/keep", "same\n");
    fs::create_symlink("depots/depot1.example.org.ini", box_.hostPath(std::string(kBase) + "/depot"));
    takeArchive();
    if (HasFatalFailure()) return;
    // The old tree, different in files, directories, modes and times.
    const std::string base = box_.hostPath(kBase);
    zuvo::test::writeFile(base + "/clients/client1.example.org.ini", "[info]\ndescription = changed\n");
    ::chmod((base + "/clients/client1.example.org.ini").c_str(), 0600);
    zuvo::test::writeFile(base + "/clients/client2.example.org.ini", "[info]\n");
    fs::remove_all(base + "/products");
    zuvo::test::writeFile(base + "/olddir/deep/z", "z\n");
    ::chmod(base.c_str(), 0750);
    zuvo::test::writeFile(box_.hostPath(kKeys), "client1.example.org:fedcba9876543210\n");
    keepOldTree();
  }
};


TEST_P(RestoreCrash, KilledOrFailingAtAnyChangeLeavesTheOldTreeOrTheArchivesWithNothingLeft) {
  const std::string kind = GetParam();
  // A clean restore: the archive's tree and the number of changes.
  const std::string out = work("runs");
  const bool made = runAll({Sequence{0, "none", -1, "none"}}, out, kind);
  ZUVO_REQUIRE(made, "no base of this kind can be made here (a kernel without it, or bindfs or fuse-overlayfs missing)");
  const fs::path first = fs::path(out) / "1";
  const std::string oldTree = manifest(first / "before"), newTree = manifest(first / "after");
  const std::string oldKeys = readFile(work("oldkeys")), newKeys = readFile(first / "keys");
  if (kind == "fuseOverlay") {
    // Moving a directory aside there shows its lower copy again: such a
    // base is refused before anything changes.
    EXPECT_NE(readFile(first / "output").find("Refusing to replace '/var/lib/zuvo/config': it lies on a "
                                              "fuse-overlayfs file system"),
              std::string::npos)
        << readFile(first / "output");
    EXPECT_EQ(newTree, oldTree);
    EXPECT_EQ(newKeys, oldKeys);
    EXPECT_EQ(readFile(first / "names").find(".zuvo-"), std::string::npos) << readFile(first / "names");
    return;
  }
  ASSERT_NE(oldTree, newTree);
  ASSERT_NE(oldKeys, newKeys);
  const int changes = lineCount(first / "restore.calls");
  ASSERT_GT(changes, 0) << "the shim saw no change of the restore";

  // The restore stopped at each change with a clean run after it (which
  // tells how many changes that run has), then the next runs stopped at
  // each of theirs. The kinds that run everything (and every kind in a
  // sweep) run every sequence of the first kind and a sample of the
  // second; the others a sample of both, which changes with the day.
  const bool everything = std::getenv("ZUVO_CRASH_SWEEP") || kind == "tmpfs" || kind == "tmpfsReadOnlyParent";
  // Without extended attributes only where the base's times are kept
  // differs: every kill there, and a sample of the failures.
  const bool everyKill = everything || kind == "tmpfsReadOnlyParentNoXattr";
  unsigned seed = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch()).count() / 24);
  if (const char* given = std::getenv("ZUVO_CRASH_SEED")) seed = static_cast<unsigned>(std::atoi(given));
  std::mt19937 pick(seed + static_cast<unsigned>(std::hash<std::string>{}(kind)));
  std::vector<Sequence> sequences, sampled;
  for (const char* how : {"kill", "kill-after", "eio"})
    for (int at = 1; at <= changes; ++at)
      (everything || (everyKill && std::string(how) != "eio") ? sequences : sampled).push_back({at, how, 0, "none"});
  std::shuffle(sampled.begin(), sampled.end(), pick);
  sampled.resize(std::min<std::size_t>(sampled.size(), 10));
  sequences.insert(sequences.end(), sampled.begin(), sampled.end());
  keepShard(sequences);
  if (const char* given = std::getenv("ZUVO_CRASH_SEQUENCES")) {
    // Sequences as a failure printed them, "<at>:<how>:<recover at>:<how>" separated by spaces.
    sequences.clear();
    std::istringstream in(given);
    for (std::string text; in >> text;) {
      Sequence s;
      std::replace(text.begin(), text.end(), ':', ' ');
      std::istringstream fields(text);
      std::string recoverAt;
      fields >> s.at >> s.how >> recoverAt >> s.recoverHow;
      s.recoverAt = recoverAt == "-" ? -1 : std::atoi(recoverAt.c_str());
      sequences.push_back(s);
    }
  }
  std::vector<std::pair<Sequence, fs::path>> results;
  auto check = [&](const std::vector<Sequence>& batch, const std::string& dir) {
    ASSERT_TRUE(runAll(batch, dir, kind));
    for (std::size_t i = 0; i < batch.size(); ++i) results.emplace_back(batch[i], fs::path(dir) / std::to_string(i + 1));
  };
  check(sequences, work("runs1"));
  std::vector<Sequence> nested;
  if (!std::getenv("ZUVO_CRASH_SEQUENCES"))
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      const int recoveryChanges = lineCount(results[i].second / "recover1.calls");
      for (const char* how : {"kill", "eio"})
        for (int at = 1; at <= recoveryChanges; ++at) nested.push_back({sequences[i].at, sequences[i].how, at, how});
    }
  const std::size_t sample = std::getenv("ZUVO_CRASH_SWEEP") ? nested.size() : everyKill ? 12 : 6;
  std::shuffle(nested.begin(), nested.end(), pick);
  nested.resize(std::min(nested.size(), sample));
  if (!nested.empty()) check(nested, work("runs2"));
  std::cout << kind << ": " << changes << " changes of the restore, " << results.size() << " sequences (seed "
            << seed << ", ZUVO_CRASH_SEED)\n";

  int failures = 0;
  for (const auto& [sequence, dir] : results) {
    const std::string tree = manifest(dir / "after"), keys = readFile(dir / "keys");
    const bool isOld = tree == oldTree && keys == oldKeys, isNew = tree == newTree && keys == newKeys;
    std::string left;
    std::istringstream names(readFile(dir / "names"));
    for (std::string name; std::getline(names, name);)
      if (name.find(".zuvo-") != std::string::npos) left += " " + name;
    if (kind == "linked" && readFile(dir / "link") != "real/config\n") left += " (the base is no longer the link)";
    if ((isOld || isNew) && left.empty()) continue;
    if (++failures > 5) continue;
    ADD_FAILURE() << kind << ": " << sequence.describe() << " (again: ZUVO_CRASH_SEQUENCES=" << sequence.text()
                  << ")\nthe restore's change: " << callAt(dir / "restore.calls", sequence.at)
                  << "\nthe next runs' change: " << callAt(dir / "recover1.calls", sequence.recoverAt)
                  << "\nthe next run's changes:\n"
                  << (fs::exists(dir / "recover1.calls") ? readFile(dir / "recover1.calls") : "(none)\n")
                  << (isOld || isNew ? "" : "store is neither the old tree nor the archive's:\n" + tree +
                                                "old:\n" + oldTree + "archive's:\n" + newTree + "keys: " + keys)
                  << (left.empty() ? "" : "left behind:" + left + "\n") << "exit codes:\n"
                  << readFile(dir / "codes") << "output:\n"
                  << readFile(dir / "output");
  }
  EXPECT_EQ(failures, 0) << "sequences that lost or mixed data or left something behind";
}

// ---- a restore that renames the config server ----

const char* kOldServer = "config.test.local";
const char* kNewServer = "newcfg.test.local";

zuvo::Value hostObject(const char* type, zuvo::Map attributes) {
  attributes.set("type", type);
  return zuvo::Value(std::move(attributes));
}

class RenameCrash : public CrashSandbox, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    CrashSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    hostId_ = kOldServer;
    box_.makeSystemDirs({kBase});
    box_.writeSystemFile(kKeys, "");
    {
      const char* saved = std::getenv("ZUVO_HOST_ID");
      const std::string keep = saved ? saved : "";
      ::setenv("ZUVO_HOST_ID", kOldServer, 1);
      zuvo::legacy::backend::FileBackend store(zuvo::Map{{"baseDir", box_.hostPath(kBase)},
                                                         {"hostKeyFile", box_.hostPath(kKeys)},
                                                         {"fileUserName", "root"},
                                                         {"fileGroupName", "root"}});
      store.backend_createBase();
      for (const zuvo::Value& host :
           {hostObject("ZuvoConfigserver", {{"id", kOldServer}}),
            hostObject("ZuvoDepotserver", {{"id", "depot1.test.local"}, {"masterDepotId", kOldServer}}),
            hostObject("ZuvoClient", {{"id", "client1.test.local"}})})
        store.call("host_insertObject", {host});
      store.call("config_insertObject",
                 {hostObject("UnicodeConfig", {{"id", "clientconfig.depot.id"},
                                               {"defaultValues", zuvo::List{kOldServer}},
                                               {"possibleValues", zuvo::List{kOldServer, "depot1.test.local"}},
                                               {"editable", true}})});
      if (saved) ::setenv("ZUVO_HOST_ID", keep.c_str(), 1);
      else ::unsetenv("ZUVO_HOST_ID");
    }
    takeArchive();
    if (HasFatalFailure()) return;
    keepOldTree();
  }
};

// What the service writes between the kill and the next run: a client
// file, in a "clients" directory it makes again where a killed exchange
// left the old one aside.
const char* kServiceWrite =
    "mkdir -p /var/lib/zuvo/config/clients && "
    "printf '[info]\\ndescription = written by the service\\n' >/var/lib/zuvo/config/clients/late.test.local.ini";
const char* kServiceText = "[info]\ndescription = written by the service\n";
// Where an undo keeps what was written in the place of an old entry.
const char* kKeptAside = "clients.zuvo-written-meanwhile";

// The restore renames the config server after it restored the store. A
// kill or failure at any change of the restore or the rename, a client
// file written by the service, then the next runs stopped at each of
// their own changes and a clean one: the store ends restored, or renamed
// (a finished rename is never undone), with the service's file; or, where
// putting back the copy of a half-done rename would throw away what was
// written since, the next run fails with nothing changed.
TEST_P(RenameCrash, KilledOrFailingAtAnyChangeNeverUndoesAFinishedRenameNorLosesWhatWasWrittenSince) {
  const std::string kind = GetParam();
  const std::string words = std::string("--new-server-id ") + kNewServer;
  // References: restored only (killed at its first change) and renamed.
  const bool made =
      runAll({Sequence{1, "kill", 0, "none"}, Sequence{0, "none", 0, "none"}}, work("refs"), kind, words, kServiceWrite);
  ZUVO_REQUIRE(made, "no base of this kind can be made here");
  const fs::path restored = fs::path(work("refs")) / "1", renamed = fs::path(work("refs")) / "2";
  auto state = [](const fs::path& dir) { return manifest(dir / "after", false) + "keys:\n" + readFile(dir / "keys"); };
  ASSERT_NE(state(restored), state(renamed));
  ASSERT_NE(readFile(renamed / "after/depots/newcfg.test.local.ini"), "") << readFile(renamed / "output");
  const int changes = lineCount(renamed / "restore.calls");

  // Outside a sweep: every kill, and every fifth other fault, on a plain
  // base; every second kill and every seventh other fault on the others
  // (their runs are longer), so that CI stays within its time.
  const bool everything = std::getenv("ZUVO_CRASH_SWEEP") != nullptr;
  const int killEvery = kind == "plain" ? 1 : 2, otherEvery = kind == "plain" ? 5 : 7;
  // "eio-stuck": the change fails, and from then on so does every move of
  // the base and of its "config.ini", so that a rename's put-back fails.
  std::vector<Sequence> sequences;
  for (const char* how : {"kill", "kill-after", "eio", "eio-stuck"})
    for (int at = 1; at <= changes; ++at)
      if (everything || at % (std::string(how) == "kill" ? killEvery : otherEvery) == 0)
        sequences.push_back({at, how, 0, "none"});
  keepShard(sequences);
  ASSERT_TRUE(runAll(sequences, work("runs"), kind, words, kServiceWrite));
  std::vector<std::pair<Sequence, fs::path>> results;
  for (std::size_t i = 0; i < sequences.size(); ++i)
    results.emplace_back(sequences[i], fs::path(work("runs")) / std::to_string(i + 1));
  if (everything) {
    std::vector<Sequence> nested;
    for (const auto& [sequence, dir] : std::vector(results))
      for (const char* how : {"kill", "eio"})
        for (int at = 1; at <= lineCount(dir / "recover1.calls"); ++at)
          nested.push_back({sequence.at, sequence.how, at, how});
    ASSERT_TRUE(runAll(nested, work("nested"), kind, words, kServiceWrite));
    for (std::size_t i = 0; i < nested.size(); ++i)
      results.emplace_back(nested[i], fs::path(work("nested")) / std::to_string(i + 1));
  }
  int failures = 0, asRestored = 0, asRenamed = 0, refused = 0, asideKept = 0, putBackFailed = 0;
  for (const auto& [sequence, dir] : results) {
    const std::string codes = readFile(dir / "codes"), output = readFile(dir / "output");
    // The "clients" directory an undo kept beside the old one (made again
    // by the service, or the archive's that the service wrote into) gives
    // the service's file back to the store's, so that the rest compares
    // as the store.
    const fs::path aside = dir / "after" / kKeptAside;
    const bool keptAside = fs::exists(aside);
    if (keptAside) {
      if (fs::exists(aside / "late.test.local.ini") && fs::is_directory(dir / "after/clients") &&
          !fs::exists(dir / "after/clients/late.test.local.ini"))
        fs::rename(aside / "late.test.local.ini", dir / "after/clients/late.test.local.ini");
      fs::remove_all(aside);
    }
    const fs::path late = dir / "after/clients/late.test.local.ini";
    const bool kept = fs::exists(late) && readFile(late) == kServiceText;
    std::string names = readFile(dir / "names");
    if (const auto at = names.find(std::string(kKeptAside) + "\n"); keptAside && at != std::string::npos)
      names.erase(at, std::string(kKeptAside).size() + 1);
    std::string problem;
    if (kind == "linked" && readFile(dir / "link") != "real/config\n") problem = "the base is no longer the link; ";
    // A put-back that failed keeps the copy and its marker, and says so.
    if (output.find("Failed to put back '") != std::string::npos) {
      ++putBackFailed;
      if (output.find("and its marker '") == std::string::npos)
        problem += "a failed put-back did not say that it kept the copy; ";
    }
    if (!kept) problem += "the service's file is lost";
    else if (codes.find("\nclean 0\n") != std::string::npos) {
      if (state(dir) == state(restored)) ++asRestored;
      else if (state(dir) == state(renamed)) ++asRenamed;
      else problem += "the store is neither restored nor renamed:\n" + state(dir);
      if (names.find(".zuvo-") != std::string::npos) problem += "left behind:\n" + names;
      if (keptAside && output.find("the old entry is put back and what was written is kept as") == std::string::npos)
        problem += "kept aside without a word";
      asideKept += keptAside;
    } else if (output.find("that an earlier run left unfinished; putting back its copy") != std::string::npos) {
      ++refused;
    } else {
      problem += "the clean run failed";
    }
    if (problem.empty() || ++failures > 5) continue;
    ADD_FAILURE() << kind << ": " << sequence.describe() << " (sequence " << sequence.text() << "): " << problem
                  << "\nexit codes:\n" << codes << "output:\n" << output;
  }
  std::cout << kind << ": " << changes << " changes of the restore and rename, " << results.size() << " sequences: "
            << asRestored << " restored, " << asRenamed << " renamed (" << asideKept
            << " with the service's directory kept beside the old one), " << refused << " left to the administrator, "
            << putBackFailed << " with a failed put-back\n";
  EXPECT_EQ(failures, 0);
  if (!std::getenv("ZUVO_CRASH_SHARD")) {
    EXPECT_GT(asRenamed, 0);
  }
  // On a linked base the put-back is one exchange of the base, which the
  // sample's failing put-backs reach.
  if (!std::getenv("ZUVO_CRASH_SHARD") && kind == "linked") {
    EXPECT_GT(putBackFailed, 0) << "no fault made a put-back fail";
  }
}

// On a plain base directory the restore's exchange is one rename; on a
// tmpfs mount point it goes entry by entry, and the service may meet (and
// fill again) a store whose "clients" lies aside; a base that is a
// symbolic link is renamed (copied and put back) where it points.
INSTANTIATE_TEST_SUITE_P(Bases, RenameCrash, ::testing::Values("plain", "tmpfs", "linked"),
                         [](const auto& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Bases, RestoreCrash,
                         ::testing::Values("plain", "tmpfs", "tmpfsReadOnlyParent", "tmpfsReadOnlyParentNoXattr", "linked",
                                           "bind", "overlayLower", "overlayUpper", "bindfs", "fuseOverlay"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
