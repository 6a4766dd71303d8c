// The older archive commands against GNU tar, cpio, gzip, bzip2 and zstd as
// oracles, with recording stand-ins where the command line itself matters.
#include "zuvo_legacy/Util/File/archive.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "support/decompressor_runs.hpp"
#include "support/path_first.hpp"
#include "support/random_archives.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "../package_test_support.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/system/landlock.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runProcess;
using test::TempDir;
using test::StandIns;
using test::writeFile;
using package_testing::errorText;
using package_testing::sh;
using package_testing::sortedLines;



// Paths are relative to dir and sorted, because directory iteration has no fixed order.
// Directories are listed as well, without a trailing slash, and symbolic links are listed but not
// followed. The iterator throws when dir doesn't exist, so an empty result also proves that the
// directory is there.
std::vector<std::string> treeOf(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}


/// PATH with the stand-ins first, and the probes decided anew.
class PathFirst {
 public:
  // The member is initialised before the body runs, so the probes are reset when PATH already
  // begins with dir. The other order would let a probe settle on the programs of the old PATH.
  explicit PathFirst(const std::string& dir) : path_(dir) { resetArchiveProbesForTests(); }
  ~PathFirst() { resetArchiveProbesForTests(); }

 private:
  test::PathFirst path_;
};

// Each test gets three directories of its own: root_ as the system root the configuration is read
// under, src_ with the files to pack, and work_ for archives and extraction targets. The system
// root and the probes are process-wide, so they are set before and undone after every test.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::setSystemRootForTests(root_.path());  // no main configuration: pigz allowed
    resetArchiveProbesForTests();
    writeFile(src_ / "a.txt", "alpha\n");
    writeFile(src_ / "sub/b.txt", "beta\n");
  }
  void TearDown() override {
    common::setSystemRootForTests("");
    resetArchiveProbesForTests();
  }
  /// The members as the format lists them (tar marks directories with "/").
  static std::vector<std::string> members(const std::string& format) {
    // The names are already in sorted order for both formats, so callers sort what they got and
    // compare directly. Tar gives "a.txt", "sub/", "sub/b.txt"; cpio gives the directory without
    // the slash.
    return {"a.txt", format == "tar" ? "sub/" : "sub", "sub/b.txt"};
  }
  TempDir root_, src_, work_;
  // Serves both as the list to pack and as the expected result of treeOf, so it must stay sorted.
  // The directory is named by itself, which makes three members and therefore three progress
  // steps.
  const std::vector<std::string> files_{"a.txt", "sub", "sub/b.txt"};
};

TEST_F(ArchiveTest, RecognisesFilesByTheirFirstBytes) {
  writeFile(work_ / "zst", std::string("\x28\xB5\x2F\xFD", 4) + "rest");
  writeFile(work_ / "gz", std::string("\x1F\x8B\x08", 3) + "rest");
  writeFile(work_ / "bz", "BZh91AY");
  // Ten plain digits that match none of the known signatures, to reach the error below.
  writeFile(work_ / "other", "0123456789");
  // These two samples come from the real programs, since a tar header has its magic at byte 257
  // and not at the start, which a short handwritten string would not reach.
  sh("cd '" + src_.path() + "' && tar -cf '" + work_ / "tar" + "' a.txt && echo a.txt | cpio --quiet -o -H crc > '" +
     work_ / "cpio" + "'");
  EXPECT_EQ(getFileType(work_ / "zst"), ".zst");
  EXPECT_EQ(getFileType(work_ / "gz"), ".gz");
  EXPECT_EQ(getFileType(work_ / "bz"), ".bzip2");
  EXPECT_EQ(getFileType(work_ / "tar"), ".tar");
  EXPECT_EQ(getFileType(work_ / "cpio"), ".cpio");
  EXPECT_EQ(errorText([&] { getFileType(work_ / "other"); }),
            "getFileType only accepts .gz, .bzip2, .zst, .cpio and .tar files.");
}

TEST_F(ArchiveTest, GuessesTheKindFromContentAndName) {
  sh("cd '" + src_.path() + "' && echo a.txt | cpio --quiet -o -H crc | gzip > '" + work_ / "x.cpio.gz" +
     "' && tar -cjf '" + work_ / "x.tar.bz2" + "' a.txt && tar -czf '" + work_ / "x.tar.gz" + "' a.txt");
  // Neither format nor compression is passed, so both must be found from the file itself.
  auto cpio = Archive(work_ / "x.cpio.gz");
  EXPECT_NE(dynamic_cast<CpioArchive*>(cpio.get()), nullptr);
  EXPECT_EQ(cpio->getCompression(), "gzip");
  auto tar = Archive(work_ / "x.tar.gz");
  EXPECT_NE(dynamic_cast<TarArchive*>(tar.get()), nullptr);
  // A valid archive that tar itself has just written, yet the guess gives up on it with the same
  // message as for a file that does not exist.
  EXPECT_EQ(errorText([&] { Archive(work_ / "x.tar.bz2"); }),
            "Failed to guess archive type of '" + work_ / "x.tar.bz2" + "'");
  EXPECT_EQ(errorText([&] { Archive(work_ / "missing.tar"); }),
            "Failed to guess archive type of '" + work_ / "missing.tar" + "'");
  // The file "y" is never created: the format and the compression are checked before anything is
  // opened.
  EXPECT_EQ(errorText([&] { Archive(work_ / "y", "zip"); }), "Unsupported format 'zip'");
  EXPECT_EQ(errorText([&] { Archive(work_ / "y", "TAR", "lzma"); }), "Compression 'lzma' not supported");
  // Format and compression are accepted in capitals too, and an object for an archive that does
  // not exist yet can be made, as creating one needs.
  EXPECT_NE(dynamic_cast<TarArchive*>(Archive(work_ / "y", "TAR", "ZSTD").get()), nullptr);
}

TEST_F(ArchiveTest, EveryKindRoundTripsAndTheOraclesAgree) {
  struct Case {
    std::string format, compression, oracleList;
  };
  // The capital A in each command stands for the archive's path. It must be the first capital A in
  // the text, since the replacement below takes the first one found.
  const Case cases[] = {
      {"tar", "", "tar -tf A"},
      {"tar", "gzip", "tar -tzf A"},
      {"tar", "bzip2", "tar -tjf A"},
      {"tar", "zstd", "zstd -dc A | tar -tf -"},
      {"cpio", "", "cpio --quiet -it < A"},
      {"cpio", "gzip", "zcat A | cpio --quiet -it"},
      {"cpio", "bzip2", "bzcat A | cpio --quiet -it"},
      {"cpio", "zstd", "zstdcat A | cpio --quiet -it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " " + c.compression);
    // The compression is put before the dot, as in "out-gzip.tar", so the extension names only the
    // format and rereading has to look at the content.
    const std::string archive = work_ / ("out-" + c.compression + "." + c.format);
    ProgressSubject progress("p");
    Archive(archive, c.format, c.compression, subjectForCall(&progress))->create(files_, src_.path());
    // One step for each of the three names, the directory included; the state reaching the end
    // shows that every member was reported.
    EXPECT_EQ(progress.getEnd(), 3);
    EXPECT_EQ(progress.getState(), 3);
    std::string list = c.oracleList;
    list.replace(list.find('A'), 1, "'" + archive + "'");
    EXPECT_EQ(sortedLines(sh(list)), members(c.format));

    auto reread = Archive(archive, c.format);  // compression from the content
    EXPECT_EQ(reread->getCompression(), c.compression);
    auto names = reread->content();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, members(c.format));
    const std::string target = work_ / ("x-" + c.format + c.compression);
    reread->extract(target);
    EXPECT_EQ(readFile(target + "/sub/b.txt"), "beta\n");
    // Compares the whole tree, so a member too many fails the test just as a missing one does.
    EXPECT_EQ(treeOf(target), files_);
  }
}

TEST_F(ArchiveTest, PatternsSelectMembersAndSetTheProgressEnd) {
  for (const char* name : {"CLIENT_DATA.tar.gz", "CLIENT_DATA.custom.tar.gz", "SERVER_DATA.tar.gz", "ZUVO.tar.gz",
                           "MY_CLIENT_DATA.txt"})
    writeFile(src_ / name, name);
  // Five members, of which three contain "CLIENT_DATA"; "MY_CLIENT_DATA.txt" has it in the middle,
  // to show that the pattern is not tied to the start of the name.
  const std::vector<std::string> members{"CLIENT_DATA.tar.gz", "CLIENT_DATA.custom.tar.gz", "SERVER_DATA.tar.gz",
                                         "ZUVO.tar.gz", "MY_CLIENT_DATA.txt"};
  for (const char* format : {"tar", "cpio"}) {
    SCOPED_TRACE(format);
    const std::string archive = work_ / (std::string("outer.") + format);
    Archive(archive, format)->create(members, src_.path());
    ProgressSubject progress("p");
    const std::string target = work_ / (std::string("sel-") + format);
    Archive(archive, std::nullopt, std::nullopt, subjectForCall(&progress))->extract(target, {"CLIENT_DATA*"});
    // The expressions select, searched anywhere in the name, for tar and
    // cpio alike: the programs are handed the names selected.
    EXPECT_EQ(treeOf(target),
              (std::vector<std::string>{"CLIENT_DATA.custom.tar.gz", "CLIENT_DATA.tar.gz", "MY_CLIENT_DATA.txt"}));
    // The end is the number of selected members, three, and not the five that the archive holds.
    EXPECT_EQ(progress.getEnd(), 3);
    EXPECT_EQ(progress.getState(), 3);
    // A "*" in a pattern becomes ".*" before it is compiled, so "(*" is reported as "(.*". The
    // reason is taken from compiling the same text here, which keeps the test independent of the
    // regex library's wording.
    EXPECT_EQ(errorText([&] { Archive(archive)->extract(target, {"(*"}); }),
              "Failed to extract archive '" + archive + "': Bad pattern '(.*': " +
                  errorText([] { common::Regex("(.*"); }));
  }
}

// Names that are patterns for GNU tar and GNU cpio ("ZUV[O].tar.zstd"
// matches "ZUVO.tar.zstd", "*" any name) and names that look like options
// are taken as names: each selection extracts exactly the members it
// names, with the kernel's confinement at hand and without it.
TEST_F(ArchiveTest, SelectionsTakeExactlyTheMembersTheyName) {
  // Each name is a trap for some reading other than the literal one: "ZUV[O]" and "a?" also match
  // a neighbour as wildcards, "*" matches everything, "-x" looks like an option, and the last is a
  // backslash followed by a t, which unquoting could turn into a tab.
  const std::vector<std::string> all{"ZUVO.tar.zstd", "ZUV[O].tar.zstd", "xZUVO.tar.zstd", "*", "a?", "ab", "-x", "s\\t"};
  for (const std::string& name : all) writeFile(src_ / name, "content of " + name + "\n");
  // A case fills either patterns, which are searched as expressions, or names, which are taken
  // literally; an empty names list sends it through extract.
  struct Case {
    std::vector<std::string> patterns, names, expected;
  };
  // In the first case "ZUVO.tar" is found inside two names but not in "ZUV[O].tar.zstd", where a
  // bracket follows the V. In the third, a wildcard reading would extract "ZUVO.tar.zstd" as well.
  const std::vector<Case> cases = {
      {{"ZUVO.tar"}, {}, {"ZUVO.tar.zstd", "xZUVO.tar.zstd"}},
      {{}, {"ZUVO.tar.zstd"}, {"ZUVO.tar.zstd"}},
      {{}, {"ZUV[O].tar.zstd"}, {"ZUV[O].tar.zstd"}},
      {{}, {"*", "a?", "s\\t"}, {"*", "a?", "s\\t"}},
      {{}, {"-x"}, {"-x"}},
      {{"ZUV\\[O"}, {}, {"ZUV[O].tar.zstd"}},
  };
  for (const char* format : {"tar", "cpio"}) {
    const std::string archive = work_ / (std::string("names.") + format);
    Archive(archive, format)->create(all, src_.path());
    for (const bool confined : {true, false}) {
      common::set_landlock_off_for_tests(!confined);
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(format) + (confined ? " confined, case " : " internal, case ") + std::to_string(i));
        // Format, way and case number make each target a fresh directory; leftovers of an earlier
        // case would otherwise show up in treeOf.
        const std::string target = work_ / (std::string(format) + (confined ? "-c" : "-i") + std::to_string(i));
        if (c.names.empty()) Archive(archive)->extract(target, c.patterns);
        else Archive(archive)->extractMembers(target, c.names);
        // The expected names are written in reading order and must be sorted to compare with
        // treeOf.
        std::vector<std::string> expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(treeOf(target), expected);
        for (const std::string& name : expected) EXPECT_EQ(readFile(target + "/" + name), "content of " + name + "\n");
      }
      // The switch is process-wide, so it is put back before the next format is packed and before
      // other tests run.
      common::set_landlock_off_for_tests(false);
    }
  }
}

// As root, a cpio archive's members get no owners from it (GNU cpio
// without them, the internal way as GNU cpio): so none keeps a set-user or
// set-group bit, whichever way and layer extracts it. A tar archive's
// members, whose owners root restores, keep theirs in every way.
TEST_F(ArchiveTest, AsRootSetIdBitsComeOnlyWithTheOwnersInEveryWay) {
  ZUVO_REQUIRE_ROOT("the set-user bit stays only for root");
  namespace pkg = common::package;
  writeFile(src_ / "s/f", "x\n");
  // The file gets the set-user bit and its directory the set-group bit, so both special bits and
  // both kinds of member are covered.
  ASSERT_EQ(::chmod((src_ / "s/f").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((src_ / "s").c_str(), 02775), 0);
  for (const char* format : {"cpio", "tar"}) {
    const std::string archive = work_ / (std::string("setid.") + format);
    Archive(archive, format)->create({"s", "s/f"}, src_.path());
    const bool cpio = std::string(format) == "cpio";
    for (const bool confined : {true, false}) {
      for (const bool older : {true, false}) {
        SCOPED_TRACE(std::string(format) + (confined ? " confined" : " internal") + (older ? " older" : " engine"));
        const std::string target = work_ / (std::string(format) + (confined ? "c" : "i") + (older ? "o" : "e"));
        common::set_landlock_off_for_tests(!confined);
        // The older commands choose their way by the switch set above, while the engine has a
        // separate function for each way and is called directly.
        if (older) Archive(archive)->extract(target);
        else if (confined) pkg::extract_archive_external(archive, target);
        else pkg::extract_archive(archive, target);
        common::set_landlock_off_for_tests(false);
        struct stat st {};
        // The entry itself is examined and not something it might link to.
        ASSERT_EQ(::lstat((target + "/s/f").c_str(), &st), 0);
        // The mask 07777 keeps the special bits along with the permissions. From cpio 04755 must
        // come out as 0755, from tar unchanged.
        EXPECT_EQ(st.st_mode & 07777, cpio ? 0755u : 04755u);
        ASSERT_EQ(::lstat((target + "/s").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, cpio ? 0775u : 02775u);
      }
    }
  }
}

// Sparse members as GNU tar writes them (old GNU and pax 0.1 maps, a
// 1 MiB file whose data ends at 528,384 bytes, the rest a hole) come out
// the same 1 MiB in every way and layer. The same maps without their
// closing chunk (GNU tar ends the file with the last chunk, libarchive at
// the size in the header) are refused in every way, naming the member.
TEST_F(ArchiveTest, SparseMembersAreWrittenAlikeOrRefusedInEveryWay) {
  namespace pkg = common::package;
  // Writes 524,296 bytes, eight more than 512 KiB, and extends the file to 1 MiB. With blocks of
  // 4,096 bytes those eight take up a whole block, so the data ends at 524,288 + 4,096 = 528,384.
  // The script stops if removing the closing chunk changed nothing, since the unclosed cases would
  // then test ordinary archives.
  const std::string script = R"PY(
import os, subprocess, sys
work = sys.argv[1]
with open(os.path.join(work, 'f'), 'wb') as f:
    f.write(b'\x01' * 524296)
    f.truncate(1048576)
for form, options in (('oldgnu', ['--format=oldgnu']), ('pax01', ['--format=pax', '--sparse-version=0.1'])):
    out = os.path.join(work, form + '.tar')
    subprocess.run(['tar', '--sparse', '-cf', out, '-C', work] + options + ['f'], check=True)
    b = without_closing_chunk(open(out, 'rb').read())
    assert b != open(out, 'rb').read(), form
    open(os.path.join(work, form + '-unclosed.tar'), 'wb').write(b)
)PY";
  // The Python source that defines without_closing_chunk is put in front of the script, and the
  // work directory arrives as sys.argv[1].
  auto made = runProcess({"/usr/bin/python3", "-c", test::kWithoutClosingChunk + script, work_.path()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string expected = readFile(work_ / "f");
  ASSERT_EQ(expected.size(), 1048576u);
  for (const char* form : {"oldgnu", "pax01", "oldgnu-unclosed", "pax01-unclosed"}) {
    const std::string archive = work_ / (std::string(form) + ".tar");
    const bool unclosed = std::string(form).ends_with("unclosed");
    for (const bool confined : {true, false}) {
      for (const bool older : {true, false}) {
        SCOPED_TRACE(std::string(form) + (confined ? " confined" : " internal") + (older ? " older" : " engine"));
        const std::string target = work_ / (std::string(form) + (confined ? "c" : "i") + (older ? "o" : "e"));
        common::set_landlock_off_for_tests(!confined);
        // The error is collected first and judged only after the confinement switch is back, so a
        // refusal cannot leave the switch set. When nothing is thrown the text is "no error",
        // which the closed archives expect.
        const std::string error = errorText([&] {
          if (older) Archive(archive)->extract(target);
          else if (confined) pkg::extract_archive_external(archive, target);
          else pkg::extract_archive(archive, target);
        });
        common::set_landlock_off_for_tests(false);
        if (unclosed) {
          EXPECT_NE(error.find("Refusing archive member 'f': its sparse map ends before the file does"),
                    std::string::npos)
              << error;
          EXPECT_FALSE(fs::exists(target + "/f"));
        } else {
          EXPECT_EQ(error, "no error");
          // A plain comparison with the size printed on failure, because EXPECT_EQ would dump a
          // mebibyte of bytes into the log.
          EXPECT_TRUE(readFile(target + "/f") == expected) << readFile(target + "/f").size() << " bytes";
        }
      }
    }
  }
}

TEST_F(ArchiveTest, RefusesMembersLeavingTheTargetAndWritesNothing) {
  TempDir outside;
  writeFile(src_ / "deep/x", "x");
  fs::create_symlink(outside.path(), src_ / "out");
  struct Case {
    std::string what, make;
  };
  // With -P tar keeps a leading "/" and "..", which it would otherwise strip; cpio stores the
  // names as given. In the first and third cases a harmless "a.txt" lies beside the refused
  // member.
  const Case cases[] = {
      {"absolute", "tar -cPf A '" + src_ / "a.txt" + "' a.txt"},
      {"dotdot", "cd deep && tar -cPf A ../a.txt"},
      {"outside link", "tar -cf A a.txt out"},
      {"cpio absolute", "echo '" + src_ / "a.txt" + "' | cpio --quiet -o -H crc > A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = work_ / ("bad-" + std::to_string(&c - cases));
    std::string make = c.make;
    // The search includes the space before the A, so the replacement hits the placeholder
    // argument. The archive's path is absolute, because the commands change directory before they
    // write it.
    make.replace(make.find(" A"), 2, " '" + archive + "'");
    sh("cd '" + src_.path() + "' && " + make);
    // A member refused refuses the archive also where only others are
    // selected, with the kernel's confinement at hand and without it.
    for (const bool confined : {true, false}) {
      for (const bool selection : {false, true}) {
        SCOPED_TRACE(std::string(confined ? "confined" : "internal") + (selection ? ", a.txt selected" : ""));
        const std::string target = work_ / ("t-" + std::to_string(&c - cases) + (confined ? "c" : "i") +
                                            (selection ? "s" : "w"));
        common::set_landlock_off_for_tests(!confined);
        std::string error = errorText([&] {
          if (selection) Archive(archive)->extractMembers(target, {"a.txt"});
          else Archive(archive)->extract(target);
        });
        common::set_landlock_off_for_tests(false);
        EXPECT_TRUE(error.starts_with("Failed to extract archive '" + archive + "': ")) << error;
        // treeOf throws on a missing directory, so this asks for a target that exists and is
        // empty, even for a harmless member that came before the refused one.
        EXPECT_TRUE(treeOf(target).empty());
      }
    }
  }
  EXPECT_TRUE(treeOf(outside.path()).empty());

  // A link that someone other than root placed in the target is never
  // written through.
  sh("cd '" + src_.path() + "' && tar -cf '" + work_ / "through.tar" + "' deep/x");
  fs::create_directories(work_ / "t-link");
  // If the link were followed, extracting "deep/x" would create "x" in the outside directory.
  fs::create_symlink(outside.path(), work_ / "t-link/deep");
  if (::geteuid() == 0) {
    // A link made by root would belong to root, so it is given to another user. The call changes
    // the link itself and not the directory it points to. Without root the link already belongs to
    // the ordinary user running the test.
    ASSERT_EQ(::lchown((work_ / "t-link/deep").c_str(), ::getpwnam("daemon")->pw_uid, -1), 0);
  }
  EXPECT_NE(errorText([&] { Archive(work_ / "through.tar")->extract(work_ / "t-link"); }), "no error");
  EXPECT_TRUE(treeOf(outside.path()).empty());
}

TEST_F(ArchiveTest, CreationReadsNamesVerbatimAndReportsMissingOnes) {
  // In a list read with --files-from, GNU tar would take this line as its option to change
  // directory; only verbatim reading makes it a file name.
  writeFile(src_ / "-C ..", "dash\n");
  const std::string archive = work_ / "dash.tar";
  // The empty name is passed over without an error: three names go in and two members come out.
  TarArchive(archive).create({"-C ..", "", "a.txt"}, src_.path());
  EXPECT_EQ(sortedLines(sh("tar -tf '" + archive + "'")), (std::vector<std::string>{"-C ..", "a.txt"}));

  // A name that begins with the base directory loses it.
  CpioArchive(work_ / "abs.cpio").create({src_ / "a.txt"}, src_.path());
  EXPECT_EQ(sortedLines(sh("cpio --quiet -it < '" + work_ / "abs.cpio" + "'")), std::vector<std::string>{"a.txt"});

  for (const char* format : {"tar", "cpio"}) {
    const std::string out = work_ / (std::string("missing.") + format);
    // An existing file comes first in the list, yet the missing one still fails the whole creation
    // and is named in the message.
    EXPECT_EQ(errorText([&] { Archive(out, format)->create({"a.txt", "missing"}, src_.path()); }),
              "Failed to create archive '" + out + "': File 'missing' not found");
  }
  EXPECT_EQ(errorText([&] { TarArchive(work_ / "nobase.tar").create({"a.txt"}, work_ / "nowhere"); }),
            "Failed to create archive '" + work_ / "nobase.tar" + "': Base dir '" + work_ / "nowhere" + "' not found");
  EXPECT_EQ(errorText([&] { TarArchive(work_ / "none.tar").content(); }),
            "Failed to get archive content '" + work_ / "none.tar" + "': Archive file not found: '" +
                work_ / "none.tar" + "'");
}

TEST_F(ArchiveTest, WithoutPigzGzipArchivesUseGunzipAndGzip) {
  // Written after SetUp reset the probes; PathFirst resets them once more below, so the decision
  // on pigz is made with this setting in force.
  writeFile(root_ / "etc/zuvo/zuvo.conf", "[packages]\nuse_pigz = false\n");
  StandIns standIns;
  standIns.add("tar");
  standIns.add("gzip");
  // Present although it must not be used: a pigz that can be found but is not called shows that
  // the setting decides, and not a missing program.
  standIns.add("pigz");
  standIns.behaveBy("tar", "/usr/bin/tar \"$@\" < \"$d/stdin\"; exit $?\n");
  standIns.behaveBy("gzip", "/bin/gzip \"$@\" < \"$d/stdin\"; exit $?\n");
  PathFirst path(standIns.binDir());
  EXPECT_FALSE(is_pigz_available());

  const std::string archive = work_ / "nopigz.tar.gz";
  TarArchive(archive, "gzip").create(files_, src_.path());
  auto names = TarArchive(archive).content();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, members("tar"));
  // Called by its full path so that this check does not count among the recorded tar calls below.
  EXPECT_EQ(sortedLines(sh("/usr/bin/tar -tzf '" + archive + "'")), members("tar"));

  auto gzip = standIns.calls("gzip");  // the compressor, then tar's own "gzip -d"
  ASSERT_EQ(gzip.size(), 2u);
  EXPECT_EQ(gzip[0].argv, std::vector<std::string>{"--rsyncable"});
  auto tar = standIns.calls("tar");
  ASSERT_EQ(tar.size(), 2u);
  // The names travel on standard input, not as arguments. Without --no-recursion the entry "sub"
  // would bring "sub/b.txt" along, and its own line would then add it a second time.
  EXPECT_EQ(tar[0].argv, (std::vector<std::string>{"--no-recursion", "--no-wildcards", "--verbose", "--create",
                                                   "--verbatim-files-from", "--files-from", "-"}));
  EXPECT_EQ(tar[0].input, "a.txt\nsub\nsub/b.txt\n");
  EXPECT_EQ(tar[1].argv, (std::vector<std::string>{"--gunzip", "--list", "--file", archive}));
  EXPECT_TRUE(standIns.calls("pigz").empty());
}

TEST_F(ArchiveTest, AFailingExtractionReportsTheProgramsErrorOutput) {
  const std::string archive = work_ / "ok.tar";
  TarArchive(archive).create(files_, src_.path());
  StandIns standIns;
  standIns.add("tar");
  // Listing goes to the real tar, so the failure happens in the extraction and not in the reading
  // of members before it. The spaces around the arguments let --list match as a whole word in any
  // position.
  standIns.behaveBy("tar",
                    "case \" $* \" in *' --list '*) exec /usr/bin/tar \"$@\";; esac\n"
                    "echo 'tar: first problem' >&2; echo 'tar: second problem' >&2; exit 2\n");
  PathFirst path(standIns.binDir());
  const std::string target = work_ / "fail";
  // tar writes into a staging directory inside the target, removed again.
  const std::string error = errorText([&] { TarArchive(archive).extract(target); });
  const std::string head = "Failed to extract archive '" + archive + "': Command '" + standIns.binDir() +
                           "/tar --directory " + target + "/.zuvo-extract-";
  const std::string tail =
      " --extract --verbose --verbose --quoting-style=c --numeric-owner --full-time --blocking-factor=256 --file -' failed with code 2: "
      "tar: first problem\ntar: second problem\n";
  EXPECT_TRUE(error.starts_with(head) && error.ends_with(tail)) << error;
  // The staging directory's name ends in six characters that differ from run to run. The text
  // cannot be compared whole, so its start, its end and its exact length are checked instead.
  EXPECT_EQ(error.size(), head.size() + 6 + tail.size()) << error;
  EXPECT_TRUE(treeOf(target).empty());
}

// Every extraction decompresses the archive once, with the programs
// confined and by the internal way, of every member and of a selection:
// the one stream reaches the program and libarchive's reading beside it.
// The decompressors give the bytes of another archive with the same names
// (b.txt holding "gamma"): a reader that decompressed the file itself
// would read "beta", and the readings would not agree.
TEST_F(ArchiveTest, EveryExtractionDecompressesTheArchiveOnce) {
  test::DecompressorRuns runs(work_.path());
  TempDir other;
  writeFile(other / "a.txt", "alpha\n");
  writeFile(other / "sub/b.txt", "gamma\n");
  for (const char* format : {"tar", "cpio"}) {
    Archive(work_ / (std::string("other.") + format), format)->create(files_, other.path());
    for (const char* compression : {"", "gzip", "zstd"})
      Archive(work_ / (std::string("a.") + format + compression), format,
              *compression ? std::optional<std::string>(compression) : std::nullopt)
          ->create(files_, src_.path());
  }
  // Only now do the counting decompressors come first on PATH, after all the archives have been
  // written.
  PathFirst path(runs.binDir());
  // The internal way is tested everywhere, the confined one only where the kernel offers it;
  // otherwise a round labelled confined would prove nothing.
  std::vector<bool> ways{false};
  if (common::WriteConfinement::available()) ways.push_back(true);
  for (const char* format : {"tar", "cpio"}) {
    runs.decompressedAs(work_ / (std::string("other.") + format));
    for (const std::string compression : {"", "gzip", "zstd"}) {
      const std::string archive = work_ / (std::string("a.") + format + compression);
      for (const bool confined : ways) {
        for (const bool selection : {false, true}) {
          SCOPED_TRACE(std::string(format) + " " + (compression.empty() ? "plain" : compression) +
                       (confined ? " confined" : " internal") + (selection ? " selection" : " whole"));
          const std::string target = work_ / (std::string("t-") + format + compression + (confined ? "c" : "i") +
                                              (selection ? "s" : "w"));
          // The result is dropped on purpose: runs from before this round must not be part of the
          // count checked below.
          runs.taken();
          common::set_landlock_off_for_tests(!confined);
          ProgressSubject progress("p");
          auto extraction = Archive(archive, format, std::nullopt, subjectForCall(&progress));
          // The exception is caught here so that the switch is restored before any check, and the
          // message shows up in the comparison with an empty text.
          std::string error;
          try {
            if (selection) extraction->extractMembers(target, {"sub/b.txt"});
            else extraction->extract(target);
          } catch (const std::exception& e) {
            error = e.what();
          }
          common::set_landlock_off_for_tests(false);
          EXPECT_EQ(error, "");
          // A plain archive needs no decompressor at all, a compressed one exactly one run for the
          // program and libarchive together.
          EXPECT_EQ(runs.taken(), compression.empty() ? 0 : 1);
          // The parent directory appears although only "sub/b.txt" was asked for, yet it does not
          // count as progress, so the end below is 1 and not 2.
          const std::vector<std::string> selected{"sub", "sub/b.txt"};
          EXPECT_EQ(treeOf(target), selection ? selected : files_);
          EXPECT_EQ(readFile(target + "/sub/b.txt"), compression.empty() ? "beta\n" : "gamma\n");
          EXPECT_EQ(progress.getEnd(), selection ? 1 : 3);
          EXPECT_EQ(progress.getState(), selection ? 1 : 3);
        }
      }
    }
  }
}

// Random tar and cpio archives through the older archive commands and the
// package engine's internal way: nothing is written outside the target,
// and both write exactly the members libarchive lists or both refuse.
TEST(ArchiveRandom, NothingLeavesTheTargetAndTheLayersAgree) {
  namespace pkg = common::package;
  // Each seed gives one archive and one pair of extractions in a new directory, and the trace
  // tells how to repeat a failing one alone.
  for (const std::uint64_t seed : test::randomArchiveSeeds(25)) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (run again with ZUVO_ARCHIVE_SEED=" + std::to_string(seed) + ")");
    TempDir dir;
    fs::create_directories(dir / "outside");
    const std::string archive = test::writeRandomArchive(seed, dir / "r", dir / "outside");
    ASSERT_FALSE(archive.empty());
    // Runs one extraction and returns its error, empty on success, with the sorted tree it left.
    // The tree is read after a failure too, so that leftovers of a refused archive are seen.
    auto outcome = [&](const std::function<void()>& extract, const std::string& target) {
      std::string error;
      try {
        extract();
      } catch (const std::exception& e) {
        error = e.what();
      }
      std::vector<std::string> tree;
      // Each regular file with its bytes: both ways write the same ones.
      for (auto it = fs::recursive_directory_iterator(target, fs::directory_options::none);
           it != fs::recursive_directory_iterator(); ++it)
        tree.push_back(it->path().lexically_relative(target).string() +
                       (it->is_regular_file() && !it->is_symlink() ? " " + readFile(it->path()) : std::string()));
      std::sort(tree.begin(), tree.end());
      return std::make_pair(error, tree);
    };
    // Both targets are made beforehand, since the walk would throw if a refusal came before the
    // directory was created.
    fs::create_directories(dir / "older");
    fs::create_directories(dir / "engine");
    const auto older = outcome([&] { Archive(archive)->extract(dir / "older"); }, dir / "older");
    const auto engine = outcome([&] { pkg::extract_archive_internal(archive, dir / "engine"); }, dir / "engine");
    // The layers must agree on whether they refuse, not on the wording; both messages are printed
    // when they differ.
    EXPECT_EQ(older.first.empty(), engine.first.empty()) << "older: " << older.first << "\nengine: " << engine.first;
    if (older.first.empty() && engine.first.empty()) {
      EXPECT_EQ(older.second, engine.second);
    }
    // A refusal by the older commands must leave the target empty, with no members written before
    // the bad one was met.
    if (!older.first.empty()) {
      EXPECT_TRUE(older.second.empty()) << older.first;
    }
    // Checked once after both extractions and whatever their outcome, so an escape by either layer
    // is caught even when it reported success.
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
  }
}

}  // namespace
}  // namespace zuvo::legacy
