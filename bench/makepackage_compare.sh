#!/usr/bin/env bash
# Builds a package from a generated 1 GiB product source tree with
# zuvo-makepackage, and does the same work with standard programs one after
# the other on the same tree: tar | zstd -T0, md5sum and zsyncmake of the
# result. Prints both times and their ratio (goal: at most 0.8).
# Usage: bench/makepackage_compare.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath "${1:-build}")
TOOL="$BUILD_DIR/bin/zuvo-makepackage"
[ -x "$TOOL" ] || cmake --build "$BUILD_DIR" --target zuvo
for p in tar zstd md5sum zsyncmake bc; do
  command -v "$p" > /dev/null || { echo "missing program: $p" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
SRC="$WORK/src"
mkdir -p "$SRC/ZUVO" "$SRC/CLIENT_DATA/bin" "$SRC/CLIENT_DATA/text" "$WORK/ours" "$WORK/theirs"
cat > "$SRC/ZUVO/control.toml" <<'TOML'
[Package]
version = "1"
depends = []

[Product]
type = "localboot"
id = "bench"
name = "Benchmark"
version = "1.0"
priority = 0
setupScript = "setup.ins"
TOML
echo "echo setup" > "$SRC/CLIENT_DATA/setup.ins"
# Half incompressible binaries, half text that compresses to about 3/4:
# 32 files of 16 MiB and 32 of about 16 MiB, 1 GiB in all.
for i in $(seq 1 32); do
  head -c 16777216 /dev/urandom > "$SRC/CLIENT_DATA/bin/blob$i.bin"
  head -c 12386304 /dev/urandom | base64 -w 76 > "$SRC/CLIENT_DATA/text/text$i.txt"
done
echo "source tree: $(du -sh "$SRC" | cut -f1)"
tar -cf - -C "$SRC" . > /dev/null  # warm the page cache for both sides alike

seconds() {  # runs the command, prints the seconds it took
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

ours=$(cd "$WORK/ours" && seconds "$TOOL" -q --no-set-rights "$SRC")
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
