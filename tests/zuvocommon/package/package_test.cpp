// The package object on real source trees and package files: directory
// selection and member order, control files beside each other, extraction,
// refused names, a failed build, and GNU tar, zstd and pigz as oracles.
#include "zuvocommon/package/package.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "archive_fixture.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/package/archive_progress.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::common::package {
namespace {

namespace fs = std::filesystem;
using test::FileSizeLimit;
using test::listTree;
using test::readFile;
using test::runProcess;
using test::TempDir;
using test::writeFile;

std::string controlToml(const std::string& id = "demo", const std::string& version = "1.0") {
  return "[Package]\nversion = \"2\"\ndepends = []\n\n[Product]\ntype = \"LocalbootProduct\"\nid = \"" + id +
         "\"\nname = \"Demo\"\nversion = \"" + version + "\"\npriority = 0\n";
}

class PackageTest : public ::testing::Test {
 protected:
  // Package objects without a temporary directory of their own work below
  // the system root's /var/lib/zuvo/tmp: here the test's directory.
  void SetUp() override { setSystemRootForTests(dir_ / "root"); }
  void TearDown() override { setSystemRootForTests(""); }

  std::string src() const { return dir_ / "src"; }
  std::string out() const { return dir_ / "out"; }
  void put(const std::string& relative, const std::string& content = "data") { writeFile(src() + "/" + relative, content); }
  void putControl() { put("ZUVO/control.toml", controlToml()); }

  fs::path build(CreatePackageOptions options = {}) {
    if (!options.destination) options.destination = out();
    ZuvoPackage package;
    package.temp_dir = dir_.path();
    return package.create_package_archive(src(), options);
  }

  static std::vector<std::string> members(const fs::path& archive) {
    std::vector<std::string> names;
    for (const auto& m : list_archive_members(archive)) names.push_back(m.name);
    return names;
  }

  TempDir dir_;
};

TEST_F(PackageTest, MemberOrderWithCustomName) {
  for (const char* d : {"ZUVO", "ZUVO.acme", "CLIENT_DATA", "CLIENT_DATA.acme", "SERVER_DATA", "SERVER_DATA.acme"})
    put(std::string(d) + "/file.txt");
  putControl();
  CreatePackageOptions options;
  options.custom_name = "acme";
  put("ZUVO.acme/control.toml", controlToml());
  const fs::path archive = build(options);
  EXPECT_EQ(archive.filename(), "demo_1.0-2~acme.zuvo");
  EXPECT_EQ(members(archive), (std::vector<std::string>{"ZUVO.acme.tar.zstd", "ZUVO.tar.zstd", "CLIENT_DATA.acme.tar.zstd",
                                                        "CLIENT_DATA.tar.zstd", "SERVER_DATA.acme.tar.zstd",
                                                        "SERVER_DATA.tar.zstd"}));
}

TEST_F(PackageTest, CustomOnlyPacksCustomDirectoriesAndBaseZuvo) {
  putControl();
  put("CLIENT_DATA/a");
  put("CLIENT_DATA.acme/b");
  CreatePackageOptions options;
  options.custom_name = "acme";
  options.custom_only = true;
  const fs::path archive = build(options);
  EXPECT_EQ(members(archive), (std::vector<std::string>{"CLIENT_DATA.acme.tar.zstd", "ZUVO.tar.zstd"}));
  EXPECT_TRUE(archive.string().ends_with("~acme.zuvo"));
}

TEST_F(PackageTest, EmptyDataDirectoriesAndExcludedFiles) {
  putControl();
  fs::create_directories(src() + "/CLIENT_DATA");
  put("SERVER_DATA/Thumbs.db");
  EXPECT_EQ(members(build()), (std::vector<std::string>{"ZUVO.tar.zstd", "CLIENT_DATA.tar.zstd"}));
  fs::remove_all(src() + "/CLIENT_DATA");
  EXPECT_EQ(members(build()), (std::vector<std::string>{"ZUVO.tar.zstd"}));
}

TEST_F(PackageTest, SecondaryControlFile) {
  putControl();
  build();
  EXPECT_TRUE(fs::exists(src() + "/ZUVO/control"));
  fs::remove(src() + "/ZUVO/control.toml");
  fs::remove(src() + "/ZUVO/control");
  writeFile(src() + "/ZUVO/control", "[Package]\nversion: 2\n\n[Product]\ntype: localboot\nid: demo\nversion: 1.0\n");
  build();
  EXPECT_FALSE(fs::exists(src() + "/ZUVO/control.toml"));
}

TEST_F(PackageTest, ControlFileNewerThanTomlFails) {
  putControl();
  writeFile(src() + "/ZUVO/control", "[Package]\nversion: 3\n\n[Product]\ntype: localboot\nid: demo\nversion: 1.0\n");
  try {
    build();
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "Control file is newer. Please update the control.toml file.");
  }
}

TEST_F(PackageTest, DirectorySelectionFailures) {
  ZuvoPackage package;
  put("CLIENT_DATA/a");
  struct Row {
    std::optional<std::string> custom;
    bool customOnly;
    std::string error;
  };
  const std::vector<Row> rows = {
      {std::nullopt, true, "custom_only requires custom_name to be set."},
      {"acme", false,
       "No directories matching custom name 'acme' found in '" + src() + "', available directories: ['CLIENT_DATA']"},
      {std::nullopt, false, "ZUVO directory not found in '" + src() + "', available directories: ['CLIENT_DATA']"},
  };
  for (const auto& row : rows) {
    try {
      package.get_dirs(src(), row.custom, row.customOnly);
      ADD_FAILURE() << row.error;
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), row.error);
    }
  }
  put("CLIENT_DATA.acme/b");
  try {
    package.get_dirs(src(), "acme", false);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "ZUVO.acme and ZUVO directory not found in '" + src() +
                               "', available directories: ['CLIENT_DATA.acme', 'CLIENT_DATA']");
  }
  fs::create_directories(src() + "/ZUVO.acme");
  putControl();
  CreatePackageOptions options;
  options.custom_name = "acme";
  try {
    build(options);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "No control file found.");
  }
}

TEST_F(PackageTest, ReadsControlPartWithChangelogFallback) {
  putControl();
  put("ZUVO/changelog.txt", "base changes");
  put("ZUVO.acme/control.toml", controlToml("demo", "1.1"));
  put("ZUVO.acme/changelog.txt", "custom changes \xff");
  CreatePackageOptions options;
  options.custom_name = "acme";
  const fs::path archive = build(options);
  ZuvoPackage package(archive);
  EXPECT_EQ(package.product->getProductVersion(), Value("1.1"));
  EXPECT_EQ(package.changelog, "custom changes ");
  EXPECT_EQ(Value(ZuvoPackage::package_data_from_archive(archive)),
            Value::map({{"id", "demo"}, {"productVersion", "1.1"}, {"packageVersion", "2~acme"}}));
}

TEST_F(PackageTest, PackageFileAndControlFileFailures) {
  // A package file without a control part: a tar of a data archive only.
  put("CLIENT_DATA/a");
  writeFile(dir_ / "CLIENT_DATA.tar.gz", "");
  ASSERT_EQ(runProcess({"tar", "-czf", dir_ / "CLIENT_DATA.tar.gz", "-C", src(), "CLIENT_DATA"}).exitCode, 0);
  const std::string noControl = dir_ / "nocontrol_1.0-1.zuvo";
  ASSERT_EQ(runProcess({"tar", "-cf", noControl, "-C", dir_.path(), "CLIENT_DATA.tar.gz"}).exitCode, 0);
  struct Row {
    std::string what;
    std::function<void()> body;
    std::string error;
  };
  ZuvoPackage empty;
  const std::vector<Row> rows = {
      {"no control part", [&] { ZuvoPackage(fs::path(noControl), dir_.path()); },
       "No ZUVO archive '" + noControl + "'"},
      {"control.toml without product", [&] { empty.generate_control_file(dir_ / "control.toml"); },
       "Product information is missing. Cannot generate control file."},
      {"control without product", [&] { empty.generate_control_file(dir_ / "control"); },
       "Product information is missing. Cannot generate control file."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      row.body();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), row.error);
    }
  }
}

TEST_F(PackageTest, ExtractionMergedOrSeparatedAndNewProductId) {
  putControl();
  put("ZUVO.acme/control.toml", controlToml());
  put("CLIENT_DATA/base.txt", "base");
  put("CLIENT_DATA/both.txt", "base");
  put("CLIENT_DATA.acme/both.txt", "custom");
  CreatePackageOptions options;
  options.custom_name = "acme";
  const fs::path archive = build(options);

  ZuvoPackage merged;
  merged.extract_package_archive(archive, dir_ / "merged");
  EXPECT_EQ(readFile(dir_ / "merged/CLIENT_DATA/both.txt"), "custom");
  EXPECT_EQ(readFile(dir_ / "merged/CLIENT_DATA/base.txt"), "base");
  EXPECT_FALSE(fs::exists(dir_ / "merged/CLIENT_DATA.acme"));

  ZuvoPackage separated;
  ExtractPackageOptions extract;
  extract.custom_separated = true;
  extract.new_product_id = "Renamed";
  separated.extract_package_archive(archive, dir_ / "separated", extract);
  for (const char* d : {"ZUVO", "ZUVO.acme", "CLIENT_DATA", "CLIENT_DATA.acme"})
    EXPECT_TRUE(fs::is_directory(dir_ / "separated/" + d)) << d;
  EXPECT_EQ(separated.product->getId(), Value("renamed"));
  // Discovery found ZUVO.acme/control.toml: only that file carries the new id.
  EXPECT_NE(readFile(dir_ / "separated/ZUVO.acme/control.toml").find("id = \"renamed\""), std::string::npos);
  EXPECT_NE(readFile(dir_ / "separated/ZUVO/control.toml").find("id = \"demo\""), std::string::npos);
}

// An outer archive built with GNU tar from given inner archives.
fs::path outerArchive(const TempDir& dir, const std::string& name, const std::vector<std::string>& innerNames) {
  std::vector<std::string> argv = {"tar", "-C", dir.path() + "/inner", "-cf", dir / name};
  argv.insert(argv.end(), innerNames.begin(), innerNames.end());
  auto r = runProcess(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return dir / name;
}

TEST_F(PackageTest, HostileNamesAreRefusedWithNothingWritten) {
  // Inner archive with a member that climbs out of its folder.
  writeFile(dir_ / "inner/ZUVO/control.toml", controlToml());
  auto r = runProcess({"/usr/bin/python3", "-c",
                       "import io, tarfile, sys\n"
                       "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
                       "    d = b'evil'\n"
                       "    i = tarfile.TarInfo('../escaped.txt'); i.size = len(d); t.addfile(i, io.BytesIO(d))\n",
                       dir_ / "inner/CLIENT_DATA.tar.gz"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(runProcess({"tar", "-C", dir_ / "inner/ZUVO", "-czf", dir_ / "inner/ZUVO.tar.gz", "control.toml"}).exitCode, 0);
  const fs::path badInner = outerArchive(dir_, "bad-inner.zuvo", {"ZUVO.tar.gz", "CLIENT_DATA.tar.gz"});
  ZuvoPackage package;
  EXPECT_THROW(package.extract_package_archive(badInner, dir_ / "dest1"), ValueError);
  EXPECT_TRUE(!fs::exists(dir_ / "dest1") || fs::is_empty(dir_ / "dest1"));
  EXPECT_FALSE(fs::exists(dir_ / "escaped.txt"));

  // Outer member names that are no plain inner archive names.
  fs::copy_file(dir_ / "inner/ZUVO.tar.gz", dir_ / "inner/...tar");
  fs::create_directories(dir_ / "inner/sub");
  fs::copy_file(dir_ / "inner/ZUVO.tar.gz", dir_ / "inner/sub/ZUVO.tar.gz");
  for (const auto& name : {std::string("...tar"), std::string("sub/ZUVO.tar.gz")}) {
    SCOPED_TRACE(name);
    const fs::path bad = outerArchive(dir_, "bad-outer.zuvo", {"ZUVO.tar.gz", name});
    ExtractPackageOptions extract;
    extract.custom_separated = true;
    EXPECT_THROW(package.extract_package_archive(bad, dir_ / "dest2/inside", extract), ValueError);
    EXPECT_FALSE(fs::exists(dir_ / "dest2"));
    EXPECT_THROW(ZuvoPackage{bad}, ValueError);
  }
}

TEST_F(PackageTest, FailedBuildKeepsThePreviousPackageFile) {
  putControl();
  put("CLIENT_DATA/file.bin", std::string(300000, 'x'));
  const fs::path archive = build();
  const std::string before = readFile(archive);
  put("CLIENT_DATA/more.bin", std::string(300000, 'y'));
  {
    FileSizeLimit limit(4096);
    EXPECT_THROW(build(), Exception);
  }
  EXPECT_EQ(readFile(archive), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 1);

  CreatePackageOptions keep;
  keep.overwrite = false;
  try {
    build(keep);
    FAIL();
  } catch (const FileExistsError& e) {
    EXPECT_EQ(e.message(), "Package archive '" + archive.string() + "' already exists.");
  }
}

// A file-size limit stands in for a full disk: the extraction ends with the
// system's error naming the file and leaves the destination as it was.
TEST_F(PackageTest, FailedWriteDuringExtractionLeavesTheDestinationAsItWas) {
  putControl();
  std::string text;
  for (long long i = 0; text.size() < (3 << 20); ++i) text += std::to_string(i * 7919) + "\n";
  put("CLIENT_DATA/sub/big.bin", text);
  const fs::path archive = build();
  writeFile(dir_ / "dest/keep", "old");
  const std::string dest = fs::canonical(dir_ / "dest").string();
  std::string error;
  {
    FileSizeLimit limit(1 << 20);
    try {
      ZuvoPackage package;
      package.temp_dir = dir_.path();
      package.extract_package_archive(archive, dest);
    } catch (const Exception& e) {
      error = e.text();
    }
  }
  EXPECT_EQ(error, "[Errno 27] File too large: '" + dest + "/CLIENT_DATA/sub/big.bin'");
  EXPECT_EQ(listTree(dest), (std::vector<std::string>{"keep"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dest", "out", "src"}));

  // Without the limit the same package extracts whole.
  ZuvoPackage package;
  package.extract_package_archive(archive, dest);
  EXPECT_EQ(readFile(dest + "/CLIENT_DATA/sub/big.bin"), text);
}

class RecordingListener : public ArchiveProgressListener {
 public:
  void progress_changed(ArchiveProgress& progress) override { totals.push_back(progress.total()); }
  std::vector<std::int64_t> totals;
};

TEST_F(PackageTest, ProgressStartsWithTwiceTheFileSizes) {
  putControl();
  put("CLIENT_DATA/file.bin", std::string(1000, 'x'));
  RecordingListener listener;
  CreatePackageOptions options;
  options.progress_listener = &listener;
  build(options);
  const auto sizes = static_cast<std::int64_t>(fs::file_size(src() + "/ZUVO/control.toml") +
                                               fs::file_size(src() + "/ZUVO/control") + 1000);
  ASSERT_FALSE(listener.totals.empty());
  EXPECT_EQ(listener.totals.front(), 2 * sizes);
}

// Each inner archive is written once, into its place in the package: at no
// point of the build does an archive of its own stand in the temporary
// folder (before, each was written there, read back and copied in).
TEST_F(PackageTest, InnerArchivesAreWrittenStraightIntoThePackage) {
  putControl();
  put("CLIENT_DATA/file.bin", std::string(300000, 'x'));
  put("SERVER_DATA/file.bin", std::string(1000, 'y'));
  struct Watcher : ArchiveProgressListener {
    fs::path temp;
    std::vector<std::string> seen;
    void progress_changed(ArchiveProgress&) override {
      for (const auto& e : fs::recursive_directory_iterator(temp))
        if (e.is_regular_file()) seen.push_back(e.path().filename().string());
    }
  } watcher;
  watcher.temp = dir_ / "temp";
  fs::create_directories(watcher.temp);
  CreatePackageOptions options;
  options.destination = out();
  options.progress_listener = &watcher;
  ZuvoPackage package;
  package.temp_dir = watcher.temp;
  const fs::path archive = package.create_package_archive(src(), options);
  EXPECT_EQ(watcher.seen, std::vector<std::string>{});
  EXPECT_EQ(members(archive), (std::vector<std::string>{"ZUVO.tar.zstd", "CLIENT_DATA.tar.zstd", "SERVER_DATA.tar.zstd"}));
  // A tar archive in whole records, as GNU tar writes and reads them.
  EXPECT_EQ(fs::file_size(archive) % 10240, 0u);
  const auto listing = runProcess({"tar", "-tvf", archive.string()});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  EXPECT_NE(listing.out.find("nobody/nogroup"), std::string::npos) << listing.out;
}

TEST_F(PackageTest, GnuTarAndZstdReadWhatWasWritten) {
  putControl();
  put("CLIENT_DATA/sub/x.txt", "x");
  put("CLIENT_DATA/\xc3\xa4nderung.txt", "umlaut");
  fs::create_directories(src() + "/CLIENT_DATA/empty");
  fs::create_symlink("sub/x.txt", src() + "/CLIENT_DATA/link");
  const fs::path archive = build();
  auto listing = runProcess({"tar", "-tvf", archive.string()});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  EXPECT_NE(listing.out.find("nobody/nogroup"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("root"), std::string::npos) << listing.out;

  ASSERT_EQ(runProcess({"tar", "-C", dir_.path(), "-xf", archive.string()}).exitCode, 0);
  fs::create_directories(dir_ / "copy/CLIENT_DATA");
  fs::create_directories(dir_ / "copy/ZUVO");
  for (const char* d : {"ZUVO", "CLIENT_DATA"}) {
    auto r = runProcess({"/bin/sh", "-c", "zstd -dc \"$1\" | tar -C \"$2\" -xf -", "sh",
                         dir_ / (std::string(d) + ".tar.zstd"), dir_ / ("copy/" + std::string(d))});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  auto diff = runProcess({"diff", "-r", "--no-dereference", src(), dir_ / "copy"});
  EXPECT_EQ(diff.exitCode, 0) << diff.out;
}

TEST_F(PackageTest, PackageBuiltWithPigzAndGnuTarReadsBack) {
  writeFile(dir_ / "inner/ZUVO/control.toml", controlToml("external"));
  writeFile(dir_ / "inner/ZUVO/changelog.txt", "external changes");
  writeFile(dir_ / "inner/CLIENT_DATA/a/b.txt", "b");
  for (const char* d : {"ZUVO", "CLIENT_DATA"}) {
    auto r = runProcess({"/bin/sh", "-c", "tar -C \"$1\" -cf - . | pigz > \"$2\"", "sh", dir_ / ("inner/" + std::string(d)),
                         dir_ / ("inner/" + std::string(d) + ".tar.gz")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  const fs::path archive = outerArchive(dir_, "external_1.0-2.zuvo", {"ZUVO.tar.gz", "CLIENT_DATA.tar.gz"});
  ZuvoPackage package(archive);
  EXPECT_EQ(package.product->getId(), Value("external"));
  EXPECT_EQ(package.changelog, "external changes");
  package.extract_package_archive(archive, dir_ / "dest");
  EXPECT_EQ(readFile(dir_ / "dest/CLIENT_DATA/a/b.txt"), "b");
}

TEST_F(PackageTest, GzipPackageBuiltTheExternalWayReadsBack) {
  putControl();
  put("CLIENT_DATA/sub/x.txt", "x");
  CreatePackageOptions options;
  options.compression = "gz";
  const fs::path archive = build(options);
  EXPECT_EQ(members(archive), (std::vector<std::string>{"ZUVO.tar.gz", "CLIENT_DATA.tar.gz"}));
  ZuvoPackage package(archive);
  EXPECT_EQ(package.product->getId(), Value("demo"));
  package.extract_package_archive(archive, dir_ / "dest");
  auto diff = runProcess({"diff", "-r", src() + "/CLIENT_DATA", dir_ / "dest/CLIENT_DATA"});
  EXPECT_EQ(diff.exitCode, 0) << diff.out;
}

TEST_F(PackageTest, OlderCpioPackageReadsBack) {
  writeFile(dir_ / "inner/ZUVO/control", "[Package]\nversion: 1\n\n[Product]\ntype: localboot\nid: older\nversion: 2.0\n");
  writeFile(dir_ / "inner/CLIENT_DATA/x.txt", "x");
  auto r = runProcess({"/bin/sh", "-c",
                       "set -e; cd \"$1/ZUVO\"; find . | cpio -o -H newc --quiet | gzip > ../ZUVO.cpio.gz; "
                       "cd \"$1/CLIENT_DATA\"; find . | cpio -o -H newc --quiet | bzip2 > ../CLIENT_DATA.cpio.bz2; "
                       "cd \"$1\"; printf 'ZUVO.cpio.gz\\nCLIENT_DATA.cpio.bz2\\n' | cpio -o -H newc --quiet > \"$2\"",
                       "sh", dir_ / "inner", dir_ / "older_2.0-1.zuvo"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ZuvoPackage package(fs::path(dir_ / "older_2.0-1.zuvo"));
  EXPECT_EQ(package.product->getId(), Value("older"));
  package.extract_package_archive(dir_ / "older_2.0-1.zuvo", dir_ / "dest");
  EXPECT_EQ(readFile(dir_ / "dest/CLIENT_DATA/x.txt"), "x");
}

TEST(PackageData, FileNamesAndDependencyJson) {
  EXPECT_EQ(Value(ZuvoPackage::package_data_from_archive("/x/foo_bar_1.0-2.zuvo")),
            Value::map({{"id", "foo_bar"}, {"productVersion", "1.0"}, {"packageVersion", "2"}}));
  EXPECT_THROW(ZuvoPackage::package_data_from_archive("nounderscore.zuvo"), ValueError);
  ZuvoPackage package;
  package.set_package_dependencies_from_json(R"([{"package": "a", "version": "1.0"}, {"package": "b"}])");
  EXPECT_EQ(package.get_package_dependencies_as_json(),
            R"([{"package": "a", "version": "1.0", "condition": "="}, {"package": "b", "version": null, "condition": null}])");
  EXPECT_THROW(package.set_package_dependencies_from_json(R"([{"version": "1"}])"), ValueError);
}

}  // namespace
}  // namespace zuvo::common::package
