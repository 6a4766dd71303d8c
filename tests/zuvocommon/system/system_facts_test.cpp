#include "zuvocommon/system/system_facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "support/system_tree.hpp"

using namespace zuvo::common;

TEST(SystemFacts, KernelParams) {
  zuvo::test::SystemTree tree;
  tree.file("/proc/cmdline", "  quiet Root=/dev/sda1 root=/dev/sdb2 init  opt=a=b\n");
  EXPECT_EQ(get_kernel_params(), (std::map<std::string, std::string>{
                                     {"quiet", ""}, {"root", "/dev/sdb2"}, {"init", ""}, {"opt", "a=b"}}));
}

TEST(SystemFacts, UuidFromDmiFile) {
  zuvo::test::SystemTree tree;
  tree.file("/sys/class/dmi/id/product_uuid", " 4C4C4544-0042-3510-8052-B4C04F4B4E32\n");
  tree.program("dmidecode", "exit 1");
  EXPECT_EQ(get_system_uuid(), "4c4c4544-0042-3510-8052-b4c04f4b4e32");
}

TEST(SystemFacts, UuidFromDmidecode) {
  zuvo::test::SystemTree tree;
  tree.program("dmidecode", "[ \"$*\" = '-s system-uuid' ] && echo ' ABCDEF01-0000-0000-0000-000000000001'");
  EXPECT_EQ(get_system_uuid(), "abcdef01-0000-0000-0000-000000000001");
  tree.program("dmidecode", "echo");
  try {
    get_system_uuid();
    FAIL();
  } catch (const zuvo::RuntimeError& e) {
    EXPECT_EQ(e.message(), "Failed to get system uuid from dmidecode");
  }
  tree.program("dmidecode", "echo denied >&2; exit 1");
  EXPECT_THROW(get_system_uuid(), zuvo::RuntimeError);
}

TEST(SystemFacts, SetSystemDatetimeRunsDate) {
  zuvo::test::SystemTree tree;
  std::string log = tree.scratch("date.args");
  tree.program("date", "printf '%s|' \"$@\" > " + log);
  set_system_datetime(zuvo::DateTime{2024, 3, 5, 7, 8, 9, 0});
  EXPECT_EQ(zuvo::test::readFile(log), "--utc|--set|2024-03-05 07:08:09|");

  tree.program("date", "echo 'date: cannot set date: Operation not permitted' >&2; exit 1");
  try {
    set_system_datetime(zuvo::DateTime{2024, 3, 5, 7, 8, 9, 0});
    FAIL();
  } catch (const zuvo::RuntimeError& e) {
    EXPECT_EQ(e.message(), "Failed to set system time as uid " + std::to_string(geteuid()) +
                               ": 1 - date: cannot set date: Operation not permitted\n");
  }
}
