// The macOS trust store with a stand-in "security" on PATH: it records every
// call, keeps a copy of the file it is asked to add, answers searches from a
// prepared output and fails where a test asks it to.
#include "zuvocommon/ssl/trust_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "support/scoped_system.hpp"
#include "test_keys.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::common::ssl {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;
using testing::testKey;

// Different key numbers give certificates with the same name but different fingerprints, which the
// search and removal tests rely on.
X509Certificate makeCa(const std::string& cn, int key = 0) {
  return create_ca({.subject = NameDict{{"CN", cn}}, .valid_days = 1, .key = testKey(key)}).first;
}

// Puts the script first on PATH and tells it through STUB_DIR where to keep its records. Tests
// steer it with found() and the STUB_*_EXIT variables, then compare calls() with the exact
// commands expected.
class MacosTrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The call is logged before anything else, so failing calls are recorded too. The empty loop
    // leaves the last argument in $last, which is the certificate file for add-trusted-cert. That
    // file is copied at once because install_ca deletes it afterwards. Commands without a branch,
    // such as "authorizationdb remove", succeed.
    writeFile(bin_ / "security",
              "#!/bin/sh\n"
              "echo \"security $*\" >> \"$STUB_DIR/calls.log\"\n"
              "for last; do :; done\n"
              "case \"$1 $2\" in\n"
              "  'add-trusted-cert '*) [ -f \"$last\" ] && cp \"$last\" \"$STUB_DIR/added.pem\"\n"
              "    echo \"$last\" > \"$STUB_DIR/added.path\"; exit ${STUB_ADD_EXIT:-0} ;;\n"
              "  'find-certificate '*) cat \"$STUB_DIR/found.txt\"; exit ${STUB_FIND_EXIT:-0} ;;\n"
              "  'authorizationdb write') exit ${STUB_WRITE_EXIT:-0} ;;\n"
              "  'delete-certificate '*) echo 'deleted' >&2; exit ${STUB_DELETE_EXIT:-0} ;;\n"
              "esac\n");
    chmod((bin_ / "security").c_str(), 0755);
    writeFile(bin_ / "found.txt", "");
    // The system directories stay on PATH because the script itself needs cat and cp.
    setenv("PATH", (bin_.path() + ":/usr/bin:/bin").c_str(), 1);
    setenv("STUB_DIR", bin_.path().c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    // Some tests set an exit code and leave it set. Without this it would carry over into the next
    // test of the same process.
    for (const char* name : {"STUB_DIR", "STUB_ADD_EXIT", "STUB_FIND_EXIT", "STUB_WRITE_EXIT", "STUB_DELETE_EXIT"})
      unsetenv(name);
  }

  std::string calls() const { return fs::exists(bin_ / "calls.log") ? readFile(bin_ / "calls.log") : ""; }
  void found(const std::string& output) { writeFile(bin_ / "found.txt", output); }

  test::ScopedSystem macos_{"darwin"};
  TempDir bin_;
  std::string oldPath_;
};

// Each change to the store has to stand between these two calls. Both texts end in a newline, so
// expected logs can be joined from them.
constexpr const char* kWrite = "security authorizationdb write com.apple.trust-settings.admin allow\n";
constexpr const char* kRemove = "security authorizationdb remove com.apple.trust-settings.admin\n";

TEST_F(MacosTrustStore, InstallAddsATemporaryPemFileWithinTheAuthorisation) {
  const X509Certificate ca = makeCa("Zuvo CA");
  zuvo::legacy::backend::testing::LogCapture log("zuvocommon.general");
  install_ca(ca);
  // The script's echo ended the path with a newline, which is cut off here.
  const std::string added = readFile(bin_ / "added.path").substr(0, readFile(bin_ / "added.path").size() - 1);
  EXPECT_EQ(calls(), std::string(kWrite) +
                         "security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain " + added +
                         "\n" + kRemove);
  // The copy is compared, since the original is already gone.
  EXPECT_EQ(readFile(bin_ / "added.pem"), as_pem(ca));
  EXPECT_FALSE(fs::exists(added)) << "the temporary file stays";
  EXPECT_TRUE(log.contains(logging::INFO, "Installing CA 'Zuvo CA' into system store"));
}

TEST_F(MacosTrustStore, FailuresStillRemoveTheAuthorisationAndTheFile) {
  struct Case {
    const char* variable;
    // Only whether this is empty matters: empty means that the certificate must not be added,
    // because the authorisation already failed.
    std::string expectedCalls;  // after the write
  } cases[] = {
      {"STUB_ADD_EXIT", "add-trusted-cert"},
      {"STUB_WRITE_EXIT", ""},
  };
  for (const auto& c : cases) {
    // Both records of the previous round must go. A leftover added.path would make the second case
    // check a file from the first.
    fs::remove(bin_ / "calls.log");
    fs::remove(bin_ / "added.path");
    setenv(c.variable, "3", 1);
    EXPECT_THROW(install_ca(makeCa("Zuvo CA")), RuntimeError) << c.variable;
    unsetenv(c.variable);
    const std::string log = calls();
    // The removal has to be the very last call, even when the write before it failed.
    EXPECT_EQ(log.rfind(kRemove), log.size() - std::string(kRemove).size()) << log;
    EXPECT_EQ(log.find("add-trusted-cert") != std::string::npos, !c.expectedCalls.empty()) << log;
    if (fs::exists(bin_ / "added.path")) {
      const std::string path = readFile(bin_ / "added.path");
      EXPECT_FALSE(fs::exists(path.substr(0, path.size() - 1)));
    }
  }
}

TEST_F(MacosTrustStore, LoadParsesEveryPemBlockOfTheSearch) {
  const X509Certificate first = makeCa("Zuvo CA", 0), second = makeCa("Zuvo CA", 1);
  // Between two certificates of the same name stands a block that does not load as one. It must be
  // logged and skipped without losing the certificate after it, and the line before the first
  // block must be ignored.
  found("keychain: \"/Library/Keychains/System.keychain\"\n" + as_pem(first) +
        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n" + as_pem(second));
  zuvo::legacy::backend::testing::LogCapture log("zuvocommon.general");
  const auto certs = load_cas("Zuvo CA");
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].sha1Fingerprint(), first.sha1Fingerprint());
  EXPECT_EQ(certs[1].sha1Fingerprint(), second.sha1Fingerprint());
  EXPECT_TRUE(log.contains(logging::ERROR, "Failed to load certificate: "));
  // The script logs its arguments joined by spaces, so the name appears without quotes although it
  // contains a space.
  EXPECT_EQ(calls(), "security find-certificate -a -p -c Zuvo CA /Library/Keychains/System.keychain\n");
}

TEST_F(MacosTrustStore, AMissingNameIsNoError) {
  // This text together with exit code 44 means that nothing was found, which gives empty results
  // instead of an exception.
  found("security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n");
  setenv("STUB_FIND_EXIT", "44", 1);
  EXPECT_TRUE(load_cas("Nobody").empty());
  EXPECT_FALSE(load_ca("Nobody").has_value());
  EXPECT_FALSE(remove_ca("Nobody"));
  // With nothing to remove, no authorisation may be requested.
  EXPECT_EQ(calls().find("authorizationdb"), std::string::npos);

  // The exit code is still 44 and only the text differs, so the code alone must not be taken for a
  // missing name.
  found("security: keychain locked\n");
  try {
    load_cas("Nobody");
    FAIL() << "another failure of the search passed";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "Command failed: 44 - security: keychain locked\n");
  }
}

TEST_F(MacosTrustStore, RemoveDeletesByFingerprintWithinOneAuthorisation) {
  const X509Certificate first = makeCa("Zuvo CA", 0), second = makeCa("Zuvo CA", 1);
  found(as_pem(first) + as_pem(second));
  // A fingerprint given in lower case must match as well, while the delete command still uses the
  // certificate's own spelling.
  std::string lower = second.sha1Fingerprint();
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(remove_ca("Zuvo CA", lower));
  const std::string search = "security find-certificate -a -p -c Zuvo CA /Library/Keychains/System.keychain\n";
  auto deletion = [](const X509Certificate& cert) {
    return "security delete-certificate -Z " + cert.sha1Fingerprint() + " /Library/Keychains/System.keychain -t\n";
  };
  // The search returns both certificates, but only the one with the given fingerprint is deleted.
  EXPECT_EQ(calls(), search + kWrite + deletion(second) + kRemove);

  fs::remove(bin_ / "calls.log");
  // Without a fingerprint all certificates of that name go, within a single authorisation. The
  // prepared search output does not change on deletion, so both are found again.
  EXPECT_TRUE(remove_ca("Zuvo CA"));
  EXPECT_EQ(calls(), search + kWrite + deletion(first) + deletion(second) + kRemove);

  fs::remove(bin_ / "calls.log");
  // No certificate has this fingerprint, so the call ends after the search.
  EXPECT_FALSE(remove_ca("Zuvo CA", std::string(40, '0')));
  EXPECT_EQ(calls(), search);

  setenv("STUB_DELETE_EXIT", "1", 1);
  fs::remove(bin_ / "calls.log");
  EXPECT_THROW(remove_ca("Zuvo CA"), RuntimeError);
  // The first failed deletion stops the run, so the second certificate is not tried, but the
  // authorisation is still taken back.
  EXPECT_EQ(calls(), search + kWrite + deletion(first) + kRemove);
}

}  // namespace
}  // namespace zuvo::common::ssl
