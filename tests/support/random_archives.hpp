// Random tar and cpio archives of a few members each, written by Debian's
// python (tarfile for tar; cpio headers by hand), for tests that run every
// way of extraction over many forms: pax, GNU and ustar headers, pax
// global headers (harmless ones and ones that set size, path or linkpath),
// long names, hard and symbolic links (inside and leading out), repeated
// names, gzip; newc, crc and odc cpio with hard links by inode.
//
// Seeds: `randomArchiveSeeds(count)` gives `count` seeds that change from
// day to day, or the one seed in ZUVO_ARCHIVE_SEED (to run a failure
// again); tests name the seed in their trace.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_process.hpp"

namespace zuvo::test {

namespace random_archive_detail {

inline const char* const kScript = R"PY(
import gzip, io, random, sys, tarfile

seed, out, outside = int(sys.argv[1]), sys.argv[2], sys.argv[3]
r = random.Random(seed)
names = ['a', 'b', 'd', 'd/e', 'd/f', 'l', 'l/x', 'h', './a', 'n' * 120 + '/' + 'm' * 30]
def name(): return r.choice(names)
def target(): return r.choice(['a', 'd/e', '../a', 'd', '.', '..', outside, '../' * r.randint(1, 4) + 'x'])

def tar_archive():
    fmt = r.choice([tarfile.PAX_FORMAT, tarfile.GNU_FORMAT, tarfile.USTAR_FORMAT])
    glob = {}
    if fmt == tarfile.PAX_FORMAT and r.random() < 0.4:
        glob = r.choice([{'comment': 'x'}, {'size': '0'}, {'path': 'p'}, {'linkpath': outside}, {'mtime': '7'}])
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode='w', format=fmt, pax_headers=glob) as t:
        for _ in range(r.randint(1, 6)):
            i = tarfile.TarInfo(name())
            kind = r.choice('fffdlh')
            data = b''
            if kind == 'f':
                data = bytes([r.randint(0, 255)]) * r.randint(0, 1500)
                i.size = len(data)
            elif kind == 'd': i.type = tarfile.DIRTYPE
            elif kind == 'l': i.type, i.linkname = tarfile.SYMTYPE, target()
            else: i.type, i.linkname = tarfile.LNKTYPE, name()
            try:
                t.addfile(i, io.BytesIO(data) if kind == 'f' else None)
            except ValueError:
                pass  # a name too long for ustar: the member is left out
    return b.getvalue(), '.tar'

def cpio_archive():
    kind = r.choice(['newc', 'crc', 'odc'])
    def member(n, mode, data, ino, nlink):
        n = n.encode() + b'\0'
        if kind == 'odc':
            return (b'070707' + b'000000' + b'%06o' % ino + b'%06o' % mode + b'000000' * 2 + b'%06o' % nlink +
                    b'000000' + b'%011o' % 0 + b'%06o' % len(n) + b'%011o' % len(data) + n + data)
        check = sum(data) if kind == 'crc' and mode & 0o170000 == 0o100000 else 0
        h = (b'070702' if kind == 'crc' else b'070701') + b''.join(
            b'%08X' % v for v in [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(n)]) + b'%08X' % check + n
        h += bytes(-len(h) % 4)
        return h + data + bytes(-len(data) % 4)
    body = b''
    for k in range(r.randint(1, 6)):
        what = r.choice('fffdl')
        if what == 'f':
            nlink = r.choice([1, 1, 2, 3])
            ino = r.choice([900, 901]) if nlink > 1 else 100 + k
            data = b'' if r.random() < 0.3 else bytes([65 + k]) * r.randint(1, 300)
            body += member(name(), 0o100644, data, ino, nlink)
        elif what == 'd':
            body += member(name(), 0o040755, b'', 200 + k, 2)
        else:
            body += member(name(), 0o120777, target().encode(), 300 + k, 1)
    body += member('TRAILER!!!', 0, b'', 0, 1)
    return body + bytes(-len(body) % 512), '.cpio'

data, suffix = r.choice([tar_archive, tar_archive, cpio_archive])()
if r.random() < 0.4:
    data, suffix = gzip.compress(data), suffix + '.gz'
open(out + suffix, 'wb').write(data)
print(out + suffix)
)PY";

}  // namespace random_archive_detail

/// Seeds for this run: `count` of them, the same all day and others the
/// next day, or the one in ZUVO_ARCHIVE_SEED.
inline std::vector<std::uint64_t> randomArchiveSeeds(std::size_t count) {
  if (const char* fixed = std::getenv("ZUVO_ARCHIVE_SEED")) return {std::strtoull(fixed, nullptr, 10)};
  const auto days = std::chrono::duration_cast<std::chrono::hours>(
                        std::chrono::system_clock::now().time_since_epoch()).count() / 24;
  std::vector<std::uint64_t> seeds;
  for (std::size_t i = 0; i < count; ++i) seeds.push_back(static_cast<std::uint64_t>(days) * 1000 + i);
  return seeds;
}

/// Writes the archive of `seed` as `base` plus its suffixes (".tar",
/// ".cpio.gz", ...), its links leading out pointing at `outside`; returns
/// the file's path.
inline std::string writeRandomArchive(std::uint64_t seed, const std::string& base, const std::string& outside) {
  auto r = runProcess({"/usr/bin/python3", "-c", random_archive_detail::kScript, std::to_string(seed), base, outside});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string path = r.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

}  // namespace zuvo::test
