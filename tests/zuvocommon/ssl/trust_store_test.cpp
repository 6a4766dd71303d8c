// The Linux trust store on a fixture tree, with stand-in update commands on
// PATH. PATH never holds the system directories where the real commands live.
#include "zuvocommon/ssl/trust_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/run_process.hpp"
#include "test_keys.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::common::ssl {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runProcess;
using test::TempDir;
using test::writeFile;

using testing::testKey;

X509Certificate makeCa(const std::string& cn, const PrivateKey& key = testKey(0)) {
  return create_ca({.subject = NameDict{{"CN", cn}}, .valid_days = 1, .key = key}).first;
}

/// Files below `dir`, relative, sorted ("" when the directory is missing).
std::string listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    names.push_back(fs::relative(it->path(), dir).string());
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& n : names) text += n + "\n";
  return text;
}

/// Fingerprint of the machine's own store, to prove that no test touches it.
std::string realStoreState() {
  struct stat st {};
  std::string state = listing("/usr/local/share/ca-certificates") + listing("/etc/pki/ca-trust/source/anchors");
  if (stat("/etc/ssl/certs/ca-certificates.crt", &st) == 0)
    state += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  return state;
}

class TrustStore : public ::testing::Test {
 protected:
  static constexpr const char* kDebianAnchors = "/usr/local/share/ca-certificates";

  void SetUp() override {
    realState_ = realStoreState();
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setSystemRootForTests(root_.path());
    // Each stand-in records its name and arguments, then the files of the
    // anchors directory as it sees them; it exits with $STUB_EXIT.
    for (const char* name : {"update-ca-certificates", "update-ca-trust"}) {
      writeFile(bin_ / name,
                "#!/bin/sh\n"
                "echo \"$(basename \"$0\") $*\" >> \"$STUB_LOG\"\n"
                "(cd \"$STUB_ANCHORS\" 2>/dev/null && find . -type f | sort) >> \"$STUB_LOG\"\n"
                "echo 'stand-in out'\necho 'stand-in err' >&2\n"
                "exit ${STUB_EXIT:-0}\n");
      chmod((bin_ / name).c_str(), 0755);
    }
    setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);
    setenv("STUB_LOG", (bin_ / "calls.log").c_str(), 1);
    useDistro("ID=debian\n", kDebianAnchors);
    writeFile(root_ / "etc/ssl/certs/ca-certificates.crt", "");
  }

  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("STUB_EXIT");
    setSystemRootForTests("");
    EXPECT_EQ(realStoreState(), realState_) << "the machine's own trust store changed";
  }

  /// Writes the os-release data and creates the anchors directory (when given).
  void useDistro(const std::string& osRelease, const std::string& anchors) {
    writeFile(root_ / "etc/os-release", osRelease);
    anchors_ = anchors;
    if (!anchors.empty()) fs::create_directories(root_.path() + anchors);
    setenv("STUB_ANCHORS", (root_.path() + anchors).c_str(), 1);
  }

  std::string anchorsDir() const { return root_.path() + anchors_; }
  std::string calls() const { return fs::exists(bin_ / "calls.log") ? readFile(bin_ / "calls.log") : ""; }

  TempDir root_, bin_;
  std::string anchors_, oldPath_, realState_;
};

TEST_F(TrustStore, DescriptionFollowsDistributionRules) {
  struct Case {
    std::string osRelease;
    std::vector<std::string> existing;  // paths made in the tree first
    SystemCACertInfo expected;
  } cases[] = {
      {"ID=debian\n", {}, {"/etc/ssl/certs/ca-certificates.crt", {"update-ca-certificates"}, kDebianAnchors}},
      {"NAME=\"X\"\nID=\"linuxmint\"\nID_LIKE=\"ubuntu debian\"\n",
       {},
       {"/etc/ssl/certs/ca-certificates.crt", {"update-ca-certificates"}, kDebianAnchors}},
      {"ID=rocky\nID_LIKE=\"  rhel centos   fedora \"\n",
       {},
       {"/etc/pki/tls/certs/ca-bundle.crt", {"update-ca-trust"}, "/etc/pki/ca-trust/source/anchors"}},
      {"ID=centos\n",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/usr/share/pki/ca-trust-source/anchors"},
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", {"update-ca-trust"},
        "/usr/share/pki/ca-trust-source/anchors"}},
      {"ID=rhel\n",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {"/etc/pki/tls/certs/ca-bundle.crt", {"update-ca-trust"}, "/etc/pki/ca-trust/source/anchors"}},
      {"ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n",
       {},
       {"/etc/ssl/ca-bundle.pem", {"update-ca-certificates"}, "/usr/share/pki/trust/anchors"}},
      {"ID=oracle\n",
       {},
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", {"update-ca-trust"},
        "/usr/share/pki/ca-trust-source/anchors"}},
  };
  for (const auto& c : cases) {
    TempDir tree;
    setSystemRootForTests(tree.path());
    writeFile(tree / "etc/os-release", c.osRelease);
    for (const auto& p : c.existing) writeFile(tree.path() + p + (p.find('.') == std::string::npos ? "/x" : ""), "");
    SystemCACertInfo info = get_system_ca_cert_info();
    EXPECT_EQ(info.ca_cert_path, c.expected.ca_cert_path) << c.osRelease;
    EXPECT_EQ(info.ca_cert_update_cmd, c.expected.ca_cert_update_cmd) << c.osRelease;
    EXPECT_EQ(info.custom_ca_certs_path, c.expected.custom_ca_certs_path) << c.osRelease;
  }

  for (const auto& [osRelease, message] : std::vector<std::pair<std::string, std::string>>{
           {"ID=arch\n", "Failed to set system cert path on distro 'arch', like: []"},
           {"ID=foo\nID_LIKE=\" bar  baz\"\n", "Failed to set system cert path on distro 'foo', like: ['bar', 'baz']"}}) {
    writeFile(root_ / "etc/os-release", osRelease);
    setSystemRootForTests(root_.path());
    try {
      get_system_ca_cert_info();
      ADD_FAILURE() << osRelease;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST_F(TrustStore, InstallWritesNamedFileThenRunsUpdateCommand) {
  X509Certificate ca = makeCa("My Test CA/Unit 1");
  install_ca(ca);
  EXPECT_EQ(listing(anchorsDir()), "My_Test_CA_Unit_1.crt\n");
  EXPECT_EQ(readFile(anchorsDir() + "/My_Test_CA_Unit_1.crt"), as_pem(ca));
  // The update command ran once, without arguments, after the file was written.
  EXPECT_EQ(calls(), "update-ca-certificates \n./My_Test_CA_Unit_1.crt\n");

  // Installing again replaces the file.
  install_ca(ca);
  EXPECT_EQ(listing(anchorsDir()), "My_Test_CA_Unit_1.crt\n");
}

TEST_F(TrustStore, InstallReplacesALinkInsteadOfWritingThroughIt) {
  TempDir outside;
  writeFile(outside / "target", "keep me");
  fs::create_symlink(outside / "target", anchorsDir() + "/linked.crt");
  install_ca(makeCa("linked"));
  EXPECT_EQ(readFile(outside / "target"), "keep me");
  EXPECT_FALSE(fs::is_symlink(anchorsDir() + "/linked.crt"));
  EXPECT_EQ(load_cas("linked").size(), 1u);
}

TEST_F(TrustStore, InstallOnRedHatLikeSystemUsesItsCommandAndDirectory) {
  useDistro("ID=\"almalinux\"\nID_LIKE=\"rhel centos fedora\"\n", "/etc/pki/ca-trust/source/anchors");
  install_ca(makeCa("Alma CA"));
  EXPECT_EQ(calls(), "update-ca-trust \n./Alma_CA.crt\n");
}

TEST_F(TrustStore, InstallFailures) {
  // A failing update command fails the call; the file stays written.
  setenv("STUB_EXIT", "3", 1);
  try {
    install_ca(makeCa("failing"));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "Command failed: 3 - stand-in err\nstand-in out\n");
  }
  EXPECT_EQ(listing(anchorsDir()), "failing.crt\n");
  unsetenv("STUB_EXIT");

  // A missing command.
  setenv("PATH", root_.path().c_str(), 1);
  try {
    install_ca(makeCa("no command"));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "Command 'update-ca-certificates' not found");
  }
  setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);

  // A certificate without common name: nothing is touched.
  TempDir dir;
  auto r = runProcess({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", dir / "k.pem", "-out",
                       dir / "c.pem", "-days", "1", "-subj", "/O=No Common Name"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  fs::remove(bin_ / "calls.log");
  EXPECT_THROW(install_ca(X509Certificate::fromPem(readFile(dir / "c.pem"))), ValueError);
  EXPECT_EQ(calls(), "");

  // A missing anchors directory: the file system's error, no command.
  fs::remove_all(anchorsDir());
  EXPECT_THROW(install_ca(makeCa("nowhere")), FileNotFoundError);
  EXPECT_EQ(calls(), "");
}

TEST_F(TrustStore, LoadFindsCertificatesByExactCommonNameInTheWholeTree) {
  const PrivateKey& otherKey = testKey(1);
  writeFile(anchorsDir() + "/a.crt", as_pem(makeCa("Shared")));
  writeFile(anchorsDir() + "/sub/dir/b.pem", as_pem(makeCa("Shared", otherKey)));
  writeFile(anchorsDir() + "/other.crt", as_pem(makeCa("Shared CA")));
  writeFile(anchorsDir() + "/junk.crt", "not a certificate\n");
  writeFile(anchorsDir() + "/key-first.crt", as_pem(testKey(0)) + as_pem(makeCa("After key")));

  auto found = load_cas("Shared");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].commonName(), "Shared");
  EXPECT_EQ(found[1].commonName(), "Shared");
  EXPECT_NE(found[0].sha1Fingerprint(), found[1].sha1Fingerprint());
  EXPECT_EQ(load_cas("After key").size(), 1u);
  EXPECT_TRUE(load_cas("shared").empty());

  ASSERT_TRUE(load_ca("Shared CA").has_value());
  EXPECT_EQ(load_ca("Shared CA")->commonName(), "Shared CA");
  EXPECT_FALSE(load_ca("Missing").has_value());

  fs::remove_all(anchorsDir());
  EXPECT_TRUE(load_cas("Shared").empty());
  EXPECT_FALSE(remove_ca("Shared"));
  EXPECT_EQ(calls(), "");
}

TEST_F(TrustStore, RemoveDeletesMatchingFilesAndRunsUpdateOnlyWhenSomethingWent) {
  const PrivateKey& otherKey = testKey(1);
  X509Certificate first = makeCa("Gone"), second = makeCa("Gone", otherKey);
  writeFile(anchorsDir() + "/first.crt", as_pem(first));
  writeFile(anchorsDir() + "/nested/second.crt", as_pem(second));
  writeFile(anchorsDir() + "/keep.crt", as_pem(makeCa("Keep")));
  writeFile(anchorsDir() + "/junk.crt", "junk");

  EXPECT_FALSE(remove_ca("Nobody"));
  EXPECT_FALSE(remove_ca("Gone", std::string(40, 'A')));
  EXPECT_EQ(calls(), "");

  std::string fingerprint = second.sha1Fingerprint();
  std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(), ::tolower);
  EXPECT_TRUE(remove_ca("Gone", fingerprint));
  EXPECT_EQ(listing(anchorsDir()), "first.crt\njunk.crt\nkeep.crt\nnested\n");
  EXPECT_EQ(calls(), "update-ca-certificates \n./first.crt\n./junk.crt\n./keep.crt\n");

  fs::remove(bin_ / "calls.log");
  EXPECT_TRUE(remove_ca("Gone"));
  EXPECT_EQ(listing(anchorsDir()), "junk.crt\nkeep.crt\nnested\n");
  EXPECT_EQ(calls(), "update-ca-certificates \n./junk.crt\n./keep.crt\n");

  // A failing update command fails the call, the file staying deleted.
  writeFile(anchorsDir() + "/again.crt", as_pem(first));
  setenv("STUB_EXIT", "1", 1);
  EXPECT_THROW(remove_ca("Gone"), RuntimeError);
  EXPECT_FALSE(fs::exists(anchorsDir() + "/again.crt"));
}

}  // namespace
}  // namespace zuvo::common::ssl
