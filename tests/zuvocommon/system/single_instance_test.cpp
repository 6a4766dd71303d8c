/*
 * Checks the guard against a second running instance with made-up process trees in place of the
 * real /proc. Each test keeps a SystemTree alive while refusal() runs the check, which is not
 * handed the tree. ownFamily() lays out processes that share our name and must not count, then a
 * test adds one that may. refusal() turns the outcome into text, so that the exact message can be
 * compared.
 */
#include "zuvocommon/system/single_instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "support/system_tree.hpp"

using zuvo::common::ensure_not_already_running;

namespace {

// A fixture /proc: each process with its name and parent.
void addProcess(zuvo::test::SystemTree& tree, pid_t pid, const std::string& name, pid_t ppid) {
  tree.file("/proc/" + std::to_string(pid) + "/stat",
            std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " 1 1 0 -1\n");
}

// Only zuvo::RuntimeError counts as a refusal; any other exception escapes and fails the test.
std::string refusal(const std::optional<std::string>& name = std::nullopt) {
  try {
    ensure_not_already_running(name);
  } catch (const zuvo::RuntimeError& e) {
    return e.message();
  }
  return "<passed>";
}

// init -> launcher "updater" -> us "updater" -> child "updater";
// init -> containerd-shim -> "updater" in a container.
void ownFamily(zuvo::test::SystemTree& tree) {
  const pid_t own = getpid();
  addProcess(tree, 1, "init", 0);
  addProcess(tree, 10, "updater", 1);
  addProcess(tree, own, "updater", 10);
  addProcess(tree, own + 100000, "updater", own);
  addProcess(tree, 20, "containerd-shim", 1);
  addProcess(tree, 21, "bash", 20);
  addProcess(tree, 22, "updater", 21);
}

}  // namespace

TEST(SingleInstance, OwnFamilyAndContainersDoNotCount) {
  zuvo::test::SystemTree tree;
  ownFamily(tree);
  EXPECT_EQ(refusal(), "<passed>");
}

TEST(SingleInstance, SecondInstanceIsRefused) {
  zuvo::test::SystemTree tree;
  ownFamily(tree);
  // Its parent is init, like the launcher's, but it is no ancestor of ours, so it counts, and
  // despite the .exe ending.
  addProcess(tree, 30, "updater.exe", 1);
  EXPECT_EQ(refusal(), "Another 'updater' process is running (pids: 30 / " + std::to_string(getpid()) + ").");
}

TEST(SingleInstance, GivenNameAndLongNames) {
  zuvo::test::SystemTree tree;
  ownFamily(tree);
  addProcess(tree, 40, "zuvo-package-up", 1);  // the kernel's name, cut at 15 characters
  // The length keeps the NUL bytes between the arguments; without it the string would end after
  // the program's path.
  tree.file("/proc/40/cmdline", std::string("/usr/bin/zuvo-package-updater\0--x\0", 35));
  EXPECT_EQ(refusal("zuvo-package-updater"),
            "Another 'zuvo-package-updater' process is running (pids: 40 / " + std::to_string(getpid()) + ").");
  EXPECT_EQ(refusal("other"), "<passed>");
}

TEST(SingleInstance, FailingScanPasses) {
  zuvo::test::SystemTree tree;  // no /proc at all
  EXPECT_EQ(refusal("updater"), "<passed>");
}
