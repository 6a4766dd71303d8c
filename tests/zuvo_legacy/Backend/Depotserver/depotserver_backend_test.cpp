// The depot-server layer over an in-memory store: side files and checksums
// checked against Debian's md5sum, rdiff, zsync and stat, confinement of
// paths to the depot's directories, and package installation and
// uninstallation with a package built by the older package builder.
//
// The older library reads the file-admin group once per process; CTest runs
// each test in a process of its own, and every test here uses "nogroup".
#include "zuvo_legacy/Backend/Depotserver/depotserver_backend.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>

#include "support/backend/log_capture.hpp"
#include "support/disagreeing_archives.hpp"
#include "support/random_archives.hpp"
#include "support/backend/memory_backend.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Util/File/archive.hpp"
#include "zuvo_legacy/Util/product.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/package/archive_fixture.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/system/landlock.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {
namespace {

namespace fs = std::filesystem;
using common::BaseObject;
using test::readFile;
using test::runProcess;
using test::TempDir;
using test::writeFile;
using testing::LogCapture;
using testing::MemoryConfigDataBackend;

const char* const kDepotId = "depot.domain.test";

std::string sh(const std::string& command) {
  auto r = runProcess({"/bin/sh", "-c", command});
  EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.err;
  return r.out;
}

std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.message();
  }
  return "(no error)";
}

const BaseObject& obj(const Value& v) { return *common::asBaseObject(v); }

class DepotserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZUVO_HOST_ID", kDepotId, 1);
    common::setSystemRootForTests(root_.path());
    common::config::ZuvoConfig::resetForTests();
    writeFile(root_ / "etc/zuvo/zuvo.conf", "[groups]\nfileadmingroup = nogroup\n");
    writeFile(root_ / "etc/zuvo/zuvoconfd.conf", "run-as-user = daemon\n");
    writeFile(root_ / "etc/ssh/ssh_host_rsa_key.pub", "ssh-rsa AAAAB3Nz depot\n");
    for (const char* d : {"depot", "repository", "workbench", "tmp"}) fs::create_directories(root_ / d);
    data_.call("host_createObjects",
               List{Value(Map{{"type", "ZuvoDepotserver"},
                              {"id", kDepotId},
                              {"depotLocalUrl", Value("file://" + depot())},
                              {"repositoryLocalUrl", Value("file://" + repository())},
                              {"workbenchLocalUrl", Value("file://" + workbench())}})});
  }
  void TearDown() override {
    layer_.reset();
    common::setSystemRootForTests("");
    common::config::ZuvoConfig::resetForTests();
    ::unsetenv("ZUVO_HOST_ID");
  }

  DepotserverBackend& layer() {
    if (!layer_) layer_ = std::make_unique<DepotserverBackend>(data_);
    return *layer_;
  }
  std::string depot() const { return root_ / "depot"; }
  std::string repository() const { return root_ / "repository"; }
  std::string workbench() const { return root_ / "workbench"; }

  TempDir root_, outside_;
  MemoryConfigDataBackend store_{Map{{"depotId", kDepotId}, {"auditHardwareConfigFile", "/nonexistent.json"}}};
  ExtendedConfigDataBackend data_{store_};
  std::unique_ptr<DepotserverBackend> layer_;
};

int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

std::string groupOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  struct group* g = ::getgrgid(st.st_gid);
  return g ? g->gr_name : "";
}

// ------------------------------------------------------------ construction

TEST_F(DepotserverTest, NeedsTheDepotOfThisHostAndOffersItsMethods) {
  ::setenv("ZUVO_HOST_ID", "other.domain.test", 1);
  EXPECT_EQ(errorOf([&] { DepotserverBackend missing(data_); }), "Depot 'other.domain.test' not found in backend");
  ::setenv("ZUVO_HOST_ID", kDepotId, 1);
  EXPECT_EQ(layer().depotId(), kDepotId);
  for (const char* name : {"depot_getMD5Sum", "depot_installPackage", "workbench_buildPackage", "host_getObjects"})
    EXPECT_TRUE(layer().hasMethod(name)) << name;
  EXPECT_EQ(layer().call("depot_getHostRSAPublicKey"), Value("ssh-rsa AAAAB3Nz depot\n"));
  EXPECT_EQ(errorOf([&] { DepotserverPackageManager manager(data_); }),
            "DepotserverPackageManager needs instance of DepotserverBackend as backend, got ExtendedConfigDataBackend");
}

// ------------------------------------------------------------ side files and checksums

TEST_F(DepotserverTest, Md5SideFileIsWhatMd5sumPrintsAndIsReturnedAsStored) {
  const std::string package = repository() + "/prod_1.0-1.zuvo";
  writeFile(package, "package bytes\n");
  const std::string expected = sh("md5sum '" + package + "'").substr(0, 32);

  layer().call("depot_createMd5SumFile", List{Value(package), Value(package + ".md5")});
  EXPECT_EQ(readFile(package + ".md5"), expected);
  EXPECT_EQ(modeOf(package + ".md5"), 0660);
  EXPECT_EQ(groupOf(package + ".md5"), "nogroup");

  EXPECT_EQ(layer().call("depot_getMD5Sum", List{Value(package)}), Value(expected));
  writeFile(package + ".md5", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(layer().call("depot_getMD5Sum", List{Value(package)}), Value("0123456789abcdef0123456789abcdef\n"));
  EXPECT_EQ(layer().call("depot_getMD5Sum", List{Value(package)}, Map{{"forceCalculation", true}}), Value(expected));
  writeFile(package + ".md5", "");
  EXPECT_EQ(layer().call("depot_getMD5Sum", List{Value(package)}), Value(expected));
  // What another member of the group put at the side file's name (a link
  // to a file it wants to see, a FIFO, a big file) is never read as the
  // digest: the digest is computed.
  writeFile(outside_ / "secret", "a secret\n");
  for (const char* put : {"link", "fifo", "big"}) {
    SCOPED_TRACE(put);
    fs::remove(package + ".md5");
    if (put == std::string("link")) fs::create_symlink(outside_ / "secret", package + ".md5");
    if (put == std::string("fifo")) {
      ASSERT_EQ(::mkfifo((package + ".md5").c_str(), 0600), 0);
    }
    if (put == std::string("big")) writeFile(package + ".md5", std::string(100000, 'f'));
    EXPECT_EQ(layer().call("depot_getMD5Sum", List{Value(package)}), Value(expected));
  }
  fs::remove(package + ".md5");

  EXPECT_EQ(errorOf([&] { layer().call("depot_createMd5SumFile", List{Value(package + "x"), Value(package + ".m")}); }),
            "File not found: " + package + "x");
  EXPECT_FALSE(fs::exists(package + ".m"));
  EXPECT_EQ(errorOf([&] { layer().call("depot_getMD5Sum", List{Value(package + "x")}); }).rfind("Failed to get md5sum: ", 0),
            0u);
}

TEST_F(DepotserverTest, LibrsyncMethodsAgreeWithRdiff) {
  std::string old(200000, 'a');
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + (i * 7919 % 26));
  std::string fresh = old;
  fresh.replace(5000, 10, "CHANGED!!!");
  fresh.insert(100000, "inserted text");
  writeFile(repository() + "/old", old);
  writeFile(repository() + "/new", fresh);

  sh("rdiff signature -H md4 -R rollsum -b 2048 -S 8 '" + repository() + "/old' '" + outside_ / "sig'");
  const Value signature = layer().call("depot_librsyncSignature", List{Value(repository() + "/old")});
  auto decoded = runProcess({"base64", "-d"}, signature.str());
  EXPECT_TRUE(decoded.out == readFile(outside_ / "sig"));

  // A delta of the new file against the signature, then the patch rebuilds it.
  layer().call("depot_librsyncDeltaFile",
               List{Value(repository() + "/new"), signature, Value(repository() + "/delta")});
  sh("rdiff patch '" + repository() + "/old' '" + repository() + "/delta' '" + outside_ / "by-rdiff'");
  EXPECT_TRUE(readFile(outside_ / "by-rdiff") == fresh);
  layer().call("depot_librsyncPatchFile",
               List{Value(repository() + "/old"), Value(repository() + "/delta"), Value(repository() + "/rebuilt")});
  EXPECT_TRUE(readFile(repository() + "/rebuilt") == fresh);

  EXPECT_EQ(errorOf([&] {
              layer().call("depot_librsyncPatchFile", List{Value(repository() + "/old"), Value(repository() + "/new"),
                                                          Value(repository() + "/broken")});
            }).rfind("Failed to patch file: ", 0),
            0u);

  // A delta made for a longer old file copies from beyond the end of this
  // one: the patch fails naming the delta (it used to spin for ever).
  std::string longer;
  std::uint32_t x = 1;
  for (int i = 0; i < 100000; ++i) {
    x = x * 1103515245u + 12345u;
    longer += static_cast<char>(x >> 24);
  }
  writeFile(repository() + "/longer", longer);
  writeFile(repository() + "/shorter", longer.substr(0, 5000));
  writeFile(repository() + "/next", longer.substr(0, 90000) + "end");
  const Value longerSignature = layer().call("depot_librsyncSignature", List{Value(repository() + "/longer")});
  layer().call("depot_librsyncDeltaFile",
               List{Value(repository() + "/next"), longerSignature, Value(repository() + "/next.delta")});
  const std::string error = errorOf([&] {
    layer().call("depot_librsyncPatchFile", List{Value(repository() + "/shorter"), Value(repository() + "/next.delta"),
                                                Value(repository() + "/rebuilt2")});
  });
  EXPECT_NE(error.find("the delta file " + repository() + "/next.delta copies from beyond the end of the old file"),
            std::string::npos)
      << error;
  EXPECT_FALSE(fs::exists(repository() + "/rebuilt2"));
}

TEST_F(DepotserverTest, ZsyncSideFileRebuildsThePackageAndHasNoMtime) {
  std::string bytes;
  for (int i = 0; i < 50000; ++i) bytes += std::to_string(i * 31) + ",";
  const std::string package = repository() + "/pkg.zuvo";
  writeFile(package, bytes);
  layer().call("depot_createZsyncFile", List{Value(package), Value(package + ".zsync")});
  EXPECT_EQ(modeOf(package + ".zsync"), 0660);
  const std::string side = readFile(package + ".zsync");
  const std::string header = side.substr(0, side.find("\n\n"));
  EXPECT_EQ(header.find("MTime"), std::string::npos) << header;
  sh("cd '" + repository() + "' && zsync -q -i pkg.zuvo -o '" + outside_ / "out'" + " pkg.zuvo.zsync");
  EXPECT_TRUE(readFile(outside_ / "out") == bytes);
}

TEST_F(DepotserverTest, DiskSpaceUsageMatchesStat) {
  Value usage = layer().call("depot_getDiskSpaceUsage", List{Value(depot())});
  const std::string out = sh("stat -f -c '%S %b' '" + depot() + "'");
  long long size = 0, blocks = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%lld %lld", &size, &blocks), 2);
  EXPECT_EQ(usage.asMap().get("capacity", Value()), Value(size * blocks));
  EXPECT_TRUE(usage.asMap().contains("available"));
  EXPECT_TRUE(usage.asMap().contains("usage"));
}

TEST_F(DepotserverTest, PathsOutsideTheDepotsDirectoriesAreRefused) {
  writeFile(outside_ / "secret", "secret\n");
  fs::create_symlink(outside_.path(), repository() + "/planted");
  writeFile(repository() + "/pkg.zuvo", "package\n");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string path;
  };
  const Case cases[] = {
      {"dot-dot out of the repository",
       [&] { layer().call("depot_getMD5Sum", List{Value(repository() + "/../../" + outside_.path() + "/secret")}); },
       repository() + "/../../" + outside_.path() + "/secret"},
      {"absolute path elsewhere", [&] { layer().call("depot_librsyncSignature", List{Value(outside_ / "secret")}); },
       outside_ / "secret"},
      {"planted link", [&] {
         layer().call("depot_createMd5SumFile", List{Value(repository() + "/pkg.zuvo"),
                                                      Value(repository() + "/planted/written.md5")});
       },
       repository() + "/planted/written.md5"},
      {"zsync into elsewhere", [&] {
         layer().call("depot_createZsyncFile", List{Value(repository() + "/pkg.zuvo"), Value(outside_ / "x.zsync")});
       },
       outside_ / "x.zsync"},
      {"disk usage elsewhere", [&] { layer().call("depot_getDiskSpaceUsage", List{Value("/")}); }, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.call), "Path '" + c.path + "' is outside the depot, repository and workbench directories");
  }
  EXPECT_FALSE(fs::exists(outside_ / "written.md5"));
  EXPECT_FALSE(fs::exists(outside_ / "x.zsync"));
  EXPECT_EQ(errorOf([&] { layer().call("workbench_buildPackage", List{Value("../repository")}); }),
            "Invalid package dir '" + repository() + "'");
  EXPECT_EQ(errorOf([&] { layer().call("workbench_installPackage", List{Value(outside_ / "secret")}); }),
            "Invalid package file '" + outside_ / "secret" + "'");
  EXPECT_EQ(errorOf([&] { layer().call("workbench_buildPackage", List{Value("missing")}); }),
            "Package source dir '" + workbench() + "/missing' does not exist");
}

// ------------------------------------------------------------ packages

const char* const kControl =
    "[Package]\nversion: 2\ndepends: \n\n"
    "[Product]\ntype: localboot\nid: testprod\nname: Test product\nversion: 1.0\npriority: 0\n"
    "setupScript: setup.sh\n\n"
    "[ProductProperty]\ntype: unicode\nname: choice\neditable: False\nvalues: [\"a\", \"b\"]\ndefault: [\"a\"]\n\n"
    "[ProductProperty]\ntype: bool\nname: flag\ndefault: False\n\n"
    "[ProductProperty]\ntype: unicode\nname: mode\neditable: False\nvalues: [\"foo\", \"bar\"]\ndefault: [\"foo\"]\n\n"
    "[ProductDependency]\naction: setup\nrequiredProduct: base\nrequiredStatus: installed\n";

class PackageInstallTest : public DepotserverTest {
 protected:
  void SetUp() override {
    DepotserverTest::SetUp();
    writeFile(source() + "/ZUVO/control", kControl);
    writeFile(source() + "/ZUVO/preinst", "#!/bin/sh\necho \"pre $DEPOT_ID [$OLD_PRODUCT_VERSION] [$OLD_PACKAGE_VERSION]\" >> '" +
                                              outside_ / "env.txt'\necho said-by-preinst\n" + preinstTail_ + "\n");
    writeFile(source() + "/ZUVO/postinst", "#!/bin/sh\necho post >> '" + outside_ / "env.txt'\n");
    writeFile(source() + "/CLIENT_DATA/setup.sh", "setup\n");
    writeFile(source() + "/CLIENT_DATA/files/data.txt", "data\n");
    writeFile(source() + "/SERVER_DATA/srv/served.txt", "served\n");
  }
  std::string source() const { return workbench() + "/testprod"; }

  std::string build() { return layer().call("workbench_buildPackage", List{Value("testprod")}).str(); }

  Value installed(const char* productId = "testprod") {
    List entries = common::forceList(data_.call("productOnDepot_getObjects", List{}, Map{{"productId", productId}}));
    return entries.empty() ? Value() : entries.front();
  }
  bool unpackDirsLeft() {
    for (const auto& entry : fs::directory_iterator(root_ / "tmp"))
      if (entry.path().filename().string().starts_with(".zuvo.unpack.")) return true;
    return false;
  }
  /// A product entry on this depot as another installation left it.
  void addOnDepot(const char* productId, const char* packageVersion, bool locked) {
    data_.call("product_createObjects",
               List{Value(Map{{"type", "LocalbootProduct"}, {"id", productId}, {"productVersion", "1.0"},
                              {"packageVersion", packageVersion}})});
    data_.call("productOnDepot_createObjects",
               List{Value(Map{{"type", "ProductOnDepot"}, {"productId", productId}, {"productType", "LocalbootProduct"},
                              {"productVersion", "1.0"}, {"packageVersion", packageVersion}, {"depotId", kDepotId},
                              {"locked", locked}})});
  }
  void install(const std::string& package, Map kwargs = {}) {
    kwargs.set("tempDir", Value(root_ / "tmp"));
    layer().call("depot_installPackage", List{Value(package)}, std::move(kwargs));
  }

  std::string preinstTail_;
};

TEST_F(PackageInstallTest, InstallsFilesAndDataThenUninstalls) {
  const std::string package = build();
  EXPECT_EQ(package, workbench() + "/testprod/testprod_1.0-2.zuvo");
  EXPECT_EQ(readFile(package + ".md5"), sh("md5sum '" + package + "'").substr(0, 32));
  EXPECT_TRUE(fs::exists(package + ".zsync"));
  EXPECT_EQ(modeOf(package), 0660);

  LogCapture log;
  install(package);
  const Value entry = installed();
  ASSERT_FALSE(entry.isNone()) << log.joined();
  EXPECT_FALSE(obj(entry).getLocked().truthy());
  EXPECT_EQ(obj(entry).getProductVersion(), Value("1.0"));
  EXPECT_EQ(readFile(depot() + "/testprod/files/data.txt"), "data\n");
  EXPECT_EQ(readFile(root_ / "srv/served.txt"), "served\n");
  EXPECT_TRUE(fs::exists(depot() + "/testprod/testprod.files"));
  EXPECT_EQ(readFile(outside_ / "env.txt"), std::string("pre ") + kDepotId + " [] []\npost\n");
  EXPECT_TRUE(log.any("[preinst] said-by-preinst")) << log.joined();
  EXPECT_FALSE(unpackDirsLeft());
  EXPECT_EQ(common::forceList(data_.call("product_getObjects", List{}, Map{{"id", "testprod"}})).size(), 1u);
  EXPECT_EQ(common::forceList(data_.call("productProperty_getObjects", List{}, Map{{"productId", "testprod"}})).size(), 3u);
  EXPECT_EQ(common::forceList(data_.call("productDependency_getObjects", List{}, Map{{"productId", "testprod"}})).size(),
            1u);
  EXPECT_EQ(common::forceList(data_.call("productPropertyState_getObjects", List{},
                                         Map{{"productId", "testprod"}, {"objectId", kDepotId}}))
                .size(),
            3u);

  // A second installation sees the old versions.
  install(package);
  EXPECT_EQ(readFile(outside_ / "env.txt"),
            std::string("pre ") + kDepotId + " [] []\npost\npre " + kDepotId + " [1.0] [2]\npost\n");

  layer().call("depot_uninstallPackage", List{Value("testprod")});
  EXPECT_TRUE(installed().isNone());
  EXPECT_FALSE(fs::exists(depot() + "/testprod"));
  EXPECT_NE(errorOf([&] { layer().call("depot_uninstallPackage", List{Value("testprod")}); })
                .find("Product 'testprod' is not installed on depot '" + std::string(kDepotId) + "'"),
            std::string::npos);
}

// What a killed installation left (its unpack directory, its server-data
// staging in "/" and its client-data staging) goes with the next one; an
// unpack directory that a running installation holds stays.
TEST_F(PackageInstallTest, WhatAKilledInstallationLeftGoes) {
  const std::string package = build();
  writeFile(root_ / "tmp/.zuvo.unpack.Ab1cD/CLIENT_DATA.tar.gz", "half");
  writeFile(root_ / ".zuvo-extract-Ef2gH1/srv/big", "half");
  writeFile(depot() + "/testprod/.zuvo-extract-Ij3kL4/files/big", "half");
  writeFile(root_ / "tmp/.zuvo.unpack.Mn5oP/held", "in use");
  const int held = ::open((root_ / "tmp/.zuvo.unpack.Mn5oP").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  install(package);
  ::close(held);
  EXPECT_FALSE(fs::exists(root_ / "tmp/.zuvo.unpack.Ab1cD"));
  EXPECT_FALSE(fs::exists(root_ / ".zuvo-extract-Ef2gH1"));
  EXPECT_FALSE(fs::exists(depot() + "/testprod/.zuvo-extract-Ij3kL4"));
  EXPECT_TRUE(fs::exists(root_ / "tmp/.zuvo.unpack.Mn5oP/held"));
  EXPECT_EQ(readFile(depot() + "/testprod/files/data.txt"), "data\n");
}

// The package builder's packages install through this layer in each of its
// compressions: the depot then holds exactly the package's files.
TEST_F(PackageInstallTest, PackagesOfThePackageBuilderInstallInEachCompression) {
  ZUVO_REQUIRE_SANDBOX();
  test::Sandbox box;
  box.usePrivateTmp();
  box.setWorkingDirectory("/tmp/work");
  fs::create_directories(box.tmpDir() + "/work");
  fs::copy(source(), box.tmpDir() + "/src", fs::copy_options::recursive);
  for (const char* compression : {"zstd", "bz2", "gz"}) {
    SCOPED_TRACE(compression);
    auto built = box.run("zuvo-makepackage", {"-q", "--no-set-rights", "--compression", compression, "/tmp/src"});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    LogCapture log;
    install(box.tmpDir() + "/work/testprod_1.0-2.zuvo");
    ASSERT_FALSE(installed().isNone()) << log.joined();
    auto diff = runProcess({"diff", "-r", "--exclude=testprod.files", source() + "/CLIENT_DATA", depot() + "/testprod"});
    EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
    EXPECT_TRUE(fs::exists(depot() + "/testprod/testprod.files"));
    EXPECT_EQ(readFile(root_ / "srv/served.txt"), "served\n");
    EXPECT_FALSE(unpackDirsLeft());
    layer().call("depot_uninstallPackage", List{Value("testprod")});
    fs::remove_all(root_ / "srv");
  }
}

// Client-data archives that GNU tar reads differently from libarchive, in
// each compression, followed by a second client-data archive that writes
// below the link GNU tar would plant: the installation fails naming the
// member, and nothing lands outside the product's directory.
TEST_F(PackageInstallTest, ArchivesTheReadersReadDifferentlyAreRefused) {
  fs::create_directories(root_ / "outside");
  struct Case {
    std::string form, refused;
  };
  for (const char* compression : {"gz", "zstd", ""}) {
    const std::string suffix = std::string(compression) == "gz" ? ".tar.gz" : ".tar";
    for (const Case& c : std::vector<Case>{{"global-size", "dev"}, {"global-linkpath", "harmless"}, {"ustarX00", "up"}}) {
      SCOPED_TRACE(c.form + " " + compression);
      const std::string package = repository() + "/testprod_1.0-2.zuvo";
      // From the product's directory depot/testprod, "../../outside" is root_/outside.
      test::writeDisagreeingPackage(package, "ZUVO.tar.gz", "control", kControl, "../../outside",
                                    {{"CLIENT_DATA" + suffix, c.form, compression},
                                     {"CLIENT_DATA.custom" + suffix, "through-harmless", compression}});
      const std::string error = errorOf([&] { install(package, Map{{"force", true}}); });
      EXPECT_EQ(error.rfind("Failed to install package '" + package + "' on depot '", 0), 0u) << error;
      EXPECT_NE(error.find("Refusing archive member '" + c.refused + "'"), std::string::npos) << error;
      EXPECT_TRUE(fs::is_empty(root_ / "outside"));
      for (auto it = fs::recursive_directory_iterator(depot()); it != fs::recursive_directory_iterator(); ++it)
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(it->path()))) << it->path();
      EXPECT_FALSE(unpackDirsLeft());
    }
  }
}

// Cpio client-data and control archives that GNU cpio reads otherwise than
// libarchive are refused naming the member; a tar archive under a cpio name
// is read as tar. Nothing lands outside the product's directory.
TEST_F(PackageInstallTest, CpioArchivesAreJudgedAsGnuCpioReadsThem) {
  fs::create_directories(root_ / "outside");
  struct Case {
    std::string label;
    test::InnerArchive inner;
    bool accepted;
    std::string refused = "l";
    bool cpioOuter = false;
  };
  // GNU cpio would link "b" to the link that replaced the file it shares
  // an inode with: the name given twice is refused.
  const std::string deep =
      "d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16/d17/d18/d19/d20/d21/d22/d23/a";
  const std::vector<Case> cases = {
      {"hard links in the control part of a cpio package",
       {"ZUVO.custom.cpio.gz", "cpio-hardlink-newc", "gz"}, false, deep, true},
      {"hard links in a cpio package itself", {"", "cpio-hardlink-newc", ""}, false, deep, true},
      {"newc client data", {"CLIENT_DATA.cpio.gz", "newc-blank-check", "gz"}, false},
      {"odc client data", {"CLIENT_DATA.cpio", "odc-blank-dev", ""}, false},
      {"newc control part", {"ZUVO.custom.cpio.gz", "newc-blank-check", "gz"}, false},
      {"pax tar named cpio", {"CLIENT_DATA.cpio.gz", "pax-size", "gz"}, true},
      {"newc hard links", {"CLIENT_DATA.cpio", "cpio-hardlink-newc", ""}, false, deep},
      {"crc hard links", {"CLIENT_DATA.cpio.gz", "cpio-hardlink-crc", "gz"}, false, deep},
      {"odc hard links", {"CLIENT_DATA.cpio.zstd", "cpio-hardlink-odc", "zstd"}, false, deep},
      {"hard links in the control part", {"ZUVO.custom.cpio.gz", "cpio-hardlink-newc", "gz"}, false, deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string package = repository() + "/testprod_1.0-2.zuvo";
    test::writeDisagreeingPackage(package, "ZUVO.tar.gz", "control", kControl, root_ / "outside", {c.inner},
                                  c.cpioOuter);
    const std::string error = errorOf([&] { install(package, Map{{"force", true}}); });
    if (c.accepted) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_EQ(readFile(depot() + "/testprod/plain").size(), 1536u);
      EXPECT_FALSE(fs::exists(fs::symlink_status(depot() + "/testprod/l")));
    } else {
      EXPECT_EQ(error.rfind("Failed to install package '" + package + "' on depot '", 0), 0u) << error;
      // An inner archive's member, or the package file's own member (as
      // "-x" refuses it: no plain inner archive).
      EXPECT_TRUE(error.find("Refusing archive member '" + c.refused + "'") != std::string::npos ||
                  error.find("member '" + c.refused + "' is no plain inner archive") != std::string::npos)
          << error;
    }
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
    EXPECT_FALSE(unpackDirsLeft());
    fs::remove_all(depot() + "/testprod");
  }
}

// A name given twice, in the package file or in an inner archive, is
// refused as "-x" refuses it: GNU tar would let the later replace the
// earlier, libarchive's readers take the first.
TEST_F(PackageInstallTest, ANameGivenTwiceIsRefused) {
  struct Case {
    std::string label;
    std::vector<test::InnerArchive> inner;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"inner archive", {{"CLIENT_DATA.tar.gz", "repeated-name", "gz"}}, "Refusing archive member 'name'"},
      {"package file",
       {{"CLIENT_DATA.tar.gz", "through-harmless", "gz"}, {"CLIENT_DATA.tar.gz", "repeated-name", "gz"}},
       "member 'CLIENT_DATA.tar.gz' is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string package = repository() + "/testprod_1.0-2.zuvo";
    test::writeDisagreeingPackage(package, "ZUVO.tar.gz", "control", kControl, "x", c.inner);
    const std::string error = errorOf([&] { install(package, Map{{"force", true}}); });
    EXPECT_NE(error.find(c.refused), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(depot() + "/testprod/name"));
    EXPECT_FALSE(unpackDirsLeft());
    fs::remove_all(depot() + "/testprod");
  }
}

// A base client-data archive plants the link "u2" -> "."; the custom one
// holds a link that is inside at its depth below "u2/u2" and a file below
// that link's name; the same as server data going to "/". Client data goes
// through no link, server data through none the package made: the
// installation fails naming "u2", and nothing lands outside.
TEST_F(PackageInstallTest, NoMergeThroughALinkThePackagePlanted) {
  fs::create_directories(root_ / "outside");
  for (const char* data : {"CLIENT_DATA", "SERVER_DATA"}) {
    for (const char* compression : {"gz", "zstd"}) {
      SCOPED_TRACE(std::string(data) + " " + compression);
      const std::string suffix = std::string(compression) == "gz" ? ".tar.gz" : ".tar";
      const std::string package = repository() + "/testprod_1.0-2.zuvo";
      // From the product's directory depot/testprod, "../../outside" is root_/outside.
      test::writeDisagreeingPackage(package, "ZUVO.tar.gz", "control", kControl, "../../outside",
                                    {{data + suffix, "plant-self", compression},
                                     {data + std::string(".custom") + suffix, "through-self", compression}});
      const std::string error = errorOf([&] { install(package, Map{{"force", true}}); });
      EXPECT_NE(error.find("Archive member 'u2/u2/z3' lies below the link 'u2'"), std::string::npos) << error;
      EXPECT_TRUE(fs::is_empty(root_ / "outside"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(depot() + "/testprod/z3")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "z3")));
      EXPECT_FALSE(unpackDirsLeft());
      fs::remove_all(depot() + "/testprod");
      fs::remove(root_ / "u2");
    }
  }
}

// One inner archive of a hand-made package file: its member name (the
// compression by its suffix) and its files.
struct Part {
  std::string member;
  std::map<std::string, std::string> files;
};

// Writes the package file `path` (plain tar) of `parts`, in this order.
void writeParts(const fs::path& work, const std::string& path, const std::vector<Part>& parts) {
  fs::remove_all(work);
  fs::create_directories(work / "outer");
  std::string names;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path dir = work / ("part" + std::to_string(i));
    std::string files;
    for (const auto& [name, text] : parts[i].files) {
      writeFile(dir / name, text);
      files += " '" + name + "'";
    }
    const std::string& member = parts[i].member;
    const std::string compress = member.ends_with(".zstd") ? "zstd -q -c" : member.ends_with(".gz") ? "gzip -n -c" : "cat";
    sh("cd '" + dir.string() + "' && tar --format=pax -cf -" + files + " | " + compress + " > '" +
       (work / "outer" / member).string() + "'");
    names += " '" + member + "'";
  }
  sh("rm -f '" + path + "' && tar --format=ustar -cf '" + path + "' -C '" + (work / "outer").string() + "' --" + names);
}

// Outer members that the older flows once picked by patterns ("ZUVO*"
// searched anywhere in the name, and GNU tar reading every other member's
// name as a wildcard to exclude) and the newer code by "ZUVO.*": each
// package is read alike by "-x" (extraction with the custom parts
// separated), by "-i" (the package manager reading the control part) and
// by the depot's installation, with the external programs confined and,
// Landlock turned off, by the internal way; or every one of them refuses
// it, naming the members. No package makes two layers run or install
// different things.
TEST_F(PackageInstallTest, EveryLayerPicksTheSamePartsOrRefusesThePackage) {
  const std::string ran = root_ / "ran.txt";
  auto control = [&](const std::string& name, const std::string& script) {
    std::map<std::string, std::string> files{{"control", std::regex_replace(std::string(kControl), std::regex("Test product"), name)}};
    if (!script.empty()) files["postinst"] = "#!/bin/sh\necho " + script + " >> '" + ran + "'\n";
    return files;
  };
  const std::map<std::string, std::string> zstdData{{"same.txt", "zstd\n"}}, gzData{{"same.txt", "gz\n"}};
  struct Case {
    std::string label;
    std::vector<Part> parts;
    std::string refused;      // what every layer's error names; empty: accepted
    std::string script;       // what the depot's postinst says; empty: none runs
    std::string productName;  // the control file every layer reads
    std::string clientData;   // same.txt as installed
  };
  const std::vector<Case> cases = {
      {"a member whose name is a wildcard for the control part",
       {{"ZUVO.tar.zstd", control("Test product", "")},
        {"ZUV[O].tar.zstd", control("Hidden", "hidden")},
        {"CLIENT_DATA.tar.gz", gzData}},
       "", "", "Test product", "gz\n"},
      {"a member that merely contains ZUVO",
       {{"ZUVO.tar.gz", control("Test product", "")}, {"xZUVO.tar.zstd", control("Hidden", "hidden")}},
       "", "", "Test product", ""},
      {"a member that begins with ZUVO",
       {{"ZUVO.tar.gz", control("Test product", "")}, {"ZUVOx.tar.gz", control("Hidden", "hidden")}},
       "'ZUVOx.tar.gz' begins with 'ZUVO' but is no such part", "", "", ""},
      {"two control parts of one name",
       {{"ZUVO.tar.gz", control("Test product", "")}, {"ZUVO.tar.zstd", control("Hidden", "hidden")}},
       "members 'ZUVO.tar.gz' and 'ZUVO.tar.zstd' are both the part 'ZUVO'", "", "", ""},
      {"two client-data archives of one name",
       {{"ZUVO.tar.gz", control("Test product", "")},
        {"CLIENT_DATA.tar.zstd", zstdData},
        {"CLIENT_DATA.tar.gz", gzData}},
       "members 'CLIENT_DATA.tar.zstd' and 'CLIENT_DATA.tar.gz' are both the part 'CLIENT_DATA'", "", "", ""},
      {"two custom control parts",
       {{"ZUVO.tar.gz", control("Test product", "")},
        {"ZUVO.a.tar.gz", control("Custom a", "a")},
        {"ZUVO.b.tar.gz", control("Custom b", "b")}},
       "members 'ZUVO.a.tar.gz' and 'ZUVO.b.tar.gz' carry two custom names ('a' and 'b')", "", "", ""},
      {"a custom name with a dot beside another",
       {{"ZUVO.tar.gz", control("Test product", "")},
        {"ZUVO.x.y.tar.gz", control("Custom x.y", "xy")},
        {"ZUVO.z.tar.zstd", control("Custom z", "z")}},
       "members 'ZUVO.z.tar.zstd' and 'ZUVO.x.y.tar.gz' carry two custom names ('z' and 'x.y')", "", "", ""},
      {"a custom control part and custom client data of another name",
       {{"ZUVO.tar.gz", control("Test product", "")},
        {"ZUVO.a.tar.gz", control("Custom a", "a")},
        {"CLIENT_DATA.b.tar.gz", gzData}},
       "members 'ZUVO.a.tar.gz' and 'CLIENT_DATA.b.tar.gz' carry two custom names ('a' and 'b')", "", "", ""},
      {"two custom client-data archives holding one path",
       {{"ZUVO.tar.gz", control("Test product", "")},
        {"CLIENT_DATA.a.tar.zstd", zstdData},
        {"CLIENT_DATA.b.tar.gz", gzData}},
       "members 'CLIENT_DATA.a.tar.zstd' and 'CLIENT_DATA.b.tar.gz' carry two custom names ('a' and 'b')", "", "", ""},
      {"a custom control part before its base part",
       {{"ZUVO.acme.tar.gz", control("Custom product", "custom")},
        {"ZUVO.tar.gz", control("Test product", "base")},
        {"CLIENT_DATA.tar.zstd", zstdData},
        {"CLIENT_DATA.acme.tar.gz", gzData}},
       "", "custom", "Custom product", "gz\n"},
  };
  const std::string package = repository() + "/testprod_1.0-2.zuvo";
  for (const Case& c : cases) {
    writeParts(outside_ / "parts", package, c.parts);
    for (const bool confined : {true, false}) {
      SCOPED_TRACE(c.label + (confined ? ", confined" : ", without Landlock"));
      common::set_landlock_off_for_tests(!confined);
      // -x
      const fs::path extracted = outside_ / "x";
      fs::remove_all(extracted);
      common::package::ZuvoPackage shown;
      common::package::ExtractPackageOptions separated;
      separated.custom_separated = true;
      const std::string xError = errorOf([&] { shown.extract_package_archive(package, extracted, separated); });
      // -i
      std::optional<common::package::ZuvoPackage> read;
      const std::string iError = errorOf([&] { read.emplace(package); });
      // the depot
      fs::remove(ran);
      LogCapture log;
      const std::string depotError = errorOf([&] { install(package, Map{{"force", true}}); });
      common::set_landlock_off_for_tests(false);
      if (!c.refused.empty()) {
        for (const std::string* error : {&xError, &iError, &depotError})
          EXPECT_NE(error->find(c.refused), std::string::npos) << *error;
        EXPECT_FALSE(fs::exists(ran));
        EXPECT_TRUE(installed().isNone());
      } else {
        EXPECT_EQ(xError, "(no error)");
        EXPECT_EQ(iError, "(no error)");
        ASSERT_EQ(depotError, "(no error)") << log.joined();
        EXPECT_EQ(fs::exists(ran) ? readFile(ran) : std::string(), c.script.empty() ? "" : c.script + "\n");
        EXPECT_EQ(shown.product->getName(), Value(c.productName));
        EXPECT_EQ(read->product->getName(), Value(c.productName));
        List products = common::forceList(data_.call("product_getObjects", List{}, Map{{"id", "testprod"}}));
        ASSERT_EQ(products.size(), 1u);
        EXPECT_EQ(obj(products.front()).get("name"), Value(c.productName));
        const std::string installedData = depot() + "/testprod/same.txt";
        EXPECT_EQ(fs::exists(installedData) ? readFile(installedData) : std::string(), c.clientData);
        // "-x" shows the control part the depot read under "ZUVO" (and
        // its custom variant beside it), without the hidden script.
        EXPECT_FALSE(fs::exists(extracted / "ZUVO/postinst") && c.script.empty());
        layer().call("depot_uninstallPackage", List{Value("testprod")});
      }
      EXPECT_FALSE(unpackDirsLeft());
      fs::remove_all(depot() + "/testprod");
    }
  }
}

// Client-data archives on which a program and a library could decide
// otherwise (headers GNU tar and libarchive name differently, compressions
// a decompressing program and a library judge differently): "-x", "-i"
// and the depot's installation, with the programs confined and with
// Landlock turned off, either all refuse the package, naming the same
// cause, or all take the same files.
TEST_F(PackageInstallTest, EveryLayerAndWayDecidesAlikeOnTheSameBytes) {
  fs::create_directories(root_ / "outside");
  struct Case {
    std::string label;
    test::InnerArchive inner;
    std::string refused;  // what every layer's error says; empty: accepted
    std::string file;     // accepted: the file every layer wrote
  };
  const std::vector<Case> cases = {
      {"a GNU long name followed by a pax path, zstd", {"CLIENT_DATA.tar.zstd", "gnu-long-pax-path", "zstd"},
       "its readers disagree", ""},
      {"a GNU long name followed by a pax path, gzip", {"CLIENT_DATA.tar.gz", "gnu-long-pax-path", "gz"},
       "its readers disagree", ""},
      {"an old GNU names member", {"CLIENT_DATA.tar.zstd", "oldgnu-names", "zstd"},
       "Refusing archive member 'names': not a file, directory or link", ""},
      {"a volume label", {"CLIENT_DATA.tar", "volume-label", ""},
       "Refusing archive member 'label': not a file, directory or link", ""},
      {"a symbolic link with data", {"CLIENT_DATA.tar.zstd", "symlink-with-data", "zstd"},
       "a symbolic link carries data", ""},
      {"a symbolic link with data, plain", {"CLIENT_DATA.tar", "symlink-with-data", ""}, "a symbolic link carries data",
       ""},
      {"a .tar.gz holding zstd", {"CLIENT_DATA.tar.gz", "through-harmless", "zstd"}, "failed", ""},
      {"a .tar.gz holding plain tar", {"CLIENT_DATA.tar.gz", "through-harmless", ""}, "failed", ""},
      {"a gzip with a bad check", {"CLIENT_DATA.tar.gz", "through-harmless", "gz-bad-crc"}, "failed", ""},
      {"bytes after the last zstd frame", {"CLIENT_DATA.tar.zstd", "through-harmless", "zstd-trailing"}, "failed", ""},
      {"a zstd stream beginning with a skippable frame",
       {"CLIENT_DATA.tar.zstd", "through-harmless", "zstd-skippable"}, "", "harmless/planted.txt"},
  };
  const std::string package = repository() + "/testprod_1.0-2.zuvo";
  for (const Case& c : cases) {
    test::writeDisagreeingPackage(package, "ZUVO.tar.gz", "control", kControl, "../../outside", {c.inner});
    for (const bool confined : {true, false}) {
      SCOPED_TRACE(c.label + (confined ? ", confined" : ", without Landlock"));
      common::set_landlock_off_for_tests(!confined);
      const fs::path extracted = outside_ / "x";
      fs::remove_all(extracted);
      const std::string xError =
          errorOf([&] { common::package::ZuvoPackage().extract_package_archive(package, extracted); });
      const std::string iError = errorOf([&] { common::package::ZuvoPackage read(package); });
      LogCapture log;
      const std::string depotError = errorOf([&] { install(package, Map{{"force", true}}); });
      common::set_landlock_off_for_tests(false);
      if (c.refused.empty()) {
        EXPECT_EQ(xError, "(no error)");
        EXPECT_EQ(iError, "(no error)");
        ASSERT_EQ(depotError, "(no error)") << log.joined();
        EXPECT_EQ(readFile(extracted / "CLIENT_DATA" / c.file), "planted\n");
        EXPECT_EQ(readFile(depot() + "/testprod/" + c.file), "planted\n");
        layer().call("depot_uninstallPackage", List{Value("testprod")});
      } else {
        EXPECT_NE(xError.find(c.refused), std::string::npos) << xError;
        EXPECT_EQ(iError, "(no error)");  // the control part is sound
        EXPECT_NE(depotError.find(c.refused), std::string::npos) << depotError;
        EXPECT_TRUE(!fs::exists(extracted) || fs::is_empty(extracted));
        const std::string product = depot() + "/testprod";
        EXPECT_TRUE(!fs::exists(product) || fs::is_empty(product));
      }
      EXPECT_TRUE(fs::is_empty(root_ / "outside"));
      EXPECT_FALSE(unpackDirsLeft());
      fs::remove_all(depot() + "/testprod");
    }
  }
}

// A client-data member whose name holds a line feed, which the package
// content file cannot list: the installation refuses the archive, in each
// compression and way, before any of its files lands in the product's
// directory.
TEST_F(PackageInstallTest, AClientDataNameWithALineFeedIsRefusedBeforeAnythingLands) {
  const std::string package = repository() + "/testprod_1.0-2.zuvo";
  for (const std::string compression : {"gz", "zstd"}) {
    test::writeDisagreeingPackage(package, "ZUVO.tar.gz", "control", kControl, "x",
                                  {{"CLIENT_DATA.tar." + compression, "line-feed-name", compression}});
    for (const bool confined : {true, false}) {
      SCOPED_TRACE(compression + (confined ? ", confined" : ", without Landlock"));
      common::set_landlock_off_for_tests(!confined);
      const std::string error = errorOf([&] { install(package, Map{{"force", true}}); });
      common::set_landlock_off_for_tests(false);
      EXPECT_NE(error.find("Refusing archive member 'x\\ny': its name holds a line break"), std::string::npos)
          << error;
      const std::vector<std::string> left =
          fs::exists(depot() + "/testprod") ? test::listTree(depot() + "/testprod") : std::vector<std::string>{};
      EXPECT_EQ(left, std::vector<std::string>{});
      EXPECT_FALSE(unpackDirsLeft());
      fs::remove_all(depot() + "/testprod");
    }
  }
}

// As root, a cpio package's server data (GNU cpio confined, or the
// internal way) and what "-x" shows of it keep no set-user or set-group
// bit: cpio members get no owners from the archive in either way.
TEST_F(PackageInstallTest, CpioServerDataKeepsNoSetIdBitsInAnyWay) {
  ZUVO_REQUIRE_ROOT("the set-user bit stays only for root");
  const fs::path work = outside_.path();
  const fs::path tree = work / "tree";
  writeFile(tree / "srv/tool", "tool\n");
  fs::create_directories(tree / "srv/shared");
  ASSERT_EQ(::chmod((tree / "srv/tool").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((tree / "srv/shared").c_str(), 02775), 0);
  sh("cd '" + tree.string() + "' && printf 'srv/tool\\nsrv/shared\\n' | cpio -o -H newc --quiet | gzip -n > '" +
     (work / "server.cpio.gz").string() + "'");
  const std::string package = repository() + "/testprod_1.0-2.zuvo";
  test::writeDisagreeingPackage(package, "ZUVO.tar.gz", "control", kControl, "x",
                                {{"SERVER_DATA.cpio.gz", "@" + (work / "server.cpio.gz").string(), ""}});
  for (const bool confined : {true, false}) {
    SCOPED_TRACE(confined ? "confined" : "without Landlock");
    common::set_landlock_off_for_tests(!confined);
    const fs::path shown = work / "x";
    fs::remove_all(shown);
    common::package::ZuvoPackage().extract_package_archive(package, shown);
    LogCapture log;
    const std::string error = errorOf([&] { install(package, Map{{"force", true}}); });
    common::set_landlock_off_for_tests(false);
    ASSERT_EQ(error, "(no error)") << log.joined();
    for (const fs::path& top : {fs::path(root_.path()), shown / "SERVER_DATA"}) {
      SCOPED_TRACE(top.string());
      EXPECT_EQ(modeOf(top / "srv/tool"), 0755);
      EXPECT_EQ(modeOf(top / "srv/shared"), 0775);
    }
    layer().call("depot_uninstallPackage", List{Value("testprod")});
    fs::remove_all(root_ / "srv");
  }
}

// Random tar and cpio archives (support/random_archives.hpp) as a
// package's client data or server data, installed with the external
// programs confined by the kernel and, Landlock turned off as on a kernel
// without it, all by the internal way: the installation writes exactly the
// members libarchive lists or fails naming what it refused, and nothing
// lands beside the product's directory or the server data's members.
TEST_F(PackageInstallTest, RandomArchivesInstallWhatLibarchiveListsOrAreRefused) {
  fs::create_directories(root_ / "outside");
  // The entries of "/" that no installation makes.
  auto others = [&] {
    std::vector<std::string> out;
    for (const std::string& entry : test::listTree(root_.path()))
      if (!entry.starts_with("depot") && !entry.starts_with("repository") && !entry.starts_with("tmp"))
        out.push_back(entry);
    return out;
  };
  auto clientData = [&] {
    std::vector<std::string> out;
    if (fs::exists(depot() + "/testprod"))
      for (const std::string& entry : test::listTree(depot() + "/testprod"))
        if (entry != "testprod.files") out.push_back(entry);
    return out;
  };
  const std::vector<std::string> untouched = others();
  const std::vector<std::uint64_t> seeds = test::randomArchiveSeeds(8);
  for (std::size_t n = 0; n < seeds.size(); ++n) {
    const std::uint64_t seed = seeds[n];
    SCOPED_TRACE("seed " + std::to_string(seed) + " (run again with ZUVO_ARCHIVE_SEED=" + std::to_string(seed) + ")");
    TempDir dir;
    const std::string archive = test::writeRandomArchive(seed, dir / "r", root_ / "outside");
    ASSERT_FALSE(archive.empty());
    std::vector<common::package::ArchiveMember> listed;
    try {
      listed = common::package::list_archive_members(archive);
    } catch (const Exception&) {
      // unreadable for libarchive: refused below
    }
    const bool serverData = n % 2 == 1;
    const std::string member = (serverData ? "SERVER_DATA" : "CLIENT_DATA") + archive.substr((dir / "r").size());
    std::vector<std::string> errors;
    for (const bool confined : {true, false}) {
      SCOPED_TRACE(member + (confined ? " confined" : " without Landlock"));
      common::set_landlock_off_for_tests(!confined);
      const std::string package = repository() + "/testprod_1.0-2.zuvo";
      test::writeDisagreeingPackage(package, "ZUVO.tar.gz", "control", kControl, "x", {{member, "@" + archive, ""}});
      LogCapture log;
      const std::string error = errorOf([&] { install(package, Map{{"force", true}}); });
      common::set_landlock_off_for_tests(false);
      errors.push_back(error == "(no error)" ? "" : error);
      std::vector<std::string> expected = untouched;
      if (errors.back().empty()) {
        EXPECT_EQ(serverData ? std::vector<std::string>{} : test::pathsMadeBy(listed), clientData()) << log.joined();
        if (serverData) {
          const std::vector<std::string> made = test::pathsMadeBy(listed);
          expected.insert(expected.end(), made.begin(), made.end());
          std::sort(expected.begin(), expected.end());
        }
      } else {
        EXPECT_EQ(error.rfind("Failed to install package '" + package + "' on depot '", 0), 0u) << error;
        EXPECT_NE(error.find("Refusing "), std::string::npos) << error;
        EXPECT_EQ(clientData(), std::vector<std::string>{});
      }
      EXPECT_EQ(others(), expected);
      EXPECT_TRUE(fs::is_empty(root_ / "outside"));
      EXPECT_FALSE(unpackDirsLeft());
      fs::remove_all(depot() + "/testprod");
      for (const std::string& entry : others())
        if (std::find(untouched.begin(), untouched.end(), entry) == untouched.end()) fs::remove_all(root_ / entry);
    }
    EXPECT_EQ(errors[0].empty(), errors[1].empty()) << "confined: " << errors[0] << "\nwithout: " << errors[1];
  }
}

TEST_F(PackageInstallTest, LockedProductRefusedUnlessForced) {
  const std::string package = build();
  addOnDepot("testprod", "1", true);
  EXPECT_EQ(errorOf([&] { install(package); }),
            "Failed to install package '" + package + "' on depot '" + kDepotId +
                "': Product 'testprod' currently locked on depot '" + kDepotId + "', use argument 'force' to ignore");
  EXPECT_FALSE(fs::exists(depot() + "/testprod"));
  install(package, Map{{"force", true}});
  EXPECT_FALSE(obj(installed()).getLocked().truthy());
  EXPECT_EQ(obj(installed()).getPackageVersion(), Value("2"));
}

TEST_F(PackageInstallTest, FailingPreinstLeavesTheProductLockedAndNothingExtracted) {
  preinstTail_ = "exit 3";
  SetUp();
  const std::string package = build();
  const std::string error = errorOf([&] { install(package); });
  EXPECT_EQ(error.rfind("Failed to install package '" + package + "' on depot '", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(depot() + "/testprod"));
  EXPECT_TRUE(obj(installed()).getLocked().truthy());
  EXPECT_EQ(readFile(outside_ / "env.txt"), std::string("pre ") + kDepotId + " [] []\n");  // no postinst
  EXPECT_FALSE(unpackDirsLeft());
}

TEST_F(PackageInstallTest, TruncatedPackageFailsClearly) {
  const std::string package = build();
  const std::string bytes = readFile(package);
  writeFile(repository() + "/cut.zuvo", bytes.substr(0, bytes.size() / 3));
  const std::string error = errorOf([&] { install(repository() + "/cut.zuvo"); });
  EXPECT_EQ(error.rfind("Failed to install package '" + repository() + "/cut.zuvo' on depot '", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(depot() + "/testprod"));
  EXPECT_FALSE(unpackDirsLeft());
  EXPECT_EQ(errorOf([&] { install(repository() + "/none.zuvo"); }),
            "Failed to install package '" + repository() + "/none.zuvo' on depot '" + kDepotId + "': Package file '" +
                repository() + "/none.zuvo' does not exist or can not be accessed.");
}

TEST_F(PackageInstallTest, NonEditableDefaultsAreReducedToPossibleValues) {
  const std::string package = build();
  struct Case {
    List given;
    Value expected;
  };
  const Case cases[] = {{List{"b", "c"}, Value(List{"b"})}, {List{"c"}, Value(List{"a"})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Value(c.given).repr());
    install(package, Map{{"propertyDefaultValues", Value(Map{{"choice", Value(c.given)}})}});
    List states = common::forceList(data_.call(
        "productPropertyState_getObjects", List{},
        Map{{"productId", "testprod"}, {"objectId", kDepotId}, {"propertyId", "choice"}}));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(obj(states.front()).getValues(), c.expected);
  }
}


TEST_F(PackageInstallTest, ForcedProductIdAndPackageDependencies) {
  const std::string package = build();
  install(package, Map{{"forceProductId", "renamed"}});
  ASSERT_FALSE(installed("renamed").isNone());
  EXPECT_TRUE(installed("testprod").isNone());
  EXPECT_TRUE(fs::exists(depot() + "/renamed/files/data.txt"));
  EXPECT_EQ(common::forceList(data_.call("productProperty_getObjects", List{}, Map{{"productId", "renamed"}})).size(), 3u);
  EXPECT_EQ(common::forceList(data_.call("productDependency_getObjects", List{}, Map{{"productId", "renamed"}})).size(),
            1u);

  // Package dependencies against what this depot holds.
  DepotserverPackageManager& manager = layer().packageManager();
  addOnDepot("base", "3", false);
  manager.checkDependencies(List{Value(Map{{"package", "base"}, {"condition", ">="}, {"version", "1.0-2"}})});
  EXPECT_NE(errorOf([&] {
              manager.checkDependencies(List{Value(Map{{"package", "base"}, {"condition", ">"}, {"version", "1.0-4"}})});
            }).find("Unfulfilled package dependency"),
            std::string::npos);
  EXPECT_EQ(errorOf([&] {
              manager.checkDependencies(List{Value(Map{{"package", "absent"}, {"condition", Value()}, {"version", Value()}})});
            }),
            "Dependent package 'absent' not installed");
}

/// A client of this depot, as the client-to-depot mapping finds it.
class ClientOfDepotTest : public PackageInstallTest {
 protected:
  void SetUp() override {
    PackageInstallTest::SetUp();
    data_.call("host_createObjects", List{Value(Map{{"type", "ZuvoClient"}, {"id", kClient}})});
    data_.call("config_createObjects", List{Value(Map{{"type", "UnicodeConfig"},
                                                      {"id", "clientconfig.depot.id"},
                                                      {"defaultValues", Value(List{kDepotId})}})});
    data_.call("configState_insertObject", List{Value(Map{{"type", "ConfigState"},
                                                          {"configId", "clientconfig.depot.id"},
                                                          {"objectId", kClient},
                                                          {"values", Value(List{kDepotId})}})});
  }
  Value clientValues(const char* propertyId) {
    List states = common::forceList(
        store_.call("productPropertyState_getObjects", List{},
                    Map{{"productId", "testprod"}, {"objectId", kClient}, {"propertyId", propertyId}}));
    return states.empty() ? Value() : obj(states.front()).getValues();
  }
  static constexpr const char* kClient = "client.domain.test";
};

TEST_F(ClientOfDepotTest, ClientStatesOfFixedPropertiesAreCorrected) {
  const std::string package = build();
  install(package);
  // A later package makes "flag" fixed to true and false; the client states
  // hold values the earlier package allowed.
  struct Case {
    const char* propertyId;
    List stored;
    Value expected;  // none: the state is deleted
  };
  const Case cases[] = {
      {"flag", List{"TRUE"}, Value(List{true})},
      {"mode", List{"Foo"}, Value(List{"foo"})},
      {"choice", List{"gone"}, Value()},
      {"choice", List{"b"}, Value(List{"b"})},
  };
  std::string control = kControl;
  control.replace(control.find("name: flag\n"), 11, "name: flag\neditable: False\nvalues: [true, false]\n");
  writeFile(source() + "/ZUVO/control", control);
  const std::string second = build();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.propertyId) + " " + Value(c.stored).repr());
    store_.call("productPropertyState_insertObject",
                List{Value(Map{{"type", "ProductPropertyState"}, {"productId", "testprod"}, {"propertyId", c.propertyId},
                               {"objectId", kClient}, {"values", Value(c.stored)}})});
    LogCapture log;
    install(second);
    EXPECT_EQ(clientValues(c.propertyId), c.expected) << log.joined();
    EXPECT_FALSE(obj(installed()).getLocked().truthy());
  }
}

TEST_F(ClientOfDepotTest, UninstallRefusedWhileClientsHaveTheProduct) {
  const std::string package = build();
  install(package);
  data_.call("productOnClient_insertObject",
             List{Value(Map{{"type", "ProductOnClient"}, {"productId", "testprod"}, {"productType", "LocalbootProduct"},
                            {"clientId", kClient}, {"installationStatus", "installed"}, {"actionRequest", "setup"},
                            {"productVersion", "1.0"}, {"packageVersion", "2"}})});
  // Without the configuration, removal of a product in use is allowed.
  struct Case {
    Value allowInUse;  // none: no configuration
    bool force;
    std::string error;
  };
  const std::string refused = "Failed to uninstall product 'testprod' on depot '" + std::string(kDepotId) +
                              "': Product 'testprod' currently installed on 1 clients action requests set on 1 "
                              "clients, use argument 'force' to ignore";
  const Case cases[] = {
      {Value(false), false, refused},
      {Value(false), true, "(no error)"},
      {Value(true), false, "(no error)"},
      {Value(), false, "(no error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowInUse.repr() + (c.force ? " forced" : ""));
    data_.call("config_deleteObjects", List{Value(Map{{"type", "BoolConfig"}, {"id", "allow_to_remove_package_in_use"}})});
    if (!c.allowInUse.isNone())
      data_.call("config_createObjects", List{Value(Map{{"type", "BoolConfig"},
                                                        {"id", "allow_to_remove_package_in_use"},
                                                        {"defaultValues", Value(List{c.allowInUse})}})});
    if (installed().isNone()) install(package);
    EXPECT_EQ(errorOf([&] {
                layer().call("depot_uninstallPackage", List{Value("testprod")}, Map{{"force", c.force}});
              }),
              c.error);
    EXPECT_EQ(installed().isNone(), c.error == "(no error)");
    EXPECT_EQ(fs::exists(depot() + "/testprod"), c.error != "(no error)");
  }
}


// The pigz setting is read from the main configuration file in its TOML
// form too (as written by the service's setup): a gzip package installs,
// "use_pigz = false" switches pigz off, and a file that no form reads fails
// naming the file.
TEST_F(PackageInstallTest, GzipPackageInstallsWithTheMainConfigurationInTomlForm) {
  const std::string package = build();
  install(package);  // the older library's group constants come from the older form
  layer().call("depot_uninstallPackage", List{Value("testprod")});
  const std::string conf = root_ / "etc/zuvo/zuvo.conf";
  const std::string toml = std::string("[host]\nid = \"") + kDepotId +
                           "\"\nkey = \"0123456789abcdef0123456789abcdef\"\nserver-role = \"depotserver\"\n\n"
                           "[service]\nurl = \"https://config.domain.test:4447\"\n";
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: installs
    bool pigzOff;
  };
  const std::vector<Case> cases = {
      {"as the service writes it", toml, "", false},
      {"pigz switched off", toml + "\n[packages]\nuse_pigz = false\n", "", true},
      {"neither form", "[host]\nid = \n", "'" + conf + "'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(conf, c.content);
    common::config::ZuvoConfig::resetForTests();
    resetArchiveProbesForTests();
    LogCapture log;
    const std::string error = errorOf([&] { install(package); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "(no error)") << log.joined();
      EXPECT_FALSE(installed().isNone()) << log.joined();
      EXPECT_EQ(readFile(depot() + "/testprod/files/data.txt"), "data\n");
      if (c.pigzOff) {
        EXPECT_FALSE(is_pigz_available());
      }
      layer().call("depot_uninstallPackage", List{Value("testprod")});
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_TRUE(installed().isNone());
    }
  }
}

}  // namespace
}  // namespace zuvo::legacy::backend
