// The repository index: records, version limits, merging, scanning real
// package files, and the file forms checked against Python's own JSON and
// MessagePack readers and the zstd program.
#include "zuvocommon/package/repo_meta.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_process.hpp"
#include "support/system_tree.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvocommon/utils/file_hash.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/msgpack.hpp"

namespace zuvo::common::package {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runProcess;
using test::TempDir;
using test::writeFile;

// The smallest record the tests need, always for product "prod". The hash is the same for all of
// them, so two records of one version can be merged unless a test changes it.
RepoMetaPackage record(const std::string& productVersion, const std::string& packageVersion) {
  RepoMetaPackage r;
  r.url = Value("prod_" + productVersion + "-" + packageVersion + ".zuvo");
  r.size = 10;
  r.md5_hash = "d41d8cd98f00b204e9800998ecf8427e";
  r.product_id = "prod";
  r.product_version = productVersion;
  r.package_version = packageVersion;
  return r;
}

// Keeps the order of get_packages(), so the comparisons below check the sorting as well.
std::vector<std::string> versionsOf(const RepoMetaPackageCollection& c) {
  std::vector<std::string> out;
  for (const auto& r : c.get_packages()) out.push_back(r.product_version + "-" + r.package_version);
  return out;
}

TEST(RepoMeta, CompatibilityTexts) {
  struct Row {
    const char* text;
    const char* os;
    const char* arch;
  };
  // The text is split at its last hyphen: "zuvo-local-image-x64" gives "zuvo-local-image" and
  // "x64", where the first hyphen would give "zuvo". Upper case is folded, and AMD64 becomes x64.
  for (const Row& row : {Row{"zuvo-local-image-x64", "zuvo-local-image", "x64"}, Row{"windows-AMD64", "windows", "x64"},
                         Row{"LINUX-arm64", "linux", "arm64"}}) {
    const auto c = RepoMetaPackageCompatibility::from_string(row.text);
    EXPECT_EQ(c.os.value(), row.os);
    EXPECT_EQ(c.arch.value(), row.arch);
  }
  try {
    RepoMetaPackageCompatibility::from_string("linux");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Invalid compatibility string: 'linux' (<os>-<arch> needed)");
  }
  // The form is right here, but the system is not one of those accepted.
  EXPECT_THROW(RepoMetaPackageCompatibility::from_string("beos-x64"), ValueError);
}

TEST(RepoMeta, VersionLimits) {
  // With the default arguments one version is kept, and it is the one added last: 1.0-1 replaces
  // 2.0-1 although it is lower.
  RepoMetaPackageCollection one;
  one.add_package_meta(record("2.0", "1"));
  one.add_package_meta(record("1.0", "1"));
  EXPECT_EQ(versionsOf(one), (std::vector<std::string>{"1.0-1"}));

  RepoMetaPackageCollection two;
  // The 0 as third argument switches the limit off while adding, so all four records are there for
  // the explicit limit below.
  for (auto [pv, kv] : {std::pair{"1.0", "1"}, {"1.0", "2"}, {"1.0", "2~acme"}, {"2.0", "1"}})
    two.add_package_meta(record(pv, kv), std::nullopt, 0);
  // Of the plain versions the two highest stay, 1.0-2 and 2.0-1, and 1.0-1 goes. 1.0-2~acme takes
  // neither of those two places, so a limit of 2 leaves three records.
  two.limit_versions("prod", 2);
  EXPECT_EQ(versionsOf(two), (std::vector<std::string>{"1.0-2", "1.0-2~acme", "2.0-1"}));
  // Here 0 means keep none, unlike the 0 passed when adding.
  two.limit_versions("prod", 0);
  EXPECT_TRUE(versionsOf(two).empty());
  two.add_package_meta(record("3.0", "1"), std::nullopt, 0);
  // Removing a product's last version must remove the product's entry too, not leave it with an
  // empty map.
  two.remove_package("prod", "3.0-1");
  EXPECT_TRUE(two.packages.empty());
}

TEST(RepoMeta, MergeKeepsUrlsParallelAndEntriesOnce) {
  RepoMetaPackage a = record("1.0", "1");
  a.url = Value("a/p.zuvo");
  RepoMetaProductDependency dep{"setup", "other", std::nullopt, std::nullopt, "setup", std::nullopt, std::nullopt};
  a.product_dependencies = {dep};
  RepoMetaPackage b = a;
  b.url = Value("b/p.zuvo");
  b.zsync_url = Value("b/p.zuvo.zsync");
  b.name = "Name";
  a.merge(b);
  EXPECT_EQ(a.url, Value::list({"a/p.zuvo", "b/p.zuvo"}));
  // The first record had no zsync file, so a null holds its place. The two lists are read by
  // index: the zsync entry at 1 belongs to the URL at 1.
  EXPECT_EQ(a.zsync_url, Value::list({Value(), "b/p.zuvo.zsync"}));
  EXPECT_EQ(a.product_dependencies.size(), 1u);
  // The name was unset in the first record and is taken from the second.
  EXPECT_EQ(a.name, std::optional<std::string>("Name"));

  RepoMetaPackage other = record("1.0", "2");
  try {
    a.merge(other);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Cannot merge RepoMetaPackages for different products or versions");
  }
  // Product and version match again, so the hash is the only thing left to refuse.
  other = record("1.0", "1");
  other.md5_hash = "0";
  try {
    a.merge(other);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Cannot merge RepoMetaPackages if hashes differ");
  }
}

// One archive lies in two directories. The scan must visit both files, yet end with a single
// record that carries both URLs.
TEST(RepoMeta, ScanMergesOnePackageInTwoDirectories) {
  // The scan reads each package below the system root's temporary base.
  test::SystemTree system;
  TempDir dir;
  writeFile(dir / "src/ZUVO/control.toml",
            "[Package]\nversion = \"2\"\ndepends = [{package = \"base\", version = \"1.0\", condition = \">=\"}]\n\n"
            "[Product]\ntype = \"LocalbootProduct\"\nid = \"demo\"\nname = \"Demo\"\nversion = \"1.0\"\npriority = 5\n\n"
            "[[ProductDependency]]\naction = \"setup\"\nrequiredProduct = \"other\"\nrequiredAction = \"setup\"\n");
  ZuvoPackage package(std::nullopt, fs::path(dir.path()));
  CreatePackageOptions options;
  options.destination = dir / "repo/a";
  const fs::path built = package.create_package_archive(dir / "src", options);
  fs::create_directories(dir / "repo/b");
  // A byte-for-byte copy has the same hashes, which merging requires. A second build of the
  // package might differ.
  fs::copy_file(built, dir / "repo/b/demo_1.0-2.zuvo");
  for (const char* d : {"a", "b"}) writeFile(dir / ("repo/" + std::string(d) + "/demo_1.0-2.zuvo.zsync"), "zsync");

  RepoMetaPackageCollection collection;
  int called = 0;
  collection.scan_packages(dir / "repo", AddCallback([&](RepoMetaPackage&) { ++called; }));
  // The callback runs for each file found, before or after merging, not once for each resulting
  // record.
  EXPECT_EQ(called, 2);
  const auto records = collection.get_packages();
  ASSERT_EQ(records.size(), 1u);
  const RepoMetaPackage& r = records[0];
  // URLs are relative to the scanned directory, and both lists follow the same order, a before b.
  EXPECT_EQ(r.url, Value::list({"a/demo_1.0-2.zuvo", "b/demo_1.0-2.zuvo"}));
  EXPECT_EQ(r.zsync_url, Value::list({"a/demo_1.0-2.zuvo.zsync", "b/demo_1.0-2.zuvo.zsync"}));
  EXPECT_EQ(r.md5_hash, compute_file_hash(built.string(), "md5"));
  EXPECT_EQ(r.blake3_hash, compute_file_hash(built.string(), "blake3"));
  EXPECT_EQ(r.priority, 5);
  EXPECT_EQ(r.name, std::optional<std::string>("Demo"));
  ASSERT_EQ(r.package_dependencies.size(), 1u);
  EXPECT_EQ(r.package_dependencies[0], (RepoMetaPackageDependency{"base", "1.0", ">="}));
  ASSERT_EQ(r.product_dependencies.size(), 1u);
  EXPECT_EQ(r.product_dependencies[0].requiredProductId, "other");
  EXPECT_THROW(collection.scan_packages(dir / "repo", AddCallback()), ValueError);
}

// What Python's own readers make of a written index (decompressed by the zstd program).
Value pythonRead(const std::string& path, bool msgpack, bool zstd) {
  const std::string reader = msgpack ? "import msgpack, sys; d = msgpack.unpackb(sys.stdin.buffer.read())"
                                     : "import json, sys; d = json.loads(sys.stdin.buffer.read())";
  // The reader text sits between single quotes in the shell command, so it must not contain one
  // itself. The path is passed as $1 rather than pasted in, so spaces or quotes in it do no harm.
  const std::string pipeline = std::string(zstd ? "zstd -dc \"$1\"" : "cat \"$1\"") + " | /usr/bin/python3 -c '" +
                               reader + "; import json; print(json.dumps(d))'";
  // The extra "sh" fills $0, which makes the path $1. The exit code is that of Python, the last
  // command of the pipeline, so a failed zstd shows only through input that Python cannot parse.
  auto r = runProcess({"/bin/sh", "-c", pipeline, "sh", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return json_decode(r.out);
}

// The file name alone picks the format and the compression. Each of the four forms is read back by
// the collection and, independently, by Python.
TEST(RepoMeta, WrittenBySuffixReadBackAndReadByPython) {
  TempDir dir;
  RepoMetaPackageCollection written;
  written.repository.name = "Test repository";
  written.metadata_files.push_back({"custom", List{Value("custom.json")}});
  RepoMetaPackage r = record("1.0", "1");
  r.compatibility = std::vector<RepoMetaPackageCompatibility>{RepoMetaPackageCompatibility::from_string("windows-x64")};
  // A time with microseconds and a text outside ASCII are values that a careless writer would cut
  // or garble.
  r.release_date = DateTime{2024, 3, 5, 14, 7, 9, 42};
  r.description = "\xc3\x84nderung";
  written.add_package_meta(r);
  for (const char* name : {"packages.json", "packages.msgpack", "packages.json.zstd", "packages.msgpack.zstd"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    written.write_metafile(path);
    const std::string bytes = readFile(path);
    const bool zstd = std::string(name).ends_with(".zstd");
    // Searched for anywhere in the name, because ".zstd" may follow the format suffix.
    const bool msgpack = std::string(name).find(".msgpack") != std::string::npos;
    // These four bytes open a zstd frame, so they must be present exactly when the name asks for
    // compression.
    EXPECT_EQ(bytes.starts_with(std::string("\x28\xb5\x2f\xfd", 4)), zstd);
    RepoMetaPackageCollection read;
    read.read_metafile(path);
    EXPECT_EQ(Value(read.toMap()), Value(written.toMap()));
    // The expected map takes a trip through JSON as well, because Python's result arrives that way
    // and both sides must hold the same kinds of values.
    EXPECT_EQ(pythonRead(path, msgpack, zstd), json_decode(json_encode(Value(written.toMap()))));
  }
}

TEST(RepoMeta, ReadingRules) {
  TempDir dir;
  const std::string json =
      R"({"packages": {"p": {"1.0-1": {"url": "p_1.0-1.zuvo", "size": 3, "product_id": "p", "product_version": "1.0",)"
      R"( "package_version": "1", "unknown": 1, "compatibility": [], "release_date": "2024-03-05T15:07:09.5+01:00"}}}})";
  RepoMetaPackageCollection c;
  c.read_metafile_data(json);
  // The input has no "repository" key, so its fields keep their defaults.
  EXPECT_EQ(c.repository.name, "ZUVO package repository");
  EXPECT_EQ(c.repository.num_allowed_versions, 1);
  const auto records = c.get_packages();
  ASSERT_EQ(records.size(), 1u);
  // An empty compatibility list is read as no list at all. The unknown key in the same record is
  // ignored.
  EXPECT_FALSE(records[0].compatibility.has_value());
  // The offset is taken off: 15:07:09.5 at +01:00 becomes 14:07:09 with 500000 microseconds.
  EXPECT_EQ(records[0].release_date, (DateTime{2024, 3, 5, 14, 7, 9, 500000}));

  RepoMetaPackageCollection fromMsgpack;
  // No file name is given here, so the format has to be told from the data itself.
  fromMsgpack.read_metafile_data(msgpack_encode(json_decode(json)));
  EXPECT_EQ(Value(fromMsgpack.toMap()), Value(c.toMap()));

  // JSON allows leading space, but an index may not start with any.
  EXPECT_THROW(c.read_metafile_data(" " + json), ValueError);
  // Unlike in a package record, an unknown key under "repository" is an error.
  EXPECT_THROW(c.read_metafile_data(R"({"repository": {"name": "x", "extra": 1}})"), TypeError);
  // A record with nothing but a size lacks required fields.
  EXPECT_THROW(c.read_metafile_data(R"({"packages": {"p": {"1.0-1": {"size": 3}}}})"), ValueError);

  writeFile(dir / "empty.json", "");
  RepoMetaPackageCollection untouched;
  // An empty file is accepted and leaves the collection as it was when constructed.
  untouched.read_metafile(dir / "empty.json");
  EXPECT_EQ(Value(untouched.toMap()), Value(RepoMetaPackageCollection().toMap()));
}

TEST(RepoMeta, OversizedCompressedIndexFailsCleanly) {
  TempDir dir;
  // Five million equal characters compress to very little, so the size of the compressed data says
  // nothing about the size in memory. The limit has to count the decompressed bytes.
  writeFile(dir / "big.json", "{\"schema_version\": \"" + std::string(5'000'000, 'x') + "\"}");
  ASSERT_EQ(runProcess({"zstd", "-q", "-f", dir / "big.json", "-o", dir / "big.json.zstd"}).exitCode, 0);
  const std::string compressed = readFile(dir / "big.json.zstd");
  RepoMetaPackageCollection c;
  try {
    c.read_metafile_data(compressed, 1'000'000);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Repository index is larger than 1000000 bytes when decompressed");
  }
  // The refused read must not have changed the collection, so the default version is still there.
  EXPECT_EQ(c.schema_version, "1.2");
  // The same data passes once the limit exceeds its 5,000,022 bytes, which shows that the size
  // alone caused the refusal.
  c.read_metafile_data(compressed, 6'000'000);
  EXPECT_EQ(c.schema_version.size(), 5'000'000u);
}

}  // namespace
}  // namespace zuvo::common::package
