// Test verbs for the archive engine: trees on disk, archives written by
// Debian's own python tarfile (for members our writer would never make),
// and read-back through libarchive.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "support/file_size_limit.hpp"
#include "support/run_process.hpp"

namespace zuvo::test {



/// One member as read back with libarchive.
struct MemberInfo {
  std::string name;  // without a trailing "/"
  char type;         // 'f', 'd', 'l', 'h', 'c', 'o'
  unsigned mode;     // permission bits
  long long mtime;
  std::string link;  // symlink or hard-link target
  std::string uname, gname;
  long long uid, gid;
  bool operator==(const MemberInfo&) const = default;
  friend void PrintTo(const MemberInfo& m, std::ostream* os) {
    *os << m.name << " " << m.type << " " << std::oct << m.mode << std::dec << " " << m.mtime << " ->" << m.link << " "
        << m.uname << ":" << m.gname << " " << m.uid << ":" << m.gid;
  }
};




/// Runs a python3 snippet with `tarfile`, `io` and `os` imported and
/// `out` bound to the given archive path; fails the test on error.
inline void pythonTar(const std::string& archive, const std::string& body) {
  std::string script = "import tarfile, io, os, sys\nout = sys.argv[1]\n" + body + "\n";
  auto r = runProcess({"/usr/bin/python3", "-c", script, archive});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

/// The members of an archive as libarchive reads them.
inline std::vector<MemberInfo> readMembers(const std::string& archive) {
  std::vector<MemberInfo> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  EXPECT_EQ(archive_read_open_filename(a, archive.c_str(), 65536), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e;
  for (int r; (r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN;) {
    MemberInfo m;
    const char* n = archive_entry_pathname_utf8(e);
    m.name = n ? n : archive_entry_pathname(e);
    while (m.name.size() > 1 && m.name.back() == '/') m.name.pop_back();
    auto t = archive_entry_filetype(e);
    m.type = archive_entry_hardlink(e) ? 'h' : t == AE_IFREG ? 'f' : t == AE_IFDIR ? 'd' : t == AE_IFLNK ? 'l' : t == AE_IFCHR ? 'c' : 'o';
    m.mode = archive_entry_perm(e);
    m.mtime = archive_entry_mtime(e);
    const char* link = archive_entry_hardlink_utf8(e) ? archive_entry_hardlink_utf8(e) : archive_entry_symlink_utf8(e);
    m.link = link ? link : "";
    m.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    m.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    m.uid = archive_entry_uid(e);
    m.gid = archive_entry_gid(e);
    out.push_back(m);
  }
  archive_read_free(a);
  return out;
}

/// Every path below `dir`, relative, sorted ("a", "a/b", ...).
inline std::vector<std::string> listTree(const std::string& dir) {
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator(); ++it)
    out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zuvo::test
