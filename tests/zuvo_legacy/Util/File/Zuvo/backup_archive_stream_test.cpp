// Backup archives through a descriptor the caller opened, and with options
// for the tar format; GNU tar and bzip2 as oracles for what is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/backend/backup_root.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/unique_fd.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using namespace zuvo::legacy::testing;
using common::UniqueFd;
using test::readFile;
using test::writeFile;
namespace fs = std::filesystem;

namespace {

// Exercises the backup archive when its bytes go through a descriptor opened by the caller, and
// when the caller passes options for the tar format. writeThroughStream() produces an archive
// through such a descriptor and checks that the descriptor survives; tests then read the file by
// path or through a second descriptor. The other tests cover the limits: a pipe that gives its
// bytes once, an archive dropped before close(), refused descriptors and options, and options that
// change writing or reading.
class BackupArchiveStream : public BackupRoot {
 protected:
  /// A backup of configuration, file store and DHCP file written through
  /// a descriptor of `path` with `mode`; the descriptor outlives the archive.
  void writeThroughStream(const std::string& path, const std::string& mode, const std::string& tarOptions = {}) {
    // O_EXCL refuses a path that already exists, so each call needs a fresh one and the file holds
    // nothing but this archive.
    UniqueFd fd = UniqueFd::open(path, O_WRONLY | O_CREAT | O_EXCL);
    {
      ZuvoBackupArchive archive(std::nullopt, mode, backups(), {fd.get(), tarOptions});
      archive.backupConfiguration();
      archive.backupFileBackend();
      archive.backupDHCPBackend();
      archive.close();
      // The bytes went to the caller's file, none under the archive's name.
      EXPECT_FALSE(fs::exists(archive.name())) << archive.name();
    }
    // F_GETFD gives -1 for a closed descriptor. The inner block has ended here, so both close()
    // and the archive's destructor have had their chance to close it.
    EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1) << "the archive closed the caller's descriptor";
  }
};

// The parameter serves as file suffix, as the part of the mode after "w:" and as the choice of the
// checking program.
class CallerStream : public BackupArchiveStream, public ::testing::WithParamInterface<std::string> {};

TEST_P(CallerStream, WrittenThroughOneReadsBackAndRestoresThroughAnother) {
  const std::string compression = GetParam();
  const std::string path = at("caller.tar." + compression);
  auto confBefore = snapshot(conf()), baseBefore = snapshot(base());
  writeThroughStream(path, "w:" + compression);

  const std::string flag = compression == "gz" ? "-tzf" : "-tjf";
  auto list = test::runProcess({"tar", flag, path});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("CONTENT/CONF/zuvo.conf\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("CONTENT/BACKENDS/DHCP/dhcpd/dhcpd.conf\n"), std::string::npos) << list.out;
  // The control members have to come last, checksums before sysinfo, so the end of the listing is
  // compared and not just their presence.
  EXPECT_TRUE(list.out.ends_with("CONTROL/checksums\nCONTROL/sysinfo\n")) << list.out;
  auto check = test::runProcess({compression == "gz" ? "gzip" : "bzip2", "-t", path});
  EXPECT_EQ(check.exitCode, 0) << check.err;

  // Two changed files and one added file: the snapshots match again only if the contents come back
  // and extra.ini disappears.
  writeFile(conf() + "/zuvo.conf", "changed\n");
  writeFile(base() + "/clients/client1.example.org.ini", "changed\n");
  writeFile(base() + "/clients/extra.ini", "added later\n");
  UniqueFd in = UniqueFd::open(path, O_RDONLY);
  ZuvoBackupArchive archive(path, "r", std::nullopt, {in.get(), {}});
  EXPECT_TRUE(archive.verify());
  // Each step reads the stream again from its start.
  archive.restoreConfiguration();
  archive.restoreFileBackend();
  EXPECT_EQ(snapshot(conf()), confBefore);
  EXPECT_EQ(snapshot(base()), baseBefore);
  archive.close();
  EXPECT_NE(::fcntl(in.get(), F_GETFD), -1);
}

// The test body takes each value other than "gz" for bzip2, so a further compression needs its own
// tar flag and test program there.
INSTANTIATE_TEST_SUITE_P(Compressions, CallerStream, ::testing::Values("gz", "bz2"));

// A pipe cannot be sought back, so opening and verify() have to manage with bytes that arrive
// once. A restore step needs another pass and must refuse with a clear message, before it touches
// the target.
TEST_F(BackupArchiveStream, APipeServesOpeningAndVerifyButNoRestoreStep) {
  const fs::path name = create("gz");
  const std::string bytes = readFile(name);
  ASSERT_LT(bytes.size(), 65536u);  // fits the pipe's buffer: no writer thread
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The names are seen from the pipe: `out` is the end the archive reads from, `in` the end the
  // test fills.
  UniqueFd out(ends[0]), in(ends[1]);
  // A write larger than the pipe's buffer would block here forever, because the only reader is
  // this same thread further down.
  ASSERT_EQ(::write(in.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Closing the write end is what lets the reader see the end of the data; with it open, a read
  // past the last byte would wait.
  in.reset();

  ZuvoBackupArchive archive(name, "r", std::nullopt, {out.get(), {}});
  EXPECT_TRUE(archive.verify());
  EXPECT_TRUE(archive.hasDHCPBackend("dhcpd"));
  writeFile(dhcp(), "changed\n");
  try {
    archive.restoreDHCPBackend();
    FAIL();
  } catch (const ZuvoBackupFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Zuvo backup file error: Cannot read backup archive '" + name.string() +
                                         "' again: its stream cannot seek back to the archive's start");
  }
  EXPECT_EQ(readFile(dhcp()), "changed\n");
}

TEST_F(BackupArchiveStream, ADiscardedArchiveLeavesNoReadableArchiveInTheCallersFile) {
  // Enough content to pass the compression's buffers.
  std::string noise;
  // The unsigned product wraps at 32 bits and the top byte is taken: x = 1 gives byte 0, the next
  // x is 1103527590 and gives 65. Such bytes compress badly, so compressed data reaches the file
  // before the end.
  for (std::uint32_t x = 1; noise.size() < (1u << 20); x = x * 1103515245u + 12345u) noise += static_cast<char>(x >> 24);
  writeFile(base() + "/noise.bin", noise);
  const std::string path = at("discarded.tar.gz");
  UniqueFd fd = UniqueFd::open(path, O_WRONLY | O_CREAT | O_EXCL);
  try {
    ZuvoBackupArchive archive(std::nullopt, "w:gz", backups(), {fd.get(), {}});
    archive.backupFileBackend();
    // Leaving the block by an exception destroys the archive without close(), before the file is
    // looked at.
    throw RuntimeError("interrupted");
  } catch (const RuntimeError&) {
  }
  // Some bytes did arrive, so the two failures below come from an unfinished stream and not from
  // an empty file.
  EXPECT_GT(fs::file_size(path), 0u);
  EXPECT_NE(test::runProcess({"gzip", "-t", path}).exitCode, 0);  // no end of the stream
  EXPECT_THROW(ZuvoBackupArchive(path, "r"), ZuvoBackupFileError);
}

TEST_F(BackupArchiveStream, RefusedStreamsAndTarOptionsNameTheBadValueAndLeaveNothing) {
  UniqueFd readOnly = UniqueFd::open(dhcp(), O_RDONLY);
  struct Case {
    std::string mode;
    // A descriptor of -1 stands for no stream; the archive then works on its own file, as the
    // concatenated read further down does.
    BackupArchiveOptions options;
    std::string message;
  } cases[] = {
      {"w", {readOnly.get(), {}}, "is not open for writing"},
      {"w:gz", {-1, "pax:bogus"}, "Invalid tar options 'pax:bogus': Undefined option: `pax:bogus'"},
      {"w", {-1, "hdrcharset=BINARY,nonsense=1"}, "Undefined option: `nonsense'"},
      // The compression keeps its own settings.
      {"w:gz", {-1, "gzip:compression-level=1"}, "Unknown module name: `gzip'"},
  };
  // The refusal comes from the constructor, and the directory must still be empty after each case,
  // so no file may be left from a failed start.
  for (const auto& c : cases) {
    try {
      ZuvoBackupArchive(std::nullopt, c.mode, backups(), c.options);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(backups())) << c.message;
  }
  const fs::path name = create();
  try {
    ZuvoBackupArchive(name, "r", std::nullopt, {-1, "tar:bogus"});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Undefined option: `tar:bogus'"), std::string::npos) << e.what();
  }
}

TEST_F(BackupArchiveStream, AWritingTarOptionShowsInTheArchive) {
  const std::string path = at("binary.tar");
  writeThroughStream(path, "w", "hdrcharset=BINARY");
  // The non-ASCII name needs an extended header, which now declares its names raw.
  EXPECT_NE(readFile(path).find("hdrcharset=BINARY"), std::string::npos);
  // The counterpart without the option: it shows that the text found above comes from the option
  // and is not there by default.
  EXPECT_EQ(readFile(create()).find("hdrcharset"), std::string::npos);
  ZuvoBackupArchive archive(path, "r");
  EXPECT_TRUE(archive.verify());
  bool found = false;
  for (const auto& m : archive.members()) found |= m.name == "CONTENT/CONF/äöü name.txt";
  EXPECT_TRUE(found);
}

// A tar reader stops at the end mark of the first archive. The control members lie in the second
// one, so opening fails without the option; with it, opening, verify() and the restore each have
// to read past the first end.
TEST_F(BackupArchiveStream, AReadingTarOptionReachesEveryPass) {
  // Two archives one after the other; the second holds the DHCP file and
  // the control members.
  test::TempDir out;
  ASSERT_EQ(test::runProcess({"tar", "-xf", create(), "-C", out.path()}).exitCode, 0);
  const std::string joined = at("joined.tar");
  auto first = test::runProcess({"tar", "-cf", at("first.tar"), "-C", out.path(), "CONTENT/CONF", "CONTENT/BACKENDS/FILE"});
  auto second = test::runProcess({"tar", "-cf", at("second.tar"), "-C", out.path(), "CONTENT/BACKENDS/DHCP", "CONTROL"});
  ASSERT_EQ(first.exitCode + second.exitCode, 0) << first.err << second.err;
  // Joining the bytes keeps the first archive's end mark in the middle of the file.
  writeFile(joined, readFile(at("first.tar")) + readFile(at("second.tar")));

  EXPECT_THROW(ZuvoBackupArchive(joined, "r"), ZuvoBackupFileError);  // ends at the first end
  ZuvoBackupArchive archive(joined, "r", std::nullopt, {-1, "tar:read_concatenated_archives"});
  EXPECT_TRUE(archive.verify());
  const std::string before = readFile(dhcp());
  writeFile(dhcp(), "changed\n");
  // The DHCP file lies behind the first end, so this succeeds only if the restore's own pass got
  // the option too.
  archive.restoreDHCPBackend();
  EXPECT_EQ(readFile(dhcp()), before);
}

}  // namespace
