/*
 * Checks that a child setup can stop a start, and that WriteConfinement limits where a child may
 * write. Both reach the child through the childSetup pointer of the start or pipeline options. The
 * confinement test first runs permitted actions, whose leftovers the forbidden ones then use, and
 * finally inspects the outside directory itself.
 */
#include "zuvocommon/system/landlock.hpp"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

namespace fs = std::filesystem;
namespace sp = zuvo::common::subprocess;
using zuvo::common::WriteConfinement;
using zuvo::test::TempDir;

namespace {

// A child setup that fails the start with a given errno.
struct Refusing final : sp::ChildSetup {
  int inChild() const noexcept override { return EPERM; }
};

// Runs the line as a pipeline of one stage, so the front elements are that stage's exit code and
// error output. The options hold only a pointer, so the setup must outlive the call.
sp::Result shell(const std::string& line, const sp::ChildSetup* setup) {
  sp::PipelineOptions options(sp::Timeout::seconds(60));
  options.childSetup = setup;
  const auto result = sp::runPipeline({sp::shellArgv(line)}, options);
  return {result.exitCodes.front(), result.out, result.err.front()};
}

}  // namespace

TEST(ChildSetup, AFailingSetupFailsTheStartBeforeTheProgramRuns) {
  TempDir dir;
  const Refusing refusing;
  sp::StartOptions options;
  options.childSetup = &refusing;
  // The / operator binds tighter than +, so the path is built before the quotes are put around it.
  EXPECT_THROW(sp::start({"/bin/sh", "-c", "touch '" + dir / "ran" + "'"}, options), zuvo::OSError);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

// The confined program (and what it starts) writes, links, renames and
// removes beneath its directory and into /dev/null only, whatever links
// lead elsewhere; it reads everywhere.
TEST(WriteConfinement, WritesOnlyBeneathItsDirectory) {
  if (!WriteConfinement::available()) GTEST_SKIP() << "the kernel has no Landlock";
  TempDir dir;
  fs::create_directories(dir / "inside");
  fs::create_directories(dir / "outside");
  zuvo::test::writeFile(dir / "outside/read", "readable\n");
  const auto confinement = WriteConfinement::beneath(dir / "inside");
  ASSERT_TRUE(confinement);
  const std::string in = dir / "inside", out = dir / "outside";
  // The steps are joined by &&, so exit code 0 needs each of them to succeed, including the read
  // through the link to the outside. The file d/f and the link l stay behind for the commands
  // below.
  auto r = shell("cd '" + in + "' && mkdir d && echo x > d/f && ln d/f h && mv h g && ln -s '" + out +
                     "' l && cat l/read && echo gone > /dev/null && rm g",
                 confinement.get());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "readable\n");
  // These try to get out through the link, directly, by a new directory, by a hard link, by a
  // removal and from a nested shell.
  for (const std::string& line : {"echo x > '" + in + "/l/new'", "echo x > '" + out + "/new'",
                                  "mkdir '" + out + "/d'", "ln '" + in + "/d/f' '" + out + "/h'",
                                  "rm '" + out + "/read'", "sh -c 'echo x > \"" + out + "/child\"'"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(shell(line, confinement.get()).exitCode, 0);
  }
  // A nonzero exit code alone would not show that nothing was written, so the directory must still
  // hold just its first file.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(out)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"read"});
  zuvo::common::set_landlock_off_for_tests(true);
  EXPECT_FALSE(WriteConfinement::available());
  // Without Landlock the result is null, which lets a caller tell that there is no confinement.
  EXPECT_EQ(WriteConfinement::beneath(dir / "inside"), nullptr);
  zuvo::common::set_landlock_off_for_tests(false);
}
