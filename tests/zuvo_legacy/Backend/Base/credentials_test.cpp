// Service-user credentials in the password file.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/backend/memory_backend.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::legacy::backend {
namespace {

namespace fs = std::filesystem;
using testing::MemoryConfigDataBackend;

// Both keys are 32 hexadecimal digits, that is 16 bytes. They differ so that a value encrypted for
// the client cannot be mistaken for one encrypted for the depot: a test that decrypts with
// kClientKey fails if the depot key was used.
constexpr const char* kDepotKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kClientKey = "fedcba9876543210fedcba9876543210";

// Each test gets its own directory and password file path, so entries written by one test cannot
// show up in another. The tests build their own backend, because some of them need it without a
// depot host.
class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so this has to be a writable array and
    // not a pointer to a string literal.
    char pattern[] = "/tmp/zuvo-credentials-XXXXXX";
    dir = ::mkdtemp(pattern);
    // Only the path is set here and no file is created. The tests for a new file and for a missing
    // file depend on that.
    passwd = (dir / "passwd").string();
  }
  void TearDown() override {
    // The lookup is set on the class, not on one backend, so it would outlive the test.
    // KeysOfTheDepotUserAndOtherHosts installs a lambda that captures the fixture, which must not
    // remain in place once the fixture is gone.
    ConfigDataBackend::setHomeDirectoryLookupForTests(nullptr);
    fs::remove_all(dir);
  }
  std::string readPasswd() const {
    std::ifstream in(passwd);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Error has to be named by the caller, as it cannot be deduced. An exception of another type is
  // not caught here and fails the test by escaping, while a call that returns normally is recorded
  // as a failure and the test goes on.
  template <class Error>
  void expectFailure(const std::function<void()>& call, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message);
    }
  }

  fs::path dir;
  std::string passwd;
};

TEST_F(Credentials, SettingTwiceLeavesOneLineAtTheEnd) {
  MemoryConfigDataBackend backend(Map{{"depotId", "depot.domain.test"}, {"zuvoPasswdFile", passwd}});
  backend.call("host_insertObject", List{Value::map({{"type", "ZuvoDepotserver"},
                                                      {"id", "depot.domain.test"},
                                                      {"zuvoHostKey", kDepotKey}})});
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // backend reads it. The seeded entry has a blank after the colon and more at its end, and must
  // still be recognised as the entry of fennick.
  std::ofstream(passwd) << "# service users\nfennick: 0011   \nother:abcdef\n; note\n";
  // The capital letter is deliberate: the second call must replace this entry too, so both
  // spellings have to end up as the same user.
  backend.call("user_setCredentials", List{"Fennick", "first secret"});
  backend.call("user_setCredentials", List{"fennick", "sëcond secret"});
  std::string text = readPasswd();
  std::string line = "fennick:" + blowfishEncrypt(kDepotKey, "sëcond secret");
  // The entry moves from the second line to the last, while the comment lines and the other user
  // keep their text and order.
  EXPECT_EQ(text, "# service users\nother:abcdef\n; note\n" + line + "\n");
  Map credentials = backend.user_getCredentials("fennick");
  EXPECT_EQ(credentials.at("password"), Value("sëcond secret"));
  EXPECT_EQ(credentials.at("rsaPrivateKey"), Value(""));

  // The stored text decrypts with the standard tool as well.
  std::string hex = line.substr(line.find(':') + 1);
  std::string bytes;
  // Two hexadecimal digits make one byte, so "0a" becomes the single byte 10.
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  common::subprocess::RunOptions options(common::subprocess::Timeout::seconds(20));
  options.input = bytes;
  // Blowfish is in OpenSSL's legacy provider, and naming a provider explicitly means the default
  // one must be named as well. The -nopad switch is needed because the text is filled up with zero
  // bytes; openssl would otherwise check for its own padding scheme and fail.
  auto result = common::subprocess::run({"openssl", "enc", "-d", "-bf-cbc", "-provider", "legacy", "-provider",
                                         "default", "-K", kDepotKey, "-iv", "5741564537353930", "-nopad"},
                                        options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // With -nopad the filling zero bytes are still in the output, so they are stripped before the
  // comparison.
  std::string clear = result.out;
  while (!clear.empty() && clear.back() == '\0') clear.pop_back();
  EXPECT_EQ(clear, "sëcond secret");
}

TEST_F(Credentials, NewFileIsGroupWritable) {
  MemoryConfigDataBackend backend(Map{{"depotId", "depot.domain.test"}, {"zuvoPasswdFile", passwd}});
  backend.call("host_insertObject", List{Value::map({{"type", "ZuvoDepotserver"},
                                                      {"id", "depot.domain.test"},
                                                      {"zuvoHostKey", kDepotKey}})});
  // Under this mask an ordinary new file would get 0666 minus 022, which is 0644. The expected
  // 0640 therefore shows that the mode is set on purpose. The mask belongs to the whole process,
  // so the old one is put back right after the call.
  mode_t old = ::umask(022);
  backend.user_setCredentials("fennick", "secret1");
  ::umask(old);
  EXPECT_EQ(fs::status(passwd).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(Credentials, KeysOfTheDepotUserAndOtherHosts) {
  MemoryConfigDataBackend backend(Map{{"depotId", "depot.domain.test"}, {"zuvoPasswdFile", passwd}});
  // The depot's key is needed to write and read the password file, and the client's key to encrypt
  // answers meant for that client.
  for (const char* type : {"ZuvoDepotserver", "ZuvoClient"})
    backend.call("host_insertObject",
                 List{Value::map({{"type", type},
                                  {"id", std::string(type) == "ZuvoClient" ? "c1.domain.test" : "depot.domain.test"},
                                  {"zuvoHostKey", std::string(type) == "ZuvoClient" ? kClientKey : kDepotKey}})});
  backend.user_setCredentials("fennick", "depot secret");
  backend.user_setCredentials("admin", "admin secret");
  fs::create_directories(dir / "home/.ssh");
  std::ofstream(dir / "home/.ssh/id_rsa") << "-----BEGIN KEY-----\nabc\n";
  // Only fennick has a home directory here, so a private key can be found for that user and not
  // for admin.
  ConfigDataBackend::setHomeDirectoryLookupForTests([&](const std::string& user) -> std::optional<std::string> {
    if (user == "fennick") return (dir / "home").string();
    return std::nullopt;
  });
  // No user name is passed, and the answer holds the password of fennick, which is therefore the
  // default user. The capital C in the host id must still find c1.domain.test.
  Map fennick = backend.call("user_getCredentials", List{}, Map{{"hostId", "C1.domain.test"}}).asMap();
  EXPECT_EQ(blowfishDecrypt(kClientKey, fennick.at("password").asText()), "depot secret");
  EXPECT_EQ(blowfishDecrypt(kClientKey, fennick.at("rsaPrivateKey").asText()), "-----BEGIN KEY-----\nabc\n");
  Map admin = backend.user_getCredentials("admin", "c1.domain.test");
  EXPECT_EQ(blowfishDecrypt(kClientKey, admin.at("password").asText()), "admin secret");
  EXPECT_EQ(admin.at("rsaPrivateKey"), Value(""));
  // Now no user has a home directory. The key file still exists on disk, but it can no longer be
  // reached through the lookup.
  ConfigDataBackend::setHomeDirectoryLookupForTests([](const std::string&) { return std::nullopt; });
  EXPECT_EQ(backend.user_getCredentials().at("rsaPrivateKey"), Value(""));
}

TEST_F(Credentials, Failures) {
  // The backend starts without a host and without a password file. The steps below add one missing
  // piece at a time, so their order decides which error comes up.
  MemoryConfigDataBackend backend(Map{{"depotId", "depot.domain.test"}, {"zuvoPasswdFile", passwd}});
  // The depot is missing as well at this point, so this message shows that the password is checked
  // before the depot is looked up.
  expectFailure<ValueError>([&] { backend.user_setCredentials("fennick", "a\"b"); },
                            "Character '\"' not allowed in password");
  expectFailure<BackendMissingDataError>(
      [&] { backend.user_setCredentials("fennick", "secret1"); },
      "Depot depot.domain.test not found in backend <MemoryConfigDataBackend()>");
  // The two refused calls above must not have created the file, or this would fail with a
  // different error.
  EXPECT_THROW(backend.user_getCredentials("fennick"), FileNotFoundError);
  // The entry is written by hand because user_setCredentials needs the depot host, which does not
  // exist yet.
  std::ofstream(passwd) << "fennick:" << blowfishEncrypt(kDepotKey, "secret1") << "\n";
  // The depot is still missing, so the unknown user is reported first.
  expectFailure<BackendMissingDataError>([&] { backend.user_getCredentials("nobody"); },
                                         "Username 'nobody' not found in '" + passwd + "'");
  expectFailure<BackendMissingDataError>([&] { backend.user_getCredentials("fennick"); },
                                         "Depot 'depot.domain.test'' not found in backend");
  // With the depot stored, the entry can be decrypted, and the only thing left to fail is the
  // lookup of the host the answer is meant for.
  backend.call("host_insertObject", List{Value::map({{"type", "ZuvoDepotserver"},
                                                      {"id", "depot.domain.test"},
                                                      {"zuvoHostKey", kDepotKey}})});
  expectFailure<BackendMissingDataError>([&] { backend.user_getCredentials("fennick", "x.domain.test"); },
                                         "Host 'x.domain.test' not found in backend");
  EXPECT_EQ(backend.user_getCredentials("fennick").at("password"), Value("secret1"));
}

}  // namespace
}  // namespace zuvo::legacy::backend
