// A traced error at the debug levels, as an administrator who raised the
// level meets it: each frame with its source file and line, read from the
// debug information of the frames' own units only, so that the tool stays
// as small as without them (reading the whole debug information took
// hundreds of MiB and seconds per error).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"

namespace zuvo::utils {
namespace {

using test::Sandbox;

struct Finished {
  int exitCode = -1;
  long peakKiB = 0;  // the largest resident size of the process tree
  std::string err;
};

// Runs the sandbox's command with standard error to a file and waits for it
// with wait4, which gives the peak resident size of the process and of the
// children it waited for.
Finished runMeasured(const Sandbox& box, const std::vector<std::string>& argv,
                     const std::string& libraryPath = "") {
  const std::string errPath = box.home() + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (err < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::setenv("HOME", box.home().c_str(), 1);
    if (!libraryPath.empty()) ::setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  Finished out;
  int status = 0;
  rusage usage{};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
    out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    out.peakKiB = usage.ru_maxrss;
  }
  out.err = test::readFile(errPath);
  return out;
}

TEST(DebugLevelTrace, FramesCarryTheirPlacesAtTheCostOfAPlainError) {
  ZUVO_REQUIRE_SANDBOX();
  Sandbox box;
  const Finished plain = runMeasured(box, box.command("zuvo-package-manager", {"-x", "nothere_1.0-1.zuvo"}));
  const Finished debug = runMeasured(box, box.command("zuvo-package-manager", {"-vvvvv", "-x", "nothere_1.0-1.zuvo"}));
  for (const Finished* run : {&plain, &debug}) {
    EXPECT_EQ(run->exitCode, 1) << run->err;
    EXPECT_NE(run->err.find("Traceback (most recent call last):\n"), std::string::npos) << run->err;
  }
  // The default level names the functions only; the debug level adds where
  // each call is, the outermost frames and the innermost alike.
  EXPECT_NE(plain.err.find("  at zuvo::utils::dispatch\n"), std::string::npos) << plain.err;
  for (const char* frame : {"  at zuvo::utils::dispatch (src/zuvoutils/dispatcher.cpp:",
                            "::ZuvoPackageManagerControl::checkArguments "
                            "(src/zuvoutils/package_manager/package_manager_control.cpp:"})
    EXPECT_NE(debug.err.find(frame), std::string::npos) << frame << "\n" << debug.err;
  // No more memory than a few MiB beside the error alone.
  EXPECT_LT(debug.peakKiB, plain.peakKiB + 16 * 1024) << plain.peakKiB << " KiB without places";
}

// The reader of the debug information is loaded on the first trace that needs
// it; where the machine has none that works (here a library of its name that
// lacks its functions), the debug level still traces, naming the functions.
TEST(DebugLevelTrace, WithoutItsReaderFramesKeepTheirNames) {
  ZUVO_REQUIRE_SANDBOX();
  Sandbox box;
  const std::string libs = box.home() + "/lib";
  std::filesystem::create_directories(libs);
  std::filesystem::copy_file("/lib/x86_64-linux-gnu/libdl.so.2", libs + "/libdw.so.1");
  const Finished run =
      runMeasured(box, box.command("zuvo-package-manager", {"-vvvvv", "-x", "nothere_1.0-1.zuvo"}), libs);
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("Traceback (most recent call last):\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("  at zuvo::utils::dispatch\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(" (src/"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace zuvo::utils
