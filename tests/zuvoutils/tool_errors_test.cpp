// The tools' error paths as a user meets them: each error's message reaches
// standard error once per line the tool's rules ask for (a log line, the
// "ERROR: " line), never again from each layer it passed, with one trace at
// most, and the exit code README gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvoutils/admin/admin_fixture.hpp"

namespace zuvo::utils {
namespace {

using test::FakeService;
using test::ProcessResult;
using test::Sandbox;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::size_t linesWith(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start).find(part) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

const std::string kLongWord = R"({"description": ")" + std::string(120, 'w') + R"("})";

struct ErrorCase {
  std::string name;
  std::string tool;
  std::vector<std::string> args;
  std::string message;       // the error's own text
  std::size_t messageLines;  // lines that hold it: the tool's log lines and its "ERROR: " line
  std::size_t traces;        // traces on standard error
  int exitCode;              // as README gives it
  std::string errorLine;     // the "ERROR: " line, when the tool prints one
  std::function<void(Sandbox&)> prepare = {};
};

class ToolErrors : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    FakeServiceTest::SetUp();
    fake().setScenario(test::adminScenario());
  }
};

TEST_F(ToolErrors, EachMessageOnceWithOneTrace) {
  const std::string address = fake().baseUrl();
  const std::vector<std::string> login = {"-a", address, "--no-check-certificate", "-u", FakeService::kUser, "-p",
                                          FakeService::kPassword};
  auto admin = [&](std::vector<std::string> words) {
    std::vector<std::string> all = login;
    all.insert(all.end(), words.begin(), words.end());
    return all;
  };
  const std::string product = "[Package]\nversion = \"1\"\n\n[Product]\ntype = \"localboot\"\nid = \"demo\"\n"
                              "name = \"Demo\"\nversion = \"1.0\"\npriority = 0\nsetupScript = \"setup.ins\"\n";
  const std::vector<ErrorCase> cases = {
      {"method that does not exist, with a long argument",
       "zuvo-admin",
       admin({"method", "no_such_method", kLongWord}),
       "Method 'no_such_method' is not valid",
       2,  // the shell's "Failed to execute ..." and main's "Error during execution: ..."
       1,
       1,
       ""},
      {"package file that is no archive",
       "zuvo-package-manager",
       {"-x", "/var/tmp/zuvo-errors/garbage.zuvo"},
       "Failed to open archive '/var/tmp/zuvo-errors/garbage.zuvo': Unrecognized archive format",
       2,  // the command's failure logged with its trace, the "ERROR: " line
       1,
       1,
       "ERROR: Failed to process command 'extract': Failed to open archive '/var/tmp/zuvo-errors/garbage.zuvo': "
       "Unrecognized archive format",
       [](Sandbox& box) { box.writeSystemFile("/var/tmp/zuvo-errors/garbage.zuvo", "garbage, no archive"); }},
      {"package manager without a command",
       "zuvo-package-manager",
       {},
       "No command specified",
       2,
       1,
       1,
       "ERROR: No command specified"},
      {"question without a terminal",
       "zuvo-makepackage",
       {"--no-set-rights", "/tmp/src"},
       "The question whether to overwrite the package file needs a terminal on standard input",
       2,  // the log line with its trace, the "ERROR: " line
       1,
       1,
       "ERROR: The question whether to overwrite the package file needs a terminal on standard input; use -k "
       "(--keep-versions) or -q (--quiet) to overwrite it without asking",
       [&](Sandbox& box) {
         box.usePrivateTmp();
         box.setWorkingDirectory("/tmp/work");
         test::writeFile(box.tmpDir() + "/src/ZUVO/control.toml", product);
         test::writeFile(box.tmpDir() + "/src/CLIENT_DATA/setup.ins", "echo setup\n");
         std::filesystem::create_directories(box.tmpDir() + "/work");
         const ProcessResult first = box.run("zuvo-makepackage", {"-q", "--no-set-rights", "/tmp/src"});
         ASSERT_EQ(first.exitCode, 0) << first.err;
       }},
      {"empty compression",
       "zuvo-makepackage",
       {"--compression=", "/tmp/src"},
       "--compression: '' not in {zstd,bz2,gz,bzip2,gzip}",
       1,
       0,
       2,
       ""},
      {"service user missing",
       "zuvo-setup",
       {"--set-rights"},
       "user 'zuvoconfd' does not exist",
       2,
       1,
       1,
       "ERROR: user 'zuvoconfd' does not exist",
       [](Sandbox& box) { box.makeSystemDirs({"/etc/zuvo", "/var/lib/zuvo/depot"}); }},
      {"verify of a file that is no backup archive",
       "zuvo-backup",
       {"--log-file", "", "verify", "/var/tmp/zuvo-errors/notes.txt"},
       "Cannot read backup archive '/var/tmp/zuvo-errors/notes.txt'",
       1,  // logged at info, below standard error's level: the "ERROR: " line only
       0,
       1,
       "",
       [](Sandbox& box) { box.writeSystemFile("/var/tmp/zuvo-errors/notes.txt", "no archive\n"); }},
      {"wake-up without a selection",
       "zuvo-wakeup-clients",
       {},
       "No criteria given to determine a list of clients to process",
       1,
       0,
       1,
       "",
       [&](Sandbox& box) {
         box.makeSystemDirs({"/var/log/zuvo"});
         box.writeSystemFile("/etc/zuvo/zuvo.conf",
                             std::string("[host]\nid = \"") + FakeService::kUser + "\"\nkey = \"" +
                                 FakeService::kPassword + "\"\nserver-role = \"configserver\"\n\n[service]\nurl = \"" +
                                 address + "\"\n");
         box.writeSystemFile("/etc/zuvo/ssl/zuvo-ca-cert.pem", test::readFile(fake().caCert()));
       }},
      {"retired converter", "zuvo-convert", {}, "zuvoconvert not available with zuvo 4.3", 1, 1, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.prepare) c.prepare(box);
    if (HasFatalFailure()) return;
    const ProcessResult r = box.run(c.tool, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(linesWith(r.err, c.message), c.messageLines) << r.err;
    EXPECT_EQ(count(r.err, "Traceback (most recent call last):"), c.traces) << r.err;
    if (!c.errorLine.empty()) {
      EXPECT_EQ(linesWith(r.err, c.errorLine), 1u) << r.err;
    }
    // Trace lines name their functions without ABI tags, and none is a bare place.
    EXPECT_EQ(count(r.err, "[abi:"), 0u) << r.err;
    EXPECT_EQ(count(r.err, "\n   ("), 0u) << r.err;
    // A long argument is not copied into every layer's message.
    EXPECT_LE(count(r.err, std::string(120, 'w')), 2u) << r.err;
  }
}

// The missing user leaves every mode as it was: the owners are looked up
// before the first change.
TEST_F(ToolErrors, MissingServiceUserChangesNoMode) {
  Sandbox box;
  box.makeSystemDirs({"/etc/zuvo/backends", "/var/lib/zuvo/depot"});
  ::chmod(box.hostPath("/etc/zuvo/").c_str(), 0755);
  ::chmod(box.hostPath("/var/lib/zuvo/depot/").c_str(), 0755);
  const ProcessResult r = box.run("zuvo-setup", {"--set-rights"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(box.hostPath("/etc/zuvo/").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(box.hostPath("/var/lib/zuvo/depot/").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace zuvo::utils
