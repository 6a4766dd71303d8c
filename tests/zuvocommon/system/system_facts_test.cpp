/*
 * Checks kernel parameter parsing, the system UUID lookup and the setting of the clock against a
 * faked machine instead of the real one. A SystemTree supplies files such as /proc/cmdline and
 * shell bodies for programs such as dmidecode, and a ScopedSystem, where there is one, sets the
 * platform name first. A test then calls the function and compares its result, the arguments the
 * fake program wrote to a scratch file, or the text of the error.
 */
#include "zuvocommon/system/system_facts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "support/scoped_system.hpp"
#include "support/system_tree.hpp"

using namespace zuvo::common;

TEST(SystemFacts, KernelParams) {
  zuvo::test::SystemTree tree;
  // Keys are lowercased and the later one wins, so Root=/dev/sda1 and root=/dev/sdb2 leave one
  // entry. Only the first = splits (opt gives a=b), and a word without one maps to an empty value.
  tree.file("/proc/cmdline", "  quiet Root=/dev/sda1 root=/dev/sdb2 init  opt=a=b\n");
  EXPECT_EQ(get_kernel_params(), (std::map<std::string, std::string>{
                                     {"quiet", ""}, {"root", "/dev/sdb2"}, {"init", ""}, {"opt", "a=b"}}));
}

TEST(SystemFacts, UuidFromDmiFile) {
  zuvo::test::SystemTree tree;
  tree.file("/sys/class/dmi/id/product_uuid", " 4C4C4544-0042-3510-8052-B4C04F4B4E32\n");
  // dmidecode fails here, so the UUID can only have come from the file, trimmed and lowercased.
  tree.program("dmidecode", "exit 1");
  EXPECT_EQ(get_system_uuid(), "4c4c4544-0042-3510-8052-b4c04f4b4e32");
}

TEST(SystemFacts, UuidFromDmidecode) {
  zuvo::test::SystemTree tree;
  // No product_uuid file this time. The fake answers only to exactly these arguments; any others
  // give no output and a non-zero exit status.
  tree.program("dmidecode", "[ \"$*\" = '-s system-uuid' ] && echo ' ABCDEF01-0000-0000-0000-000000000001'");
  EXPECT_EQ(get_system_uuid(), "abcdef01-0000-0000-0000-000000000001");
  // Success with a blank line is still no UUID and must throw.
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
  // A bar after each argument shows where it ends: the date and time must arrive as one argument,
  // blank included.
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

// macOS: "ioreg" and "date" are stand-ins on PATH.

TEST(SystemFacts, UuidFromIoregOnMacos) {
  zuvo::test::ScopedSystem macos("darwin");
  zuvo::test::SystemTree tree;
  // A decoy: on macOS the UUID must not come from this file, so none of the cases expects its
  // value.
  tree.file("/sys/class/dmi/id/product_uuid", "11111111-2222-3333-4444-555555555555\n");
  const std::string args = tree.scratch("ioreg.args");
  const std::string device =
      "+-o Root  <class IORegistryEntry, id 0x100000100, retain 30>\n"
      "  +-o J314sAP  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, busy 0 (12 ms), "
      "retain 38>\n"
      "    {\n"
      "      \"IOPlatformSerialNumber\" = \"C02XYZ\"\n";
  struct Case {
    std::string output;
    std::string uuid;  // empty: no UUID found
  } cases[] = {
      {device + "      \"IOPlatformUUID\" = \"3A2B1C0D-AAAA-4BBB-8CCC-0123456789AB\"\n    }\n",
       "3a2b1c0d-aaaa-4bbb-8ccc-0123456789ab"},
      // no blanks around "=", the first of two lines wins
      {device + "\"IOPlatformUUID\"=\"ABC-1\"\n\"IOPlatformUUID\" = \"DEF-2\"\n", "abc-1"},
      // a value with other characters is no UUID line
      {device + "      \"IOPlatformUUID\" = \"3A2B 1C0D\"\n    }\n", ""},
      {device + "      IOPlatformUUID = \"3A2B1C0D\"\n    }\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Going through a file and cat spares the output, full of quotes, any shell escaping.
    const std::string out = tree.scratch("ioreg.out");
    zuvo::test::writeFile(out, c.output);
    tree.program("ioreg", "printf '%s|' \"$@\" > " + args + "; cat " + out);
    if (!c.uuid.empty()) {
      EXPECT_EQ(get_system_uuid(), c.uuid);
      EXPECT_EQ(zuvo::test::readFile(args), "-d|2|-c|IOPlatformExpertDevice|");
      continue;
    }
    try {
      get_system_uuid();
      ADD_FAILURE() << c.output;
    } catch (const zuvo::RuntimeError& e) {
      EXPECT_EQ(e.message(), "Failed to find IOPlatformUUID in ioreg output: " + c.output);
    }
  }
  // A non-zero exit is reported by status and stderr, not as a missing UUID.
  tree.program("ioreg", "echo 'ioreg: no access' >&2; exit 3");
  try {
    get_system_uuid();
    ADD_FAILURE() << "a failing ioreg gave a UUID";
  } catch (const zuvo::RuntimeError& e) {
    EXPECT_EQ(e.message(), "Command failed: 3 - ioreg: no access\n");
  }
}

TEST(SystemFacts, SetSystemDatetimeOnMacosRunsDateWithFormat) {
  zuvo::test::ScopedSystem macos("darwin");
  zuvo::test::SystemTree tree;
  std::string log = tree.scratch("date.args");
  tree.program("date", "printf '%s|' \"$@\" > " + log);
  set_system_datetime(zuvo::DateTime{2024, 12, 31, 23, 59, 58, 0});
  EXPECT_EQ(zuvo::test::readFile(log), "-f|%Y-%m-%d %H:%M:%S %Z|-u|2024-12-31 23:59:58 UTC|");

  // Octal 377 is the byte 0xFF, which valid UTF-8 never contains; the message must hold the
  // replacement character EF BF BD in its place.
  tree.program("date", "printf 'date: settimeofday: \\377 denied' >&2; exit 1");
  try {
    set_system_datetime(zuvo::DateTime{2024, 3, 5, 7, 8, 9, 0});
    FAIL();
  } catch (const zuvo::RuntimeError& e) {
    EXPECT_EQ(e.message(), "Failed to set system time as uid " + std::to_string(geteuid()) +
                               ": 1 - date: settimeofday: \xEF\xBF\xBD denied");
  }
}

TEST(SystemFacts, WindowsFormsNeedTheWindowsPlatform) {
  zuvo::test::ScopedSystem windows("windows");
  EXPECT_THROW(get_system_uuid(), zuvo::NotImplementedError);
  EXPECT_THROW(set_system_datetime(zuvo::DateTime{2024, 3, 5, 7, 8, 9, 0}), zuvo::NotImplementedError);
}
