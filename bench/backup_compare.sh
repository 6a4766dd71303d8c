#!/usr/bin/env bash
# Archives one generated file store (about 20,000 client files plus their
# inventory files, some 200 MB) as a bzip2 backup and verifies it, as a
# backup run does, then archives the same tree with `tar -cjf`, one after
# the other in one run; prints both times, their ratio (goal: at most 1.2)
# and the peak memory of each.
# Usage: bench/backup_compare.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
BIN="$BUILD_DIR/bench/backup_compare"
[ -x "$BIN" ] || cmake --build "$BUILD_DIR" --target backup_compare
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ROOT="$WORK/root"
BASE="$ROOT/var/lib/zuvo/config"
mkdir -p "$ROOT/etc/zuvo/backends" "$ROOT/etc/zuvo/backendManager" "$WORK/out"
printf 'NAME="Debian GNU/Linux"\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n' > "$ROOT/etc/os-release"
printf "module = 'File'\nconfig = {'baseDir': '/var/lib/zuvo/config', 'hostKeyFile': '/etc/zuvo/pckeys'}\n" \
  > "$ROOT/etc/zuvo/backends/file.conf"
printf 'backend_.* : file\n.* : file\n' > "$ROOT/etc/zuvo/backendManager/dispatch.conf"
echo "bench.example.org:0123456789abcdef0123456789abcdef" > "$ROOT/etc/zuvo/pckeys"
/usr/bin/python3 - "$BASE" <<'PY'
import os, random, sys
base = sys.argv[1]
rnd = random.Random(7)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz0123456789') for _ in range(rnd.randint(3, 12))) for _ in range(5000)]
for sub in ("clients", "audit", "products", "depots"):
    os.makedirs(os.path.join(base, sub), exist_ok=True)
for i in range(20000):
    host = f"client{i:05d}.example.org"
    with open(os.path.join(base, "clients", host + ".ini"), "w") as f:
        f.write("[info]\n" + "".join(f"{rnd.choice(words)} = {rnd.choice(words)}\n" for _ in range(12)))
    with open(os.path.join(base, "audit", host + ".hw"), "w") as f:
        for j in range(rnd.randint(60, 140)):
            f.write(f"[DEVICE_{j}]\n" + "".join(f"{rnd.choice(words)} = {rnd.choice(words)} {rnd.randint(0, 1 << 30)}\n" for _ in range(4)))
PY
du -sh --apparent-size "$BASE"
find "$BASE" -type f -exec cat {} + > /dev/null  # warm the page cache for both alike

sync
read -r ours name < <(/usr/bin/time -f %M -o "$WORK/ours.mem" "$BIN" "$ROOT" "$WORK/out")
sync
start=$(date +%s.%N)
/usr/bin/time -f %M -o "$WORK/tar.mem" tar -cjf "$WORK/theirs.tar.bz2" -C "$BASE" .
end=$(date +%s.%N)
theirs=$(echo "$end - $start" | bc)
tar -tjf "$name" | grep -c '^CONTENT/BACKENDS/FILE/file/' | xargs echo "members of the store:"
printf '%-22s %8.3f s  %7d KiB peak  %s\n' "backup create+verify" "$ours" "$(cat "$WORK/ours.mem")" "$(du -h "$name" | cut -f1)"
printf '%-22s %8.3f s  %7d KiB peak  %s\n' "tar -cjf" "$theirs" "$(cat "$WORK/tar.mem")" "$(du -h "$WORK/theirs.tar.bz2" | cut -f1)"
printf 'ratio                  %8.2f x\n' "$(echo "$ours / $theirs" | bc -l)"
