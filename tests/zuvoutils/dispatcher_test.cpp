/*
 * Checks how the name a program was started by selects a tool, and how the outcome of that tool
 * becomes an exit code and messages. The first tests call toolKey, dispatch, runEntry and
 * reportToolError in this process; later ones start the real binary through symlinks or inside the
 * sandbox. Logging, the warning reporter and two globals are shared by the whole process, so the
 * tests that touch logging or the reporter put them back at their end.
 */
#include "zuvoutils/dispatcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/utils/warnings.hpp"
#include "support/scoped_system.hpp"
#include "zuvoutils/tool_error.hpp"

namespace zuvo::utils {
namespace {

// The key is the last path component in lower case, without dashes and without its last extension.
// For "zuvo-admin.tar.gz" only ".gz" goes, which gives "zuvoadmin.tar". Leading dots do not begin
// an extension, and underscores stay, so "zuvo_admin" is a different key from "zuvoadmin".
TEST(ToolKey, DerivedFromTheInvocationName) {
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      {"/usr/bin/zuvo-admin", "zuvoadmin"},
      {"ZUVO-Package-Manager.exe", "zuvopackagemanager"},
      {"zuvo-admin.tar.gz", "zuvoadmin.tar"},
      {"zuvo_admin", "zuvo_admin"},
      {".zuvo-admin", ".zuvoadmin"},
      {"..zuvo-admin", "..zuvoadmin"},
      {"zuvoadmin", "zuvoadmin"},
      {"/opt/tools/Zuvo-Admin", "zuvoadmin"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toolKey(c.in), c.key) << c.in;
}

// With "windows" both slashes separate directories, even mixed in one path. With "linux" a
// backslash is an ordinary character, so the whole text stays in the key and is only lowered and
// stripped of its dash.
TEST(ToolKey, AfterABackslashOnWindowsOnly) {
  struct Case {
    std::string_view system;
    const char* in;
    const char* key;
  } cases[] = {
      {"windows", "C:\\Program Files\\zuvo\\zuvo-admin.exe", "zuvoadmin"},
      {"windows", "C:\\zuvo.d/Zuvo-Setup", "zuvosetup"},
      {"windows", "tools/zuvo\\zuvo-backup", "zuvobackup"},
      {"linux", "C:\\zuvo\\zuvo-admin", "c:\\zuvo\\zuvoadmin"},
  };
  for (const auto& c : cases) {
    // Made inside the loop, so one row's object is gone before the next row sets its own system.
    test::ScopedSystem system(c.system);
    EXPECT_EQ(toolKey(c.in), c.key) << c.system << " " << c.in;
  }
}

// The table entry is a plain function without arguments, so it can report its calls only through a
// global. The test sets it to zero before its first dispatch.
int g_calls = 0;
void countingEntry() { ++g_calls; }

// A name without a row is ignored without an error, which is why the count stays at 1 after two
// more calls. A row with a null entry is different: its name is known, but dispatching it throws.
TEST(Dispatch, RunsOnlyTheMatchingEntry) {
  const ToolRow table[] = {{"zuvoadmin", countingEntry}, {"zuvoconvert", nullptr}};
  g_calls = 0;
  dispatch("/x/Zuvo-Admin.exe", table);
  EXPECT_EQ(g_calls, 1);
  dispatch("zuvo-admin-old", table);
  dispatch("zuvo_admin", table);
  EXPECT_EQ(g_calls, 1);
  EXPECT_THROW(dispatch("zuvo-convert", table), RuntimeError);
}

// A normal return gives 0 and an ExitRequest gives its own code, 0 by default. Other exceptions
// end with 1: Interrupted prints a single line, the rest print their type name and message.
TEST(ProcessEntry, ExitCodes) {
  EXPECT_EQ(runEntry([] {}), 0);
  EXPECT_EQ(runEntry([] { throw ExitRequest{2}; }), 2);
  EXPECT_EQ(runEntry([] { throw ExitRequest{}; }), 0);

  // Each capture has to be collected before the next one starts, as googletest allows only one
  // capture of a stream at a time.
  testing::internal::CaptureStderr();
  EXPECT_EQ(runEntry([] { throw Interrupted{}; }), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Interrupted\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(runEntry([] { throw BackendMissingDataError("gone"); }), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Traceback"), std::string::npos) << err;
  EXPECT_NE(err.find("BackendMissingDataError: Backend missing data error: gone\n"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  // A standard library exception is caught as well and shown with its qualified type name.
  EXPECT_EQ(runEntry([] { throw std::logic_error("plain"); }), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("std::logic_error: plain"), std::string::npos);
}

// An error logged where it arose gets its "ERROR: " line only; any other
// is logged once with its trace before that line.
TEST(ToolError, LoggedWhereItAroseIsNotLoggedAgain) {
  const auto& log = common::logging::get_logger("zuvo-tool-error-test");
  // The report is stored as a function so that it runs inside the capture below and not while the
  // table is built.
  struct Case {
    std::function<int()> report;
    std::size_t lines;  // lines that name the error
    std::size_t traces;
  };
  // The two Logged rows expect one line, the final "ERROR: " line. The plain RuntimeError expects
  // two lines with the message, one from the trace and one from the final line.
  const Case cases[] = {
      {[&] { return reportToolError(Logged<RuntimeError>("repository 'gone' is gone"), log); }, 1, 0},
      {[&] { return reportToolError(Logged<KeyError>("repository 'gone' is gone"), log); }, 1, 0},
      {[&] { return reportToolError(RuntimeError("repository 'gone' is gone"), log); }, 2, 1},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.report(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    std::size_t lines = 0, traces = 0;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      // Each comparison adds 0 or 1, so a line counts once however often it holds the text.
      lines += line.find("repository 'gone' is gone") != std::string::npos;
      traces += line.starts_with("Traceback (most recent call last):");
    }
    EXPECT_EQ(lines, c.lines) << err;
    EXPECT_EQ(traces, c.traces) << err;
    EXPECT_NE(err.find("ERROR: repository 'gone' is gone\n"), std::string::npos) << err;
  }
  // Logging is process-wide, so it is reset before other tests run in the same process.
  common::logging::reset_logging();
}

// Gives the real binary another name through a symlink in a temporary directory. The link's path
// is what the process is started with, so its last component decides which tool runs.
class ExecutableNames : public testing::Test {
 protected:
  test::TempDir dir;
  std::string link(const std::string& name) {
    std::string path = dir / name;
    std::filesystem::create_symlink(test::zuvoBinary(), path);
    return path;
  }
};

TEST_F(ExecutableNames, RetiredConverterFailsWithTrace) {
  auto r = test::runProcess({link("zuvo-convert")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Traceback"), std::string::npos);
  EXPECT_NE(r.err.find("RuntimeError: zuvoconvert not available with zuvo 4.3. You can use `zuvo-setup "
                       "--file-to-mysql` to convert from FILE to MySQL backend.\n"),
            std::string::npos)
      << r.err;
}

// The same rule as for dispatch without a matching row, seen from outside: exit code 0 and nothing
// on either stream.
TEST_F(ExecutableNames, UnknownNamesAreSilent) {
  for (const char* name : {"zuvo_admin", "zuvo-admin-old", "something"}) {
    auto r = test::runProcess({link(name)});
    EXPECT_EQ(r.exitCode, 0) << name;
    EXPECT_EQ(r.out + r.err, "") << name;
  }
}

TEST(BuildTree, ToolLinksExist) {
  auto bin = std::filesystem::path(test::zuvoBinary()).parent_path();
  for (const char* tool : {"zuvo-admin", "zuvo-backup", "zuvo-makepackage", "zuvo-newprod", "zuvo-package-manager",
                           "zuvo-package-updater", "zuvo-setup", "zuvo-python", "zuvo-wakeup-clients",
                           "zuvo-outdated-to-setup"}) {
    // is_symlink looks at the entry itself and does not follow it, so a plain copy of the binary
    // under a tool's name would fail here.
    EXPECT_TRUE(std::filesystem::is_symlink(bin / tool)) << tool;
  }
}

}  // namespace
}  // namespace zuvo::utils

#include "support/sandbox.hpp"

namespace zuvo::utils {
namespace {

TEST(Sandboxed, ToolRunsWithPrivateSystemDirectories) {
  ZUVO_REQUIRE_SANDBOX();
  // A machine may have its own configuration file, so its absence is checked afterwards only if it
  // was absent before.
  const bool existedBefore = std::filesystem::exists("/etc/zuvo/zuvo.conf");
  test::Sandbox box;
  box.writeSystemFile("/etc/zuvo/zuvo.conf", "[host]\n");
  auto r = box.run("zuvo-convert", {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("zuvoconvert not available"), std::string::npos) << r.err;
  if (!existedBefore) {
    EXPECT_FALSE(std::filesystem::exists("/etc/zuvo/zuvo.conf"));
  }
  // The file is still there after the run, so the sandbox keeps its content between calls.
  EXPECT_EQ(box.readSystemFile("/etc/zuvo/zuvo.conf"), "[host]\n");
}

// What a tool writes in /run or in /var/lock (a link to /run/lock, which
// the overlay over /var does not cover) stays in the sandbox's own /run:
// the machine's /run and /run/lock get nothing.
TEST(Sandboxed, WhatAToolWritesInRunAndVarLockStaysInTheSandbox) {
  ZUVO_REQUIRE_SANDBOX();
  test::Sandbox box;
  test::TempDir dir;
  const std::string script = dir / "probe.py";
  test::writeFile(script, "import sys\nopen(sys.argv[1], 'w').write('from the tool')\n");
  // Each pair holds the path the script writes to and the path where the file is then looked for.
  // The first pair differs because /var/lock leads to /run/lock.
  const std::pair<const char*, const char*> cases[] = {
      {"/var/lock/zuvo-sandbox-probe", "/run/lock/zuvo-sandbox-probe"},
      {"/run/zuvo-sandbox-probe", "/run/zuvo-sandbox-probe"}};
  for (const auto& [written, seen] : cases) {
    SCOPED_TRACE(written);
    // symlink_status does not follow links, so even a dangling link at this path counts as
    // present.
    const bool onTheMachineBefore = std::filesystem::exists(std::filesystem::symlink_status(seen));
    auto r = box.run("zuvo-python", {script, written});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(box.readSystemFile(seen), "from the tool");
    if (!onTheMachineBefore) {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(seen)));
      std::filesystem::remove(seen);  // should the sandbox have let it through
    }
  }
}

}  // namespace
}  // namespace zuvo::utils

namespace zuvo::utils {
namespace {

// The reporter is set as a plain function, so it collects the messages it gets in this global.
std::vector<std::string> g_shown;
void recordWarning(common::warnings::Category, const std::string& message, const std::string&, int) {
  g_shown.push_back(message);
}

TEST(Dispatch, SilencesResourceAndDeprecationWarnings) {
  using namespace common::warnings;
  common::logging::get_logger();  // the logging set-up installs its own reporter first
  resetwarnings();
  setReporter(&recordWarning);
  // Comes after resetwarnings, so that the filters in force for the three warnings below are the
  // ones set here. Only the user warning may reach the reporter.
  silenceInternalWarnings();
  warn("old interface", Category::deprecation);
  warn("file not closed", Category::resource);
  warn("still shown", Category::user);
  EXPECT_EQ(g_shown, std::vector<std::string>{"still shown"});
  // Filters and reporter belong to the whole process, so both are put back and later warnings no
  // longer end up in g_shown.
  resetwarnings();
  setReporter(nullptr);
}

}  // namespace
}  // namespace zuvo::utils
