// Listing, partition tables, byte edits, partition creation and the hook
// protocol of Harddisk, in the disk-test sandbox (harddisk_fixture.hpp).
#include "zuvo_legacy/System/harddisk.hpp"

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/file_size_limit.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/System/harddisk_fixture.hpp"
#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/hardware.hpp"
#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy {
namespace {

namespace fs = std::filesystem;
using backend::testing::LogCapture;
using test::StandInCall;
using test::StandIns;
using test::TempDir;

using disk_test::listing;
using disk_test::makeFile;
using disk_test::partitionsText;
using disk_test::sleepsText;

class HarddiskTest : public disk_test::DiskSandboxTest {};

// ------------------------------------------------------------ real sfdisk on image files

TEST_F(HarddiskTest, SectorModeCreateAndDeleteOnImage) {
  // Probed up front, so that a missing tool is reported as a setup problem with its remedy and not
  // as a failure of Harddisk.
  try {
    which("sfdisk");
  } catch (const Exception&) {
    ZUVO_REQUIRE(false, "sfdisk is missing: run scripts/bootstrap");
  }
  // From here sfdisk is the real program behind a guard that exits with 99 when an argument leads
  // outside the temporary directory.
  guardRealTools();
  const std::string image = dir / "disk.img";
  // 41943040 sectors of 512 bytes make a disk of 20 GiB, the geometry that the stubbed listings
  // further down use as well.
  makeFile(image, 41943040ULL * 512);
  // Empty plain files disk.img1 and disk.img2 take the place of the partition nodes, which no
  // kernel creates for an image file.
  for (const char* n : {"1", "2"}) std::ofstream(image + n);
  // Without a shell the image path reaches sfdisk as one argument, with nothing in it interpreted.
  ExecuteOptions direct;
  direct.shell = false;
  // Reads the table back through sfdisk itself, so the checks on it do not depend on the parser of
  // Harddisk.
  auto json = [&] { return execute(Value(List{Value("sfdisk"), Value("--json"), Value(image)}), direct); };
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(image)};
    std::string out = "empty:" + std::to_string(disk.partitions.size()) + "\n";
    // Sector mode has to be chosen before the partitions are created, because it decides the units
    // and the rounding of their bounds.
    disk.setBlockAlignment(true);
    disk.createPartition(Value("0"), Value("512mb"), Value("fat32"));
    // 512mb is sector 1048576, which the first partition already covers up to 1050623. The start
    // therefore moves to 1050624, the first free sector.
    disk.createPartition(Value("512mb"), Value("100%"), Value("ntfs"));
    std::string table;
    for (const auto& l : json()) table += l + "\n";
    out += "table:" + table;
    out += partitionsText(disk);
    // A second object starts from the image alone, so the two partitions it counts were really
    // written and not just kept in the memory of the first object.
    Harddisk again{Value(image)};
    out += "again:" + std::to_string(again.partitions.size()) + "\n";
    again.setBlockAlignment(true);
    // Deletes by partition number, not by position in the list: number 1 goes and number 2 keeps
    // its place on the disk.
    again.deletePartition(Value(1));
    std::string after;
    for (const auto& l : json()) after += l + "\n";
    out += "after:" + after + "left:" + std::to_string(again.partitions.size()) + "\n";
    out += "sleeps:" + sleepsText(clock) + "\n";
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  const std::string& out = result.value;
  // The image starts without a table, and the constructor must accept that as a disk with no
  // partitions.
  EXPECT_NE(out.find("empty:0\n"), std::string::npos) << out;
  const auto table = out.substr(out.find("table:"), out.find("again:") - out.find("table:"));
  // Start 0 is raised to sector 2048. The end 1048576 gives 1048576 - 2048 + 1 = 1046529 sectors,
  // rounded up to the next multiple of 2048, which is 1048576. The fat32 name becomes type c.
  EXPECT_NE(table.find("\"start\": 2048,\n            \"size\": 1048576,\n            \"type\": \"c\""), std::string::npos)
      << table;
  // 1050624 + 40892416 = 41943040, so 100% fills the disk to its last sector and the rounding does
  // not push the partition past the end.
  EXPECT_NE(table.find("\"start\": 1050624,\n            \"size\": 40892416,\n            \"type\": \"7\""),
            std::string::npos)
      << table;
  EXPECT_NE(out.find("again:2\n"), std::string::npos) << out;
  // Cut from the second dump onwards, since the first one in the same text still holds the deleted
  // partition.
  const auto after = out.substr(out.find("after:"));
  EXPECT_EQ(after.find("\"start\": 2048"), std::string::npos) << after;
  EXPECT_NE(after.find("\"start\": 1050624"), std::string::npos) << after;
  EXPECT_NE(after.find("left:1\n"), std::string::npos) << after;
  // A write sleeps 2 seconds each; the deleted node (a plain file) stays: 5 one-second tests.
  EXPECT_NE(out.find("sleeps:2 2 2 1 1 1 1 1 \n"), std::string::npos) << out;
}

TEST_F(HarddiskTest, WrittenTableReadsBackWithEveryField) {
  // Both tools are needed: sfdisk for the table and mkfs.ext4 for a filesystem that can be
  // detected in the second partition file.
  try {
    which("sfdisk");
    which("mkfs.ext4");
  } catch (const Exception&) {
    ZUVO_REQUIRE(false, "sfdisk or mkfs.ext4 is missing: run scripts/bootstrap");
  }
  guardRealTools();
  const std::string image = dir / "disk.img";
  makeFile(image, 41943040ULL * 512);
  std::ofstream(image + "1");
  // The second partition file gets 8 MiB so that a real ext4 fits. It need not match the size in
  // the table, as only its contents are probed.
  makeFile(image + "2", 8 << 20);
  // The -F option makes mkfs accept a target that is a plain file and not a block device.
  ASSERT_EQ(test::runProcess({"mkfs.ext4", "-q", "-F", image + "2"}).exitCode, 0);
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(image)};
    disk.setBlockAlignment(true);
    // Assigning the list directly bypasses the arithmetic of createPartition, so the test covers
    // just the writer and the reader. The maps carry only the fields that a write in sector mode
    // needs.
    disk.partitions = {
        Map{{"number", Value(1)}, {"secStart", Value(2048)}, {"secSize", Value(1048576)}, {"type", Value("c")},
            {"boot", Value(true)}},
        Map{{"number", Value(2)}, {"secStart", Value(1050624)}, {"secSize", Value(40892416)}, {"type", Value("83")},
            {"boot", Value(false)}}};
    disk.writePartitionTable();
    // Everything compared below comes from this fresh read, including the fields that the maps
    // above never set.
    Harddisk read{Value(image)};
    return partitionsText(read);
  });
  ASSERT_TRUE(result.ok) << result.error;
  // The byte fields follow from the sectors: start is 2048 * 512 = 1048576, size is 1048576 * 512
  // = 536870912 and end is their sum, 537919488. That end is exclusive, whereas secEnd 1050623
  // names the last sector inside. The file disk.img1 is empty, so fat32 can only follow from type
  // c.
  const std::string first = "{'device': '" + image + "1', 'number': 1, 'cylStart': 2048, 'cylEnd': 1050623, " +
                            "'cylSize': 1048576, 'start': 1048576, 'end': 537919488, 'size': 536870912, " +
                            "'type': 'c', 'fs': 'fat32', 'boot': True, 'secStart': 2048, 'secEnd': 1050623, " +
                            "'secSize': 1048576}\n";
  EXPECT_EQ(result.value.substr(0, first.size()), first) << result.value;
  // Type 83 alone does not name a filesystem, so ext4 must have been found in the second partition
  // file.
  EXPECT_NE(result.value.find("'type': '83', 'fs': 'ext4', 'boot': False"), std::string::npos) << result.value;
}

// An image of 8 MiB: the checks read whole copies of it.
TEST_F(HarddiskTest, DeletePartitionTableZeroesTheFirstSectorAndRereads) {
  ZUVO_REQUIRE(installed({"sfdisk", "blkid"}), "sfdisk or blkid is missing: run scripts/bootstrap");
  guardRealTools();
  const std::string image = dir / "disk.img";
  constexpr std::size_t kImageBytes = 8 << 20;
  makeFile(image, kImageBytes);
  {
    // Marks in the second and in the last sector: only the first one is zeroed.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(512);
    f << std::string(512, '\xab');
    f.seekp(kImageBytes - 512);
    f << std::string(512, '\xcd');
  }
  // Stands for the node of the one partition created below.
  std::ofstream(image + "1");
  // The re-read keeps a copy of the image as the kernel would find it.
  const std::string atReread = dir / "at-reread.img";
  standIns.behaveBy("partprobe", "cat '" + image + "' > '" + atReread + "'\n");
  // Holds the image as it was just before the deletion, the reference for every byte that must
  // survive it.
  const std::string before = dir / "before.img";
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(image)};
    disk.setBlockAlignment(true);
    disk.createPartition(Value("0"), Value("100%"), Value("ntfs"));
    // Sets a label so that the later label:none shows the deletion clearing it, and not a value
    // that was never there.
    disk.setDiskLabelType(Value("msdos"));
    fs::copy_file(image, before);
    std::string out = "before:" + std::to_string(disk.partitions.size()) + "\n";
    // Both counters are taken after the setup, so the calls and sleeps reported below belong to
    // deletePartitionTable alone.
    const std::size_t callsBefore = standIns.calls().size();
    const std::size_t sleepsBefore = clock.sleeps().size();
    disk.deletePartitionTable();
    out += "after:" + std::to_string(disk.partitions.size()) + " label:" + (disk.label ? *disk.label : "none") +
           " size:" + std::to_string(disk.size) + " sleeps:" + sleepsText(clock, sleepsBefore) + "\n";
    for (std::size_t i = callsBefore; i < standIns.calls().size(); ++i) {
      const auto call = standIns.calls()[i];
      out += call.program;
      for (const auto& a : call.argv) out += " " + a;
      out += "\n";
    }
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  // Re-read through partprobe, then the listing finds no partition, an empty
  // table is written and the disk is read again; no wait on the way.
  EXPECT_EQ(result.value, "before:1\nafter:0 label:none size:" + std::to_string(kImageBytes) + " sleeps:\n"
                          "partprobe " + image + "\n"
                          "sfdisk --no-reread -s " + image + "\n"
                          "sfdisk --no-reread -l " + image + "\n"
                          "sfdisk --no-reread " + image + "\n"
                          "sfdisk --no-reread -l " + image + "\n"
                          "sfdisk -g " + image + "\n"
                          "sfdisk --no-reread -uS -l " + image + "\n");
  // The first offset at or after `from` where `a` and `b` differ (npos: none).
  auto firstDifference = [](const std::string& a, const std::string& b, std::size_t from) {
    for (std::size_t i = from; i < std::min(a.size(), b.size()); ++i) {
      if (a[i] != b[i]) return i;
    }
    return a.size() == b.size() ? std::string::npos : std::min(a.size(), b.size());
  };
  // Read after run() has finished: the copies made in the child are ordinary files.
  const std::string old = test::readFile(before);
  ASSERT_EQ(old.size(), kImageBytes);
  // The table held partition 1 (type 7, from sector 2048) before.
  EXPECT_EQ(old[446 + 4], '\x07');
  // The boot signature in the last two bytes of the sector was present before, so the zeros found
  // at the re-read are the work of the deletion.
  EXPECT_EQ(old.substr(510, 2), "\x55\xaa");
  const std::string zeros(512, '\0');
  const std::string reread = test::readFile(atReread);
  // At this moment the whole sector must be zero, signature included. A re-read before the write
  // would show the old table again.
  EXPECT_EQ(firstDifference(reread.substr(0, 512), zeros, 0), std::string::npos)
      << "first sector at the re-read";
  EXPECT_EQ(firstDifference(reread, old, 512), std::string::npos) << "after the first sector at the re-read";
  // Reading back found no table: the empty one holds no partition entry.
  const std::string now = test::readFile(image);
  // The four entries of 16 bytes lie at 446 to 509. The check stops there because the empty table
  // written afterwards may fill other parts of the sector, such as the signature.
  EXPECT_EQ(firstDifference(now.substr(446, 64), zeros.substr(0, 64), 0), std::string::npos) << "partition entries";
  EXPECT_EQ(firstDifference(now, old, 512), std::string::npos) << "after the first sector at the end";
  // The comparison with the earlier copy would also pass if both had lost the marks, so the marks
  // are checked by their own values.
  EXPECT_EQ(now.substr(512, 512), std::string(512, '\xab'));
  EXPECT_EQ(now.substr(kImageBytes - 512), std::string(512, '\xcd'));
}

TEST_F(HarddiskTest, DeletePartitionTableWriteFailures) {
  const std::string device = dir / "mbr";
  // One block of 1 KiB is two sectors of 512 bytes, which matches the file of 1024 bytes written
  // for each case.
  stubDisk(1, listing(device, 2, 512, ""));
  struct Case {
    std::string name;
    std::function<void()> arrange;  // runs in the namespace child just before the call
    std::string error;
  };
  // Lives outside the cases so that a limit set by arrange stays in force until the deletion has
  // been tried.
  std::optional<test::FileSizeLimit> limit;
  const std::vector<Case> cases = {
      {"device gone", [&] { fs::remove(device); }, "No such file or directory"},
      // A device that takes only part of the sector.
      {"short write", [&] { limit.emplace(100); },
       "Writing the first sector of '" + device + "' stopped after 100 of 512 bytes"},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because the first case removes the file and a partial write
    // alters it.
    test::writeFile(device, std::string(1024, '\x11'));
    auto result = run([&] {
      test::FakeClock clock;
      // The disk is built before arrange runs: its own reading must succeed, so that the failure
      // hits the deletion and nothing earlier.
      Harddisk disk{Value(device)};
      const std::size_t callsBefore = standIns.calls().size();
      c.arrange();
      std::string out;
      // The error is turned into text here, so that the number of calls can be added to it. An
      // exception that left the body would make result.ok false.
      try {
        disk.deletePartitionTable();
        out = "no error";
      } catch (const Exception& e) {
        out = e.text();
      }
      // Lifted as soon as the call is over, so that it covers the write under test and not the
      // work that follows.
      limit.reset();
      return out + " calls:" + std::to_string(standIns.calls().size() - callsBefore);
    });
    ASSERT_TRUE(result.ok) << c.name << ": " << result.error;
    // A substring is enough, since the system's message for the missing file comes with more text
    // around it.
    EXPECT_NE(result.value.find(c.error), std::string::npos) << c.name << ": " << result.value;
    // Nothing is re-read after a failed write.
    EXPECT_TRUE(result.value.ends_with(" calls:0")) << c.name << ": " << result.value;
  }
}

// The tests on real tools rely on this guard to keep sfdisk away from the disks of the machine,
// hence a test of the guard itself. It uses blkid, which only reads.
TEST_F(HarddiskTest, GuardRefusesPathsOutsideTheTemporaryDirectory) {
  guardRealTools({"blkid"});
  const std::string image = dir / "disk.img";
  makeFile(image, 1 << 20);
  // The link lies inside the directory but points outside, so a guard that looked at the spelling
  // of a path alone would let it pass.
  fs::create_symlink("/dev/null", dir / "link");
  struct Case {
    // The same argument means another file in another directory: null is harmless text until the
    // working directory is /dev.
    std::string cwd, argument;
    bool refused;
  };
  // Covers the ways a path can hide: through .., relative to the working directory, after = in a
  // long option, glued to a short option and behind a link. The last two cases must pass, or the
  // guard would block the tests it serves.
  const std::vector<Case> cases = {
      {dir.path(), dir / "../../dev/null", true},
      {"/", "dev/null", true},
      {"/dev", "null", true},
      {dir.path(), "--opt=/dev/null", true},
      {dir.path(), "-o/dev/null", true},
      {dir.path(), "link", true},
      {dir.path(), dir / "link", true},
      {dir.path(), "disk.img", false},
      {dir.path(), "--opt=" + image, false},
  };
  for (const auto& c : cases) {
    auto result = run([&] {
      // Changed in the child, so the working directory of the test program stays as it was.
      fs::current_path(c.cwd);
      const auto r = test::runProcess({"blkid", c.argument});
      return std::to_string(r.exitCode) + ":" + r.err;
    });
    ASSERT_TRUE(result.ok) << result.error;
    // A refusal repeats the argument as it was typed, not its resolved path. For an allowed path
    // any other exit code will do, since blkid finds nothing to report in a blank image.
    if (c.refused)
      EXPECT_EQ(result.value, "99:refused: " + c.argument + "\n") << c.cwd << " " << c.argument;
    else
      EXPECT_EQ(result.value.rfind("99:", 0), std::string::npos) << c.argument << ": " << result.value;
  }
}

// ------------------------------------------------------------ recorded tool calls

const std::string kDisk = "/dev/sdz";
// Two rows as sfdisk lists them. The first has the boot mark and the second leaves that column
// blank, so the columns cannot be found by counting words. The ends are inclusive: 2048 + 1048576
// - 1 = 1050623, and the second row starts right after it.
const std::string kTwoPartitions = "/dev/sdz1  *       2048  1050623  1048576  512M  c W95 FAT32 (LBA)\n"
                                   "/dev/sdz2      1050624 41943039 40892416 19.5G  7 HPFS/NTFS/exFAT\n";

TEST_F(HarddiskTest, TableWriteInputInBothModes) {
  // 20971520 blocks of 1 KiB and 41943040 sectors of 512 bytes both describe the same 20 GiB.
  stubDisk(20971520, listing(kDisk, 41943040, 512, kTwoPartitions));
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(kDisk)};
    disk.setBlockAlignment(true);
    disk.writePartitionTable();
    // Taking the boot mark away between the two writes shows that the star follows this field.
    disk.partitions[0].set("boot", Value(false));
    // Only cylStart changes while secStart stays 2048, so the start that is written reveals which
    // field each mode uses.
    disk.partitions[0].set("cylStart", Value(7));
    disk.setBlockAlignment(false);
    disk.writePartitionTable();
    return std::to_string(disk.totalSectors) + " " + std::to_string(disk.bytesPerCylinder) + " " +
           std::to_string(disk.size) + " " + std::to_string(disk.cylinders) + " " + std::to_string(disk.heads);
  });
  ASSERT_TRUE(result.ok) << result.error;
  // The size in bytes is 41943040 * 512 = 21474836480.
  EXPECT_EQ(result.value, "41943040 512 21474836480 2610 255");
  const auto writes = tableWrites();
  // Both modes write through the same kind of call, so the recorded writes can be compared
  // pairwise in the order they were made.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].argv, (std::vector<std::string>{"-L", "--no-reread", "-uS", "-f", kDisk}));
  // Each line holds start, size, type and a star if bootable. The table has four slots, so two
  // partitions are followed by two lines of 0,0, and an empty line ends the input.
  EXPECT_EQ(writes[0].input, "2048,1048576,c,*\n1050624,40892416,7\n0,0\n0,0\n\n");
  EXPECT_EQ(writes[1].argv, (std::vector<std::string>{"-L", "--no-reread", kDisk}));
  // The start is now 7, from cylStart, and the star is gone. This mode also drops the options -uS
  // and -f.
  EXPECT_EQ(writes[1].input, "7,1048576,c\n1050624,40892416,7\n0,0\n0,0\n\n");
  // The tools must not inherit a preloaded library from the environment of the caller.
  for (const auto& c : standIns.calls()) EXPECT_EQ(c.env.count("LD_PRELOAD"), 0u) << c.program;
  const auto sfdisk = standIns.calls("sfdisk");
  ASSERT_FALSE(sfdisk.empty());
  EXPECT_EQ(sfdisk[0].argv, (std::vector<std::string>{"--no-reread", "-s", kDisk}));
  // The output is parsed as text, so it must not be translated to the user's language.
  EXPECT_EQ(sfdisk[0].env.at("LC_ALL"), "C");
  const auto modprobe = standIns.calls("modprobe");
  ASSERT_EQ(modprobe.size(), 1u);
  EXPECT_EQ(modprobe[0].argv, (std::vector<std::string>{"edd"}));
  const auto blkid = standIns.calls("blkid");
  // One probe for each listed partition during the read, in table order. The two writes add none.
  ASSERT_EQ(blkid.size(), 2u);
  EXPECT_EQ(blkid[1].argv, (std::vector<std::string>{"-o", "value", "-s", "TYPE", "/dev/sdz2"}));
  const auto partprobe = standIns.calls("partprobe");
  // Each of the two writes is followed by one request to the kernel to read the table again.
  ASSERT_EQ(partprobe.size(), 2u);
  EXPECT_EQ(partprobe[0].argv, (std::vector<std::string>{kDisk}));
}

// Constructing the object is enough to trigger this write; no method is called on it. Code that
// just wants to look at a disk without partitions must expect it.
TEST_F(HarddiskTest, EmptyListingWritesEmptyTable) {
  stubDisk(20971520, listing(kDisk, 41943040, 512, ""));
  auto result = run([&] {
    Harddisk disk{Value(kDisk)};
    return std::to_string(disk.partitions.size());
  });
  ASSERT_TRUE(result.ok) << result.error;
  std::vector<StandInCall> empty;
  for (auto& c : standIns.calls("sfdisk")) {
    // The exact argument list tells this write from the size and listing calls, which carry -s or
    // -l, and from table writes, which start with -L.
    if (c.argv == std::vector<std::string>{"--no-reread", kDisk}) empty.push_back(c);
  }
  ASSERT_EQ(empty.size(), 1u);
  // Unlike a normal table write, this one gives 0,0 once and leaves the other lines empty.
  EXPECT_EQ(empty[0].input, "0,0\n\n\n\n\n");
  EXPECT_EQ(empty[0].env.at("LC_ALL"), "C");
}

TEST_F(HarddiskTest, WriteAndRereadFailures) {
  stubDisk(20971520, listing(kDisk, 41943040, 512, kTwoPartitions));
  test::writeFile(dir / "write-fails", "");
  // Prepares the tools, then tries one table write in a child. It returns the outcome with the
  // sleeps of that write alone, since those of the constructor are cut off by the count taken
  // before.
  auto attempt = [&](const std::function<void()>& arrange) {
    arrange();
    return run([&] {
      test::FakeClock clock;
      Harddisk disk{Value(kDisk)};
      disk.setBlockAlignment(true);
      const std::size_t before = clock.sleeps().size();
      try {
        disk.writePartitionTable();
      } catch (const Exception& e) {
        return "error:" + e.text() + " sleeps:" + sleepsText(clock, before);
      }
      return "ok sleeps:" + sleepsText(clock, before);
    });
  };
  // sfdisk exits 1 when it wrote nothing: that is a failure.
  auto exitsOne = attempt([&] {
    standIns.behaveBy("sfdisk", "[ \"$1\" = -L ] && exit 1\ncase \"$*\" in\n"
                                "  '--no-reread -s '*) echo 20971520; exit 0 ;;\n"
                                "  *'-l '*) cat '" + dir / "list" + "'; exit 0 ;;\n"
                                "  '-g '*) echo '/dev/x: 2610 cylinders, 255 heads, 63 sectors/track'; exit 0 ;;\nesac\n");
  });
  ASSERT_TRUE(exitsOne.ok) << exitsOne.error;
  EXPECT_TRUE(exitsOne.value.starts_with("error:Command ")) << exitsOne.value;
  EXPECT_NE(exitsOne.value.find("failed (1)"), std::string::npos) << exitsOne.value;

  stubDisk(20971520, listing(kDisk, 41943040, 512, kTwoPartitions));
  auto once = attempt([&] { standIns.failOnce("partprobe", "busy"); });
  ASSERT_TRUE(once.ok) << once.error;
  // The first failure costs a wait of 5 seconds, the second try succeeds, and then comes the usual
  // 2 seconds after a write.
  EXPECT_EQ(once.value.substr(once.value.find("sleeps:")), "sleeps:5 2 ");

  auto twice = attempt([&] { standIns.failAlways("partprobe", "busy"); });
  ASSERT_TRUE(twice.ok) << twice.error;
  EXPECT_TRUE(twice.value.starts_with("error:Command ")) << twice.value;
  // After the wait the second failure is passed on as an error.
  EXPECT_NE(twice.value.find("sleeps:5 "), std::string::npos) << twice.value;
  const auto partprobe = standIns.calls("partprobe");
  ASSERT_GE(partprobe.size(), 2u);
  EXPECT_EQ(partprobe.back().argv, (std::vector<std::string>{kDisk}));
}

// ------------------------------------------------------------ byte edits, signature

TEST_F(HarddiskTest, ByteEditsAndSignature) {
  const std::string device = dir / "mbr";
  std::string bytes(1024, '\0');
  // A changing pattern makes a stray write visible: blank bytes would hide a zero written to the
  // wrong place. None of the three bytes edited below starts with the value it will be given.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  // Stored with the lowest byte first, so these four bytes must read as 0x12345678.
  bytes[440] = 0x78, bytes[441] = 0x56, bytes[442] = 0x34, bytes[443] = 0x12;
  test::writeFile(device, bytes);
  stubDisk(1, listing(device, 2, 512, ""));
  auto result = run([&] {
    Harddisk disk{Value(device)};
    std::string out;
    // The type byte of slot n lies at 446 + (n - 1) * 16 + 4, which is 450 for slot 1. The name
    // fat32 is stored as 0x0c.
    disk.setPartitionId(Value(1), Value("fat32"));
    // A number given as text and a type given as hexadecimal digits are accepted as well. Slot 3
    // has its type byte at 446 + 32 + 4 = 482.
    disk.setPartitionId(Value("3"), Value("8E"));
    disk.setPartitionBootable(Value(2), Value(true));
    // Read between the two calls, because the second one clears the flag again. The flag of slot 2
    // is the first byte of its entry, 446 + 16 = 462.
    out += std::to_string(static_cast<unsigned char>(test::readFile(device)[462])) + " ";
    disk.setPartitionBootable(Value(2), Value(false));
    disk.getSignature();
    out += std::to_string(*disk.signature) + " ";
    // Each of these must raise ValueError. The last one fails although slot 3 was edited above:
    // getPartition searches the listed partitions, whereas the edits address the slots on the
    // disk.
    for (auto bad : std::vector<std::function<void()>>{[&] { disk.setPartitionId(Value(5), Value("83")); },
                                                        [&] { disk.setPartitionId(Value(1), Value("vfat")); },
                                                        [&] { disk.setPartitionBootable(Value(0), Value(true)); },
                                                        [&] { disk.setDiskLabelType(Value("ZFS")); },
                                                        [&] { disk.getPartition(Value(3)); }}) {
      try {
        bad();
        out += "no error|";
      } catch (const ValueError& e) {
        out += e.text() + "|";
      }
    }
    // The name is stored in lower case, and the byte comparison at the end shows that setting it
    // writes nothing to the device.
    disk.setDiskLabelType(Value("GPT"));
    return out + *disk.label;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, std::to_string(0x80) + " " + std::to_string(0x12345678) +
                              " Partition has to be int value between 1 and 4|Partition type 'vfat' not supported!|"
                              "Partition has to be int value between 1 and 4|Unknown disk label 'zfs'|"
                              "Partition 3 does not exist|gpt");
  const std::string after = test::readFile(device);
  EXPECT_EQ(static_cast<unsigned char>(after[450]), 0x0c);
  EXPECT_EQ(static_cast<unsigned char>(after[482]), 0x8e);
  EXPECT_EQ(static_cast<unsigned char>(after[462]), 0x00);
  // Every byte outside the three edits must be as it was. This covers the rejected calls too, and
  // the second sector.
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i == 450 || i == 482 || i == 462) continue;
    EXPECT_EQ(after[i], bytes[i]) << "byte " << i;
  }
}

// ------------------------------------------------------------ listing disks, rotational

TEST_F(HarddiskTest, ListingDisksAndRotational) {
  // 488386584 blocks of 1 KiB give 500107862016 bytes, the size expected for /dev/sda.
  stubDisk(488386584, listing("/dev/sda", 976773168, 512, ""));
  TempDir root;
  // c0d0p1 is a partition of c0d0 and must not turn up as a disk of its own.
  for (const char* entry : {"c0d0", "c0d0p1", "c0d1"}) test::writeFile(root / ("dev/cciss/" + std::string(entry)), "");
  // The device name cciss/c0d0 contains a slash, which sysfs writes as an exclamation mark. c0d1
  // gets no such file and so falls back to rotational.
  test::writeFile(root / "sys/block/cciss!c0d0/queue/rotational", "0\n");
  TempDir plainRoot;
  test::writeFile(plainRoot / "sys/block/sda/queue/rotational", "0\n");
  auto result = run([&] {
    LogCapture log;
    std::string out;
    // This root has no cciss directory, so the disks come from the given lines alone. The line
    // with the total is not a disk.
    common::setSystemRootForTests(plainRoot.path());
    for (const auto& disk : getHarddisks(std::vector<std::string>{"/dev/sda: 488386584", "total: 488386584 blocks"})) {
      out += disk->device + " rotational=" + std::to_string(disk->rotational) + " size=" + std::to_string(disk->size) + "\n";
    }
    // With nothing but the total left, the result is an error and not an empty list.
    try {
      getHarddisks(std::vector<std::string>{"total: 488386584 blocks"});
    } catch (const Exception& e) {
      out += e.text() + "\n";
    }
    // Switching the root brings the cciss entries into view, and the listing now runs without
    // lines from the caller.
    common::setSystemRootForTests(root.path());
    for (const auto& disk : getHarddisks()) out += disk->device + " rotational=" + std::to_string(disk->rotational) + "\n";
    out += std::to_string(log.contains(common::logging::NOTICE, "HP Smart Array detected, trying to workarround scan problem.")) + "\n";
    out += std::to_string(log.any("rotational file '/sys/block/cciss!c0d1/queue/rotational' not found!")) + "\n";
    // A mapper name leads to no entry that tells the kind of disk, so the default of 1 applies and
    // an error is logged.
    Harddisk mapper{Value("/dev/mapper/root")};
    out += "mapper rotational=" + std::to_string(mapper.rotational) + " " +
           std::to_string(log.contains(common::logging::ERROR, "Unknown device, fallback to default: rotational"));
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value,
            "/dev/sda rotational=0 size=500107862016\nNo harddisks found!\n"
            "/dev/cciss/c0d0 rotational=0\n/dev/cciss/c0d1 rotational=1\n1\n1\nmapper rotational=1 1");
  std::vector<std::vector<std::string>> sizeCalls;
  for (const auto& c : standIns.calls("sfdisk")) {
    // The constructor of Harddisk asks for the size too, but with LC_ALL set. Its absence singles
    // out the calls made by the listing itself.
    if (c.argv.size() == 3 && c.argv[1] == "-s" && c.argv[2].starts_with("/dev/cciss/") && c.env.count("LC_ALL") == 0) {
      sizeCalls.push_back(c.argv);
    }
  }
  // One call for each disk and none for the partition c0d0p1.
  EXPECT_EQ(sizeCalls, (std::vector<std::vector<std::string>>{{"--no-reread", "-s", "/dev/cciss/c0d0"},
                                                              {"--no-reread", "-s", "/dev/cciss/c0d1"}}));
}

// ------------------------------------------------------------ hooks

struct RecordingHook : SystemSpecificHook {
  // The log belongs to the test and is not owned here, so it must outlive the time the hook is
  // registered.
  explicit RecordingHook(std::string name, std::string* log) : name(std::move(name)), log(log) {}
  void pre_Harddisk_setPartitionId(HookArgs& a) override {
    *log += name + ":pre(" + a["partition"].str() + ") ";
    // Arguments reach a pre hook by reference. This change shows whether the next hook and the
    // method itself see the altered value.
    if (a["partition"] == Value(1)) a["partition"] = Value(3);
  }
  // The arguments are constant here, so a post hook can watch them but no longer redirect the
  // call.
  void post_Harddisk_setPartitionId(const HookArgs& a, Value&) override { *log += name + ":post(" + a["partition"].str() + ") "; }
  void error_Harddisk_setPartitionId(const HookArgs& a, const Value&, const std::exception& e) override {
    *log += name + ":error(" + a["partition"].str() + "," + system_log::errorText(e) + ") ";
  }
  void error_Harddisk_mountPartition(const HookArgs& a, const Value&, const std::exception& e) override {
    *log += name + ":mount-error(" + a["partition"].str() + "," + system_log::errorText(e) + ") ";
  }
  // Writes a mark that is missing from the expected log, which shows that deleting a partition
  // that does not exist runs no post hook.
  void post_Harddisk_deletePartition(const HookArgs&, Value&) override { *log += name + ":delete-post "; }
  std::string name;
  std::string* log;
};

TEST_F(HarddiskTest, HookProtocol) {
  const std::string device = dir / "mbr";
  // All zeros, so the one edited byte stands out.
  test::writeFile(device, std::string(512, '\0'));
  stubDisk(1, listing(device, 2, 512, ""));
  auto result = run([&] {
    std::string log;
    auto first = std::make_shared<RecordingHook>("a", &log);
    auto second = std::make_shared<RecordingHook>("b", &log);
    addSystemHook(first);
    addSystemHook(second);
    Harddisk disk{Value(device)};
    // Hook a turns 1 into 3, so hook b and the method both work with partition 3. The post hooks
    // report 3 as well.
    disk.setPartitionId(Value(1), Value("83"));
    log += "| ";
    try {
      // The failing call runs its pre hooks, then the error hooks in the order of registration,
      // and then the exception still reaches the caller.
      disk.setPartitionId(Value(2), Value("vfat"));
    } catch (const ValueError& e) {
      log += "raised(" + e.text() + ") ";
    }
    log += "| ";
    try {
      disk.mountPartition(Value(9), Value(dir / "mnt"), Map{{"ro", Value(true)}});
    } catch (const ValueError& e) {
      log += "raised(" + e.text() + ") ";
    }
    log += "| ";
    const auto writesBefore = tableWrites().size();
    // There is no partition 4 in the empty listing, so the table is left alone and no error is
    // raised.
    disk.deletePartition(Value(4));
    log += "writes=" + std::to_string(tableWrites().size() - writesBefore);
    // Removed before the body returns, because the hooks point to the local log.
    removeSystemHook(first);
    removeSystemHook(second);
    return log;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value,
            "a:pre(1) b:pre(3) a:post(3) b:post(3) | a:pre(2) b:pre(2) "
            "a:error(2,Partition type 'vfat' not supported!) b:error(2,Partition type 'vfat' not supported!) "
            "raised(Partition type 'vfat' not supported!) | "
            "a:mount-error(9,Partition 9 does not exist) b:mount-error(9,Partition 9 does not exist) "
            "raised(Partition 9 does not exist) | writes=0");
  // Slot 3 received the type, at 446 + 32 + 4 = 482, and the type byte of slot 1, which the caller
  // had named, stays zero.
  EXPECT_EQ(static_cast<unsigned char>(test::readFile(device)[482]), 0x83);
  EXPECT_EQ(test::readFile(device)[450], '\0');
}

// ------------------------------------------------------------ createPartition arithmetic

struct CreateCase {
  // True works in sectors with sizes rounded up to multiples of 2048; false works in cylinders
  // without that rounding. In both modes a start below 2048 is raised to it.
  bool sectorMode;
  Value start, end, fs, type;
  std::string expected;  // the first table line written, or the error
};

// The end counts as part of the partition, so 2048 to 4095 is exactly 2048 sectors, while 2048 to
// 4096 is 2049 and becomes 4096. In cylinder mode 2048 to 3000 stays 953.
TEST_F(HarddiskTest, CreatePartitionUnitsAndBounds) {
  // A unit may follow a space and be in either case, and a bare number counts sectors. Only the
  // leading whole number is used: 1.5g starts at 1 GiB, sector 2097152. Up to 2g that makes
  // 2097153 sectors, rounded up to 2099200.
  const std::vector<CreateCase> cases = {
      {true, Value("1 mb"), Value("2mb"), Value("fat32"), Value("primary"), "2048,4096,c"},
      {true, Value("1mb"), Value("2 MB"), Value("fat32"), Value("primary"), "2048,4096,c"},
      {true, Value("0"), Value("4095s"), Value("ext4"), Value("primary"), "2048,2048,83"},
      {true, Value("0"), Value("4096s"), Value("linux-swap"), Value("primary"), "2048,4096,82"},
      {true, Value("1.5g"), Value("2g"), Value("ntfs"), Value("primary"), "2097152,2099200,7"},
      {true, Value(4096), Value("8192s"), Value("8E"), Value("primary"), "4096,6144,8e"},
      {false, Value("100c"), Value("3000c"), Value("fat32"), Value("primary"), "2048,953,c"},
      {false, Value("3000c"), Value("4000c"), Value("fat32"), Value("primary"), "3000,1001,c"},
      {true, Value("0"), Value("1g"), Value("vfat"), Value("primary"), "Filesystem 'vfat' not supported!"},
      {true, Value("0"), Value("1g"), Value("ext4"), Value("Logical"), "Type 'logical' not supported!"},
      {true, Value("mb"), Value("1g"), Value("ext4"), Value("primary"), "Bad value 'mb': no leading number"},
  };
  stubDisk(20971520, listing(kDisk, 41943040, 512, ""));
  // One disk read for all cases: each case starts from an empty table.
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(kDisk)};
    std::string out;
    for (const auto& c : cases) {
      // A partition left from the case before would move the start and take number 1.
      disk.partitions.clear();
      disk.setBlockAlignment(c.sectorMode);
      const std::size_t before = tableWrites().size();
      try {
        disk.createPartition(c.start, c.end, c.fs, c.type);
        const auto writes = tableWrites();
        // Exactly one write is accepted. Only its first line is kept, as the rest is padding for
        // the empty slots.
        out += writes.size() == before + 1 ? writes.back().input.substr(0, writes.back().input.find('\n')) : "no write";
      } catch (const Exception& e) {
        // A rejected call must not have touched the table; a write before the error would add a
        // mark here and fail the comparison.
        out += e.text() + (tableWrites().size() == before ? "" : " (written)");
      }
      out += "\n";
    }
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  std::string expected;
  for (const auto& c : cases) expected += c.expected + "\n";
  EXPECT_EQ(result.value, expected);
}

TEST_F(HarddiskTest, CreatePartitionHalfRoundsToEven) {
  // 83886082 KiB in sectors of 2048 bytes: 41943041 sectors; 50% is 20971520.5.
  stubDisk(83886082, listing(kDisk, 41943041, 2048, ""));
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(kDisk)};
    disk.setBlockAlignment(true);
    // Rounding the half upwards would give 20971521, a start that is not a multiple of 2048.
    disk.createPartition(Value("50%"), Value("100%"), Value("fat32"));
    return std::to_string(disk.totalSectors);
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "41943041");
  const auto writes = tableWrites();
  ASSERT_EQ(writes.size(), 1u);
  // The size is 41943041 - 20971520 = 20971521. It is no multiple of 2048, because the end of the
  // disk limits the rounding up.
  EXPECT_EQ(writes[0].input, "20971520,20971521,c\n0,0\n0,0\n0,0\n\n");
}

TEST_F(HarddiskTest, CreatePartitionNumbering) {
  stubDisk(20971520, listing(kDisk, 41943040, 512, kTwoPartitions));
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(kDisk)};
    disk.setBlockAlignment(true);
    std::string out;
    for (auto attempt : std::vector<std::function<void()>>{
             [&] { disk.createPartition(Value("0"), Value("1s"), Value("fat32")); },
             [&] {
               // The last argument asks for number 2, which the listing already holds, so the
               // request is refused and the existing entry is not replaced.
               disk.createPartition(Value("600mb"), Value("700mb"), Value("fat32"), Value("primary"), Value(false),
                                    Value(false), Value(2));
             }}) {
      try {
        attempt();
        out += "created|";
      } catch (const ValueError& e) {
        out += e.text() + "|";
      }
    }
    return out + std::to_string(disk.partitions.size());
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "Cannot create partition 0|Cannot create partition 2: partition exists|2");
  // Both refusals come before anything is written, and the list in memory still has its two
  // partitions.
  EXPECT_TRUE(tableWrites().empty());
}

TEST_F(HarddiskTest, DevicePathWithPatternCharacters) {
  // The plus, the dot and the brackets have a meaning in regular expressions, so the name must be
  // matched literally. Its own digit must not be taken for the partition number either.
  const std::string device = "/dev/disk+1.(x)";
  stubDisk(20971520, listing(device, 41943040, 512,
                             device + "p1         2048  1050623  1048576  512M 83 Linux\n"));
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    return partitionsText(disk);
  });
  ASSERT_TRUE(result.ok) << result.error;
  // The row is found and numbered 1. With no filesystem detected, type 83 gives unknown, not a
  // guess at ext4.
  EXPECT_EQ(result.value, "{'device': '/dev/disk+1.(x)p1', 'number': 1, 'cylStart': 2048, 'cylEnd': 1050623, "
                          "'cylSize': 1048576, 'start': 1048576, 'end': 537919488, 'size': 536870912, "
                          "'type': '83', 'fs': 'unknown', 'boot': False, 'secStart': 2048, 'secEnd': 1050623, "
                          "'secSize': 1048576}\n");
}

// ------------------------------------------------------------ bus type and controller

TEST_F(HarddiskTest, BusTypeFromHwinfo) {
  fs::create_directories(dir / "disk/by-id");
  // The relative target leads from disk/by-id back to sda in the temporary directory. The tool
  // output names that path, not the link.
  fs::create_symlink("../../sda", dir / "disk/by-id/x");
  standIns.add("hwinfo",
               "27: IDE 00.0: 10600 Disk\n"
               "  Device File: /dev/sda (/dev/sg0)\n"
               "  Attached to: #9 (SATA controller)\n"
               "\n"
               "  Device File: /dev/sdc\n"
               "   \n"
               "  Device File: /dev/sdd\n"
               "  Device Files: " + dir / "sda" + ", /dev/disk/by-id/y\n"
               "  Attached to: #3 (IDE interface)\n");
  auto result = run([&] {
    std::string out;
    for (const char* d : {"/dev/sda", "/dev/sg0", "/dev/sdc", "/dev/sdd", "/dev/disk/by-id/y"}) {
      // A device without a known bus yields no value, shown here as a dash.
      out += getBlockDeviceBusType(d).value_or("-") + " ";
    }
    return out + getBlockDeviceBusType(dir / "disk/by-id/x").value_or("-");
  });
  ASSERT_TRUE(result.ok) << result.error;
  // The node in brackets, /dev/sg0, counts as a name of the same disk. The link is resolved before
  // the search, so x gets the IDE of the entry that lists sda in the temporary directory.
  EXPECT_EQ(result.value, "SATA SATA SATA - IDE IDE");
  EXPECT_EQ(standIns.calls("hwinfo").at(0).argv, (std::vector<std::string>{"--disk", "--cdrom"}));
}

// The lines are passed in, so no tool runs and the sandbox is not needed.
TEST(BlockDeviceController, FromLshwLines) {
  // A disk belongs to the storage row whose path is the beginning of its own: /0/100/1f.2/0.0.0
  // lies under /0/100/1f.2. The last two rows have no device column and serve as fallbacks.
  const std::vector<std::string> lines = {
      "H/W path            Device      Class          Description",
      "==========================================================",
      "/0/100/1f.2         scsi0       storage        SATA Controller [8086:2922]",
      "/0/100/1f.2/0.0.0   /dev/sda    disk           500GB Disk",
      "/0/100/3            scsi1       storage        Virtio SCSI [1af4:1]",
      "/0/100/3/0.0.0      /dev/vda    disk           10GB Disk",
      "/0/100/5                        storage        MegaRAID SAS [1000:5f]",
      "/0/100/4                        storage        Sunrise Point AHCI Controller [8086:a102]",
  };
  auto text = [](const std::optional<Map>& m) { return m ? Value(*m).str() : std::string("-"); };
  EXPECT_EQ(text(getBlockDeviceContollerInfo("/dev/sda", lines)),
            "{'hwPath': '/0/100/1f.2', 'device': 'scsi0', 'description': 'SATA Controller', 'vendorId': '8086', "
            "'deviceId': '2922'}");
  // The identifiers are brought to four digits in upper case: 1af4 becomes 1AF4 and 1 becomes
  // 0001.
  EXPECT_EQ(text(getBlockDeviceContollerInfo("/dev/vda", lines)),
            "{'hwPath': '/0/100/3', 'device': 'scsi1', 'description': 'Virtio SCSI', 'vendorId': '1AF4', "
            "'deviceId': '0001'}");
  // /dev/sdx has no row. The AHCI controller is then chosen although the RAID row comes first, and
  // the device field holds the name that was asked for.
  EXPECT_EQ(text(getBlockDeviceContollerInfo("/dev/sdx", lines)),
            "{'hwPath': '/0/100/4', 'device': '/dev/sdx', 'description': 'Sunrise Point AHCI Controller', "
            "'vendorId': '8086', 'deviceId': 'A102'}");
  auto noAhci = lines;
  // Drops the AHCI row, which is the last one, so the RAID controller becomes the next choice.
  noAhci.pop_back();
  EXPECT_EQ(text(getBlockDeviceContollerInfo("/dev/sdx", noAhci)),
            "{'hwPath': '/0/100/5', 'device': '/dev/sdx', 'description': 'MegaRAID SAS', 'vendorId': '1000', "
            "'deviceId': '005F'}");
  // Without the RAID row too, the remaining controllers do not serve as a fallback and there is no
  // result.
  noAhci.pop_back();
  EXPECT_EQ(text(getBlockDeviceContollerInfo("/dev/sdx", noAhci)), "-");
}

TEST_F(HarddiskTest, ControllerRunsLshw) {
  standIns.add("lshw", "/0/1 scsi0 storage SATA Controller [8086:2922]\n/0/1/0.0.0 /dev/sda disk 500GB Disk\n");
  // Without lines from the caller the function runs lshw itself.
  auto result = run([] { return getBlockDeviceContollerInfo("/dev/sda")->at("hwPath").str(); });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "/0/1");
  const auto calls = standIns.calls("lshw");
  ASSERT_EQ(calls.size(), 1u);
  // The numeric option makes lshw print the identifiers in brackets, from which vendorId and
  // deviceId are read.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-short", "-numeric"}));
  EXPECT_EQ(calls[0].env.at("LC_ALL"), "C");
}

}  // namespace
}  // namespace zuvo::legacy
