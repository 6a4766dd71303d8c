#!/usr/bin/env bash
# Hashes one generated 1 GiB file with compute_file_hash (MD5, BLAKE3) and
# with md5sum and b3sum, and prints the times side by side.
# Usage: bench/hash_compare.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
BIN="$BUILD_DIR/bench/hash_compare"
[ -x "$BIN" ] || cmake --build "$BUILD_DIR" --target hash_compare
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
FILE="$WORK/data.bin"
head -c 1073741824 /dev/urandom > "$FILE"
cat "$FILE" > /dev/null  # warm the page cache for every contender alike

timed() {  # prints seconds taken by the command
  local start end
  start=$(date +%s.%N)
  "$@" > "$WORK/out"
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

echo "1 GiB file, page cache warm"
"$BIN" "$FILE" | while read -r alg secs digest; do printf '%-22s %6.3f s  %s\n' "compute_file_hash $alg" "$secs" "$digest"; done
printf '%-22s %6.3f s  %s\n' "md5sum" "$(timed md5sum "$FILE")" "$(cut -d' ' -f1 "$WORK/out")"
printf '%-22s %6.3f s  %s\n' "b3sum" "$(timed b3sum "$FILE")" "$(cut -d' ' -f1 "$WORK/out")"
printf '%-22s %6.3f s  %s\n' "b3sum --num-threads 1" "$(timed b3sum --num-threads 1 "$FILE")" "$(cut -d' ' -f1 "$WORK/out")"
