// Archives the file store of a generated system root as a bzip2 backup and
// verifies it, as a backup run does, and prints the seconds taken.
// Usage: backup_compare ROOT OUTDIR
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "zuvo_legacy/Util/File/Zuvo/backup_archive.hpp"
#include "zuvocommon/system/system_root.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ROOT OUTDIR\n", argv[0]);
    return 2;
  }
  zuvo::common::setSystemRootForTests(argv[1]);
  ::setenv("ZUVO_HOST_ID", "bench.example.org", 1);
  auto start = std::chrono::steady_clock::now();
  std::filesystem::path name;
  {
    zuvo::legacy::ZuvoBackupArchive archive(std::nullopt, "w:bz2", argv[2]);
    archive.backupFileBackend();
    archive.close();
    name = archive.name();
  }
  zuvo::legacy::ZuvoBackupArchive(name, "r").verify();
  std::printf("%.3f %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              name.c_str());
  return 0;
}
