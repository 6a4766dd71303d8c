// zuvo-makepackage as users start it: builds, side files, control files,
// compression, locks and options.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <regex>
#include <sstream>

#include "zuvo_legacy/Util/File/zsync_file.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvoutils/makepackage/makepackage_fixture.hpp"

namespace zuvo::utils::test_makepackage {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runProcess;
using test::writeFile;

std::vector<std::string> innerArchives(const std::string& package) {
  std::vector<std::string> names;
  for (const auto& m : common::package::list_archive_members(package)) names.push_back(m.name);
  return names;
}

TEST_F(MakepackageTest, BuildsThePackageWithItsSideFiles) {
  // Incompressible content spreads the package over several batches of
  // the digests.
  std::mt19937 random(7);
  std::string noise(11 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  put("CLIENT_DATA/noise.bin", noise);
  auto r = build();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string package = work("demo_1.0-2.zuvo");
  ASSERT_TRUE(exists(package));
  EXPECT_EQ(innerArchives(package), (std::vector<std::string>{"ZUVO.tar.zstd", "CLIENT_DATA.tar.zstd"}));

  const std::string md5 = readFile(package + ".md5");
  EXPECT_EQ(md5.size(), 32u);
  EXPECT_EQ(md5, runProcess({"md5sum", package}).out.substr(0, 32));

  // The side file equals what ZsyncFile makes from the finished file.
  const std::string zsync = readFile(package + ".zsync");
  EXPECT_EQ(zsync.find("MTime"), std::string::npos);
  test::TempDir other;
  legacy::ZsyncFile(other / "again.zsync").generate(package);
  EXPECT_EQ(zsync, readFile(other / "again.zsync"));
  if (runProcess({"zsync", "-V"}).exitCode == 0) {
    // zsync renames its scratch file from its working directory to the output.
    auto check = runProcess(
        {"env", "-C", other.path(), "zsync", "-q", "-i", package, "-o", other / "out.zuvo", package + ".zsync"});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_EQ(readFile(other / "out.zuvo"), readFile(package));
  }

  // "control" is written beside control.toml; the lock is gone.
  EXPECT_NE(readFile(src("ZUVO/control")).find("id: demo"), std::string::npos);
  EXPECT_FALSE(exists(lockFile()));
  // Nothing else stays in the working directory.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(work())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"demo_1.0-2.zuvo", "demo_1.0-2.zuvo.md5", "demo_1.0-2.zuvo.zsync"}));
}

TEST_F(MakepackageTest, CustomControlDirectoryTakesPrecedence) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"custom control.toml", {{"ZUVO.acme/control.toml", controlToml("demo", "7.0")}}, "demo_7.0-2~acme.zuvo"},
      {"custom control only",
       {{"ZUVO.acme/control", "[Package]\nversion: 3\n\n[Product]\ntype: localboot\nid: demo\nname: Demo\nversion: 8.0\n"}},
       "demo_8.0-3~acme.zuvo"},
      {"custom directory without ZUVO", {{"CLIENT_DATA.acme/readme.txt", "custom"}}, "demo_1.0-2~acme.zuvo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src("ZUVO.acme"));
    fs::remove_all(work());
    fs::create_directories(work());
    for (const auto& [rel, content] : c.files) put(rel, content);
    auto r = build({"--custom-name", "acme"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    const std::string name = c.expected;
    EXPECT_EQ(left, (std::vector<std::string>{name, name + ".md5", name + ".zsync"}));
    EXPECT_EQ(innerArchives(work(name)).size(), 3u);
  }

  // A custom ZUVO directory without a control file: the builder reads the
  // base one, but packing takes the control file from the custom ZUVO
  // directory only and refuses.
  fs::remove_all(src("CLIENT_DATA.acme"));
  fs::remove_all(work());
  fs::create_directories(work());
  put("ZUVO.acme/readme.txt", "custom");
  auto r = run({"--no-set-rights", "-i", "acme", "/tmp/src"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("   version              : 1.0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("ERROR: No control file found.\n"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(lockFile()));
  // The scoped build directory inside the working directory is gone.
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(MakepackageTest, MarkerFileChoosesGzipUnlessCompressionIsGiven) {
  box_.writeSystemFile("/etc/zuvo/makepackage_marker_use_gz", "");
  auto r = build();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Overriding compression to use 'gz' because of marker "
                       "'/etc/zuvo/makepackage_marker_use_gz'"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(innerArchives(work("demo_1.0-2.zuvo")), (std::vector<std::string>{"ZUVO.tar.gz", "CLIENT_DATA.tar.gz"}));
  // gzip inner archives are written while the digests follow the bytes.
  EXPECT_EQ(readFile(work("demo_1.0-2.zuvo.md5")), runProcess({"md5sum", work("demo_1.0-2.zuvo")}).out.substr(0, 32));

  r = build({"--compression", "zstd"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("Overriding compression"), std::string::npos) << r.err;
  EXPECT_EQ(innerArchives(work("demo_1.0-2.zuvo")),
            (std::vector<std::string>{"ZUVO.tar.zstd", "CLIENT_DATA.tar.zstd"}));

  r = build({"--compression", "bzip2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(innerArchives(work("demo_1.0-2.zuvo")), (std::vector<std::string>{"ZUVO.tar.bz2", "CLIENT_DATA.tar.bz2"}));

  // A user who may not search /etc/zuvo does not see the marker: zstd.
  ASSERT_EQ(::chmod(box_.hostPath("/etc/zuvo").c_str(), 0770), 0);
  ASSERT_EQ(::chmod(box_.tmpDir().c_str(), 01777), 0);
  // The product source and the working directory are the user's own.
  for (const std::string& top : {src(), work()}) {
    ASSERT_EQ(::lchown(top.c_str(), 65534, 65534), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  std::filesystem::remove(work("demo_1.0-2.zuvo"));
  std::filesystem::remove(lockFile());  // root's lock of the builds above
  box_.runAsUser(65534, 65534);
  r = build();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("Overriding compression"), std::string::npos) << r.err;
  EXPECT_EQ(innerArchives(work("demo_1.0-2.zuvo")),
            (std::vector<std::string>{"ZUVO.tar.zstd", "CLIENT_DATA.tar.zstd"}));
}

// Every inner archive is exactly its compressor's stream: Debian's own
// programs test each one without a word (no padding after the stream).
TEST_F(MakepackageTest, InnerArchivesPassTheirCompressorsTest) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"bz2", {"bzip2", "-t"}}, {"gz", {"gzip", "-t"}}, {"zstd", {"zstd", "-q", "-t"}}};
  for (const auto& [compression, check] : cases) {
    SCOPED_TRACE(compression);
    auto r = build({"--compression", compression});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    test::TempDir unpacked;
    auto x = runProcess({"tar", "-xf", work("demo_1.0-2.zuvo"), "-C", unpacked.path()});
    ASSERT_EQ(x.exitCode, 0) << x.err;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(unpacked.path())) {
      names.push_back(e.path().filename().string());
      std::vector<std::string> args = check;
      args.push_back(e.path().string());
      auto t = runProcess(args);
      EXPECT_EQ(t.exitCode, 0) << e.path() << "\n" << t.err;
      EXPECT_EQ(t.err, "") << e.path();
    }
    std::sort(names.begin(), names.end());
    const std::string suffix = ".tar." + compression;
    EXPECT_EQ(names, (std::vector<std::string>{"CLIENT_DATA" + suffix, "ZUVO" + suffix}));
  }
}

TEST_F(MakepackageTest, NewerControlFailsBeforeLocking) {
  put("ZUVO/control", "[Package]\nversion: 2\n\n[Product]\ntype: localboot\nid: demo\nname: Demo\nversion: 1.1\n");
  // A lock file there would be replaced by a lock; it must stay as it is.
  writeFile(lockFile(), "stale");
  auto r = build();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("ERROR: control is newer than control.toml - Please update control.toml instead.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(lockFile()), "stale");
  EXPECT_FALSE(exists(work("demo_1.0-2.zuvo")));

  // A lower version in "control" builds and rewrites it from control.toml.
  put("ZUVO/control", "[Package]\nversion: 1\n\n[Product]\ntype: localboot\nid: demo\nname: Old\nversion: 0.9\n");
  r = build();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(readFile(src("ZUVO/control")).find("version: 1.0"), std::string::npos);
}

TEST_F(MakepackageTest, MissingControlFileShowsAShortTrace) {
  std::filesystem::remove(src("ZUVO/control.toml"));
  auto r = run({"--no-set-rights", "/tmp/src"});
  EXPECT_EQ(r.exitCode, 1);
  // The project's frames only, outermost first, each a function's qualified
  // name (file and line only at debug levels); then the error's kind and message.
  const std::string head = "Traceback (most recent call last):\n";
  const auto at = r.err.find(head);
  ASSERT_NE(at, std::string::npos) << r.err;
  std::istringstream lines(r.err.substr(at + head.size()));
  const std::regex frame(R"(  at (zuvo|blockmend)::\S+)");
  std::vector<std::string> frames;
  std::string line;
  while (std::getline(lines, line) && line.starts_with("  at ")) {
    EXPECT_TRUE(std::regex_match(line, frame)) << line;
    frames.push_back(line);
  }
  EXPECT_GE(frames.size(), 1u) << r.err;
  EXPECT_LE(frames.size(), 12u) << r.err;
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const std::string& f) {
    return f.starts_with("  at zuvo::utils::makepackage::");
  })) << r.err;
  // The kind, with the text unless the log line above holds it already.
  EXPECT_TRUE(std::regex_match(line, std::regex("[A-Za-z]+(: .+)?"))) << line;
  for (const char* noise : {"0x", "std::", "18446744073709551615", "libc", "_start"})
    EXPECT_EQ(r.err.find(noise), std::string::npos) << noise << " in\n" << r.err;
}

// A sleeping child that ends with the test.
struct LiveProcess {
  pid_t pid = ::fork();
  LiveProcess() {
    if (pid == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~LiveProcess() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST_F(MakepackageTest, LockOfALiveProcessRefusesTheBuild) {
  LiveProcess child;
  ASSERT_GT(child.pid, 0);
  // A build holding the lock: the file open with its flock taken.
  writeFile(lockFile(), " " + std::to_string(child.pid) + "\n");
  const int held = ::open(lockFile().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto r = build();
  ::close(held);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(
      r.err.find("ERROR: Product 'demo' is currently locked by process sleep (" + std::to_string(child.pid) + ").\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(lockFile()), " " + std::to_string(child.pid) + "\n");
  EXPECT_FALSE(exists(work("demo_1.0-2.zuvo")));
}

// A lock file no running build holds never blocks a build: one left by a
// build that ended, whether its process id is gone or now another
// process's, and whatever another account put at the name in /tmp where
// builds once kept their locks (with the process id of a live process,
// held with its flock).
TEST_F(MakepackageTest, ALockNoBuildHoldsNeverBlocks) {
  LiveProcess live;
  ASSERT_GT(live.pid, 0);
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string shared = tmp(".zuvo-makepackage.lock.demo");
  struct Case {
    const char* what;
    std::string path;
    pid_t pid;
    uid_t owner;
  } cases[] = {
      {"an ended build's, its process gone", lockFile(), dead, 0},
      {"an ended build's, its process id another's now", lockFile(), live.pid, 0},
      {"another account's in /tmp", shared, live.pid, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(c.path, std::to_string(c.pid));
    ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
    const int held = ::open(c.path.c_str(), O_RDWR | O_CLOEXEC);
    if (c.path == shared) {
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    fs::remove(work("demo_1.0-2.zuvo"));
    auto r = build();
    ::close(held);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(exists(work("demo_1.0-2.zuvo")));
    EXPECT_FALSE(exists(lockFile()));
    fs::remove(c.path);
  }
}

TEST_F(MakepackageTest, LinksAtTheLockPathNeverLeadTheLockElsewhere) {
  const std::string lock = lockFile();
  writeFile(box_.hostPath("/run/zuvo/victim"), "precious");

  // A symbolic link makes the lock fail and stays as it is.
  fs::create_symlink("/run/zuvo/victim", lock);
  auto r = build();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("ERROR: [Errno 40] Too many levels of symbolic links"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_symlink(lock));
  EXPECT_EQ(readFile(box_.hostPath("/run/zuvo/victim")), "precious");
  EXPECT_FALSE(exists(work("demo_1.0-2.zuvo")));
  fs::remove(lock);

  // A hard link is replaced by a lock file of its own.
  fs::create_hard_link(box_.hostPath("/run/zuvo/victim"), lock);
  r = build();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(box_.hostPath("/run/zuvo/victim")), "precious");
  EXPECT_EQ(fs::hard_link_count(box_.hostPath("/run/zuvo/victim")), 1u);
  EXPECT_FALSE(exists(lock));
}

// The workbench may be written by others: what stands at the names of the
// package and its side files before a build (a link to another file, a
// dangling link, a hard link of another file) is replaced by the build's
// own files and never written through.
TEST_F(MakepackageTest, NamesPlantedAtThePackageAndItsSideFilesAreReplacedNotWrittenThrough) {
  const std::string package = work("demo_1.0-2.zuvo");
  enum class Plant { link, dangling, hardLink };
  struct Case {
    const char* what;
    Plant plant;
  } cases[] = {{"a link to a file", Plant::link}, {"a dangling link", Plant::dangling}, {"a hard link", Plant::hardLink}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"", ".md5", ".zsync"}) {
      const std::string name = package + suffix, victim = tmp(std::string("victim") + suffix);
      fs::remove(name);
      fs::remove(victim);
      if (c.plant != Plant::dangling) writeFile(victim, "precious");
      if (c.plant == Plant::hardLink) fs::create_hard_link(victim, name);
      else fs::create_symlink("/tmp/victim" + std::string(suffix), name);
    }
    auto r = build();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* suffix : {"", ".md5", ".zsync"}) {
      const std::string name = package + suffix, victim = tmp(std::string("victim") + suffix);
      EXPECT_FALSE(fs::is_symlink(name)) << name;
      if (c.plant == Plant::dangling) {
        EXPECT_FALSE(exists(victim)) << victim;
      } else {
        EXPECT_EQ(readFile(victim), "precious") << victim;
        EXPECT_EQ(fs::hard_link_count(victim), 1u) << victim;
      }
    }
    EXPECT_EQ(readFile(package + ".md5"), runProcess({"md5sum", package}).out.substr(0, 32));
    EXPECT_EQ(readFile(package + ".zsync").rfind("zsync: ", 0), 0u);
  }
}

TEST_F(MakepackageTest, RebuildDropsSideFilesItDoesNotWrite) {
  ASSERT_EQ(build().exitCode, 0);
  const std::string package = work("demo_1.0-2.zuvo");
  const std::string oldZsync = readFile(package + ".zsync");
  put("CLIENT_DATA/more.txt", "new content");
  auto r = build({"--no-md5"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(exists(package + ".md5"));
  EXPECT_NE(readFile(package + ".zsync"), oldZsync);

  r = build({"--no-zsync", "--md5"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(exists(package + ".zsync"));
  EXPECT_EQ(readFile(package + ".md5"), runProcess({"md5sum", package}).out.substr(0, 32));
}

// What a build that was killed left and recorded in its lock (its work
// directories in the temporary directory and beside the package) is
// removed by the next build of the product; files of the same look that
// no build recorded stay (a package's backup put there by hand), and so
// does what a lock file of another user names.
TEST_F(MakepackageTest, TheNextBuildRemovesOnlyWhatAKilledOneRecorded) {
  const std::vector<std::string> left = {tmp(".zuvo-makepackage-work.demo.Qw3Er4/inner/CLIENT_DATA.tar.zstd"),
                                         work(".zuvo-makepackage-work.demo.Zx9Cv8/demo_1.0-2.zuvo")};
  const std::vector<std::string> others = {work(".demo_1.0-2.zuvo.backup"), work(".demo_0.9-1.zuvo.before"),
                                           work(".demo_1.0-2.zuvo.Ab12Cd"), work(".demo_0.9-1~cust.zuvo.x9Y8z7"),
                                           tmp(".zuvo-makepackage-work.demo.Unrec1/x"),
                                           tmp(".zuvo-makepackage-work.demo2.Qw3Er4/x"),
                                           work("kept/.zuvo-makepackage-work.demo.Qw3Er4/x")};
  for (const auto& path : left) writeFile(path, "partial");
  for (const auto& path : others) writeFile(path, "someone else's");
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The killed build's lock: its process id, then what it made. A name in
  // another place than a build makes its work directories is not taken.
  writeFile(lockFile(), std::to_string(child) +
                                                    "\n/tmp/.zuvo-makepackage-work.demo.Qw3Er4\n"
                                                    "/tmp/work/.zuvo-makepackage-work.demo.Zx9Cv8\n"
                                                    "/tmp/work/kept/.zuvo-makepackage-work.demo.Qw3Er4\n"
                                                    "/tmp/work/.demo_1.0-2.zuvo.Ab12Cd\n");
  auto r = build();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(exists(work("demo_1.0-2.zuvo")));
  for (const auto& path : left) EXPECT_FALSE(exists(fs::path(path).parent_path())) << path;
  for (const auto& path : others) EXPECT_EQ(readFile(path), "someone else's") << path;
  EXPECT_FALSE(exists(lockFile()));
}

TEST_F(MakepackageTest, FailedBuildKeepsThePreviousPackageAndReleasesTheLock) {
  ASSERT_EQ(build().exitCode, 0);
  const std::string package = work("demo_1.0-2.zuvo");
  const std::string before = readFile(package), md5 = readFile(package + ".md5");
  fs::create_symlink("/tmp/nowhere", src("CLIENT_DATA/dangling"));
  auto r = run({"--no-set-rights", "-h", "/tmp/src"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Unlocking package\n"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(package), before);
  EXPECT_EQ(readFile(package + ".md5"), md5);
  EXPECT_FALSE(exists(lockFile()));
}

TEST_F(MakepackageTest, OptionsAndTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 1, "Show help.", ""},
      {{"--help"}, 1, "Set versions for package. Combinations are possible.", ""},
      {{"--version"}, 0, "4.3.26.3 [zuvo-legacy=4.3.11.0]\n", ""},
      {{"-V"}, 0, "4.3.26.3 [zuvo-legacy=4.3.11.0]\n", ""},
      {{"--md5", "--no-md5", "/tmp/src"}, 2, "", "--md5 excludes --no-md5"},
      {{"-i", "a", "-c", "b", "/tmp/src"}, 2, "", "excludes"},
      {{"--compression", "xz", "/tmp/src"}, 2, "", "xz"},
      {{"-n", "/tmp/src"}, 1, "", "ERROR: The option --no-compression has been removed. Default compression is zstd\n"},
      {{"-q", "/tmp/nothing"}, 1, "", "ERROR: No such directory: /tmp/nothing\n"},
      {{"-q", "-i", "../up", "/tmp/src"}, 1, "", "ERROR: Bad package custom name: '../up'\n"},
      {{"-q", "-c", "..", "/tmp/src"}, 1, "", "ERROR: Bad package custom name: '..'\n"},
      {{"-q", "/tmp/work"}, 1, "", "ERROR: Control file '/tmp/work/ZUVO/control' not found\n"},
      {{"-q", "--no-pigz", "--no-set-rights", "/tmp/src"}, 0, "",
       "The option --no-pigz is deprecated. Default is to try pigz with a fallback in case of error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // -h follows links: the file behind a link is packed as a file.
  writeFile(tmp("outside.txt"), "behind the link");
  fs::create_symlink("/tmp/outside.txt", src("CLIENT_DATA/link.txt"));
  auto r = build({"-h", "--compression", "gzip"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  test::TempDir x;
  ASSERT_EQ(runProcess({"tar", "-xf", work("demo_1.0-2.zuvo"), "-C", x.path()}).exitCode, 0);
  auto listing = runProcess({"tar", "-tvzf", x / "CLIENT_DATA.tar.gz"});
  EXPECT_NE(listing.out.find("-rw"), std::string::npos);
  EXPECT_EQ(listing.out.find("link.txt ->"), std::string::npos) << listing.out;
}

// The information block, shown before the build.
TEST_F(MakepackageTest, InformationBlockOfLocalbootAndNetbootProducts) {
  const std::string rule(76, '-');
  put("ZUVO/control.toml",
      "[Package]\nversion = \"3\"\ndepends = [{package = \"base\", condition = \">=\", version = \"1.0-1\"}, "
      "{package = \"other\"}]\n\n[Product]\ntype = \"localboot\"\nid = \"golden\"\nname = \"Golden Product\"\n"
      "description = \"Grüße, 日本\"\nversion = \"1.2\"\npriority = -10\nlicenseRequired = true\n"
      "productClasses = [\"a\", \"b\"]\nsetupScript = \"setup.ins\"\nuninstallScript = \"uninstall.ins\"\n"
      "userLoginScript = \"login.ins\"\n\n[windows]\nsoftwareids = [\"x1\", \"x2\"]\n");
  auto r = run({"--no-set-rights", "/tmp/src"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string localboot =
      "\nLocking package\n"
      "\nPackage info\n" + rule + "\n"
      "   version              : 3\n"
      "   custom package name  : \n"
      "   package dependencies : base(>=1.0-1), other()\n"
      "\nProduct info\n" + rule + "\n"
      "   product id           : golden\n"
      "   product type         : localboot\n"
      "   version              : 1.2\n"
      "   name                 : Golden Product\n"
      "   description          : Grüße, 日本\n"
      "   advice               : \n"
      "   priority             : -10\n"
      "   licenseRequired      : True\n"
      "   product classes      : a, b\n"
      "   windows software ids : x1, x2\n"
      "\nProduct scripts\n" + rule + "\n"
      "   setup                : setup.ins\n"
      "   uninstall            : uninstall.ins\n"
      "   update               : \n"
      "   always               : \n"
      "   once                 : \n"
      "   custom               : \n"
      "   user login           : login.ins\n"
      "\n"
      "Creating package file '/tmp/work/golden_1.2-3.zuvo'\n"
      "\n\n"
      "Creating md5sum file '/tmp/work/golden_1.2-3.zuvo.md5'\n"
      "Creating zsync file '/tmp/work/golden_1.2-3.zuvo.zsync'\n"
      "Unlocking package\n\n";
  EXPECT_EQ(r.out, localboot);

  put("ZUVO/control.toml",
      "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"netboot\"\nid = \"boot\"\nname = \"Boot\"\n"
      "version = \"4.0\"\npriority = 0\nlicenseRequired = false\nsetupScript = \"setup.py\"\n"
      "pxeConfigTemplate = \"special\"\n");
  put("CLIENT_DATA.acme/extra.txt", "custom");
  r = run({"--no-set-rights", "--custom-name", "acme", "/tmp/src"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string netboot =
      "\nLocking package\n"
      "\nPackage info\n" + rule + "\n"
      "   version              : 1\n"
      "   custom package name  : acme\n"
      "   package dependencies : \n"
      "\nProduct info\n" + rule + "\n"
      "   product id           : boot\n"
      "   product type         : netboot\n"
      "   version              : 4.0\n"
      "   name                 : Boot\n"
      "   description          : \n"
      "   advice               : \n"
      "   priority             : 0\n"
      "   licenseRequired      : False\n"
      "   product classes      : \n"
      "   windows software ids : \n"
      "   pxe config template  : special\n"
      "\nProduct scripts\n" + rule + "\n"
      "   setup                : setup.py\n"
      "   uninstall            : \n"
      "   update               : \n"
      "   always               : \n"
      "   once                 : \n"
      "   custom               : \n"
      "\n"
      "Creating package file '/tmp/work/boot_4.0-1~acme.zuvo'\n";
  EXPECT_EQ(r.out.substr(0, netboot.size()), netboot);
}

TEST_F(MakepackageTest, QuestionNeedsATerminal) {
  ASSERT_EQ(build().exitCode, 0);
  auto r = run({"--no-set-rights", "/tmp/src"}, "o\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Package file '/tmp/work/demo_1.0-2.zuvo' already exists.\n"
                       "Press <O> to overwrite, <C> to abort or <N> to specify a new version: \r\033[0K\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("ERROR: The question whether to overwrite the package file needs a terminal on standard "
                       "input; use -k (--keep-versions) or -q (--quiet) to overwrite it without asking"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Errno"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(lockFile()));
}

TEST_F(MakepackageTest, VersionsFromTheCommandLineReplaceAnExistingFile) {
  ASSERT_EQ(build({"--product-version", "5.0", "--package-version", "7"}).exitCode, 0);
  const std::string package = work("demo_5.0-7.zuvo");
  writeFile(package + ".md5", "stale");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--product-version", "5.0", "--package-version", "7"},
        std::vector<std::string>{"--keep-versions", "--package-version", "7"}, std::vector<std::string>{"-k"}}) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> all = {"--no-set-rights", "--no-md5", "/tmp/src"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = run(all, "");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Package file '/tmp/work/demo_5.0-7.zuvo' already exists."), std::string::npos);
    EXPECT_TRUE(exists(package));
    EXPECT_FALSE(exists(package + ".md5"));
  }
  EXPECT_NE(readFile(src("ZUVO/control.toml")).find("version = \"5.0\""), std::string::npos);
}

}  // namespace
}  // namespace zuvo::utils::test_makepackage
