// Archives the file store of a generated system root as a bzip2 backup and
// verifies it, as a backup run does, and prints the seconds taken; with
// "mysql" it archives the root's MySQL data stores instead.
// Usage: backup_compare ROOT OUTDIR [mysql]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "zuvo_legacy/Util/File/Zuvo/backup_archive.hpp"
#include "zuvocommon/system/system_root.hpp"

int main(int argc, char** argv) {
  const bool mysql = argc == 4 && std::string_view(argv[3]) == "mysql";
  if (argc != 3 && !mysql) {
    std::fprintf(stderr, "usage: %s ROOT OUTDIR [mysql]\n", argv[0]);
    return 2;
  }
  zuvo::common::setSystemRootForTests(argv[1]);
  ::setenv("ZUVO_HOST_ID", "bench.example.org", 1);
  auto start = std::chrono::steady_clock::now();
  std::filesystem::path name;
  {
    zuvo::legacy::ZuvoBackupArchive archive(std::nullopt, "w:bz2", argv[2]);
    if (mysql) {
      archive.backupMySQLBackend();
    } else {
      archive.backupFileBackend();
    }
    archive.close();
    name = archive.name();
  }
  zuvo::legacy::ZuvoBackupArchive(name, "r").verify();
  std::printf("%.3f %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              name.c_str());
  return 0;
}
