// Building packages from a source tree and installing them into a depot
// directory, with GNU tar and cpio as oracles for what was written.
//
// Owner and group come from the configuration below the test's system root
// (run-as-user "daemon", file-admin group "nogroup"). The older library reads
// the file-admin group once per process: every test here uses the same one,
// and CTest runs each test in a process of its own.
#include "zuvo_legacy/Util/product.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/decompressor_runs.hpp"
#include "support/path_first.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "package_test_support.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_control_file.hpp"
#include "zuvo_legacy/Util/File/archive.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvocommon/system/landlock.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runProcess;
using test::StandIns;
using test::TempDir;
using test::writeFile;
using package_testing::errorText;
using package_testing::sh;
using package_testing::sortedLines;

// The control text that the tests' expectations are built on: id, product version and package
// version give the file name "testprod_1.0-2.zuvo", and the type "localboot" is later seen as
// "LocalbootProduct". The uninstall script named here is not in the source tree, which the
// renaming test uses.
const std::string kControl =
    "[Package]\nversion: 2\ndepends: \n\n"
    "[Product]\ntype: localboot\nid: testprod\nname: Test product\nversion: 1.0\npriority: 0\n"
    "setupScript: testprod_setup.sh\nuninstallScript: uninstall_testprod.sh\n";



/// Member names of the outer archive and of one inner archive, by the oracles.
std::vector<std::string> outerMembers(const std::string& package) {
  // Anything getFileType does not call ".tar" is read as cpio. The lines come back sorted, so
  // tests compare contents and not the order within the archive.
  if (getFileType(package) == ".tar") return sortedLines(sh("tar -tf '" + package + "'"));
  return sortedLines(sh("cpio --quiet -it < '" + package + "'"));
}

// Unpacks the outer archive into a directory of its own, by tar or else by cpio, and lists the one
// inner archive asked for. The kind of the inner archive is taken from its name; "zcat -f" also
// passes uncompressed data through. If tar cannot list the file by itself, the whole pipeline
// through zstd is the second try.
std::vector<std::string> innerMembers(const std::string& package, const std::string& inner) {
  TempDir dir;
  sh("cd '" + dir.path() + "' && (tar -xf '" + package + "' 2>/dev/null || cpio --quiet -id < '" + package + "')");
  const std::string path = dir / inner;
  if (inner.find(".cpio") != std::string::npos) return sortedLines(sh("(zcat -f '" + path + "' | cpio --quiet -it)"));
  return sortedLines(sh("tar -taf '" + path + "' 2>/dev/null || zstd -dc '" + path + "' | tar -tf -"));
}


// Uses lstat, so a symbolic link gives its own mode and not that of its target. The mask 07777
// keeps the setgid bit, which the expected 02770 contains.
int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

// Looks only at the direct entries of the temporary directory. Tests call it after an
// installation, a cleanup or a failure to show that no unpack directory stayed behind.
bool unpackDirsLeft(const std::string& tmp) {
  for (const auto& entry : fs::directory_iterator(tmp))
    if (entry.path().filename().string().starts_with(".zuvo.unpack.")) return true;
  return false;
}

class ProductPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::setSystemRootForTests(root_.path());
    common::config::ZuvoConfig::resetForTests();
    writeFile(root_ / "etc/zuvo/zuvo.conf", "[groups]\nfileadmingroup = nogroup\n");
    writeFile(root_ / "etc/zuvo/zuvoconfd.conf", "run-as-user = daemon\n");
    fs::create_directories(root_ / "etc");
    fs::create_directories(out_.path());
    fs::create_directories(depot_.path());

    writeFile(src_ / "ZUVO/control", kControl);
    // The carriage returns and the python3 interpreter line are deliberate: the installation test
    // expects the script to run with plain line feeds and zuvo-python in the first line.
    writeFile(src_ / "ZUVO/preinst", "#!/usr/bin/env python3\r\nprint('pre')\r\n");
    // Prints the environment it gets, so a test can compare one line of output. Its mode is set to
    // 0644 below; the 0700 seen after unpacking therefore does not come from the source.
    writeFile(src_ / "ZUVO/postinst",
              "#!/bin/sh\necho \"$PRODUCT_ID $PRODUCT_TYPE $PRODUCT_VERSION $PACKAGE_VERSION $CLIENT_DATA_DIR "
              "[$DEPOT_ID]\"\n");
    writeFile(src_ / "CLIENT_DATA/testprod_setup.sh", "setup\n");
    writeFile(src_ / "CLIENT_DATA/files/data.txt", "base\n");
    // A backup name ending in "~" must not reach the client archive, while data.txt beside it
    // must.
    writeFile(src_ / "CLIENT_DATA/files/backup~", "excluded\n");
    writeFile(src_ / "CLIENT_DATA/.git/config", "excluded\n");
    // Lies directly in SERVER_DATA, outside any subdirectory, and must reach neither the server
    // archive nor the system root. The file below etc must reach both.
    writeFile(src_ / "SERVER_DATA/toplevel.txt", "not packed\n");
    writeFile(src_ / "SERVER_DATA/etc/server.conf", "server\n");
    ::chmod((src_ / "ZUVO/postinst").c_str(), 0644);

    standIns_.add("zuvo-python");
    standIns_.behaveBy("zuvo-python", "cp \"$1\" \"$rec/script.copy\"\n");
  }
  void TearDown() override {
    // The size function is set on the class, not on an object, so it would outlast the test that
    // set it.
    ProductPackageSource::setEntrySizeForTests({});
    common::setSystemRootForTests("");
    common::config::ZuvoConfig::resetForTests();
  }

  static ProductPackageSource::Options options(const std::string& format, const std::string& compression = "gzip",
                                               const std::optional<std::string>& customName = std::nullopt,
                                               bool customOnly = false) {
    ProductPackageSource::Options o;
    o.format = format;
    o.compression = compression;
    o.customName = customName;
    o.customOnly = customOnly;
    return o;
  }

  // Takes the options by value because it fills in the directories. The package lies in the output
  // directory, so it outlives the cleanup of the source object. An error from packing passes
  // through to the caller, where errorText can read it.
  std::string pack(ProductPackageSource::Options options) {
    options.tempDir = tmp_.path();
    options.packageFileDestDir = out_.path();
    ProductPackageSource source(src_.path(), options);
    std::string package = source.pack();
    source.cleanup();
    return package;
  }

  TempDir root_, tmp_, src_, out_, depot_;
  StandIns standIns_;
  // Must stay declared after standIns_: members are initialised in the order of their declaration,
  // and this one asks standIns_ for its directory.
  test::PathFirst path_{standIns_.binDir()};
};

TEST_F(ProductPackageTest, BuildsThenInstallsIntoTheDepot) {
  struct Case {
    std::string format, compression;
    std::vector<std::string> members;
  };
  // The members are in sorted order, as outerMembers returns them: index 0 is the client data and
  // index 1 the server data. With tar and zstd the member names carry no suffix for the
  // compression.
  const Case cases[] = {
      {"cpio", "gzip", {"CLIENT_DATA.cpio.gz", "SERVER_DATA.cpio.gz", "ZUVO.cpio.gz"}},
      {"tar", "zstd", {"CLIENT_DATA.tar", "SERVER_DATA.tar", "ZUVO.tar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Both cases install to the same places. What the first one left would let the second pass
    // without having written anything.
    fs::remove_all(depot_ / "testprod");
    fs::remove_all(root_ / "etc/server.conf");
    const std::string package = pack(options(c.format, c.compression));
    EXPECT_EQ(package, out_ / "testprod_1.0-2.zuvo");
    EXPECT_EQ(outerMembers(package), c.members);
    // The whole list is compared, so this also shows that toplevel.txt was left out and that "etc"
    // has no entry of its own.
    EXPECT_EQ(innerMembers(package, c.members[1]), std::vector<std::string>{"etc/server.conf"});
    std::vector<std::string> client = innerMembers(package, c.members[0]);
    EXPECT_EQ(std::count(client.begin(), client.end(), "files/backup~"), 0);
    EXPECT_EQ(std::count(client.begin(), client.end(), "files/data.txt"), 1);

    ProductPackageFile file(package, tmp_.path());
    file.install(depot_.path());
    const std::string product = depot_ / "testprod";
    EXPECT_EQ(readFile(product + "/files/data.txt"), "base\n");
    // Server data is installed below the system root, not into the depot.
    EXPECT_EQ(readFile(root_ / "etc/server.conf"), "server\n");
    EXPECT_FALSE(fs::exists(root_ / "toplevel.txt"));
    EXPECT_FALSE(unpackDirsLeft(tmp_.path()));

    PackageContent listing = PackageContentFile(product + "/testprod.files").parse();
    // The shell's output ends in a line feed, so one is added to the listed sum. The file is given
    // on standard input and cut drops the "-" that md5sum prints for it.
    EXPECT_EQ(listing.at("files/data.txt").md5sum + "\n", sh("md5sum < '" + product + "/files/data.txt' | cut -d' ' -f1"));
    EXPECT_EQ(listing.at("files").type, "d");
    // The listing does not contain itself.
    EXPECT_FALSE(listing.contains("testprod.files"));

    // The preinst ran through the stand-in interpreter with LF line ends.
    EXPECT_EQ(readFile(standIns_.binDir() + "/../script.copy"), "#!/usr/bin/env zuvo-python\nprint('pre')\n");
    auto calls = standIns_.calls("zuvo-python");
    // Stops the test here if there was no call, since back() on an empty list is undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().env.at("PRODUCT_ID"), "testprod");
    EXPECT_EQ(calls.back().env.at("PRODUCT_TYPE"), "LocalbootProduct");
    EXPECT_EQ(calls.back().env.at("CLIENT_DATA_DIR"), product);

    // Only root can give files to another user, so ownership and modes are checked only then.
    // Directories get the setgid bit (02770), which makes new entries inherit the group; files get
    // 0660.
    if (::geteuid() == 0) {
      struct stat st {};
      ASSERT_EQ(::lstat((product + "/files/data.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::getpwnam("daemon")->pw_uid);
      EXPECT_EQ(st.st_gid, ::getgrnam("nogroup")->gr_gid);
      EXPECT_EQ(modeOf(product), 02770);
      EXPECT_EQ(modeOf(product + "/files"), 02770);
      EXPECT_EQ(modeOf(product + "/files/data.txt"), 0660);
    }
  }
}

TEST_F(ProductPackageTest, ScriptsGetTheProductEnvironmentAndTheCallersEntriesWin) {
  const std::string package = pack(options("tar"));
  ProductPackageFile file(package, tmp_.path());
  file.setClientDataDir(depot_.path());
  // Has to come before the script call: it unpacks the control part, which holds the script and
  // the values for its environment.
  file.getMetaData();
  // The caller's PRODUCT_ID replaces the one from the control file, and DEPOT_ID is added. The
  // client data directory still ends in "testprod", as it is not derived from the replaced entry.
  // The empty second string stands for what follows the last line feed of the output.
  EXPECT_EQ(file.runPostinst({{"DEPOT_ID", "depot.test"}, {"PRODUCT_ID", "override"}}),
            (std::vector<std::string>{"override LocalbootProduct 1.0 2 " + depot_ / "testprod" + " [depot.test]", ""}));
  EXPECT_EQ(modeOf(file.getUnpackDir() + "/ZUVO/postinst"), 0700);
  EXPECT_EQ(modeOf(file.getUnpackDir()), 0700);
  file.cleanup();
  EXPECT_FALSE(unpackDirsLeft(tmp_.path()));

  // A second object on the same package, without a getMetaData call. The script call puts the
  // package's name around the cause; asking for the product's directory without a client data
  // directory gives the bare message.
  ProductPackageFile noScripts(package, tmp_.path());
  EXPECT_EQ(errorText([&] { noScripts.runPreinst(); }),
            "Failed to execute package script 'preinst' of package '" + package + "': Metadata not present");
  EXPECT_EQ(errorText([&] { noScripts.getProductClientDataDir(); }), "Client data dir not set");
}

TEST_F(ProductPackageTest, UninstallRemovesTheProductDirectoryWhateverItsCase) {
  const std::string package = pack(options("tar"));
  // Two spellings of the product id and one longer name. The first two must go; "testprod2" must
  // stay, because the whole name has to match and not just its beginning.
  for (const char* name : {"TestProd/x", "testprod/y", "testprod2/z"}) writeFile(depot_ / name, "x");
  ProductPackageFile file(package, tmp_.path());
  file.setClientDataDir(depot_.path());
  EXPECT_EQ(errorText([&] { file.uninstall(); }), "Metadata not present");
  TempDir metadata;
  // With a destination, getMetaData only writes the control files there and returns null. The call
  // without one, below, returns the control file, and uninstall follows it.
  EXPECT_EQ(file.getMetaData(metadata.path()), nullptr);
  EXPECT_EQ(readFile(metadata / "control"), kControl);
  EXPECT_NE(file.getMetaData(), nullptr);
  file.uninstall();
  file.cleanup();
  EXPECT_EQ(sortedLines(sh("ls '" + depot_.path() + "'")), std::vector<std::string>{"testprod2"});
}

TEST_F(ProductPackageTest, CustomDataComesAfterTheBase) {
  writeFile(src_ / "CLIENT_DATA.site/files/data.txt", "custom\n");
  const std::string package = pack(options("tar", "gzip", "site"));
  // The custom name follows the package version after a "~".
  EXPECT_EQ(package, out_ / "testprod_1.0-2~site.zuvo");
  EXPECT_EQ(outerMembers(package), (std::vector<std::string>{"CLIENT_DATA.site.tar.gz", "CLIENT_DATA.tar.gz",
                                                             "SERVER_DATA.tar.gz", "ZUVO.tar.gz"}));
  ProductPackageFile(package, tmp_.path()).install(depot_.path());
  // Both client archives contain this file. The custom text remains because the custom archive is
  // unpacked after the base and overwrites it.
  EXPECT_EQ(readFile(depot_ / "testprod/files/data.txt"), "custom\n");

  const std::string only = pack(options("tar", "gzip", "site", true));
  EXPECT_EQ(outerMembers(only),
            (std::vector<std::string>{"CLIENT_DATA.site.tar.gz", "SERVER_DATA.tar.gz", "ZUVO.tar.gz"}));
  // Client data has entries for its directories ("files/"), unlike the server archive in the first
  // installation test.
  EXPECT_EQ(innerMembers(only, "CLIENT_DATA.site.tar.gz"), (std::vector<std::string>{"files/", "files/data.txt"}));

  // The message already names the package that would have been made, with the custom name in it.
  EXPECT_EQ(errorText([&] { pack(options("tar", "gzip", "none")); }),
            "Failed to create package '" + out_ / "testprod_1.0-2~none.zuvo" + "': No custom dirs found for 'none'");
}

// The depot's installation (the control part read, then the data) runs
// the decompressor once for each inner archive, with the programs confined
// and by the internal way, and the programs' readings are still compared
// with libarchive's.
TEST_F(ProductPackageTest, EachInnerArchiveIsDecompressedOnce) {
  TempDir stand;
  test::DecompressorRuns runs(stand.path());
  // The internal way is tested on every machine, the confined one only where the kernel offers it.
  std::vector<bool> ways{false};
  if (common::WriteConfinement::available()) ways.push_back(true);
  for (const auto& [format, compression] : {std::pair{"tar", "zstd"}, std::pair{"cpio", "gzip"}}) {
    // Built before the counting programs are put first in the PATH, so that packing finds the
    // usual ones.
    const std::string package = pack(options(format, compression));
    test::PathFirst path(runs.binDir());
    for (const bool confined : ways) {
      SCOPED_TRACE(std::string(format) + " " + compression + (confined ? " confined" : " internal"));
      fs::remove_all(depot_ / "testprod");
      fs::remove(root_ / "etc/server.conf");
      // Drops what was counted so far; the count of 3 below then belongs to this installation
      // alone.
      runs.taken();
      common::set_landlock_off_for_tests(!confined);
      // An error is kept as text instead of leaving the test, so that the switch below is set back
      // even when the installation fails.
      std::string error;
      try {
        ProductPackageFile(package, tmp_.path()).install(depot_.path());
      } catch (const std::exception& e) {
        error = e.what();
      }
      common::set_landlock_off_for_tests(false);
      EXPECT_EQ(error, "");
      EXPECT_EQ(runs.taken(), 3);  // ZUVO, CLIENT_DATA and SERVER_DATA
      EXPECT_EQ(readFile(depot_ / "testprod/files/data.txt"), "base\n");
      EXPECT_EQ(readFile(root_ / "etc/server.conf"), "server\n");
    }
  }
}

TEST_F(ProductPackageTest, ThreeClientDataArchivesFailAndLeaveNoUnpackDirectory) {
  TempDir inner;
  // Both custom archives are filled from the same CLIENT_DATA directory; only their names matter
  // here. The package is put together by tar because the options of pack() take a single custom
  // name.
  for (const char* name : {"ZUVO", "CLIENT_DATA", "CLIENT_DATA.a", "CLIENT_DATA.b"})
    sh("cd '" + src_ / (std::string(name).starts_with("ZUVO") ? "ZUVO" : "CLIENT_DATA") + "' && tar -czf '" +
       inner / (std::string(name) + ".tar.gz") + "' .");
  const std::string package = out_ / "three_1.0-1.zuvo";
  sh("cd '" + inner.path() + "' && tar -cf '" + package + "' *.tar.gz");
  ProductPackageFile file(package, tmp_.path());
  file.setClientDataDir(depot_.path());
  // A package carries one custom name: the third archive is a second
  // custom variant, refused before anything is extracted.
  EXPECT_EQ(errorText([&] { file.getMetaData(); }),
            "Failed to get metadata from package '" + package + "': Refusing package archive '" + package +
                "': members 'CLIENT_DATA.a.tar.gz' and 'CLIENT_DATA.b.tar.gz' carry two custom names ('a' and 'b'); "
                "a package carries one");
  EXPECT_FALSE(unpackDirsLeft(tmp_.path()));
}

TEST_F(ProductPackageTest, MetadataErrors) {
  struct Case {
    std::string what, archives, error;
  };
  TempDir inner;
  writeFile(inner / "CLIENT_DATA.tar.gz", "");
  sh("cd '" + src_ / "CLIENT_DATA" + "' && tar -czf '" + inner / "CLIENT_DATA.tar.gz" + "' .");
  // This archive has the name of the control part but the contents of CLIENT_DATA, so it is found
  // and opened and then turns out to hold no control file.
  sh("cd '" + src_ / "CLIENT_DATA" + "' && tar -czf '" + inner / "ZUVO.tar.gz" + "' .");
  const Case cases[] = {
      {"no metadata archive", "CLIENT_DATA.tar.gz", "No metadata archive found"},
      {"no control file", "ZUVO.tar.gz", "No control file found in package metadata archives"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string package = out_ / "bad_1.0-1.zuvo";
    fs::remove(package);
    sh("cd '" + inner.path() + "' && tar -cf '" + package + "' " + c.archives);
    ProductPackageFile file(package, tmp_.path());
    EXPECT_EQ(errorText([&] { file.getMetaData(); }),
              "Failed to get metadata from package '" + package + "': " + c.error);
    // The failed call has removed its unpack directory itself; no cleanup was called on the
    // object.
    EXPECT_FALSE(unpackDirsLeft(tmp_.path()));
  }
  // bzip2 inner archives end in ".bz2"; the metadata step takes them too.
  const std::string bzip = pack(options("tar", "bzip2"));
  EXPECT_EQ(outerMembers(bzip),
            (std::vector<std::string>{"CLIENT_DATA.tar.bz2", "SERVER_DATA.tar.bz2", "ZUVO.tar.bz2"}));
  ProductPackageFile file(bzip, tmp_.path());
  auto control = file.getMetaData();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(common::asBaseObject(control->getProduct())->getId(), Value("testprod"));
  file.cleanup();
  EXPECT_FALSE(unpackDirsLeft(tmp_.path()));
}

TEST_F(ProductPackageTest, ALinkOutOfTheProductDirectoryIsNeverFollowed) {
  // The modes 0755 and 0600 differ from the 02770 and 0660 that an installation sets as root, so a
  // change made through the link would show.
  TempDir outside;
  writeFile(outside / "secret", "secret\n");
  ::chmod(outside.path().c_str(), 0755);
  ::chmod((outside / "secret").c_str(), 0600);
  const std::string package = pack(options("tar"));
  fs::create_directories(depot_ / "testprod");
  // The link is in the product directory before the installation, where setting the rights and
  // writing the listing both come across it.
  fs::create_directory_symlink(outside.path(), depot_ / "testprod/x");
  ProductPackageFile(package, tmp_.path()).install(depot_.path());
  EXPECT_EQ(modeOf(outside.path()), 0755);
  EXPECT_EQ(modeOf(outside / "secret"), 0600);
  struct stat st {};
  ASSERT_EQ(::stat((outside / "secret").c_str(), &st), 0);
  // Had the link been followed as root, the file would now belong to daemon.
  EXPECT_EQ(st.st_uid, ::getuid());
  PackageContent listing = PackageContentFile(depot_ / "testprod/testprod.files").parse();
  // Neither the link nor anything behind it is listed.
  EXPECT_FALSE(listing.contains("x"));
  EXPECT_FALSE(listing.contains("x/secret"));
}

TEST_F(ProductPackageTest, UnpackSourceWithANewProductIdRenamesTheScripts) {
  const std::string package = pack(options("cpio"));
  TempDir dest;
  ProductPackageFile file(package, tmp_.path());
  // Has to exist before unpackSource, whose warning it is to catch.
  backend::testing::LogCapture log("zuvo.general");
  file.unpackSource(dest.path(), "newprod");
  file.cleanup();
  EXPECT_TRUE(fs::exists(dest / "CLIENT_DATA/newprod_setup.sh"));
  EXPECT_FALSE(fs::exists(dest / "CLIENT_DATA/testprod_setup.sh"));
  EXPECT_EQ(readFile(dest / "SERVER_DATA/etc/server.conf"), "server\n");
  // The control file names an uninstall script that the package does not have. That is a warning
  // and not an error, and the entry keeps its old name below, while the setup script was renamed
  // both on disk and in the control file.
  EXPECT_TRUE(log.contains(common::logging::WARNING, "Script file '" + dest / "CLIENT_DATA/uninstall_testprod.sh' not found"));
  PackageControlFile control(dest / "ZUVO/control");
  const common::BaseObject* product = common::asBaseObject(control.getProduct());
  EXPECT_EQ(product->getId().str(), "newprod");
  EXPECT_EQ(product->get("setupScript").str(), "newprod_setup.sh");
  EXPECT_EQ(product->get("uninstallScript").str(), "uninstall_testprod.sh");
}

TEST_F(ProductPackageTest, SourcesOfTwoGibibytesSwitchToTar) {
  // The two sides of the limit: one byte below it stays cpio, the limit itself already becomes
  // tar.
  for (std::int64_t size : {ProductPackageSource::CPIO_SIZE_LIMIT - 1, ProductPackageSource::CPIO_SIZE_LIMIT}) {
    // Only data.txt reports the large size and everything else counts as 0, so the total is
    // exactly the wanted number. The files on disk stay a few bytes long.
    ProductPackageSource::setEntrySizeForTests(
        [size](const std::string& path) -> std::int64_t { return path.ends_with("data.txt") ? size : 0; });
    // Does not use pack() of the fixture, because the source object is asked for its format after
    // packing. Without a compression the inner names end in ".tar" or ".cpio".
    ProductPackageSource::Options o = options("cpio", "");
    o.tempDir = tmp_.path();
    o.packageFileDestDir = out_.path();
    ProductPackageSource source(src_.path(), o);
    const std::string package = source.pack();
    source.cleanup();
    const bool tar = size >= ProductPackageSource::CPIO_SIZE_LIMIT;
    EXPECT_EQ(source.getFormat(), tar ? "tar" : "cpio");
    EXPECT_EQ(getFileType(package), tar ? ".tar" : ".cpio");
    EXPECT_EQ(outerMembers(package)[0], tar ? "CLIENT_DATA.tar" : "CLIENT_DATA.cpio");
  }
}

TEST_F(ProductPackageTest, AnExistingFileAtThePackagePathIsReplacedOrRefused) {
  const std::string package = pack(options("tar"));
  const std::string again = pack(options("tar"));
  EXPECT_EQ(package, again);
  // The earlier package was replaced without complaint; a file whose type is not recognised stops
  // the packing instead.
  writeFile(package, "not an archive");
  EXPECT_EQ(errorText([&] { pack(options("tar")); }),
            "Failed to create package '" + package +
                "': getFileType only accepts .gz, .bzip2, .zst, .cpio and .tar files.");
}

TEST_F(ProductPackageTest, ConstructionChecks) {
  struct Case {
    std::function<void()> body;
    std::string error;
  };
  // The control file in the second case serves as any existing file. It is no archive, yet the
  // error is about the temporary directory, so the constructor has not looked into the package by
  // then. The depot directory exists but has no control file, which makes it the example for a bad
  // source.
  const Case cases[] = {
      {[&] { ProductPackageFile(out_ / "missing.zuvo", tmp_.path()); },
       "Package file '" + out_ / "missing.zuvo" + "' not found"},
      {[&] { ProductPackageFile(src_ / "ZUVO/control", out_ / "nowhere"); },
       "Temporary directory '" + out_ / "nowhere" + "' not found"},
      {[&] { ProductPackageSource(out_ / "nowhere"); }, "Package source directory '" + out_ / "nowhere" + "' not found"},
      {[&] { ProductPackageSource(src_.path(), options("zip")); }, "Format 'zip' not supported"},
      {[&] { ProductPackageSource(src_.path(), options("cpio", "lzma")); }, "Compression 'lzma' not supported"},
      {[&] { ProductPackageSource(depot_.path()); }, "Control file '" + depot_ / "ZUVO/control" + "' not found"},
      {[&] {
         auto o = options("cpio");
         o.packageFileDestDir = out_ / "nowhere";
         ProductPackageSource(src_.path(), o);
       },
       "Package destination directory '" + out_ / "nowhere" + "' not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(c.body), c.error);
}

// A failing step names the package around the cause and leaves no unpack directory.
TEST_F(ProductPackageTest, FailingStepsWrapTheirCause) {
  const std::string package = pack(options("tar"));
  // A regular file where the last case needs a directory to unpack into.
  writeFile(out_ / "file", "a file, not a directory\n");
  struct Case {
    std::string what;
    std::function<void(ProductPackageFile&)> body;
    std::string prefix, cause;
  };
  // The first two cases fail because getMetaData unpacks only the control part and nothing has
  // created the product directory in the depot.
  const Case cases[] = {
      {"rights without the product directory",
       [](ProductPackageFile& file) { file.setAccessRights(); },
       "Failed to set access rights of client-data files of package '" + package + "': ", depot_ / "testprod"},
      {"listing without the product directory",
       [](ProductPackageFile& file) { file.createPackageContentFile(); },
       "Failed to create package content file of package '" + package + "': ", depot_ / "testprod"},
      {"source into a file",
       [&](ProductPackageFile& file) { file.unpackSource(out_ / "file"); },
       "Failed to extract package source from '" + package + "': ", out_ / "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProductPackageFile file(package, tmp_.path());
    file.setClientDataDir(depot_.path());
    file.getMetaData();
    const std::string error = errorText([&] { c.body(file); });
    // A search backwards from position 0 finds only a match at the very start: the message must
    // begin with the prefix.
    EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
    // The search starts behind the prefix, so that the path must occur in the cause itself.
    EXPECT_NE(error.find(c.cause, c.prefix.size()), std::string::npos) << error;
    EXPECT_FALSE(unpackDirsLeft(tmp_.path()));
  }
}

TEST_F(ProductPackageTest, APackageOfTheNewerPackageObjectInstalls) {
  TempDir newer;
  // This source has a control.toml instead of the older control file, with the type already
  // written as "LocalbootProduct". The package is built by the newer object and then installed by
  // the older class.
  writeFile(newer / "ZUVO/control.toml",
            "[Package]\nversion = \"3\"\ndepends = []\n\n[Product]\ntype = \"LocalbootProduct\"\nid = \"newer\"\n"
            "name = \"Newer\"\nversion = \"2.0\"\npriority = 0\n");
  writeFile(newer / "CLIENT_DATA/setup.cmd", "newer\n");
  common::package::CreatePackageOptions newerOptions;
  newerOptions.compression = "gz";
  newerOptions.destination = out_.path();
  common::package::ZuvoPackage object;
  object.temp_dir = tmp_.path();
  const std::string package =
      object.create_package_archive(newer.path(), newerOptions).string();
  ProductPackageFile file(package, tmp_.path());
  file.install(depot_.path());
  EXPECT_EQ(readFile(depot_ / "newer/setup.cmd"), "newer\n");
  // The listing is named after the id in the control.toml, so that file was read for the
  // installation.
  EXPECT_TRUE(fs::exists(depot_ / "newer/newer.files"));
}

}  // namespace
}  // namespace zuvo::legacy
