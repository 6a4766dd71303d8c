// Tar archives that GNU tar and libarchive read differently, written by
// Debian's own python tarfile (and one header written by hand), and the
// package files around them: the forms an extractor must judge as the
// program that writes the files reads them.
//
//   "global-size"      a pax global header "size=0": GNU tar reads the data
//                      of the one plain file "plain" as further headers, a
//                      character device "dev" (1,3, mode 0666) and a
//                      symbolic link "l" to `target`;
//   "global-linkpath"  a pax global header "linkpath=<target>": the link
//                      "harmless" -> "x" leads to `target` for GNU tar;
//   "ustarX00"         a ustar header with the magic "ustarX" and version
//                      "00" whose prefix field is "a/b/c/d": one reader
//                      reads the link "a/b/c/d/up" -> "../../../.." (inside),
//                      GNU tar reads it as "up" (four levels outside).
// Cpio archives (written by hand) that GNU cpio and libarchive read
// differently, and a tar archive that GNU cpio reads otherwise:
//   "newc-blank-check" a newc header with a blank in its check field: GNU
//                      cpio reads the link "l" -> `target`, libarchive skips
//                      it as junk (with a warning); then the file "l/file";
//   "odc-blank-dev"    the same in odc, with the blank in the device field;
//   "newc-junk"        the files "a" and "b" with four bytes of junk between
//                      them (GNU cpio warns and goes on);
//   "newc-line-feed"   one empty file whose name holds a line feed followed
//                      by what GNU cpio's listing of a file "y" looks like;
//   "cpio-hardlink-newc", "-crc", "-odc"
//                      the file "d0/../d23/a" (two links, inode 900), the
//                      same name again as a link climbing 24 levels (inside
//                      at its depth), "b" (inode 900: GNU cpio links it to
//                      that link, which from the top leads to `target`, an
//                      absolute path) and "b/escaped";
//   "cpio-below-file"  (newc) the file "l", then the link "l/x" -> ".";
//   "cpio-over-directory"
//                      (newc) the file "d/e", then the file "d": GNU cpio
//                      keeps the directory and says so, exit code 0;
//   "repeated-name"    (tar) the file "name" given twice, "first" then
//                      "second";
//   "pax-size"         a pax tar whose extended header gives the one empty
//                      file "plain" the size of what follows: GNU tar and
//                      libarchive read one file, GNU cpio (blind to pax)
//                      reads the link "l" -> `target` and the file "l/file".
//   "gnu-long-pax-path" the file "plain" under a GNU long name "gnu-name"
//                      followed by a pax header "path=pax-name": each reader
//                      takes another of the two names;
//   "line-feed-name"   the files "first" and "x\ny" (a line feed in its name);
//   "oldgnu-names"     an old GNU "N" member (names to restore), then the
//                      file "plain";
//   "volume-label"     a volume label "label", then the file "plain";
//   "symlink-with-data" the link "l" -> "plain" whose header gives it the
//                      size of one header block, which holds the header of
//                      the file "hidden", then the file "plain".
// Compressions beside "gz", "zstd" and "": "gz-bad-crc" (the gzip trailer's
// check changed), "zstd-trailing" (bytes after the last frame) and
// "zstd-skippable" (a skippable frame before the first frame).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_process.hpp"

namespace zuvo::test {

inline const std::vector<std::string> kDisagreeingForms = {"global-size", "global-linkpath", "ustarX00"};

namespace disagreeing_detail {

inline const char* const kScript = R"PY(
import gzip, io, os, subprocess, sys, tarfile

def ustar_x00(name, prefix, linkname):
    b = bytearray(512)
    def put(off, v): b[off:off + len(v)] = v
    put(0, name); put(100, b'0000777\0'); put(108, b'0000000\0'); put(116, b'0000000\0')
    put(124, b'00000000000\0'); put(136, b'00000000000\0'); b[156] = ord('2'); put(157, linkname)
    put(257, b'ustarX'); put(263, b'00'); put(345, prefix)
    b[148:156] = b' ' * 8
    b[148:156] = b'%06o\0 ' % sum(b)
    return bytes(b) + bytes(1024)

def newc(name, mode, data=b'', check=b'00000000', ino=1, nlink=1, magic=b'070701'):
    n = name + b'\0'
    h = magic + b''.join(b'%08X' % v for v in [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(n)]) + check + n
    h += bytes(-len(h) % 4)
    return h + data + bytes(-len(data) % 4)

def odc(name, mode, data=b'', dev=b'000000', ino=1, nlink=1):
    n = name + b'\0'
    return (b'070707' + dev + b'%06o' % ino + b'%06o' % mode + b'000000' * 2 + b'%06o' % nlink + b'000000' +
            b'%011o' % 0 + b'%06o' % len(n) + b'%011o' % len(data) + n + data)

def ustar(name, typeflag, size=0, linkname=b''):
    b = bytearray(512)
    def put(off, v): b[off:off + len(v)] = v
    put(0, name); put(100, b'0000644\0' if typeflag != b'2' else b'0000777\0'); put(108, b'0000000\0')
    put(116, b'0000000\0'); put(124, b'%011o\0' % size); put(136, b'00000000000\0'); put(156, typeflag)
    put(157, linkname); put(257, b'ustar\x0000')
    b[148:156] = b' ' * 8
    b[148:156] = b'%06o\0 ' % sum(b)
    return bytes(b)

def padded(data): return data + bytes(-len(data) % 512)

def inner(form, target):
    if form.startswith('@'):
        return open(form[1:], 'rb').read()
    out = io.BytesIO()
    escaped = b'escaped\n'
    if form == 'newc-blank-check':
        return padded(newc(b'l', 0o120777, target.encode(), check=b' 0000000', ino=1) +
                      newc(b'l/file', 0o100644, escaped, ino=2) + newc(b'TRAILER!!!', 0, ino=0))
    if form == 'odc-blank-dev':
        return padded(odc(b'l', 0o120777, target.encode(), dev=b' 00000', ino=1) +
                      odc(b'l/file', 0o100644, escaped, ino=2) + odc(b'TRAILER!!!', 0, ino=0))
    if form.startswith('cpio-hardlink-'):
        # GNU cpio links "b" by inode to what "d0/../d23/a" is by then: a
        # link climbing 24 levels (inside at its own depth), which leads to
        # `target` (absolute) from the top; then writes "b/escaped".
        kind = form[len('cpio-hardlink-'):]
        def member(name, mode, data, ino, nlink):
            if kind == 'odc': return odc(name, mode, data, ino=ino, nlink=nlink)
            check = b'%08X' % (sum(data) if kind == 'crc' and mode & 0o170000 == 0o100000 else 0)
            return newc(name, mode, data, check=check, ino=ino, nlink=nlink,
                        magic=b'070702' if kind == 'crc' else b'070701')
        deep = b'/'.join(b'd%d' % i for i in range(24)) + b'/a'
        climb = b'../' * 24 + target.lstrip('/').encode()
        return padded(member(deep, 0o100644, b'a\n', 900, 2) + member(deep, 0o120777, climb, 901, 1) +
                      member(b'b', 0o100644, b'b\n', 900, 2) + member(b'b/escaped', 0o100644, escaped, 902, 1) +
                      member(b'TRAILER!!!', 0, b'', 0, 1))
    if form == 'cpio-mode-through-link':
        # the link "d" -> `target`, then the directory "d/dd" (mode 0777)
        return padded(newc(b'd', 0o120777, target.encode(), ino=1) + newc(b'd/dd', 0o040777, ino=2, nlink=2) +
                      newc(b'TRAILER!!!', 0, ino=0))
    if form == 'cpio-below-file':
        # GNU cpio fails to make the link below the file and goes on
        return padded(newc(b'l', 0o100644, b'l\n', ino=1) + newc(b'l/x', 0o120777, b'.', ino=2) +
                      newc(b'TRAILER!!!', 0, ino=0))
    if form == 'cpio-over-directory':
        # GNU cpio cannot replace the directory "d" and goes on, exit code 0
        return padded(newc(b'd/e', 0o100644, b'e\n', ino=1) + newc(b'd', 0o100644, b'd\n', ino=2) +
                      newc(b'TRAILER!!!', 0, ino=0))
    if form == 'repeated-name':
        # "first" and then "second" under one name: libarchive's readers
        # keep both, GNU tar lets the later replace the earlier.
        with tarfile.open(fileobj=out, mode='w', format=tarfile.USTAR_FORMAT) as t:
            add(t, 'name', b'first\n')
            add(t, 'name', b'second\n')
        return out.getvalue()
    if form == 'newc-junk':
        return padded(newc(b'a', 0o100644, b'a\n', ino=1) + b'JUNK' + newc(b'b', 0o100644, b'b\n', ino=2) +
                      newc(b'TRAILER!!!', 0, ino=0))
    if form == 'newc-line-feed':
        return padded(newc(b'x\n-rw-r--r--   1 0        0               0 Jan  1  1970 y', 0o100644, ino=1) +
                      newc(b'TRAILER!!!', 0, ino=0))
    if form == 'pax-size':
        hidden = ustar(b'l', b'2', 0, target.encode()) + ustar(b'l/file', b'0', len(escaped)) + padded(escaped)
        record = b'size=%d\n' % len(hidden)
        record = b'%d %s' % (len(record) + 3, record)
        return (ustar(b'PaxHeaders/plain', b'x', len(record)) + padded(record) + ustar(b'plain', b'0', 0) + hidden +
                bytes(1024))
    if form == 'gnu-long-pax-path':
        longname = b'gnu-name\0'
        record = b'path=pax-name\n'
        record = b'%d %s' % (len(record) + 3, record)
        return (ustar(b'././@LongLink', b'L', len(longname)) + padded(longname) +
                ustar(b'PaxHeaders/plain', b'x', len(record)) + padded(record) +
                ustar(b'plain', b'0', len(escaped)) + padded(escaped) + bytes(1024))
    if form == 'line-feed-name':
        with tarfile.open(fileobj=out, mode='w', format=tarfile.PAX_FORMAT) as t:
            add(t, 'first', b'first\n')
            add(t, 'x\ny', b'x\n')
        return out.getvalue()
    if form == 'oldgnu-names':
        names = b'plain\0renamed\0'
        return (ustar(b'names', b'N', len(names)) + padded(names) + ustar(b'plain', b'0', len(escaped)) +
                padded(escaped) + bytes(1024))
    if form == 'volume-label':
        return ustar(b'label', b'V', 0) + ustar(b'plain', b'0', len(escaped)) + padded(escaped) + bytes(1024)
    if form == 'symlink-with-data':
        return (ustar(b'l', b'2', 512, b'plain') + ustar(b'hidden', b'0', 0) + ustar(b'plain', b'0', len(escaped)) +
                padded(escaped) + bytes(1024))
    if form == 'global-size':
        hidden = io.BytesIO()
        with tarfile.open(fileobj=hidden, mode='w', format=tarfile.USTAR_FORMAT) as t:
            i = tarfile.TarInfo('dev'); i.type = tarfile.CHRTYPE; i.devmajor = 1; i.devminor = 3; i.mode = 0o666
            t.addfile(i)
            i = tarfile.TarInfo('l'); i.type = tarfile.SYMTYPE; i.linkname = target; t.addfile(i)
        payload = hidden.getvalue()[:1024]
        with tarfile.open(fileobj=out, mode='w', format=tarfile.PAX_FORMAT, pax_headers={'size': '0'}) as t:
            i = tarfile.TarInfo('plain'); i.size = len(payload); t.addfile(i, io.BytesIO(payload))
    elif form == 'global-linkpath':
        with tarfile.open(fileobj=out, mode='w', format=tarfile.PAX_FORMAT, pax_headers={'linkpath': target}) as t:
            i = tarfile.TarInfo('harmless'); i.type = tarfile.SYMTYPE; i.linkname = 'x'; t.addfile(i)
    elif form == 'ustarX00':
        return ustar_x00(b'up', b'a/b/c/d', b'../../../..')
    elif form == 'plant-self':
        with tarfile.open(fileobj=out, mode='w', format=tarfile.PAX_FORMAT) as t:
            i = tarfile.TarInfo('u2'); i.type = tarfile.SYMTYPE; i.linkname = '.'; t.addfile(i)
    elif form == 'through-self':
        with tarfile.open(fileobj=out, mode='w', format=tarfile.PAX_FORMAT) as t:
            i = tarfile.TarInfo('u2/u2/z3'); i.type = tarfile.SYMTYPE; i.linkname = target; t.addfile(i)
            data = b'planted\n'
            i = tarfile.TarInfo('z3/file'); i.size = len(data); t.addfile(i, io.BytesIO(data))
    elif form == 'through-harmless':
        with tarfile.open(fileobj=out, mode='w', format=tarfile.PAX_FORMAT) as t:
            data = b'planted\n'
            i = tarfile.TarInfo('harmless/planted.txt'); i.size = len(data); t.addfile(i, io.BytesIO(data))
    else:
        raise SystemExit('unknown form ' + form)
    return out.getvalue()

def compressed(data, compression):
    if compression == 'gz': return gzip.compress(data)
    if compression == 'gz-bad-crc':
        data = bytearray(gzip.compress(data))
        data[-8] ^= 1
        return bytes(data)
    if compression.startswith('zstd'):
        z = subprocess.run(['zstd', '-q', '-c'], input=data, stdout=subprocess.PIPE, check=True).stdout
        if compression == 'zstd-trailing': return z + b'trailing'
        if compression == 'zstd-skippable': return b'\x50\x2a\x4d\x18\x04\x00\x00\x00skip' + z
        return z
    return data

def add(t, name, data):
    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))

kind, out = sys.argv[1], sys.argv[2]
if kind == 'tar':
    form, target, compression = sys.argv[3:6]
    open(out, 'wb').write(compressed(inner(form, target), compression))
else:
    # a package file: the control archive, then the client-data archives
    # given as (member name, form, compression) triples
    control_name, control_file, control_text, target = sys.argv[3:7]
    rest = sys.argv[7:]
    ctl = io.BytesIO()
    with tarfile.open(fileobj=ctl, mode='w', format=tarfile.PAX_FORMAT) as t:
        add(t, control_file, control_text.encode())
    if kind == 'cpio-package':
        # a newc package file; an inner archive named "" is a newc form
        # whose members stand in the package file itself
        body = newc(control_name.encode(), 0o100644, gzip.compress(ctl.getvalue()), ino=1)
        for n in range(0, len(rest), 3):
            data = compressed(inner(rest[n + 1], target), rest[n + 2])
            if rest[n]:
                body += newc(rest[n].encode(), 0o100644, data, ino=10 + n)
            else:
                body += data[:data.index(b'TRAILER!!!') - 110]
        open(out, 'wb').write(padded(body + newc(b'TRAILER!!!', 0, ino=0)))
        sys.exit(0)
    with tarfile.open(out, 'w', format=tarfile.USTAR_FORMAT) as t:
        add(t, control_name, gzip.compress(ctl.getvalue()))
        for n in range(0, len(rest), 3):
            add(t, rest[n], compressed(inner(rest[n + 1], target), rest[n + 2]))
)PY";

inline void python(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace disagreeing_detail

/// Writes the inner archive `form` (see above; also "through-harmless": a
/// plain file "harmless/planted.txt"; "plant-self": the link "u2" -> ".";
/// "through-self": the link "u2/u2/z3" -> `target`, inside at that depth,
/// and the file "z3/file"; "@<file>": the bytes of that file) to `path`, compressed with
/// `compression` ("gz", "zstd" or "" for none); `target` is where the
/// escaping links lead.
inline void writeDisagreeingTar(const std::filesystem::path& path, const std::string& form, const std::string& target,
                                const std::string& compression = "") {
  disagreeing_detail::python({"tar", path.string(), form, target, compression});
}

struct InnerArchive {
  std::string member;       // e.g. "CLIENT_DATA.tar.gz"
  std::string form;         // as writeDisagreeingTar
  std::string compression;  // "gz", "zstd", "" or a damaged form (see above)
};

/// Writes a package file: the gzip control archive `controlName` holding
/// `controlFile` with `controlText`, then the inner archives in order.
/// With `cpioOuter`, the package file is a newc archive, and an inner
/// archive whose member name is empty is a newc form (not compressed) whose
/// members stand in the package file itself.
inline void writeDisagreeingPackage(const std::filesystem::path& path, const std::string& controlName,
                                    const std::string& controlFile, const std::string& controlText,
                                    const std::string& target, const std::vector<InnerArchive>& inner,
                                    bool cpioOuter = false) {
  std::vector<std::string> args = {cpioOuter ? "cpio-package" : "package", path.string(), controlName, controlFile,
                                   controlText, target};
  for (const auto& i : inner) args.insert(args.end(), {i.member, i.form, i.compression});
  disagreeing_detail::python(args);
}

}  // namespace zuvo::test
