#!/usr/bin/env bash
# Builds a package from a generated 1 GiB product source tree with
# zuvo-makepackage, and does the same work with standard programs one after
# the other on the same tree: tar | zstd -T0, md5sum and zsyncmake of the
# result. Prints both times and their ratio (goal: at most 0.8) for two
# trees: 64 large files ("large") and 40,000 small files in 200 directories
# ("many").
# Usage: bench/makepackage_compare.sh [BUILD_DIR [large|many|both]]
#        (defaults: build, both)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath "${1:-build}")
TREES=${2:-both}
TOOL="$BUILD_DIR/bin/zuvo-makepackage"
[ -x "$TOOL" ] || cmake --build "$BUILD_DIR" --target zuvo
for p in tar zstd md5sum zsyncmake bc split base64; do
  command -v "$p" > /dev/null || { echo "missing program: $p" >&2; exit 1; }
done
WORK=$(mktemp -d)
# shellcheck source=bench/makepackage_source.sh
. bench/makepackage_source.sh
trap 'rm -rf "$WORK"' EXIT

seconds() {  # runs the command, prints the seconds it took
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

new_source() {  # an empty product source tree at $SRC with its control file
  rm -rf "$WORK/src" "$WORK/ours" "$WORK/theirs"
  SRC="$WORK/src"
  mkdir -p "$WORK/ours" "$WORK/theirs"
  product_source "$SRC"
}

large_tree() {
  # Half incompressible binaries, half text that compresses to about 3/4:
  # 32 files of 16 MiB and 32 of about 16 MiB, 1 GiB in all.
  mkdir -p "$SRC/CLIENT_DATA/bin" "$SRC/CLIENT_DATA/text"
  for i in $(seq 1 32); do
    head -c 16777216 /dev/urandom > "$SRC/CLIENT_DATA/bin/blob$i.bin"
    head -c 12386304 /dev/urandom | base64 -w 76 > "$SRC/CLIENT_DATA/text/text$i.txt"
  done
}

many_tree() {
  # The same mix in 40,000 files of about 26 KiB: 100 random and 100 text
  # files in each of 200 directories.
  local size=26843 d
  for d in $(seq 1 200); do
    mkdir -p "$SRC/CLIENT_DATA/bin/d$d" "$SRC/CLIENT_DATA/text/d$d"
    head -c $((100 * size)) /dev/urandom | split -b "$size" -a 3 - "$SRC/CLIENT_DATA/bin/d$d/f"
    head -c $((100 * size * 57 / 77)) /dev/urandom | base64 -w 76 | split -b "$size" -a 3 - "$SRC/CLIENT_DATA/text/d$d/t"
  done
}

compare() {  # $1: the tree's name
  echo "== tree '$1': $(find "$SRC" -type f | wc -l) files, $(du -sh "$SRC" | cut -f1)"
  tar -cf - -C "$SRC" . > /dev/null  # warm the page cache for both sides alike
  local ours t1 t2 t3 sum
  # A temporary directory of the run's own: the default one lies below
  # /var/lib/zuvo, which a benchmark leaves alone on the machine.
  mkdir -p "$WORK/tmp"
  ours=$(cd "$WORK/ours" && seconds "$TOOL" -q --no-set-rights -t "$WORK/tmp" "$SRC")
  pack() { tar -cf - -C "$SRC" . | zstd -q -T0 -o "$WORK/theirs/bench.tar.zst"; }
  t1=$(seconds pack)
  t2=$(seconds md5sum "$WORK/theirs/bench.tar.zst")
  t3=$(cd "$WORK/theirs" && seconds zsyncmake -u bench.tar.zst -o bench.tar.zst.zsync bench.tar.zst)
  sum=$(echo "$t1 + $t2 + $t3" | bc)
  printf '%-40s %8.2f s\n' "zuvo-makepackage -q" "$ours"
  printf '%-40s %8.2f s\n' "tar | zstd -T0" "$t1"
  printf '%-40s %8.2f s\n' "md5sum" "$t2"
  printf '%-40s %8.2f s\n' "zsyncmake" "$t3"
  printf '%-40s %8.2f s\n' "sum of the three" "$sum"
  printf 'ratio: %.2f (goal: at most 0.80)\n' "$(echo "scale=4; $ours / $sum" | bc)"
  ls -l "$WORK/ours" "$WORK/theirs" | grep -v '^total'
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for tree in large many; do
  [ "$TREES" = both ] || [ "$TREES" = "$tree" ] || continue
  new_source
  "${tree}_tree"
  compare "$tree"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
