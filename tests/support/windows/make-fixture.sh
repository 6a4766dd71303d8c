#!/bin/sh
# Rebuilds version-fixture.exe: a minimal 64-bit executable with a version
# resource. Needs Debian's binutils-mingw-w64-x86-64 and cpp.
set -e
cd "$(dirname "$0")"
x86_64-w64-mingw32-windres --preprocessor=cpp -c 65001 version.rc -O coff -o version.res.o
x86_64-w64-mingw32-as entry.s -o entry.o
x86_64-w64-mingw32-ld -e start --subsystem console entry.o version.res.o -o version-fixture.exe
rm -f entry.o version.res.o
