#include "zuvocommon/package/archive_member.hpp"

#include <gtest/gtest.h>

#include "archive_fixture.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/archive.hpp"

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
                      Hostile{"below a planted link", "add(t, 'planted/file')", "planted"}),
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

}  // namespace
