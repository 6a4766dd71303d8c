/*
 * Runs the built zuvo binary as a separate process under the name zuvo-backup and checks its exit
 * codes and output. Tar archives made on the spot, one with a matching checksum line and one
 * without, feed the verify and restore cases. The last test starts a copy of the binary under
 * another user id and expects a refusal that leaves no file behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using zuvo::test::ProcessResult;
using zuvo::test::TempDir;

namespace {

// The tool without a log file (the machine's /var/log stays untouched).
ProcessResult tool(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
  // The order is prefix, binary, the log option, then the caller's words, so the log option stands
  // before any command such as verify.
  std::vector<std::string> argv = prefix;
  argv.push_back(zuvo::test::zuvoBinary());
  std::vector<std::string> full = {"--log-file", ""};
  full.insert(full.end(), args.begin(), args.end());
  argv.insert(argv.end(), full.begin(), full.end());
  // argv0 names the program the dispatcher picks the tool by.
  return zuvo::test::runProcess(argv, {}, {}, prefix.empty() ? "zuvo-backup" : std::string{});
}

// A valid and a damaged archive (the member's checksum line is wrong).
void writeArchives(const TempDir& dir) {
  // Both archives come from this one directory. The checksums file is rewritten between the two
  // tar runs, so bad.tar has to be packed before the matching line replaces the wrong one.
  const std::string content = (dir.path() + "/content");
  fs::create_directories(content + "/CONTENT");
  zuvo::test::writeFile(content + "/CONTENT/x", "x\n");
  zuvo::test::writeFile(content + "/CONTROL/sysinfo", "hostname: h\n");
  zuvo::test::writeFile(content + "/CONTROL/checksums", "3e8be1a2e3c5b4e0d8c0e4f4a3bd4d6aa0c8a1b2 CONTENT/x\n");
  ASSERT_EQ(zuvo::test::runProcess({"tar", "-C", content, "-cf", (dir.path() + "/bad.tar"), "CONTENT", "CONTROL"}).exitCode, 0);
  zuvo::test::writeFile(content + "/CONTROL/checksums", "6fcf9dfbd479ed82697fee719b9f8c610a11ff2a CONTENT/x\n");
  ASSERT_EQ(zuvo::test::runProcess({"tar", "-C", content, "-cf", (dir.path() + "/good.tar"), "CONTENT", "CONTROL"}).exitCode, 0);
}

TEST(BackupTool, ExitCodes) {
  TempDir dir;
  writeArchives(dir);
  const std::string good = (dir.path() + "/good.tar");
  const std::string bad = (dir.path() + "/bad.tar");
  // An empty out or err means that stream is not checked, so the first row tests the exit code
  // alone. Code 2 goes with a command line that is refused, such as two archives for restore,
  // while 1 goes with a failure in the work itself, such as a missing file.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 0, "", ""},
      {{"verify", good}, 0, "Verified\n", ""},
      {{"verify", good, bad}, 1, "Verification failed\n", ""},
      {{"restore", good, bad}, 2, "", "error"},
      {{"-l", "10"}, 2, "", "error"},
      {{"verify", (dir.path() + "/missing")}, 1, "",
       "\nERROR: Zuvo backup file not found: Cannot read from nonexisting file '" + dir.path() + "/missing'.\n\n"},
      {{"--log-file", "/nonexistent-dir/x.log", "-V"}, 0, "4.3.26.3 [zuvo-legacy=4.3.11.0]\n", ""},
      {{"-l", "7", "-v", "restore", (dir.path() + "/missing")}, 1, "", "No backend given, assuming 'auto'"},
      {{"restore", "--backends", "file", "--backends", "-x", good}, 1, "", "\nERROR: '-x' is not a valid backend.\n\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = tool(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exitCode, c.code) << shown << r.err;
    // Standard output has to match exactly, but standard error only has to contain the text, since
    // other messages may surround it.
    if (!c.out.empty()) { EXPECT_EQ(r.out, c.out) << shown; }
    if (!c.err.empty()) { EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << r.err; }
  }
}

TEST(BackupTool, HelpIsTheFixedText) {
  ProcessResult r = tool({"-h"});
  EXPECT_EQ(r.exitCode, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("\nUsage: zuvo-backup [common-options] <command> [command-options]\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("-c, --compression {gz|bz2|none}"), std::string::npos);
  EXPECT_EQ(r.out.find("--no-configuration"), std::string::npos);
}

TEST(BackupTool, CreateAsAnotherUserIsRefusedAndWritesNothing) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const std::string dest = (dir.path() + "/out.tar");
  // A copy the other user may run, named as the tool.
  const std::string program = dir.path() + "/zuvo-backup";
  // copy_file carries over the permission bits too, so the copy stays executable.
  fs::copy_file(zuvo::test::zuvoBinary(), program);
  // Changing ids and clearing groups needs privilege, so the test counts on being started with it.
  ProcessResult r = zuvo::test::runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program,
                                            "--log-file", "", "create", dest});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("\nERROR: Permission denied\n\n"), std::string::npos) << r.err;
  // The directory is writable for everyone, so a missing file shows the refusal and not a
  // directory the user could not write to.
  EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
