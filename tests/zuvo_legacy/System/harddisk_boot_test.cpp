// Boot records and file systems of Harddisk in the disk-test sandbox:
// ms-sys, the mkfs tools and ntfsresize are recording stand-ins; the boot
// sectors are plain files in the test's temporary directory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvo_legacy/System/harddisk.hpp"
#include "zuvo_legacy/System/harddisk_fixture.hpp"
#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/System/system_log.hpp"

namespace zuvo::legacy {
namespace {

using disk_test::listing;
using disk_test::sleepsText;

// Adds a disk image with two partition files to the sandbox. A test calls twoPartitions() before
// run(), because the Harddisk built in the body reads its table from the listing stored there.
class HarddiskBootTest : public disk_test::DiskSandboxTest {
 protected:
  /// A disk image whose partitions 1 and 2 are plain files: partition 1
  /// at sector 2048 (1 GiB), partition 2 at sector 206848 (10 MiB).
  void twoPartitions() {
    device = dir / "disk.img";
    test::writeFile(device, bytePattern(1024));
    test::writeFile(device + "1", bytePattern(1024));
    test::writeFile(device + "2", bytePattern(1024));
    // The numbers agree with each other: 20971520 KiB are 41943040 sectors of 512 bytes. Partition
    // 1 has 2097152 sectors (1 GiB) from 2048, and partition 2 has 20480 sectors (10 MiB) from
    // 2099200. Tests below compute their expected sizes and start sectors from these values.
    stubDisk(20971520, listing(device, 41943040, 512,
                               device + "1    2048 2099199 2097152   1G  7 HPFS/NTFS/exFAT\n" +
                               device + "2  2099200 2119679   20480  10M  7 HPFS/NTFS/exFAT\n"));
  }

  /// Bytes 0x00 to 0xff over and over (so some are 0x80 or above).
  static std::string bytePattern(std::size_t size) {
    std::string bytes(size, '\0');
    // 37 is odd, so 256 steps reach each byte value once: 0xc8, 0xed, 0x12 and so on. Neighbouring
    // bytes differ, which exposes a shifted read, but the pattern repeats after 256 bytes, so a
    // shift by a whole sector would not show.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 37 + 200);
    return bytes;
  }

  std::string device;
};

TEST_F(HarddiskBootTest, ReadsBootRecordsThroughPostHooks) {
  twoPartitions();
  // Five bytes are less than a boot record; the read is expected to return what there is instead
  // of failing.
  test::writeFile(device + "2", "short");
  struct Swap : SystemSpecificHook {
    void post_Harddisk_readPartitionBootRecord(const HookArgs& a, Value& result) override {
      // The hook receives the bytes already read and may replace them through the reference. What
      // it stores here is what the caller of readPartitionBootRecord gets.
      result = Value(Bytes{"hook saw " + std::to_string(result.asBytes().data.size()) + " bytes of " + a["partition"].str()});
    }
  };
  auto result = run([&] {
    // The clock is created before the disk, so that waits while the table is read are recorded
    // instead of slept.
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    std::string out = disk.readMasterBootRecord() == bytePattern(512) ? "mbr ok|" : "mbr differs|";
    auto hook = std::make_shared<Swap>();
    addSystemHook(hook);
    out += disk.readPartitionBootRecord(Value("2")) + "|";
    removeSystemHook(hook);
    // With the hook removed the call returns the plain record again, 512 bytes of a 1024-byte
    // file.
    out += std::to_string(disk.readPartitionBootRecord().size());
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "mbr ok|hook saw 5 bytes of 2|512");
}

// Version 2.2.1 has separate options for Vista and Windows 7, while 2.1.3 gets --mbrnt60 for both.
// Output without a version is treated like 2.1.3. The options for winxp and linux are the same in
// all three cases.
TEST_F(HarddiskBootTest, MasterBootRecordOptionByVersionAndSystem) {
  twoPartitions();
  standIns.add("ms-sys");
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"2.2.1", "ms-sys version 2.2.1\nLicense GPLv2+\n"}, {"2.1.3", "ms-sys version 2.1.3\n"}, {"none", ""}};
  const std::vector<std::string> systems = {"Vista", "win7", "winxp", "linux"};
  std::string expected;
  std::string seen;
  for (const auto& [name, versionOutput] : versions) {
    test::writeFile(dir / "version", versionOutput);
    // Only the version query is answered from the file; its text is exchanged for each round of
    // the loop.
    standIns.behaveBy("ms-sys", "[ \"$1\" = -v ] && { cat '" + dir / "version" + "'; exit 0; }\n");
    // Recorded calls pile up over the rounds, so the count taken here marks where this round
    // begins.
    const auto before = standIns.calls("ms-sys").size();
    auto result = run([&] {
      test::FakeClock clock;
      Harddisk disk{Value(device)};
      for (const auto& system : systems) disk.writeMasterBootRecord(Value(system));
      return std::string();
    });
    ASSERT_TRUE(result.ok) << result.error;
    const auto calls = standIns.calls("ms-sys");
    for (std::size_t i = before; i < calls.size(); ++i) {
      // Version queries are left out of the comparison, so it does not matter how often the
      // version is asked for.
      if (calls[i].argv == std::vector<std::string>{"-v"}) continue;
      seen += name + ":";
      for (const auto& a : calls[i].argv) seen += " " + a;
      seen += "\n";
    }
  }
  for (const char* line : {"2.2.1: --mbrvista ", "2.2.1: --mbr7 ", "2.2.1: --mbr ", "2.2.1: -w ", "2.1.3: --mbrnt60 ",
                           "2.1.3: --mbrnt60 ", "2.1.3: --mbr ", "2.1.3: -w ", "none: --mbrnt60 ", "none: --mbrnt60 ",
                           "none: --mbr ", "none: -w "}) {
    expected += line + device + "\n";
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(HarddiskBootTest, BootRecordWriteFailures) {
  twoPartitions();
  standIns.add("ms-sys");
  standIns.behaveBy("ms-sys", "case \"$1\" in\n"
                              "  -v) echo 'ms-sys version 2.2.1'; exit 0 ;;\n"
                              "  --mbr7) echo 'no such device' >&2; exit 1 ;;\n"
                              "esac\n"
                              "[ -f '" + dir / "pbr-ok" + "' ] && { echo 'NTFS Windows 7 boot record successfully written'; exit 0; }\n"
                              "echo 'Unable to write'; echo 'second line'; exit 0\n");
  test::writeFile(dir / "pbr-ok", "");
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    // A library every program has already: preloading it changes nothing.
    disk.ldPreload = "libc.so.6";
    std::string out;
    // Sleeps made while the disk was set up are not counted; the successful write alone accounts
    // for the 10 seconds.
    const auto before = clock.sleeps().size();
    disk.writePartitionBootRecord(Value(2), Value("NTFS"));
    out += "sleeps:" + sleepsText(clock, before) + "|";
    std::filesystem::remove(dir / "pbr-ok");
    for (auto attempt : std::vector<std::function<void()>>{
             [&] { disk.writePartitionBootRecord(Value(1)); },
             [&] { disk.writeMasterBootRecord(Value("win7")); }}) {
      try {
        attempt();
        out += "no error|";
      } catch (const RuntimeError& e) {
        out += e.text() + "|";
      }
    }
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  // The text before the master boot record error is compared exactly. That error quotes a full
  // command line, so only its start and the tool's own message are looked for.
  EXPECT_EQ(result.value.substr(0, result.value.find("Failed to write mbr")),
            "sleeps:10 |Cannot write partition boot record: Unable to write\nsecond line|");
  EXPECT_NE(result.value.find("Failed to write mbr: Command "), std::string::npos) << result.value;
  EXPECT_NE(result.value.find("no such device"), std::string::npos) << result.value;
  const auto calls = standIns.calls("ms-sys");
  std::vector<std::vector<std::string>> writes;
  for (const auto& c : calls) {
    // Only partition boot record writes start with -p; the master boot record write starts with
    // its own option.
    if (c.argv.front() == "-p") writes.push_back(c.argv);
    // The version query runs without the preload, the writes with it.
    EXPECT_EQ(c.env.count("LD_PRELOAD") ? c.env.at("LD_PRELOAD") : "-", c.argv.front() == "-v" ? "-" : "libc.so.6")
        << c.argv.front();
  }
  // "NTFS" in capitals selects --ntfs, and a call without a file system falls back to -w.
  EXPECT_EQ(writes, (std::vector<std::vector<std::string>>{{"-p", "--ntfs", device + "2"}, {"-p", "-w", device + "1"}}));
}

TEST_F(HarddiskBootTest, MissingMsSysIsReportedAsSuch) {
  twoPartitions();
  standIns.bindOnly("ms-sys");
  // run() clears the cache of program paths first, so a location of ms-sys found earlier cannot
  // hide that it is missing.
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    std::string out;
    for (auto attempt : std::vector<std::function<void()>>{[&] { disk.writeMasterBootRecord(); },
                                                           [&] { disk.writePartitionBootRecord(); }}) {
      try {
        attempt();
      } catch (const CommandNotFoundException& e) {
        // Only this exception type is collected. Another one would leave the body and make
        // result.ok false, and a call that raises nothing would leave its text out.
        out += e.text() + "|";
      }
    }
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "Command 'ms-sys' not found in PATH|Command 'ms-sys' not found in PATH|");
  EXPECT_TRUE(standIns.calls("ms-sys").empty());
}

TEST_F(HarddiskBootTest, NtfsStartSectorChangesExactlyFourBytes) {
  twoPartitions();
  struct Case {
    Value partition, sector;
    std::string expected;
  };
  // The sector is stored in bytes 28 to 31, lowest byte first. Sector 0 stands for the start in
  // the partition table: 2048 is 0x800, and 2099200 is 0x200800, hence 00 08 20 00. An explicit
  // 206848 is 0x32800. The last value is 2^32 + 2048, of which only the lower 32 bits are kept.
  const std::vector<Case> cases = {
      {Value(1), Value(0), "00 08 00 00"},
      {Value(2), Value(0), "00 08 20 00"},
      {Value(1), Value(206848), "00 28 03 00"},
      {Value("2"), Value("4294969344"), "00 08 00 00"},
  };
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    std::string out;
    for (const auto& c : cases) {
      const std::string path = device + c.partition.str();
      // Each case starts from the same content, otherwise a change left by the case before would
      // be reported as this one's.
      test::writeFile(path, bytePattern(1024));
      disk.setNTFSPartitionStartSector(c.partition, c.sector);
      const std::string after = test::readFile(path);
      const std::string before = bytePattern(1024);
      std::string changed;
      for (std::size_t i = 0; i < after.size(); ++i) {
        if (i >= 28 && i < 32) continue;
        // Positions outside the four bytes are listed only if they changed. The expected text has
        // none, so one stray write makes the comparison fail.
        if (after[i] != before[i]) changed += " " + std::to_string(i);
      }
      out += fmt::format("{:02x} {:02x} {:02x} {:02x}{}|", static_cast<unsigned char>(after[28]),
                         static_cast<unsigned char>(after[29]), static_cast<unsigned char>(after[30]),
                         static_cast<unsigned char>(after[31]), changed) +
             std::to_string(after.size()) + "\n";
    }
    // With a start of 0 in the table and no sector given there is nothing to write, and the call
    // must raise an error.
    disk.partitions[0].set("secStart", Value(0));
    try {
      disk.setNTFSPartitionStartSector(Value(1));
    } catch (const RuntimeError& e) {
      out += e.text();
    }
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  std::string expected;
  for (const auto& c : cases) expected += c.expected + "|1024\n";
  EXPECT_EQ(result.value, expected + "Failed to get partition start sector of partition '" + device + "1'");
}

TEST_F(HarddiskBootTest, CreateFilesystemCommands) {
  twoPartitions();
  for (const char* p : {"mkfs.vfat", "mkfs.ntfs", "mkswap", "mkfs.ext3", "mkfs.xfs"}) standIns.add(p);
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    std::string out;
    // The names are the method's own and not those of the tools: "fat32" leads to mkfs.vfat,
    // whereas "vfat" is refused. "NTFS" shows that case does not matter.
    for (const char* fs : {"fat32", "NTFS", "linux-swap", "ext3", "xfs", "vfat"}) {
      try {
        disk.createFilesystem(Value(1), Value(fs));
      } catch (const ValueError& e) {
        out += e.text();
      }
    }
    // Without a name the partition's file system is taken (ntfs from its type).
    disk.createFilesystem(Value(2));
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "Creation of filesystem 'vfat' not supported!");
  std::vector<std::string> seen;
  for (const auto& c : standIns.calls()) {
    // Keeps mkswap and the mkfs tools and drops the sfdisk, blkid and partprobe calls made while
    // the table is read.
    if (c.program.starts_with("mk")) {
      std::string line = c.program;
      for (const auto& a : c.argv) line += " " + a;
      seen.push_back(line);
    }
  }
  const std::string p1 = device + "1";
  EXPECT_EQ(seen, (std::vector<std::string>{"mkfs.vfat -F 32 " + p1, "mkfs.ntfs -F -Q " + p1, "mkswap " + p1,
                                            "mkfs.ext3 -F " + p1, "mkfs.xfs -f " + p1, "mkfs.ntfs -F -Q " + device + "2"}));
}

TEST_F(HarddiskBootTest, CreateFilesystemWaitsForTheNode) {
  twoPartitions();
  standIns.add("mkfs.ext4");
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    // The node is removed only after the disk has been built, so the waits counted below belong to
    // createFilesystem.
    std::filesystem::remove(device + "1");
    const auto rereads = standIns.calls("partprobe").size();
    const auto before = clock.sleeps().size();
    disk.createFilesystem(Value(1), Value("ext4"));
    return sleepsText(clock, before) + "rereads:" + std::to_string(standIns.calls("partprobe").size() - rereads);
  });
  ASSERT_TRUE(result.ok) << result.error;
  // Six tests two seconds apart, one kernel re-read after the second; then the
  // table is read again, which waits for the still missing node once more.
  EXPECT_EQ(result.value.substr(0, 12), "2 2 2 2 2 2 ") << result.value;
  EXPECT_NE(result.value.find("rereads:1"), std::string::npos) << result.value;
  // The tool is started once even though the node never appeared.
  ASSERT_EQ(standIns.calls("mkfs.ext4").size(), 1u);
}

TEST_F(HarddiskBootTest, ResizeSizes) {
  twoPartitions();
  standIns.add("ntfsresize");
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    disk.ldPreload = "libc.so.6";
    std::string out;
    // Without a size the partition's own size less 10 MiB is used: 1073741824 - 10485760 =
    // 1063256064. With block alignment on, nothing is subtracted, and a size given by the caller
    // is passed on unchanged.
    disk.resizeFilesystem(Value(1));
    disk.setBlockAlignment(true);
    disk.resizeFilesystem(Value(1));
    disk.resizeFilesystem(Value(1), Value(5000000), Value("NTFS"));
    // Alignment has to be off for the next attempt. Partition 2 is exactly 10 MiB, so the
    // subtraction leaves 0 and the size is refused; with alignment on it would keep its full size.
    disk.setBlockAlignment(false);
    for (auto attempt : std::vector<std::function<void()>>{[&] { disk.resizeFilesystem(Value(2)); },
                                                           [&] { disk.resizeFilesystem(Value(1), Value(0), Value("ext4")); }}) {
      try {
        attempt();
      } catch (const ValueError& e) {
        out += e.text() + "|";
      }
    }
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "New filesystem size of 0.00 MB is not possible!|Resizing of filesystem 'ext4' not supported!|");
  const auto calls = standIns.calls("ntfsresize");
  // Three calls for five attempts: the two refused ones never start the tool. The check must stop
  // the test, since the lines below index into the list.
  ASSERT_EQ(calls.size(), 3u);
  const std::string p1 = device + "1";
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"--force", "--size", "1063256064", p1}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"--force", "--size", "1073741824", p1}));
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"--force", "--size", "5000000", p1}));
  for (const auto& c : calls) {
    // ntfsresize asks for confirmation before it changes anything, so the answer has to arrive on
    // its standard input.
    EXPECT_EQ(c.input, "y\n");
    EXPECT_EQ(c.env.at("LD_PRELOAD"), "libc.so.6");
  }
}

}  // namespace
}  // namespace zuvo::legacy
