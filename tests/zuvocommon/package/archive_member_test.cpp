#include "zuvocommon/package/archive_member.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <pwd.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "archive_fixture.hpp"
#include "support/disagreeing_archives.hpp"
#include "support/random_archives.hpp"
#include "support/require.hpp"
#include "support/sandbox.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/system/landlock.hpp"

namespace fs = std::filesystem;
namespace pkg = zuvo::common::package;
using namespace zuvo::test;

namespace {

// A python snippet adding members to an open tarfile `t`.
const std::string kHelpers = R"(
def add(t, name, kind='f', target='', data=b'x'):
    i = tarfile.TarInfo(name)
    if kind == 'f': i.size = len(data); t.addfile(i, io.BytesIO(data)); return
    i.type = {'d': tarfile.DIRTYPE, 'l': tarfile.SYMTYPE, 'h': tarfile.LNKTYPE, 'c': tarfile.CHRTYPE}[kind]
    i.linkname = target
    t.addfile(i)
)";

void hostile(const std::string& archive, const std::string& adds) {
  pythonTar(archive, kHelpers + "with tarfile.open(out, 'w', format=tarfile.GNU_FORMAT) as t:\n    add(t, 'ok.txt')\n" + adds);
}

struct Hostile {
  std::string label, adds, member;
};

class HostileArchive : public ::testing::TestWithParam<Hostile> {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "dest/inner");
    writeFile(dir_ / "dest/keep", "old");
    fs::create_directories(dir_ / "outside");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "dest/planted");
  }
  void expectRefused(const std::string& archive, bool external) {
    auto before = listTree(dir_ / "dest");
    try {
      if (external) pkg::extract_archive_external(archive, dir_ / "dest");
      else pkg::extract_archive_internal(archive, dir_ / "dest");
      ADD_FAILURE() << GetParam().label << " was accepted";
    } catch (const zuvo::ValueError& e) {
      EXPECT_NE(e.message().find(GetParam().member), std::string::npos) << e.message();
    }
    EXPECT_EQ(listTree(dir_ / "dest"), before);
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    EXPECT_FALSE(fs::exists(dir_ / "x"));
  }
  TempDir dir_;
};

TEST_P(HostileArchive, RefusedByBothWaysWithNothingWritten) {
  std::string archive = dir_ / "h.tar";
  hostile(archive, "    " + GetParam().adds);
  expectRefused(archive, false);
  expectRefused(archive, true);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchive,
    ::testing::Values(Hostile{"dotdot", "add(t, '../x')", "../x"},
                      Hostile{"inner dotdot", "add(t, 'inner/../../x')", "inner/../../x"},
                      Hostile{"absolute link", "add(t, 'etc', 'l', '/etc')", "etc"},
                      Hostile{"climbing link", "add(t, 'a/b', 'l', '../../x')", "a/b"},
                      Hostile{"link through a name", "add(t, 'a/self', 'l', '.'); add(t, 'a/up', 'l', 'self/../..')", "a/up"},
                      Hostile{"hard link out", "add(t, 'h', 'h', '../out')", "'h'"},
                      Hostile{"hard link to a link that climbs out from its name",
                              "add(t, 'a/b/c/d/up', 'l', '../../../..'); add(t, 'h', 'h', 'a/b/c/d/up')", "'h'"},
                      Hostile{"below a hard link to a link", "add(t, 'l', 'l', 'inner'); add(t, 'h', 'h', 'l'); add(t, 'h/f')",
                              "h/f"},
                      Hostile{"device", "add(t, 'null', 'c')", "null"},
                      Hostile{"below an archive link", "add(t, 'l', 'l', 'inner'); add(t, 'l/f')", "l/f"},
                      Hostile{"below a planted link", "add(t, 'planted/file')", "planted"},
                      Hostile{"name given twice", "add(t, './ok.txt', data=b'second')", "the name is given twice"}),
    [](const auto& info) {
      std::string n = info.param.label;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(ArchiveMembers, AbsoluteNamesStayInside) {
  TempDir dir;
  std::string archive = dir / "abs.tar";
  pythonTar(archive, kHelpers + "with tarfile.open(out, 'w', format=tarfile.GNU_FORMAT) as t:\n"
                                "    add(t, '/', 'd'); add(t, '/abs', data=b'in')\n");
  fs::create_directories(dir / "dest");
  auto parentMode = fs::status(dir.path()).permissions();
  pkg::extract_archive_internal(archive, dir / "dest");
  EXPECT_EQ(readFile(dir / "dest/abs"), "in");
  EXPECT_EQ(fs::status(dir.path()).permissions(), parentMode);
  EXPECT_EQ(listTree(dir.path()), (std::vector<std::string>{"abs.tar", "dest", "dest/abs"}));
  pkg::extract_archive_external(archive, dir / "dest2");
  EXPECT_EQ(readFile(dir / "dest2/abs"), "in");
  auto e = [&] {
    try {
      pkg::extract_archive_internal(archive, dir / "dest3", {.rules = pkg::MemberRules::no_absolute});
    } catch (const zuvo::ValueError& e) {
      return e.message();
    }
    return std::string();
  }();
  EXPECT_EQ(e, "Refusing archive member '/': absolute name");
}

// `result`: the relative name check() answers, or "!" + part of its error.
void expectCheck(pkg::ArchiveMemberValidator& v, const pkg::ArchiveMember& member, const std::string& result) {
  if (result.starts_with("!")) {
    try {
      v.check(member);
      ADD_FAILURE() << member.name << " accepted";
    } catch (const zuvo::ValueError& e) {
      EXPECT_NE(e.message().find(result.substr(1)), std::string::npos) << e.message();
    }
  } else {
    EXPECT_EQ(v.check(member), result);
  }
}

TEST(ArchiveMembers, RuleSetsOnHeaders) {
  using pkg::MemberType;
  struct Case {
    pkg::MemberRules rules;
    pkg::ArchiveMember member;
    std::string result;  // relative name, or "!" + part of the error
  };
  auto B = pkg::MemberRules::config_backup;
  auto P = pkg::MemberRules::packages;
  auto A = pkg::MemberRules::no_absolute;
  for (const auto& c : std::vector<Case>{
           {P, {"./a/./b", MemberType::file, ""}, "a/b"},
           {P, {"/", MemberType::directory, ""}, ""},
           {P, {"/", MemberType::file, ""}, "!names the destination"},
           {A, {"/abs", MemberType::file, ""}, "!absolute name"},
           {P, {"a/l", MemberType::symlink, "../b"}, "a/l"},
           {P, {"a/l", MemberType::symlink, "../../b"}, "!outside"},
           {B, {"etc", MemberType::symlink, "/etc"}, "etc"},
           {B, {"../x", MemberType::file, ""}, "!'..'"},
           {B, {"/abs", MemberType::file, ""}, "!absolute name"},
           {B, {"h", MemberType::hardlink, "../x"}, "!'..'"},
       }) {
    pkg::ArchiveMemberValidator v(c.rules);
    expectCheck(v, c.member, c.result);
  }
}

// A hard link to a symbolic link of the archive is that symbolic link at
// the hard link's own name, under every rule set.
TEST(ArchiveMembers, HardLinksToSymbolicLinksAreJudgedAsTheLinks) {
  using pkg::MemberType;
  struct Case {
    pkg::MemberRules rules;
    pkg::ArchiveMember member;
    std::string result;  // relative name, or "!" + part of the error
  };
  const std::vector<pkg::ArchiveMember> before = {{"a/b/c/d/up", MemberType::symlink, "../../../.."},
                                                  {"a/in", MemberType::symlink, ".."}};
  for (const auto& c : std::vector<Case>{
           {pkg::MemberRules::packages, {"x/y/z/w/h", MemberType::hardlink, "a/b/c/d/up"}, "x/y/z/w/h"},
           {pkg::MemberRules::packages, {"h", MemberType::hardlink, "a/b/c/d/up"}, "!lies outside"},
           {pkg::MemberRules::packages, {"b/h", MemberType::hardlink, "a/in"}, "b/h"},
           {pkg::MemberRules::packages, {"h", MemberType::hardlink, "a/in"}, "!lies outside"},
           {pkg::MemberRules::no_absolute, {"h", MemberType::hardlink, "a/in"}, "!lies outside"},
           {pkg::MemberRules::config_backup, {"h", MemberType::hardlink, "a/in"}, "h"},
       }) {
    pkg::ArchiveMemberValidator v(c.rules);
    for (const auto& m : before) v.check(m);
    expectCheck(v, c.member, c.result);
  }
  // The hard link is a link from then on: nothing is written below it.
  pkg::ArchiveMemberValidator v(pkg::MemberRules::config_backup);
  for (const auto& m : before) v.check(m);
  v.check({"h", MemberType::hardlink, "a/in"});
  expectCheck(v, {"h/f", MemberType::file, ""}, "!below the symbolic link 'h'");
  expectCheck(v, {"g", MemberType::hardlink, "h/f"}, "!below the symbolic link 'h'");
}

TEST(ArchiveMembers, BackupRestoreRulesTakeOneStepsTreeStrictly) {
  using pkg::MemberType;
  struct Case {
    std::vector<pkg::ArchiveMember> before;  // accepted first
    pkg::ArchiveMember member;
    std::string result;  // name below the prefix, or "!" + part of the error
  };
  const std::string p = "CONTENT/BACKENDS/FILE/file";
  for (const auto& c : std::vector<Case>{
           {{}, {p, MemberType::directory, ""}, ""},
           {{}, {p + "/a/b", MemberType::file, ""}, "a/b"},
           {{}, {p + "2/a", MemberType::file, ""}, "!lies outside"},
           {{}, {"CONTENT/BACKENDS/FILE", MemberType::directory, ""}, "!lies outside"},
           {{}, {p + "/./a", MemberType::file, ""}, "!'.' in name"},
           {{}, {p + "/a//b", MemberType::file, ""}, "!empty part"},
           {{}, {p + "/a/..", MemberType::file, ""}, "!'..' in name"},
           {{}, {"/" + p + "/a", MemberType::file, ""}, "!absolute name"},
           {{}, {p + "/l", MemberType::symlink, "/etc/ssl"}, "l"},
           {{{p + "/l", MemberType::symlink, "x"}}, {p + "/l/f", MemberType::file, ""}, "!below the symbolic link"},
           {{}, {p + "/f", MemberType::fifo, ""}, "!not a file, directory or link"},
           {{}, {p + "/d", MemberType::device, ""}, "!device file"},
           {{{p + "/f", MemberType::file, ""}}, {p + "/h", MemberType::hardlink, p + "/f"}, "h"},
           {{}, {p + "/h", MemberType::hardlink, p + "/f"}, "!no earlier file"},
           {{{p + "2/f", MemberType::file, ""}}, {p + "/h", MemberType::hardlink, p + "2/f"}, "!lies outside"},
       }) {
    pkg::ArchiveMemberValidator v(pkg::MemberRules::backup_restore, p);
    try {
      for (const auto& m : c.before) v.check(m);
    } catch (const zuvo::ValueError&) {
      // a refused earlier member (p + "2/f") is simply not taken
    }
    expectCheck(v, c.member, c.result);
  }
}

TEST(ArchiveMembers, BackupRulesRecreateLinksAsLinks) {
  TempDir dir;
  std::string archive = dir / "b.tar";
  pythonTar(archive, kHelpers + "with tarfile.open(out, 'w', format=tarfile.GNU_FORMAT) as t:\n"
                                "    add(t, 'etc', 'l', '/etc'); add(t, 'f', data=b'1')\n");
  pkg::extract_archive_internal(archive, dir / "dest", {.rules = pkg::MemberRules::config_backup});
  EXPECT_EQ(fs::read_symlink(dir / "dest/etc"), "/etc");
  EXPECT_EQ(readFile(dir / "dest/f"), "1");
}

// Archives that GNU tar and libarchive read differently: both ways check
// GNU tar's reading (what it writes, or its listing beside libarchive's
// extraction) and refuse them, naming the member GNU tar would make.
// Nothing ever lands outside.
TEST(ArchiveMembers, ArchivesTheReadersReadDifferentlyNeverReachOutside) {
  struct Case {
    std::string form;
    std::string refusedMember;  // by both ways: GNU tar's reading is checked in each
  };
  for (const auto& c : std::vector<Case>{
           {"global-size", "dev"},
           {"global-linkpath", "harmless"},
           {"ustarX00", "up"},
       }) {
    SCOPED_TRACE(c.form);
    TempDir dir;
    fs::create_directories(dir / "outside");
    const std::string archive = dir / "h.tar.gz";
    writeDisagreeingTar(archive, c.form, "../outside", "gz");
    fs::create_directories(dir / "dest");
    writeFile(dir / "dest/keep", "old");
    try {
      pkg::extract_archive_external(archive, dir / "dest");
      ADD_FAILURE() << "accepted by the external way";
    } catch (const zuvo::ValueError& e) {
      EXPECT_NE(e.message().find("Refusing archive member '" + c.refusedMember + "'"), std::string::npos)
          << e.message();
    }
    EXPECT_EQ(listTree(dir / "dest"), std::vector<std::string>{"keep"});

    fs::remove(dir / "dest/keep");
    try {
      pkg::extract_archive_internal(archive, dir / "dest");
      ADD_FAILURE() << "accepted by the internal way";
    } catch (const zuvo::ValueError& e) {
      EXPECT_NE(e.message().find("Refusing archive member '" + c.refusedMember + "'"), std::string::npos)
          << e.message();
    }
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_EQ(listTree(dir.path()).size(), 3u);  // h.tar.gz, outside, dest
  }
}

// A pax global header that only comments (as "git archive" writes one) and
// long names in GNU and pax headers are read alike by both ways, compressed
// or not.
TEST(ArchiveMembers, HarmlessExtensionHeadersAreReadByBothWays) {
  const std::string longName = std::string(120, 'n') + "/" + std::string(120, 'm');
  for (const std::string name : {"h.tar", "h.tar.gz"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    pythonTar(dir / name, kHelpers + "import gzip\n"
                                     "b = io.BytesIO()\n"
                                     "with tarfile.open(fileobj=b, mode='w', format=tarfile.PAX_FORMAT,\n"
                                     "                  pax_headers={'comment': 'abc'}) as t:\n"
                                     "    add(t, 'a', data=b'1'); add(t, '" + longName + "', data=b'2')\n"
                                     "b.seek(0)\n"
                                     "with tarfile.open(fileobj=b, mode='a', format=tarfile.GNU_FORMAT) as t:\n"
                                     "    add(t, 'g/" + longName + "', data=b'3')\n"
                                     "d = b.getvalue()\n"
                                     "open(out, 'wb').write(gzip.compress(d) if out.endswith('.gz') else d)\n");
    pkg::extract_archive_internal(dir / name, dir / "i");
    pkg::extract_archive_external(dir / name, dir / "e");
    EXPECT_EQ(readFile(dir / ("i/" + longName)), "2");
    EXPECT_EQ(readFile(dir / ("i/g/" + longName)), "3");
    EXPECT_EQ(listTree(dir / "i"), listTree(dir / "e"));
  }
}

// The headers in front of a member are read again from the blocks the
// reader took, also where they span several: a pax global header that sets
// "path", behind a long comment and followed by a long local header, is
// refused whether the blocks are the file's own (kept where they were read,
// the blocks behind filled in full by a later member) or decompressed in
// this process (copied: 1 MiB for zstd, 64 KiB for gzip).
TEST(ArchiveMembers, HeadersSpanningBlocksAreReadAgain) {
  struct Case {
    std::string name;
    std::size_t comment;  // in each of the two headers
  };
  for (const Case& c : {Case{"g.tar", 900'000}, Case{"g.tar.zstd", 900'000}, Case{"g.tar.gz", 200'000}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string comment = "'c' * " + std::to_string(c.comment);
    pythonTar(dir / c.name, "import gzip, subprocess\n"
                            "b = io.BytesIO()\n"
                            "with tarfile.open(fileobj=b, mode='w', format=tarfile.PAX_FORMAT,\n"
                            "                  pax_headers={'comment': " + comment + ", 'path': 'elsewhere'}) as t:\n"
                            "    i = tarfile.TarInfo('a'); i.size = 1; i.pax_headers = {'comment': " + comment + "}\n"
                            "    t.addfile(i, io.BytesIO(b'1'))\n"
                            "    i = tarfile.TarInfo('z'); i.size = 1100000; t.addfile(i, io.BytesIO(b'z' * i.size))\n"
                            "d = b.getvalue()\n"
                            "if out.endswith('.gz'): d = gzip.compress(d)\n"
                            "if out.endswith('.zstd'): d = subprocess.run(['zstd', '-q', '-c'], input=d,\n"
                            "                                             capture_output=True, check=True).stdout\n"
                            "open(out, 'wb').write(d)\n");
    try {
      pkg::list_archive_members(dir / c.name);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(dynamic_cast<const zuvo::ValueError*>(&e), nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find("a pax global header sets 'path'"), std::string::npos) << e.what();
    }
  }
}

// GNU tar's verbose listing read back: names with quotes, tabs, arrows and
// non-ASCII bytes, links and hard links, as python's tarfile wrote them.
TEST(ArchiveMembers, GnuTarListingIsReadExactly) {
  TempDir dir;
  const std::string archive = dir / "names.tar";
  pythonTar(archive, kHelpers + "with tarfile.open(out, 'w', format=tarfile.PAX_FORMAT) as t:\n"
                                "    add(t, 'd', 'd'); add(t, 'd/a \"q\" -> b', data=b'1')\n"
                                "    add(t, 'tab\\there\\\\ \\u00fc link to x'); add(t, 'l -> m', 'l', 'd/a \"q\" -> b')\n"
                                "    add(t, 'h', 'h', 'tab\\there\\\\ \\u00fc link to x'); add(t, 'p', 'c')\n");
  auto r = runProcess({"/bin/sh", "-c", "LC_ALL=C exec tar --list --verbose --quoting-style=c --numeric-owner "
                                        "--full-time --file '" + archive + "'"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  using pkg::MemberType;
  const std::vector<std::pair<std::string, MemberType>> expected = {
      {"d/", MemberType::directory},
      {"d/a \"q\" -> b", MemberType::file},
      {"tab\there\\ \xc3\xbc link to x", MemberType::file},
      {"l -> m", MemberType::symlink},
      {"h", MemberType::hardlink},
      {"p", MemberType::device}};
  auto members = pkg::members_of_tar_listing(r.out);
  ASSERT_EQ(members.size(), expected.size()) << r.out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(members[i].name, expected[i].first);
    EXPECT_EQ(members[i].type, expected[i].second) << members[i].name;
  }
  EXPECT_EQ(members[3].link_target, "d/a \"q\" -> b");
  EXPECT_EQ(members[4].link_target, "tab\there\\ \xc3\xbc link to x");
  EXPECT_THROW(pkg::members_of_tar_listing("-rw-r--r-- 0/0 1 2024-01-01 00:00:00 no-quotes\n"), zuvo::ValueError);
  EXPECT_THROW(pkg::members_of_tar_listing("lrwxrwxrwx 0/0 0 2024-01-01 00:00:00 \"l\" => \"x\"\n"), zuvo::ValueError);
}

// Whatever an extracting program wrote, the staged tree is walked before
// anything moves in: each of these refuses the commit naming the entry and
// leaves the destination as it was.
TEST(ArchiveMembers, TheStagedTreeIsWalkedBeforeAnythingMovesIn) {
  struct Case {
    std::string label;
    std::function<void(const fs::path& staged, const fs::path& outside)> plant;
    std::string refused;  // "Refusing archive member '<name>': <part of the reason>"
  };
  const std::vector<Case> cases = {
      {"fifo", [](const fs::path& s, const fs::path&) { ASSERT_EQ(::mkfifo((s / "sub/f").c_str(), 0600), 0); },
       "'sub/f': fifo"},
      {"socket",
       [](const fs::path& s, const fs::path&) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::string path = (s / "sock").string();
         ASSERT_LT(path.size(), sizeof(a.sun_path));
         std::copy(path.begin(), path.end(), a.sun_path);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
         ::close(fd);
       },
       "'sock': socket"},
      {"device",
       [](const fs::path& s, const fs::path&) {
         ZUVO_REQUIRE_ROOT("making a device needs root");
         ASSERT_EQ(::mknod((s / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
       },
       "'null': device file"},
      {"link outside",
       [](const fs::path& s, const fs::path& o) { fs::create_symlink(o, s / "sub/out"); },
       "'sub/out': link target"},
      {"climbing link", [](const fs::path& s, const fs::path&) { fs::create_symlink("../..", s / "sub/up"); },
       "'sub/up': link target '../..' lies outside"},
      {"hard link to outside",
       [](const fs::path& s, const fs::path& o) { fs::create_hard_link(o / "secret", s / "sub/h"); },
       "'sub/h': hard link to a file outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    writeFile(dir / "outside/secret", "s");
    writeFile(dir / "dest/keep", "old");
    std::string error;
    {
      pkg::StagingArea staging(dir / "dest");
      writeFile((staging.path() / "sub/fine").string(), "fine");
      fs::create_hard_link(staging.path() / "sub/fine", staging.path() / "sub/fine2");  // both inside
      c.plant(staging.path(), dir / "outside");
      if (::testing::Test::IsSkipped()) continue;
      try {
        staging.commit();
      } catch (const zuvo::ValueError& e) {
        error = e.message();
      }
    }
    EXPECT_NE(error.find("Refusing archive member " + c.refused), std::string::npos) << error;
    EXPECT_EQ(listTree(dir / "dest"), std::vector<std::string>{"keep"});
  }
}

// The program's listing and the engine's reading note directory members
// side by side, from two threads: every name is kept (a listed directory
// gets the archive's mode where the destination holds it already).
TEST(ArchiveMembers, DirectoriesNotedFromTwoThreadsAreAllKept) {
  TempDir dir;
  const fs::path dest = dir / "dest";
  constexpr int kNames = 100'000, kMade = 500;  // every 200th name is a directory of both trees
  auto name = [](const char* top, int i) { return std::string(top) + "/" + std::to_string(i); };
  for (const char* top : {"a", "b"})
    for (int i = 0; i < kNames; i += kNames / kMade) {
      fs::create_directories(dest / name(top, i));
      fs::permissions(dest / name(top, i), fs::perms(0700));
    }
  {
    pkg::StagingArea staging(dest);
    for (const char* top : {"a", "b"})
      for (int i = 0; i < kNames; i += kNames / kMade) {
        fs::create_directories(staging.path() / name(top, i));
        fs::permissions(staging.path() / name(top, i), fs::perms(0751));
      }
    std::atomic<int> ready{0};
    auto note = [&](const char* top) {
      ++ready;
      while (ready.load() < 2) {
      }
      for (int i = 0; i < kNames; ++i) staging.listed_directory(name(top, i));
    };
    std::thread other(note, "b");
    note("a");
    other.join();
    staging.commit();
  }
  int kept = 0;
  for (const char* top : {"a", "b"})
    for (int i = 0; i < kNames; i += kNames / kMade) {
      struct stat st {};
      ASSERT_EQ(::lstat((dest / name(top, i)).c_str(), &st), 0);
      kept += (st.st_mode & 07777) == 0751;
    }
  EXPECT_EQ(kept, 2 * kMade);
}

// Directory members get their own mode, also where the destination holds
// them; directories the archive does not list are made as tar makes them,
// 0777 less the umask, and left alone where the destination holds them;
// both ways.
// The two readings compared as they come, from two threads, decide as the
// comparison of the whole readings does, and name the same member: the
// same readings, one differing at the first, a middle or the last member,
// one side ending early, names that make the same path, link targets and
// sizes; handed in batches of every size and in either order.
TEST(ArchiveMembers, ReadingsComparedAsTheyComeDecideAsWholeReadings) {
  auto file = [](std::string name, std::int64_t size = 10) {
    pkg::ArchiveMember m;
    m.name = std::move(name);
    m.size = size;
    return m;
  };
  auto of = [](pkg::MemberType type, std::string name, std::string target = "") {
    pkg::ArchiveMember m;
    m.type = type;
    m.name = std::move(name);
    m.link_target = std::move(target);
    return m;
  };
  std::vector<pkg::ArchiveMember> base;
  base.push_back(of(pkg::MemberType::directory, "d/"));
  for (int i = 0; i < 300; ++i) base.push_back(file("d/f" + std::to_string(i), i));
  base.push_back(of(pkg::MemberType::symlink, "d/s", "f1"));
  base.push_back(of(pkg::MemberType::hardlink, "d/h", "d/f2"));
  struct Case {
    std::string label;
    std::function<void(std::vector<pkg::ArchiveMember>&)> change;  // of the library's reading
  };
  const std::vector<Case> cases = {
      {"the same", [](auto&) {}},
      {"the first differs", [](auto& v) { v[0].type = pkg::MemberType::file; }},
      {"a middle name differs", [](auto& v) { v[150].name = "d/other"; }},
      {"a middle size differs", [](auto& v) { v[150].size = 99999; }},
      {"an unknown size", [](auto& v) { v[150].size = -1; }},
      {"the same path written apart", [](auto& v) { v[150].name = "./d//" + v[150].name.substr(2); }},
      {"the last link target differs", [](auto& v) { v.back().link_target = "d/f3"; }},
      {"the symbolic link's target written apart", [](auto& v) { v[v.size() - 2].link_target = "./f1"; }},
      {"the library ends early", [](auto& v) { v.resize(200); }},
      {"the library reads one more", [&](auto& v) { v.push_back(file("d/more")); }},
      {"the library reads nothing", [](auto& v) { v.clear(); }},
  };
  int differing = 0;
  for (const Case& c : cases) {
    std::vector<pkg::ArchiveMember> library = base;
    c.change(library);
    std::string expected;
    try {
      pkg::require_same_members(base, library, "a.tar");
    } catch (const zuvo::ValueError& e) {
      expected = e.what();
      ++differing;
    }
    for (const std::size_t batch : {std::size_t(1), std::size_t(7), std::size_t(1000)}) {
      for (const bool programFirst : {true, false}) {
        SCOPED_TRACE(c.label + ", batches of " + std::to_string(batch) + (programFirst ? ", program first" : ", library first"));
        pkg::MemberMatch match;
        auto programSide = [&] {
          for (std::size_t i = 0; i < base.size(); i += batch) {
            std::vector<pkg::ArchiveMember> part(base.begin() + static_cast<std::ptrdiff_t>(i),
                                                 base.begin() + static_cast<std::ptrdiff_t>(std::min(base.size(), i + batch)));
            match.program(part);
            EXPECT_TRUE(part.empty());
            if (i % 64 == 0) std::this_thread::yield();
          }
        };
        auto librarySide = [&] {
          for (const pkg::ArchiveMember& member : library) match.library(member);
        };
        if (programFirst) {
          programSide();
          std::thread other(librarySide);
          other.join();
        } else {
          std::thread other(librarySide);
          programSide();
          other.join();
        }
        std::string got;
        try {
          match.finish("a.tar");
        } catch (const zuvo::ValueError& e) {
          got = e.what();
        }
        EXPECT_EQ(got, expected);
      }
    }
  }
  // The table reaches both outcomes.
  EXPECT_EQ(differing, 8);
}

TEST(ArchiveMembers, DirectoryModesAreRestored) {
  TempDir dir;
  const std::string archive = dir / "modes.tar.gz";
  pythonTar(archive, kHelpers + "with tarfile.open(out, 'w:gz', format=tarfile.PAX_FORMAT) as t:\n"
                                "    i = tarfile.TarInfo('listed'); i.type = tarfile.DIRTYPE; i.mode = 0o750; t.addfile(i)\n"
                                "    add(t, 'listed/f'); add(t, 'unlisted/deeper/f')\n");
  const unsigned made = 0777 & ~pkg::current_umask();
  for (bool external : {false, true}) {
    SCOPED_TRACE(external ? "external" : "internal");
    const std::string dest = dir / (external ? "ext" : "int");
    auto mode = [&](const std::string& rel) {
      struct stat st {};
      EXPECT_EQ(::lstat((dest + "/" + rel).c_str(), &st), 0) << rel;
      return st.st_mode & 07777;
    };
    for (bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "into existing directories" : "into an empty destination");
      fs::remove_all(dest);
      if (existing) {
        fs::create_directories(dest + "/listed");
        fs::create_directories(dest + "/unlisted/deeper");
        fs::permissions(dest + "/listed", fs::perms(0700));
        fs::permissions(dest + "/unlisted", fs::perms(0711));
      }
      if (external) pkg::extract_archive_external(archive, dest);
      else pkg::extract_archive_internal(archive, dest);
      EXPECT_EQ(mode("listed"), 0750u);
      EXPECT_EQ(mode("unlisted"), existing ? 0711u : made);
      EXPECT_EQ(mode("unlisted/deeper"), made);
    }
  }
}

// What the engine's own writer made was checked member by member as it was
// made: the staged tree is walked before it moves in only where a program
// (GNU tar, held in by the kernel alone) wrote it, whichever compression.
TEST(ArchiveMembers, TheStagedTreeIsWalkedWhereAProgramWroteIt) {
  TempDir dir;
  const std::string adds = "    add(t, 'a/f'); add(t, 'b/g'); add(t, 'a/l', 'l', 'f'); add(t, 'b/h', 'h', 'a/f')\n";
  pythonTar(dir / "t.tar.gz", kHelpers + "with tarfile.open(out, 'w:gz', format=tarfile.PAX_FORMAT) as t:\n" + adds);
  pythonTar(dir / "t.tar", kHelpers + "with tarfile.open(out, 'w', format=tarfile.PAX_FORMAT) as t:\n" + adds);
  auto made = runProcess({"zstd", "-q", "-o", dir / "t.tar.zstd", dir / "t.tar"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  struct Case {
    std::string archive;
    bool external;
  };
  std::vector<Case> cases = {{"t.tar.zstd", false}, {"t.tar.gz", false}, {"t.tar", false}};
  if (pkg::external_extraction_confined()) cases.push_back({"t.tar.gz", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive + (c.external ? " external" : " internal"));
    const std::string dest = dir / ("out-" + c.archive + (c.external ? "-ext" : "-int"));
    const std::uint64_t before = pkg::staged_walks_for_tests();
    if (c.external) pkg::extract_archive_external(dir / c.archive, dest);
    else pkg::extract_archive_internal(dir / c.archive, dest);
    EXPECT_EQ(pkg::staged_walks_for_tests() - before, c.external ? 1u : 0u);
    EXPECT_EQ(readFile(dest + "/b/h"), readFile(dest + "/a/f"));
    EXPECT_EQ(fs::read_symlink(dest + "/a/l"), "f");
  }
}

// Runs `work` in a child process as the user nobody; its exit code.
int asNobody(const std::function<int()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct passwd* pw = ::getpwnam("nobody");
    struct group* gr = ::getgrnam("nogroup");
    if (!pw || !gr || ::setgroups(0, nullptr) != 0 || ::setgid(gr->gr_gid) != 0 || ::setuid(pw->pw_uid) != 0)
      ::_exit(100);
    int code = 101;
    try {
      code = work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A refusal after a directory its owner may not write was extracted, as a
// user other than root: the staging area goes whole, and the next good
// extraction into the same destination works.
TEST(ArchiveMembers, ARefusedExtractionRemovesItsStagingWhateverItsModes) {
  ZUVO_REQUIRE_ROOT("switching to the user nobody needs root");
  TempDir dir;
  const std::string bad = dir / "bad.tar", good = dir / "good.tar";
  pythonTar(bad, kHelpers + "with tarfile.open(out, 'w', format=tarfile.PAX_FORMAT) as t:\n"
                            "    i = tarfile.TarInfo('ro'); i.type = tarfile.DIRTYPE; i.mode = 0o555; t.addfile(i)\n"
                            "    add(t, 'ro/f'); add(t, 'ro/sub/g'); add(t, '../x')\n");
  pythonTar(good, kHelpers + "with tarfile.open(out, 'w', format=tarfile.PAX_FORMAT) as t:\n    add(t, 'ok')\n");
  fs::create_directories(dir / "dest");
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  for (const auto& p : {dir.path(), dir / "dest", bad, good}) ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, -1), 0) << p;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string dest = dir / "dest";
  for (bool external : {false, true}) {
    SCOPED_TRACE(external ? "external" : "internal");
    EXPECT_EQ(asNobody([&] {
                try {
                  if (external) pkg::extract_archive_external(bad, dest);
                  else pkg::extract_archive_internal(bad, dest);
                } catch (const zuvo::ValueError&) {
                  return 0;
                }
                return 1;
              }),
              0);
    EXPECT_EQ(listTree(dest), std::vector<std::string>{});
  }
  EXPECT_EQ(asNobody([&] {
              pkg::extract_archive_internal(good, dest);
              return 0;
            }),
            0);
  EXPECT_EQ(listTree(dest), std::vector<std::string>{"ok"});
}

// Cpio archives are judged as GNU cpio, which extracts them, reads them,
// before it runs (it writes through a link it has just made), and only
// when libarchive reads the same members; a tar archive under a cpio name
// is read as tar by the check and the extractor alike.
// Turns a test seam on for one scope.
class Seam {
 public:
  Seam(void (*set)(bool), bool on) : set_(set) { set_(on); }
  ~Seam() { set_(false); }
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

 private:
  void (*set_)(bool);
};

const std::string kDeep = "d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16/d17/d18/d19/d20/d21/d22/d23/a";

TEST(ArchiveMembers, CpioIsJudgedAsGnuCpioReadsIt) {
  struct Case {
    std::string form, name, compression;
    std::string refused;             // a part of the error; empty: accepted
    std::vector<std::string> added;  // what an accepted archive adds
  };
  const std::string linkedTwice = "Refusing archive member '" + kDeep + "': the name is given twice";
  const std::vector<Case> cases = {
      {"cpio-hardlink-newc", "h.cpio", "", linkedTwice, {}},
      {"cpio-hardlink-crc", "h.cpio.gz", "gz", linkedTwice, {}},
      {"cpio-hardlink-odc", "h.cpio.zstd", "zstd", linkedTwice, {}},
      {"cpio-hardlink-newc", "h.tar.gz", "gz", linkedTwice, {}},
      {"newc-blank-check", "h.cpio", "", "Refusing archive member 'l'", {}},
      {"newc-blank-check", "h.cpio.gz", "gz", "Refusing archive member 'l'", {}},
      {"odc-blank-dev", "h.cpio.gz", "gz", "Refusing archive member 'l'", {}},
      {"newc-junk", "h.cpio", "", "skipped 4 bytes of junk", {}},
      {"newc-line-feed", "h.cpio", "", "its readers disagree at member 'x", {}},
      {"pax-size", "h.cpio.gz", "gz", "", {"plain"}},
      {"pax-size", "h.cpio", "", "", {"plain"}},
      {"cpio-below-file", "h.cpio", "", "Refusing archive member 'l/x': lies below 'l', which is no directory", {}},
      {"cpio-over-directory", "h.cpio.gz", "gz", "Refusing archive member 'd': earlier members lie below that name",
       {}},
  };
  for (const bool confined : {true, false}) {
    // Without Landlock the internal way reads the archive: junk and names
    // that GNU cpio reads otherwise no longer matter there.
    Seam landlockOff(zuvo::common::set_landlock_off_for_tests, !confined);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.form + " as " + c.name + (confined ? " confined" : " internal"));
      TempDir dir;
      fs::create_directories(dir / "outside");
      writeFile(dir / "dest/keep", "old");
      writeDisagreeingTar(dir / c.name, c.form, dir / "outside", c.compression);
      std::string error;
      try {
        pkg::extract_archive(dir / c.name, dir / "dest");
      } catch (const zuvo::Exception& e) {
        error = e.message();
      }
      std::vector<std::string> expected = {"keep"};
      if (confined || c.form.starts_with("cpio-hardlink") || c.form.starts_with("pax-size") ||
          c.form.starts_with("cpio-below") || c.form.starts_with("cpio-over")) {
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        if (c.refused.empty()) EXPECT_EQ(error, "");
        else EXPECT_NE(error.find(c.refused), std::string::npos) << error;
      } else if (error.empty()) {
        expected = listTree(dir / "dest");  // what libarchive read and checked
      }
      EXPECT_EQ(listTree(dir / "dest"), expected);
      EXPECT_TRUE(fs::is_empty(dir / "outside"));
    }
  }
}

// The sparse file src/d/s, 1 MiB and a little more (data at the start and
// in the middle, a hole at the end), and the plain file src/p below `dir`.
void writeSparseSource(const TempDir& dir) {
  const auto made = runProcess({"/bin/sh", "-c",
                                "cd '" + dir.path() + "' && mkdir -p src/d && cd src && truncate -s 1050000 d/s && "
                                "printf head | dd of=d/s conv=notrunc status=none && "
                                "printf middle | dd of=d/s bs=1 seek=524288 conv=notrunc status=none && "
                                "printf plain > p"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
}

// Sparse members, which GNU tar writes in five forms: libarchive lists them
// with the size GNU tar's listing gives (the external way's comparison
// passes), and both ways write the file's bytes, holes as zeros.
TEST(ArchiveMembers, SparseMembersAreReadAlikeByEveryWay) {
  TempDir dir;
  writeSparseSource(dir);
  const std::string expected = readFile(dir / "src/d/s");
  ASSERT_EQ(expected.size(), 1050000u);
  for (const std::string form : {"gnu", "oldgnu", "pax 0.0", "pax 0.1", "pax 1.0"}) {
    SCOPED_TRACE(form);
    const std::string format = form.substr(0, form.find(' '));
    const std::string version = form.find(' ') == std::string::npos ? "" : form.substr(form.find(' ') + 1);
    const std::string archive = dir / (format + version + ".tar.gz");
    auto written = runProcess({"/bin/sh", "-c",
                               "cd '" + dir.path() + "' && tar --create --sparse --format=" + format +
                                   (version.empty() ? "" : " --sparse-version=" + version) +
                                   " --file=plain.tar --directory=src d/s p && gzip -c plain.tar > '" + archive +
                                   "' && wc -c < plain.tar"});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    // Sparse indeed: the archive holds far less than the file.
    EXPECT_LT(std::stoul(written.out), 100000u);
    const auto members = pkg::list_archive_members(archive);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, "d/s");
    EXPECT_EQ(members[0].size, 1050000);
    for (const bool external : {true, false}) {
      SCOPED_TRACE(external ? "external" : "internal");
      const std::string dest = dir / (external ? "e" : "i");
      fs::remove_all(dest);
      if (external) pkg::extract_archive_external(archive, dest);
      else pkg::extract_archive_internal(archive, dest);
      EXPECT_EQ(listTree(dest), (std::vector<std::string>{"d", "d/s", "p"}));
      EXPECT_TRUE(readFile(dest + "/d/s") == expected);
      EXPECT_EQ(readFile(dest + "/p"), "plain");
    }
  }
}

// The same sparse file with its map left without the closing chunk (the
// file ends in a hole): GNU tar ends the file where the last chunk ends,
// libarchive at the size its header gives. Every way refuses it, in each
// compression, naming the member, and writes nothing.
TEST(ArchiveMembers, SparseMapsWithoutTheirClosingChunkAreRefusedByEveryWay) {
  TempDir dir;
  writeSparseSource(dir);
  const std::string unclose = std::string(kWithoutClosingChunk) +
                              "import sys\n"
                              "raw = open(sys.argv[1], 'rb').read()\n"
                              "out = without_closing_chunk(raw)\n"
                              "if out == raw: sys.exit('the map was left as it was')\n"
                              "open(sys.argv[1], 'wb').write(out)\n";
  const bool confined = zuvo::common::WriteConfinement::available();
  for (const std::string form : {"gnu", "oldgnu", "pax 0.1"}) {
    const std::string format = form.substr(0, form.find(' '));
    const std::string version = form.find(' ') == std::string::npos ? "" : form.substr(form.find(' ') + 1);
    const std::string plain = dir / "plain.tar";
    auto written = runProcess({"/bin/sh", "-c",
                               "cd '" + dir.path() + "' && tar --create --sparse --format=" + format +
                                   (version.empty() ? "" : " --sparse-version=" + version) +
                                   " --file=plain.tar --directory=src d/s p"});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    auto unclosed = runProcess({"/usr/bin/python3", "-c", unclose, plain});
    ASSERT_EQ(unclosed.exitCode, 0) << unclosed.err;
    for (const std::string compression : {"gz", "zstd"}) {
      const std::string archive = dir / ("s.tar." + compression);
      ASSERT_EQ(runProcess({"/bin/sh", "-c",
                            (compression == "gz" ? "gzip -c '" : "zstd -q -c '") + plain + "' > '" + archive + "'"})
                    .exitCode,
                0);
      for (const bool external : {true, false}) {
        if (external && !confined) continue;
        SCOPED_TRACE(form + ", " + compression + (external ? ", external" : ", internal"));
        const std::string dest = dir / "dest";
        fs::remove_all(dest);
        std::string error;
        try {
          if (external) pkg::extract_archive_external(archive, dest);
          else pkg::extract_archive_internal(archive, dest);
        } catch (const zuvo::Exception& e) {
          error = e.message();
        }
        EXPECT_NE(error.find("Refusing archive member 'd/s': its sparse map ends before the file does"),
                  std::string::npos)
            << error;
        EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest));
      }
    }
  }
}

// GNU cpio given the hard-link form, and a change of mode through a link it
// made, with the member check switched off: the kernel refuses its write
// and its change of mode outside, the extraction fails, and nothing
// outside changes. Without Landlock the external way is
// not taken at all.
TEST(ArchiveMembers, TheKernelKeepsTheExternalProgramsInside) {
  if (!zuvo::common::WriteConfinement::available()) GTEST_SKIP() << "the kernel has no Landlock";
  Seam unchecked(pkg::set_member_check_off_for_tests, true);
  for (const std::string form : {"cpio-hardlink-newc", "cpio-hardlink-crc", "cpio-hardlink-odc"}) {
    SCOPED_TRACE(form);
    TempDir dir;
    fs::create_directories(dir / "outside");
    writeFile(dir / "dest/keep", "old");
    writeDisagreeingTar(dir / "h.cpio.gz", form, dir / "outside", "gz");
    std::string error;
    try {
      pkg::extract_archive_external(dir / "h.cpio.gz", dir / "dest");
    } catch (const zuvo::RuntimeError& e) {
      error = e.message();
    }
    // Refused by the read-only mount the program sees outside its
    // directory, and by Landlock beneath it.
    EXPECT_NE(error.find("b/escaped: Cannot open: Read-only file system"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_EQ(listTree(dir / "dest"), std::vector<std::string>{"keep"});
  }
  {
    TempDir dir;
    fs::create_directories(dir / "outside/dd");
    fs::permissions(dir / "outside/dd", fs::perms::owner_all);
    writeDisagreeingTar(dir / "m.cpio", "cpio-mode-through-link", dir / "outside", "");
    std::string error;
    try {
      pkg::extract_archive_external(dir / "m.cpio", dir / "dest");
    } catch (const zuvo::Exception& e) {
      error = e.message();
    }
    // Landlock leaves changes of mode alone: GNU cpio's change of the mode
    // of "d/dd" through the link it made meets the read-only mount.
    EXPECT_NE(error.find("d/dd: Cannot change mode to rwxrwxrwx: Read-only file system"), std::string::npos) << error;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "outside/dd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  Seam landlockOff(zuvo::common::set_landlock_off_for_tests, true);
  TempDir dir;
  writeDisagreeingTar(dir / "h.cpio", "cpio-hardlink-newc", dir / "outside", "");
  EXPECT_THROW(pkg::extract_archive_external(dir / "h.cpio", dir / "dest"), zuvo::RuntimeError);
  EXPECT_FALSE(fs::exists(dir / "outside"));
}

// GNU cpio's hard links: by inode to the first name, the data of a newc
// link waiting for the member that carries them.
TEST(ArchiveMembers, CpioLinksAreMadeAsGnuCpioMakesThem) {
  auto file = [](std::string name, std::int64_t size, std::uint64_t inode, std::uint64_t links = 2) {
    pkg::ArchiveMember m{std::move(name), pkg::MemberType::file, {}};
    m.size = size;
    m.links = links;
    m.inode = inode;
    return m;
  };
  auto made = [](const std::vector<pkg::ArchiveMember>& members) {
    std::vector<std::string> out;
    for (const auto& m : members)
      out.push_back(m.name + (m.type == pkg::MemberType::hardlink ? " => " + m.link_target : ""));
    return out;
  };
  const std::vector<pkg::ArchiveMember> archive = {file("a", 0, 5), file("x", 3, 7, 1), file("b", 4, 5),
                                                   file("c", 4, 5), file("w", 0, 9), file("v", 0, 9)};
  EXPECT_EQ(made(pkg::cpio_members_as_made(archive, true)),
            (std::vector<std::string>{"x", "b", "a => b", "c => b", "w", "v => w"}));
  EXPECT_EQ(made(pkg::cpio_members_as_made(archive, false)),
            (std::vector<std::string>{"a", "x", "b => a", "c => a", "w", "v => w"}));
}

// GNU cpio's listing read back: names with blanks, arrows and bytes that
// are no UTF-8, a link whose target holds an arrow, devices.
TEST(ArchiveMembers, GnuCpioListingIsReadExactly) {
  const std::string listing =
      "drwxr-xr-x   2 0        0               0 Dec 16 01:23 .\n"
      "-rw-r--r--   1 0        0               0 Dec 16 01:23  lead\n"
      "lrwxrwxrwx   1 0        0               7 Jan  1  1970 g -> /e -> f\n"
      "-rw-r--r--   1 0        0               1 Dec 16 01:23 c -> d\n"
      "-rw-r--r--   3 1000     1000   1234567890 Dec 16 01:23 h\xff\\i\n"
      "crw-rw-rw-   1 0        0          1,   3 Dec 16 01:23 null\n";
  const auto members = pkg::members_of_cpio_listing(listing);
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members[0].name, ".");
  EXPECT_EQ(members[0].type, pkg::MemberType::directory);
  EXPECT_EQ(members[1].name, " lead");
  EXPECT_EQ(members[2].name, "g");
  EXPECT_EQ(members[2].type, pkg::MemberType::symlink);
  EXPECT_EQ(members[2].link_target, "/e -> f");
  EXPECT_EQ(members[3].name, "c -> d");
  EXPECT_EQ(members[3].type, pkg::MemberType::file);
  EXPECT_EQ(members[4].name, "h\xff\\i");
  EXPECT_EQ(members[5].type, pkg::MemberType::device);
  for (const char* bad : {"lrwxrwxrwx   1 0 0 9 Jan  1  1970 g -> short\n", "-rw-r--r-- 1 0 0 x Jan  1  1970 a\n",
                          "garbage\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(pkg::members_of_cpio_listing(bad), zuvo::ValueError);
  }
}

// Refusals name members whose bytes are no UTF-8 with those bytes escaped,
// so the text can go into a JSON answer or the log.
TEST(ArchiveMembers, RefusalsAreUtf8) {
  pkg::ArchiveMemberValidator validator;
  try {
    validator.check({"a\xff\xfe/../b", pkg::MemberType::file, ""});
    ADD_FAILURE() << "accepted";
  } catch (const zuvo::ValueError& e) {
    EXPECT_EQ(e.message(), "Refusing archive member 'a\\xff\\xfe/../b': '..' in name");
  }
  EXPECT_EQ(pkg::escaped_utf8("gr\xc3\xbc\xc3n \xe2\x82"), "gr\xc3\xbc\\xc3n \\xe2\\x82");
}

// The links that one installation's commits made are never gone through by
// a later commit of it, whoever owns them; a link of the system there
// before is followed, and a link below it is judged where it finally lies.
TEST(ArchiveMembers, AnInstallationNeverMergesThroughALinkItMade) {
  ZUVO_REQUIRE_ROOT("the links of the system are root's: the test needs root");
  struct Case {
    std::string label;
    std::function<void(const fs::path& dest)> before;        // the destination as it was
    std::vector<std::function<void(const fs::path&)>> archives;  // each staged tree, committed in turn
    std::string refused;                                     // a part of the last commit's error
  };
  auto link = [](const char* target, const char* at) {
    return [=](const fs::path& root) {
      fs::create_directories((root / at).parent_path());
      fs::create_symlink(target, root / at);
    };
  };
  auto file = [](const char* at) { return [=](const fs::path& root) { writeFile(root / at, "planted"); }; };
  auto both = [](std::function<void(const fs::path&)> a, std::function<void(const fs::path&)> b) {
    return [=](const fs::path& root) { a(root); b(root); };
  };
  const std::vector<Case> cases = {
      {"a link of an earlier archive", [](const fs::path&) {}, {link(".", "u2"), file("u2/file")},
       "Refusing to extract 'u2': the destination holds a symbolic link there"},
      {"a link climbing out once it lands",
       [](const fs::path&) {},
       {link(".", "u2"), both(link("../../../../../outside", "u2/u2/u2/u2/u2/h3"), file("h3/file"))},
       "Refusing to extract 'u2'"},
      {"a system link leading to a place whose links climb out",
       [](const fs::path& d) { fs::create_symlink(".", d / "self"); }, {link("..", "self/up")},
       "Refusing archive member 'up': link target '..' lies outside"},
      {"a system link leading outside", [](const fs::path& d) { fs::create_symlink("../outside", d / "out"); },
       {file("out/file")}, "Refusing to extract 'out': the destination holds a symbolic link there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "dest");
    c.before(dir / "dest");
    pkg::PlantedLinks planted;
    std::string error;
    for (std::size_t i = 0; i < c.archives.size(); ++i) {
      pkg::StagingArea staging(dir / "dest", {pkg::MemberRules::no_absolute, true, &planted});
      c.archives[i](staging.path());
      try {
        staging.commit();
      } catch (const zuvo::ValueError& e) {
        error = e.message();
        EXPECT_EQ(i + 1, c.archives.size()) << error;
      }
    }
    EXPECT_NE(error.find(c.refused), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    for (const auto& name : listTree(dir / "dest")) EXPECT_EQ(name.find("file"), std::string::npos) << name;
  }

  // A link of the system itself leading inside is followed.
  TempDir dir;
  fs::create_directories(dir / "dest/usr/lib");
  fs::create_symlink("usr/lib", dir / "dest/lib");
  pkg::PlantedLinks planted;
  pkg::StagingArea staging(dir / "dest", {pkg::MemberRules::no_absolute, true, &planted});
  writeFile(staging.path() / "lib/x", "x");
  fs::create_symlink("../usr", staging.path() / "lib/y");
  staging.commit();
  EXPECT_EQ(readFile(dir / "dest/usr/lib/x"), "x");
  EXPECT_EQ(fs::read_symlink(dir / "dest/usr/lib/y"), "../usr");
}

// A commit that the system refuses half way leaves the destination as it
// was: a directory that may not be written is found before the first move;
// a move that fails later (a file of another user in a sticky directory)
// has every earlier move put back.
TEST(ArchiveMembers, ACommitThatFailsLeavesTheDestinationAsItWas) {
  ZUVO_REQUIRE_ROOT("switching to the user nobody needs root");
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  for (bool sticky : {false, true}) {
    SCOPED_TRACE(sticky ? "sticky directory" : "directory without write permission");
    TempDir dir;
    const fs::path dest = dir / "dest";
    writeFile(dest / "m", "old m");
    writeFile(dest / "z", "old z");
    fs::create_directories(dest / "t");
    writeFile(dest / "t/f", "old f");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const char* owned : {"", "m", "z"}) ASSERT_EQ(::chown((dest / owned).c_str(), pw->pw_uid, pw->pw_gid), 0);
    if (sticky) {
      ASSERT_EQ(::chmod((dest / "t").c_str(), 01777), 0);
    } else {
      ASSERT_EQ(::chown((dest / "t").c_str(), pw->pw_uid, pw->pw_gid), 0);
      ASSERT_EQ(::chmod((dest / "t").c_str(), 0555), 0);
    }
    const int code = asNobody([&] {
      pkg::StagingArea staging(dest);
      for (const char* name : {"m", "n", "t/f", "z"}) writeFile(staging.path() / name, "new");
      try {
        staging.commit();
      } catch (const zuvo::PermissionError& e) {
        return std::string(e.what()).find(sticky ? "/dest/t/f" : "/dest/t'") != std::string::npos ? 0 : 2;
      }
      return 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(listTree(dest), (std::vector<std::string>{"m", "t", "t/f", "z"}));
    EXPECT_EQ(readFile(dest / "m"), "old m");
    EXPECT_EQ(readFile(dest / "t/f"), "old f");
    EXPECT_EQ(readFile(dest / "z"), "old z");
  }
}

// A destination with a mount point below it: entries that go onto the
// other file system are copied (files, links and directories; two names
// of one file stay one file), by the staging commit and by both ways of
// extraction.
TEST(ArchiveMembers, MovesAcrossFileSystemsAreCopied) {
  ZUVO_REQUIRE_STAND_INS();
  TempDir dir;
  const fs::path dest = dir / "dest";
  fs::create_directories(dest / "mnt");
  const std::string archive = dir / "a.tar";
  pythonTar(archive, kHelpers + "with tarfile.open(out, 'w', format=tarfile.PAX_FORMAT) as t:\n"
                                "    add(t, 'mnt/tar/f', data=b'tar')\n    add(t, 'mnt/tar/l', 'l', 'f')\n"
                                "    add(t, 'mnt/old', data=b'new')\n    add(t, 'mnt/tar/h', 'h', 'mnt/tar/f')\n");
  // Two names of one file stay one file.
  auto pair = [](const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    const bool one = ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_ino == sb.st_ino &&
                     sa.st_dev == sb.st_dev && sa.st_nlink == 2;
    return std::string(one ? ",pair" : ",two files");
  };
  StandIns standIns;
  standIns.passThrough("tar");
  NamespaceResult r = runWithStandIns(standIns, [&] {
    if (::mount("tmpfs", (dest / "mnt").c_str(), "tmpfs", 0, "size=8m") != 0) throw std::runtime_error("mount");
    writeFile(dest / "mnt/old", "old");
    std::string out;
    {
      pkg::StagingArea staging(dest);
      writeFile(staging.path() / "mnt/dir/file", "data");
      fs::create_symlink("dir/file", staging.path() / "mnt/link");
      writeFile(staging.path() / "top", "top");
      fs::create_hard_link(staging.path() / "mnt/dir/file", staging.path() / "mnt/hard");
      staging.commit();
    }
    out += readFile(dest / "mnt/dir/file") + "," + fs::read_symlink(dest / "mnt/link").string() + "," +
           readFile(dest / "top") + pair(dest / "mnt/dir/file", dest / "mnt/hard");
    for (bool external : {false, true}) {
      fs::remove_all(dest / "mnt/tar");
      writeFile(dest / "mnt/old", "old");
      if (external) pkg::extract_archive_external(archive, dest);
      else pkg::extract_archive_internal(archive, dest);
      out += ";" + readFile(dest / "mnt/tar/f") + "," + fs::read_symlink(dest / "mnt/tar/l").string() + "," +
             readFile(dest / "mnt/old") + pair(dest / "mnt/tar/f", dest / "mnt/tar/h");
    }
    for (const auto& entry : fs::directory_iterator(dest / "mnt"))
      if (entry.path().filename().string().starts_with(".zuvo")) out += " left " + entry.path().filename().string();
    return out;
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "data,dir/file,top,pair;tar,f,new,pair;tar,f,new,pair");
  EXPECT_TRUE(fs::is_empty(dest / "mnt"));  // the tmpfs was the namespace's own
}

// A staging directory whose extraction was killed is removed by the next
// run; one whose extraction still runs is named.
TEST(ArchiveMembers, AbandonedStagingIsRemovedAndOneInUseNamed) {
  TempDir dir;
  fs::create_directories(dir / "dest/.zuvo-extract-killed/sub");
  writeFile(dir / "dest/.zuvo-extract-killed/sub/big", "x");
  writeFile(dir / "dest/keep", "k");
  pkg::StagingArea running(dir / "dest");
  const auto left = pkg::abandoned_staging_removed(dir / "dest");
  EXPECT_EQ(left.removed, 1u);
  EXPECT_EQ(left.in_use, std::vector<std::string>{running.path().filename().string()});
  EXPECT_EQ(listTree(dir / "dest"), (std::vector<std::string>{running.path().filename().string(), "keep"}));
}

// As a user other than root under the umask 077, both ways give the
// archive's modes, less the set-user and set-group bits.
TEST(ArchiveMembers, ModesAgreeBetweenTheWaysUnderAStrictUmask) {
  ZUVO_REQUIRE_ROOT("switching to the user nobody needs root");
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string archive = dir / "m.tar.gz";
  pythonTar(archive, "with tarfile.open(out, 'w:gz', format=tarfile.PAX_FORMAT) as t:\n"
                     "    i = tarfile.TarInfo('d'); i.type = tarfile.DIRTYPE; i.mode = 0o750; t.addfile(i)\n"
                     "    i = tarfile.TarInfo('d/f'); i.size = 1; i.mode = 0o555; t.addfile(i, io.BytesIO(b'x'))\n"
                     "    i = tarfile.TarInfo('g'); i.size = 1; i.mode = 0o4755; t.addfile(i, io.BytesIO(b'x'))\n"
                     "    i = tarfile.TarInfo('s'); i.type = tarfile.DIRTYPE; i.mode = 0o2775; t.addfile(i)\n");
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
  for (bool external : {false, true}) {
    SCOPED_TRACE(external ? "external" : "internal");
    const fs::path dest = dir / (external ? "ext" : "int");
    const int code = asNobody([&] {
      ::umask(077);
      if (external) pkg::extract_archive_external(archive, dest);
      else pkg::extract_archive_internal(archive, dest);
      return 0;
    });
    ASSERT_EQ(code, 0);
    auto mode = [&](const char* name) { return fs::status(dest / name).permissions(); };
    EXPECT_EQ(mode("d"), fs::perms(0750));
    EXPECT_EQ(mode("d/f"), fs::perms(0555));
    EXPECT_EQ(mode("g"), fs::perms(0755));
    // Nor on a directory: the group bit comes only with the owner restored.
    EXPECT_EQ(mode("s"), fs::perms(0775));
  }
}

}  // namespace
