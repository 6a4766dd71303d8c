#!/usr/bin/env bash
# Copies one generated ~1 GiB tree (20,000 small files in nested directories
# and 8 large files) with the facade's copy and with `cp -r`, one after the
# other in one run, and prints both times and their ratio (goal: at most 1.2).
# Usage: bench/copy_compare.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
BIN="$BUILD_DIR/bench/copy_compare"
[ -x "$BIN" ] || cmake --build "$BUILD_DIR" --target copy_compare
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
SRC="$WORK/src"
for d in $(seq 1 100); do
  mkdir -p "$SRC/d$d/sub"
  for f in $(seq 1 100); do head -c $((RANDOM % 16384 + 1)) /dev/urandom > "$SRC/d$d/f$f"; done
  for f in $(seq 1 100); do head -c $((RANDOM % 4096 + 1)) /dev/urandom > "$SRC/d$d/sub/g$f"; done
done
for i in $(seq 1 8); do head -c 125829120 /dev/urandom > "$SRC/large$i.bin"; done
du -sh "$SRC"
cat $(find "$SRC" -type f) > /dev/null  # warm the page cache for both alike

timed() {  # seconds taken by the command
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

sync
ours=$("$BIN" "$SRC" "$WORK/ours")
sync
theirs=$(timed cp -r "$SRC" "$WORK/theirs")
diff -r "$SRC" "$WORK/ours" > /dev/null && echo "copy is complete"
printf '%-8s %7.3f s\n' "copy" "$ours" "cp -r" "$theirs"
printf 'ratio    %7.2f x\n' "$(echo "$ours / $theirs" | bc -l)"
