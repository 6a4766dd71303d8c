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

def inner(form, target):
    out = io.BytesIO()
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
    elif form == 'through-harmless':
        with tarfile.open(fileobj=out, mode='w', format=tarfile.PAX_FORMAT) as t:
            data = b'planted\n'
            i = tarfile.TarInfo('harmless/planted.txt'); i.size = len(data); t.addfile(i, io.BytesIO(data))
    else:
        raise SystemExit('unknown form ' + form)
    return out.getvalue()

def compressed(data, compression):
    if compression == 'gz': return gzip.compress(data)
    if compression == 'zstd': return subprocess.run(['zstd', '-q', '-c'], input=data, stdout=subprocess.PIPE, check=True).stdout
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
/// plain file "harmless/planted.txt") to `path`, compressed with
/// `compression` ("gz", "zstd" or "" for none); `target` is where the
/// escaping links lead.
inline void writeDisagreeingTar(const std::filesystem::path& path, const std::string& form, const std::string& target,
                                const std::string& compression = "") {
  disagreeing_detail::python({"tar", path.string(), form, target, compression});
}

struct InnerArchive {
  std::string member;       // e.g. "CLIENT_DATA.tar.gz"
  std::string form;         // as writeDisagreeingTar
  std::string compression;  // "gz", "zstd" or ""
};

/// Writes a package file: the gzip control archive `controlName` holding
/// `controlFile` with `controlText`, then the inner archives in order.
inline void writeDisagreeingPackage(const std::filesystem::path& path, const std::string& controlName,
                                    const std::string& controlFile, const std::string& controlText,
                                    const std::string& target, const std::vector<InnerArchive>& inner) {
  std::vector<std::string> args = {"package", path.string(), controlName, controlFile, controlText, target};
  for (const auto& i : inner) args.insert(args.end(), {i.member, i.form, i.compression});
  disagreeing_detail::python(args);
}

}  // namespace zuvo::test
