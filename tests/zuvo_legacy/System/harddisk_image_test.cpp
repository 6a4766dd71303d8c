// Wiping and partition images of Harddisk in the disk-test sandbox. The
// partitions are plain files in the test's temporary directory; partclone,
// mkfs.ext4, blkid and shred run for real behind guards that refuse any
// other path, while dd_rescue, ntfsclone, ntfsresize and the failure cases
// of the tools are recording stand-ins.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sstream>

#include "support/backend/log_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/require.hpp"
#include "zuvo_legacy/System/harddisk.hpp"
#include "zuvo_legacy/System/harddisk_fixture.hpp"
#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/Util/message.hpp"

namespace zuvo::legacy {
namespace {

namespace fs = std::filesystem;
using disk_test::listing;
using disk_test::makeFile;
using disk_test::sleepsText;

// 16 MiB, the same as the 32768 sectors of 512 bytes that the listing in SetUp gives each
// partition.
constexpr std::uintmax_t kPartitionBytes = 16 << 20;

/// What a progress subject told its observer, one event a line.
struct Recorder : ProgressObserver {
  void messageChanged(Subject&, const std::string& message) override { events += "message " + message + "\n"; }
  void progressChanged(Subject&, std::int64_t state, double, double, std::int64_t, std::int64_t) override {
    // A state reported again without a change is dropped, so the expected texts do not depend on
    // how often progress is sent.
    if (state != lastState) events += "state " + std::to_string(state) + "\n";
    lastState = state;
  }
  void endChanged(Subject&, std::int64_t end) override { events += "end " + std::to_string(end) + "\n"; }
  std::string events;
  std::int64_t lastState = 0;  // the start is no event
};

/// True while a process of that id exists (a zombie counts as gone).
bool alive(const std::string& pid) {
  // The stat line reads "id (name) state ...", so ") Z " finds the state letter right after the
  // closing parenthesis of the name.
  const std::string stat = "/proc/" + pid + "/stat";
  if (!fs::exists(stat)) return false;
  const std::string status = test::readFile(stat);
  return status.find(") Z ") == std::string::npos;
}

/// Waits a little (real time) for the processes to go; true when all went.
bool allGone(const std::vector<std::string>& pids) {
  // Gives up after 50 rounds of 100 ms, about five seconds. The fake clock is of no use here
  // because real processes need real time to end. An empty list counts as all gone, so a caller
  // must make sure that ids were written.
  for (int i = 0; i < 50; ++i) {
    if (std::none_of(pids.begin(), pids.end(), alive)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Splits at blanks and line ends alike, which suits the id files written by echo.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class HarddiskImageTest : public disk_test::DiskSandboxTest {
 protected:
  void SetUp() override {
    DiskSandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    device = dir / "disk.img";
    makeFile(device, 1024);
    // The partition files are made by extending an empty file and therefore read as zeros, which
    // the restore and shred tests rely on.
    makeFile(device + "1", kPartitionBytes);
    makeFile(device + "2", kPartitionBytes);
    // Partition 2 starts at sector 34816, directly after the 32768 sectors of partition 1 that
    // begin at 2048. The NTFS test expects this number in the boot sector.
    stubDisk(20971520, listing(device, 41943040, 512,
                               device + "1    2048 34815 32768 16M 83 Linux\n" +
                               device + "2   34816 67583 32768 16M 83 Linux\n"));
  }

  /// Every call of `program` as "arg arg ...".
  std::vector<std::string> argvOf(const std::string& program) { return disk_test::argvOf(standIns, program); }

  std::string device;
};

// ------------------------------------------------------------ real partclone

TEST_F(HarddiskImageTest, RealPartcloneRoundTripsThroughFilesAndPipes) {
  ZUVO_REQUIRE(installed({"partclone.ext4", "partclone.restore", "mkfs.ext4", "blkid", "gzip"}),
               "partclone, e2fsprogs or gzip is missing: run scripts/bootstrap");
  guardRealTools({"blkid", "mkfs.ext4"});
  // The log option sends partclone's log into the temporary directory. It is added after the call
  // has been recorded and so does not show up in the argument lists checked below.
  guardRealTools({"partclone.ext4", "partclone.restore"}, "-L '" + dir / "partclone.log" + "'");
  // The shell commands given as image names below need these programs inside the sandbox.
  for (const char* p : {"gzip", "zcat", "echo"}) standIns.passThrough(p);
  const std::string image = dir / "p.img";
  const std::string packed = dir / "p.img.gz";
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    // The listing only says "Linux"; that the file system is ext4 comes from blkid once the table
    // has been read again.
    disk.createFilesystem(Value(1), Value("ext4"));
    std::string out = "fs " + disk.getPartition(Value(1)).at("fs").str() + "\n";

    ProgressSubject saving("save");
    Recorder saveEvents;
    saving.attachObserver(&saveEvents);
    const Map saved = disk.saveImage(Value(1), Value(image), &saving);
    out += "saved " + saved.at("TotalTime").str() + " " + saved.at("AveUnit").str() + "\n";
    out += saveEvents.events;

    // An image name starting with "|" is a shell command that receives the image on its standard
    // input. The shell writes its own id first, so the test can check that it has ended after the
    // save.
    const Map piped = disk.saveImage(Value(1), Value("|echo $$ > '" + dir / "pid" + "'; gzip > '" + packed + "'"));
    out += "piped " + piped.at("AveUnit").str() + " pid gone " + std::to_string(allGone(words(test::readFile(dir / "pid")))) + "\n";

    ProgressSubject restoring("restore");
    Recorder restoreEvents;
    restoring.attachObserver(&restoreEvents);
    disk.restoreImage(Value(2), Value(image), &restoring);
    // Whole files are compared although partclone copies only used blocks. That works because the
    // target held nothing but zeros before the restore.
    out += "file restore equal " + std::to_string(test::readFile(device + "1") == test::readFile(device + "2")) + "\n";
    out += restoreEvents.events;

    // The target goes back to zeros; otherwise the data left by the first restore would let the
    // second one pass without doing anything.
    makeFile(device + "2", 0);
    makeFile(device + "2", kPartitionBytes);
    // A trailing "|" marks a command whose output is the image, the reverse of the form used for
    // saving.
    disk.restoreImage(Value(2), Value("zcat '" + packed + "'|"));
    out += "pipe restore equal " + std::to_string(test::readFile(device + "1") == test::readFile(device + "2")) + "\n";
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  const std::string& out = result.value;
  // The seconds vary from run to run, so only hours and minutes are fixed.
  EXPECT_TRUE(out.starts_with("fs ext4\nsaved 00:00:")) << out;
  EXPECT_NE(out.find(" MB/min\nend 100\nmessage Scanning filesystem\n"), std::string::npos) << out;
  EXPECT_NE(out.find("message File system:EXTFS\n"), std::string::npos) << out;
  EXPECT_NE(out.find("message Space in use:"), std::string::npos) << out;
  // The final state is searched for from this message on, because the scan before it reports
  // progress too and could supply a "state 100" of its own.
  const auto creating = out.find("message Creating image\n");
  ASSERT_NE(creating, std::string::npos) << out;
  EXPECT_NE(out.find("state 100\n", creating), std::string::npos) << out;
  EXPECT_NE(out.find("piped MB/min pid gone 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("file restore equal 1\nend 100\nmessage Scanning image\nmessage File system: EXTFS\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("message Restoring image\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pipe restore equal 1\n"), std::string::npos) << out;
  // When a command takes part, the tool writes to standard output or reads from standard input,
  // which is the "-" in the second call of each list.
  EXPECT_EQ(argvOf("partclone.ext4"),
            (std::vector<std::string>{
                "--rescue --clone --force --source " + device + "1 --overwrite " + image,
                "--rescue --clone --force --source " + device + "1 --overwrite -"}));
  EXPECT_EQ(argvOf("partclone.restore"),
            (std::vector<std::string>{"--source " + image + " --overwrite " + device + "2",
                                      "--source - --overwrite " + device + "2"}));
  EXPECT_EQ(argvOf("mkfs.ext4"), (std::vector<std::string>{"-F " + device + "1"}));
}

// ------------------------------------------------------------ tool failures

TEST_F(HarddiskImageTest, SaveFailuresEndEveryProcess) {
  standIns.add("partclone.ext4");
  standIns.passThrough("sleep");
  standIns.passThrough("echo");
  const std::string pids = dir / "pids";
  // Records the ids of the shell and of its background sleep, then waits. Both would live for 30
  // seconds unless the failed save ends them.
  const std::string command = "|sleep 30 & echo $$ $! > '" + pids + "'; wait";
  struct Case {
    std::string script, image, expected;
  };
  // The tool waits for the command to have written its ids.
  const std::string waitForIds = "while [ ! -s '" + pids + "' ]; do sleep 0.1; done\n";
  // Four ways to fail. The tool reports a failure but keeps running; it reports success but exits
  // with 3; it succeeds while the receiving command fails; it exits with 0 without reporting
  // success. A save therefore needs the success message and good exit codes from both sides.
  const std::vector<Case> cases = {
      {waitForIds + "printf 'Reading Super Block\\nread error: Partclone fail, check the log\\nrest' >&2; sleep 30\n", command,
       "Failed: Reading Super Block\nread error: Partclone fail, check the log\nrest"},
      {"printf 'Space in use: 1 MB\\nTotal Time: 00:00:02, Ave. Rate:   1.50GB/min\\nPartclone successfully cloned\\n' >&2;"
       " exit 3\n",
       dir / "p.img", "Failed: '" + standIns.binDir() + "/partclone.ext4' ended with exit code 3: Partclone successfully cloned"},
      {"printf 'Space in use: 1 MB\\nPartclone successfully cloned\\n' >&2\n", "|cat > '" + dir / "missing/p.img" + "'",
       "Failed: 'cat > '" + dir / "missing/p.img" + "'' ended with exit code 2: "},
      {"printf 'Space in use: 1 MB\\nCompleted: 40.00%%\\n' >&2\n", dir / "p.img", "Failed: Completed: 40.00%"},
  };
  for (const auto& c : cases) {
    standIns.behaveBy("partclone.ext4", c.script);
    // Ids left by an earlier round would end the tool's waiting loop too early. Removing a file
    // that does not exist is no error.
    fs::remove(pids);
    auto result = run([&] {
      test::FakeClock clock;
      Harddisk disk{Value(device)};
      // No file system has been made in this test, so the name is set by hand; it decides that
      // partclone.ext4 is the tool to run.
      disk.partitions[0].set("fs", Value("ext4"));
      try {
        disk.saveImage(Value(1), Value(c.image));
        return std::string("no error");
      } catch (const RuntimeError& e) {
        return e.text();
      }
    });
    ASSERT_TRUE(result.ok) << result.error;
    // Only the start is compared, because the shell's own words about the missing directory follow
    // in the third case.
    EXPECT_TRUE(result.value.starts_with(c.expected)) << result.value;
    // The other cases start no command that writes ids, so there is no file to read.
    if (c.image == command) {
      EXPECT_TRUE(allGone(words(test::readFile(pids)))) << test::readFile(pids);
    }
  }
}

TEST_F(HarddiskImageTest, SaveResultTotals) {
  standIns.add("partclone.ext4");
  // Progress lines end in a carriage return or a line feed, and both must be recognised. 12.50
  // becomes 12 and 13.50 becomes 14, so halves go to the even number. The rate of 1.50 GB/min is
  // returned in MB/min as 1.5 * 1024 = 1536.0.
  standIns.behaveBy("partclone.ext4",
                    "printf 'Calculating bitmap... Please wait...\\nUsed: 1 MB\\n' >&2\n"
                    "printf 'Elapsed: 00:00:01, Completed: 12.50%%,\\rElapsed: 00:00:02, Completed:  13.50%%,\\n' >&2\n"
                    "printf 'Total Time: 00:01:02, Ave. Rate:   1.50GB/min, 100.00%% completed!\\n' >&2\n"
                    "printf 'Partclone successfully cloned the device\\n' >&2\n");
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    disk.ldPreload = "libc.so.6";
    disk.partitions[0].set("fs", Value("ext4"));
    ProgressSubject subject("save");
    Recorder events;
    subject.attachObserver(&events);
    // Counted after the disk is built, so the 3 seconds in the expected text belong to the save
    // alone.
    const std::size_t before = clock.sleeps().size();
    const Map saved = disk.saveImage(Value(1), Value(dir / "p.img"), &subject);
    return Value(saved).str() + "\n" + events.events + "sleeps " + sleepsText(clock, before);
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value,
            "{'TotalTime': '00:01:02', 'AveRate': '1536.0', 'AveUnit': 'MB/min'}\nend 100\n"
            "message Scanning filesystem\nmessage Used:1 MB\nmessage Creating image\nstate 12\nstate 14\nsleeps 3 ");
  EXPECT_EQ(standIns.calls("partclone.ext4").at(0).env.at("LD_PRELOAD"), "libc.so.6");
}

TEST_F(HarddiskImageTest, RestoreRecognisesTheImageBeforeAnyToolRuns) {
  for (const char* p : {"partclone.restore", "ntfsclone", "ntfsresize"}) standIns.add(p);
  standIns.passThrough("printf");
  // The partclone mark is present but stands behind 220 other bytes, so it must not be taken for
  // the start of an image.
  test::writeFile(dir / "junk.img", "hello, no image here" + std::string(200, 'x') + "partclone-image");
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    std::string out;
    for (const std::string& image : {dir / "junk.img", std::string("printf 'not an image' |")}) {
      try {
        disk.restoreImage(Value(2), Value(image));
      } catch (const ValueError& e) {
        out += e.text() + "|";
      }
    }
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "Unknown image type.|Unknown image type.|");
  // The type is decided from the image alone; a tool started on unknown data could already have
  // overwritten the partition.
  for (const char* p : {"partclone.restore", "ntfsclone", "ntfsresize"}) EXPECT_TRUE(standIns.calls(p).empty()) << p;
}

TEST_F(HarddiskImageTest, NtfsImagesGetStartSectorAndSize) {
  standIns.add("ntfsclone");
  standIns.add("partclone.restore");
  standIns.add("ntfsresize");
  // The percentages cover a dot and a comma as decimal sign. Here the fraction is cut off, so
  // 55,50 gives state 55.
  standIns.behaveBy("ntfsclone", "printf 'ntfsclone v2022.10.3 (libntfs-3g)\\nNTFS volume version: 3.1\\n'\n"
                                 "printf ' 10.00 percent completed\\r 55,50 percent completed\\r100.00 percent completed\\n'\n"
                                 "printf 'Syncing ...\\n'\n");
  // partclone names the file system in its output, and "NTFS" there leads to the same start sector
  // and resize steps as an ntfsclone image.
  standIns.behaveBy("partclone.restore", "printf 'File system:  NTFS\\nSpace in use: 1 MB\\n' >&2\n"
                                         "printf 'Partclone successfully restored the image (-)\\n' >&2\n");
  // The ntfsclone mark follows eight leading bytes, whereas the partclone mark stands at the very
  // beginning.
  const std::string ntfsImage = std::string(8, '\0') + "ntfsclone-image" + std::string(300, '\x01');
  const std::string partcloneImage = "partclone-image" + std::string(300, '\x02');
  test::writeFile(dir / "n.img", ntfsImage);
  test::writeFile(dir / "p.img", partcloneImage);
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    ProgressSubject subject("restore");
    Recorder events;
    subject.attachObserver(&events);
    std::string out;
    for (const std::string& image : {dir / "n.img", "cat '" + dir / "p.img" + "'|"}) {
      // Filled with 0xff anew for each image, so the four written bytes stand out and the second
      // round cannot profit from the first. The file is now only 512 bytes long, which shows that
      // the size for ntfsresize comes from the partition table.
      test::writeFile(device + "2", std::string(512, '\xff'));
      disk.restoreImage(Value(2), Value(image), &subject);
      const std::string sector = test::readFile(device + "2");
      // One byte on either side of the field at 28 to 31 is printed too; both must still be ff.
      for (std::size_t i = 27; i <= 32; ++i) out += fmt::format("{:02x} ", static_cast<unsigned char>(sector[i]));
      out += "\n";
    }
    return out + events.events;
  });
  ASSERT_TRUE(result.ok) << result.error;
  // 34816 = 0x8800.
  EXPECT_TRUE(result.value.starts_with("ff 00 88 00 00 ff \nff 00 88 00 00 ff \n")) << result.value;
  // "100.00 percent" right after a carriage return has no blank before it.
  EXPECT_NE(result.value.find("message Restoring image\nstate 10\nstate 55\nmessage Syncing\n"
                              "message Resizing filesystem to partition size\n"),
            std::string::npos)
      << result.value;
  EXPECT_NE(result.value.find("message File system: NTFS\n"), std::string::npos) << result.value;
  EXPECT_EQ(argvOf("ntfsclone"), (std::vector<std::string>{"--restore-image --overwrite " + device + "2 " + dir / "n.img"}));
  EXPECT_EQ(argvOf("partclone.restore"), (std::vector<std::string>{"--source - --overwrite " + device + "2"}));
  // The beginning of the piped image has been read to recognise its type, yet the tool must
  // receive the image complete, mark included.
  EXPECT_EQ(standIns.calls("partclone.restore").at(0).input, partcloneImage);
  // 16 MiB less 10 MiB, twice.
  EXPECT_EQ(argvOf("ntfsresize"), (std::vector<std::string>(2, "--force --size 6291456 " + device + "2")));
  for (const auto& c : standIns.calls("ntfsresize")) EXPECT_EQ(c.input, "y\n");
}

TEST_F(HarddiskImageTest, RestoreTimeOutSetsTheMessage) {
  standIns.add("partclone.restore");
  // The tool ends without its success message. The last line it printed becomes the error text,
  // and the same text is left as the subject's message for whoever watches the progress.
  standIns.behaveBy("partclone.restore", "printf 'File system:  EXTFS\\nRestoring blocks\\n' >&2\n");
  test::writeFile(dir / "p.img", "partclone-image");
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    ProgressSubject subject("restore");
    try {
      disk.restoreImage(Value(2), Value(dir / "p.img"), &subject);
    } catch (const RuntimeError& e) {
      return e.text() + "|" + subject.getMessage();
    }
    return std::string("no error");
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "Failed: Restoring blocks|Failed: Restoring blocks");
}

// ------------------------------------------------------------ wiping

TEST_F(HarddiskImageTest, ShredPassesAndFailure) {
  standIns.add("shred");
  // Of these lines only those with a position in size units and a percentage lead to events. The
  // first pass line has neither, the blank one is ignored, and "1/2 99%" has no units, so state 99
  // never appears. The repeated line adds nothing.
  standIns.behaveBy("shred", "[ -f '" + dir / "shred-fails" + "' ] && { echo 'shred: x: failed to open for writing: "
                             "Permission denied' >&2; exit 1; }\n"
                             "echo 'shred: d: pass 1/3 (random)...'\n"
                             "echo 'shred: d: pass 2/3 (random)...8.0MiB/16MiB 50%'\n"
                             "echo 'shred: d: pass 2/3 (random)...8.0MiB/16MiB 50%'\n"
                             "echo 'shred: d: pass 3/3 (000000)...16MiB/16MiB 100%'\n"
                             "echo '  '\n"
                             "echo 'shred: d: pass 3/3 (000000)...1/2 99%'\n");
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    ProgressSubject subject("shred");
    Recorder events;
    subject.attachObserver(&events);
    // Partition 0 means the whole disk, so the device itself is passed. The number of passes may
    // be text or a number.
    disk.shred(Value(0), Value("3"), &subject);
    test::writeFile(dir / "shred-fails", "");
    try {
      disk.shred(Value(2), Value(1));
    } catch (const RuntimeError& e) {
      events.events += e.text() + "\n";
    }
    return events.events;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "end 100\nstate 50\nmessage Pass 2/3 (random), position: 8.0MiB/16MiB\n"
                          "state 100\nmessage Pass 3/3 (000000), position: 16MiB/16MiB\n"
                          "Command '" + standIns.binDir() + "/shred -v -n 1 " + device +
                          "2' failed: shred: x: failed to open for writing: Permission denied\n");
  EXPECT_EQ(argvOf("shred"), (std::vector<std::string>{"-v -n 3 " + device, "-v -n 1 " + device + "2"}));
}

TEST_F(HarddiskImageTest, RealShredOverwritesThePartition) {
  ZUVO_REQUIRE(installed({"shred"}), "shred is missing: run scripts/bootstrap");
  guardRealTools({"shred"});
  auto result = run([&] {
    test::FakeClock clock;
    backend::testing::LogCapture log;
    Harddisk disk{Value(device)};
    ProgressSubject subject("shred");
    disk.shred(Value(1), Value(1), &subject);
    return std::to_string(log.any("Iteration: 1, data-type: random")) + " " + std::to_string(subject.getEnd());
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "1 100");
  // Partition 1 held only zeros before, so different content proves that it was written. Partition
  // 2 must stay as it was.
  EXPECT_NE(test::readFile(device + "1"), std::string(kPartitionBytes, '\0'));
  EXPECT_EQ(test::readFile(device + "2"), std::string(kPartitionBytes, '\0'));
}

TEST_F(HarddiskImageTest, FillAmountsProgressAndTimeOut) {
  standIns.add("dd_rescue");
  // The third argument is the input file. Reading /dev/urandom reports 8192k of 16384k, which is
  // state 50, and ends with a summary, which gives state 100. Other inputs get no summary, and
  // that counts as a time-out.
  standIns.behaveBy("dd_rescue",
                    "[ \"$3\" = /dev/urandom ] && { printf 'dd_rescue: (info): ipos:      8192.0k, opos:      8192.0k,"
                    " xferd:      8192.0k\\n  avg.rate:     2048kB/s\\nSummary for /dev/urandom\\n'; exit 0; }\n"
                    "echo 'dd_rescue: (info): ipos: 1.0k'\n");
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    ProgressSubject subject("fill");
    Recorder events;
    subject.attachObserver(&events);
    std::string out;
    const std::size_t before = clock.sleeps().size();
    disk.randomFill(Value(1), &subject);
    out += events.events + "sleeps " + sleepsText(clock, before) + "\n";
    for (auto attempt : std::vector<std::function<void()>>{[&] { disk.zeroFill(Value(2)); },
                                                           [&] { disk.fill(Value(0), Value("")); }}) {
      try {
        attempt();
      } catch (const Exception& e) {
        out += e.text() + "\n";
      }
    }
    // Filling partition 0 must also work on a disk without partitions, because its amount comes
    // from the disk size.
    disk.partitions.clear();
    try {
      disk.zeroFill(Value(0));
    } catch (const RuntimeError& e) {
      out += e.text() + "\n";
    }
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value, "end 100\nstate 50\nmessage Pos: 8 MB, average transfer rate: 2048 kB/s\nstate 100\nsleeps 3 \n"
                          "Failed (timed out)\nNo input file given\nFailed (timed out)\n");
  // The amounts are 16 MiB for a partition and 20971520 KiB for the disk. Three calls for four
  // attempts: the one without an input file stopped before the tool.
  EXPECT_EQ(argvOf("dd_rescue"), (std::vector<std::string>{"-m 16384k /dev/urandom " + device + "1",
                                                           "-m 16384k /dev/zero " + device + "2",
                                                           "-m 20971520k /dev/zero " + device}));
}

// ------------------------------------------------------------ hooks

struct ErrorHook : SystemSpecificHook {
  // repr puts quotes around text but not around numbers, so the log also shows which type an
  // argument had when the hook ran.
  void error_Harddisk_fill(const HookArgs& a, const Value&, const std::exception& e) override {
    log += "fill(" + a["infile"].repr() + "): " + system_log::errorText(e) + "\n";
  }
  void error_Harddisk_restoreImage(const HookArgs&, const Value&, const std::exception& e) override {
    log += "restore: " + system_log::errorText(e) + "\n";
  }
  void error_Harddisk_saveImage(const HookArgs& a, const Value&, const std::exception& e) override {
    log += "save(" + a["partition"].repr() + "): " + system_log::errorText(e) + "\n";
  }
  void error_Harddisk_shred(const HookArgs& a, const Value&, const std::exception& e) override {
    // Only the first eight characters are kept, since the full text contains paths of the
    // temporary directory.
    log += "shred(" + a["iterations"].repr() + "): " + system_log::errorText(e).substr(0, 8) + "\n";
  }
  void error_Harddisk_createFilesystem(const HookArgs& a, const Value&, const std::exception& e) override {
    log += "mkfs(" + a["fs"].repr() + "): " + system_log::errorText(e) + "\n";
  }
  std::string log;
};

// Each failing call must add one line to the hook's log and still raise its error to the caller.
// zeroFill shows up as fill, because it works through that method and has no line of its own.
TEST_F(HarddiskImageTest, ErrorHooksRunOnceThenTheErrorPropagates) {
  standIns.add("shred");
  standIns.failAlways("shred", "shred: refused");
  test::writeFile(dir / "junk.img", "junk");
  auto result = run([&] {
    test::FakeClock clock;
    Harddisk disk{Value(device)};
    auto hook = std::make_shared<ErrorHook>();
    addSystemHook(hook);
    std::string raised;
    // dd_rescue was never added, so the first attempt fails at the program lookup. "9", "2" and
    // "VFAT" reach the hooks as 9, 2 and 'vfat', which shows that the arguments are converted
    // before the work starts.
    for (auto attempt : std::vector<std::function<void()>>{
             [&] { disk.zeroFill(Value(1)); }, [&] { disk.fill(Value(1)); },
             [&] { disk.restoreImage(Value(1), Value(dir / "junk.img")); },
             [&] { disk.saveImage(Value("9"), Value(dir / "p.img")); }, [&] { disk.shred(Value(1), Value("2")); },
             [&] { disk.createFilesystem(Value(1), Value("VFAT")); }}) {
      try {
        attempt();
      } catch (const Exception& e) {
        raised += e.text().substr(0, 8) + "|";
      }
    }
    removeSystemHook(hook);
    // The log comes first and the caught errors second, so a hook that ran twice or an error that
    // was swallowed would both change the text.
    return hook->log + raised;
  });
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value,
            "fill('/dev/zero'): Command 'dd_rescue' not found in PATH\nfill(''): No input file given\n"
            "restore: Unknown image type.\nsave(9): Partition 9 does not exist\nshred(2): Command \n"
            "mkfs('vfat'): Creation of filesystem 'vfat' not supported!\n"
            "Command |No input|Unknown |Partitio|Command |Creation|");
}

}  // namespace
}  // namespace zuvo::legacy
