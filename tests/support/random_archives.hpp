// Random tar and cpio archives of a few members each, written by Debian's
// python (tarfile for tar; cpio headers by hand) and GNU tar (sparse
// members, which tarfile cannot write), for tests that run every way of
// extraction over many forms: pax, GNU and ustar headers, pax global
// headers (harmless ones and ones that set size, path or linkpath), long
// names, sparse members (GNU, and pax 0.0, 0.1 and 1.0; some old GNU and
// pax 0.1 maps without their closing chunk), hard and symbolic
// links (inside and leading out), repeated names, gzip; newc, crc and odc
// cpio with hard links by inode.
//
// Seeds: `randomArchiveSeeds(count)` gives `count` seeds that change from
// day to day, or the one seed in ZUVO_ARCHIVE_SEED (to run a failure
// again); tests name the seed in their trace. The first three seeds of a
// day (and any seed whose last three digits are 000 to 002) always give a
// sparse member whose map lacks its closing chunk, in the old GNU, GNU
// and pax 0.1 forms: the cases on which the readers decide differently.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "zuvocommon/package/archive_member.hpp"

namespace zuvo::test {

// Python: `without_closing_chunk(raw)`, the blocks of one sparse member as
// GNU tar writes it (old GNU header, or pax 0.1 "GNU.sparse.map"), its map
// without the empty chunk that closes it at the file's size; other
// members unchanged.
inline const char* const kWithoutClosingChunk = R"PY(
def without_closing_chunk(raw):
    # The map as GNU tar writes it for a file that ends in a hole closes
    # with an empty chunk at the file's size; a map without it (old GNU
    # header, or pax 0.1 "GNU.sparse.map") is read otherwise by GNU tar
    # (the file ends with the last chunk) than by libarchive (at the size).
    h = bytearray(raw[:512])
    def checksum(h):
        h[148:156] = b' ' * 8
        h[148:156] = b'%06o\0 ' % sum(h)
    if h[156:157] == b'S' and h[482] == 0:
        used = [i for i in range(4) if h[386 + 24 * i] != 0]
        if used and int(h[398 + 24 * used[-1]:410 + 24 * used[-1]].rstrip(b'\0 ') or b'0', 8) == 0:
            h[386 + 24 * used[-1]:410 + 24 * used[-1]] = bytes(24)
            checksum(h)
            return bytes(h) + raw[512:]
    if h[156:157] == b'x':
        size = int(h[124:136].rstrip(b'\0 '), 8)
        records, rest = raw[512:512 + size], raw[512 + -(-size // 512) * 512:]
        fields, pos = [], 0
        while pos < len(records):
            length = int(records[pos:records.index(b' ', pos)])
            key, _, value = records[pos:pos + length].split(b' ', 1)[1][:-1].partition(b'=')
            fields.append([key, value])
            pos += length
        keys = [k for k, v in fields]
        if b'GNU.sparse.map' in keys:
            i = keys.index(b'GNU.sparse.map')
            pairs = fields[i][1].split(b',')
            if len(pairs) >= 4 and pairs[-1] == b'0':
                fields[i][1] = b','.join(pairs[:-2])
                for f in fields:
                    if f[0] == b'GNU.sparse.numblocks': f[1] = b'%d' % (int(f[1]) - 1)
                out = b''
                for k, v in fields:
                    body = b' ' + k + b'=' + v + b'\n'
                    n = len(body) + 1
                    while len(b'%d' % n) + len(body) != n: n += 1
                    out += b'%d' % n + body
                h[124:136] = b'%011o\0' % len(out)
                checksum(h)
                return bytes(h) + out + bytes(-len(out) % 512) + rest
    return raw
)PY";

namespace random_archive_detail {

inline const char* const kScript = R"PY(
import gzip, io, os, random, shutil, subprocess, sys, tarfile, tempfile

seed, out, outside = int(sys.argv[1]), sys.argv[2], sys.argv[3]
r = random.Random(seed)
names = ['a', 'b', 'd', 'd/e', 'd/f', 'l', 'l/x', 'h', './a', 'n' * 120 + '/' + 'm' * 30]
def name(): return r.choice(names)
def target(): return r.choice(['a', 'd/e', '../a', 'd', '.', '..', outside, '../' * r.randint(1, 4) + 'x'])

SPARSE_FORMS = {'gnu': ['--format=gnu'], 'oldgnu': ['--format=oldgnu']}
for v in ('0.0', '0.1', '1.0'):
    SPARSE_FORMS['pax ' + v] = ['--format=pax', '--sparse-version=' + v,
                                '--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime']

def sparse_member(n, form=None, closed=None):
    # One sparse file written by GNU tar: data at a few places, holes
    # between them (and perhaps at its end); the member's header blocks and
    # data, without the archive's end. `form` and `closed` (False: a file
    # that ends in a hole, its map without the closing chunk) are chosen at
    # random unless given.
    fmt = SPARSE_FORMS[form or r.choice(sorted(SPARSE_FORMS))]
    size = r.randint(1, 300) * 1024 if form is None else 300 * 1024
    top = tempfile.mkdtemp()
    try:
        path = os.path.join(top, n)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            for _ in range(r.randint(1, 3)):
                f.seek(r.randrange(size) if form is None else r.randrange(size // 2))
                f.write(bytes([r.randint(1, 255)]) * r.randint(1, 5000))
            f.truncate(max(size, f.tell()))
        os.utime(path, (0, 0))
        out = subprocess.run(['tar', '--create', '--sparse', '--no-recursion', '--owner=0', '--group=0',
                              '--numeric-owner', '--file=-', '--directory', top] + fmt + ['--', n],
                             stdout=subprocess.PIPE, check=True).stdout
    finally:
        shutil.rmtree(top)
    t = tarfile.open(fileobj=io.BytesIO(out))
    t.getmembers()
    out = out[:t.offset]
    if closed is False or (closed is None and r.random() < 0.3):
        unclosed = without_closing_chunk(out)
        if closed is False and unclosed == out:
            raise SystemExit('no map to leave unclosed in the form ' + form)
        out = unclosed
    return out

def deciding_archive(form):
    # A sparse member whose map GNU tar and libarchive read otherwise (no
    # closing chunk), in `form`, between plain members.
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode='w', format=tarfile.GNU_FORMAT) as t:
        t.addfile(tarfile.TarInfo('b'))
        raw = sparse_member('d/s', form, closed=False)
        b.write(raw)
        t.offset += len(raw)
        i = tarfile.TarInfo('a'); i.size = 1; t.addfile(i, io.BytesIO(b'a'))
    return b.getvalue(), '.tar'

def tar_archive():
    fmt = r.choice([tarfile.PAX_FORMAT, tarfile.GNU_FORMAT, tarfile.USTAR_FORMAT])
    glob = {}
    if fmt == tarfile.PAX_FORMAT and r.random() < 0.4:
        glob = r.choice([{'comment': 'x'}, {'size': '0'}, {'path': 'p'}, {'linkpath': outside}, {'mtime': '7'}])
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode='w', format=fmt, pax_headers=glob) as t:
        for _ in range(r.randint(1, 6)):
            i = tarfile.TarInfo(name())
            kind = r.choice('fffdlhs')
            data = b''
            if kind == 's':
                raw = sparse_member(i.name)
                b.write(raw)  # GNU tar's blocks between tarfile's own
                t.offset += len(raw)
                continue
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

# The first seeds of every run (days * 1000 + i) hold the forms that
# decide between the readers, whatever the day.
DECIDING = ['oldgnu', 'gnu', 'pax 0.1']
if seed % 1000 < len(DECIDING):
    data, suffix = deciding_archive(DECIDING[seed % 1000])
else:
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
  auto r = runProcess({"/usr/bin/python3", "-c",
                       std::string(kWithoutClosingChunk) + random_archive_detail::kScript,
                       std::to_string(seed), base, outside});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string path = r.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

/// The paths that extracting `members` makes, with the directories on
/// their way, sorted ("d", "d/e", ...): what the destination holds after
/// an extraction that took every member.
inline std::vector<std::string> pathsMadeBy(const std::vector<common::package::ArchiveMember>& members) {
  std::set<std::string> out;
  for (const auto& m : members) {
    std::string path = std::filesystem::path(m.name).lexically_normal().string();
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty() || path == ".") continue;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      out.insert(path.substr(0, slash));
    out.insert(path);
  }
  return {out.begin(), out.end()};
}

}  // namespace zuvo::test
