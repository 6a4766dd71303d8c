#!/usr/bin/env bash
# zuvo-makepackage beside the programs an administrator would otherwise run
# for the same package, on one tree at a time, in alternating runs:
#   ours:  zuvo-makepackage -q (package, .md5 and .zsync)
#   peer:  tar -cf - | zstd -T0 -3, then md5sum and zsyncmake of the result
#   deb:   dpkg-deb --build -Zzstd -z3 of the same tree
# each run once on all cores and once pinned to one core (taskset -c CORE,
# default the last core), with wall and CPU time (user + system, children
# included). The summary gives the medians and the median of the per-run
# ratios ours / peer and ours / deb.
# Trees: "mixed" (256 MiB: 60 files of 2 MiB and 15,000 of about 9 KiB,
# half random, half base64 text) and "small" (20,000 files of 0.5-8 KiB in
# 200 folders, the same mix).
# Usage: bench/makepackage_peers.sh [BUILD_DIR [mixed|small|both [runs]]]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=$(realpath "${1:-build}")
TREES=${2:-both}
RUNS=${3:-5}
CORE=${CORE:-$(($(nproc) - 1))}
TOOL="$BUILD_DIR/bin/zuvo-makepackage"
for p in tar zstd md5sum zsyncmake dpkg-deb taskset split base64 /usr/bin/time; do
  command -v "$p" > /dev/null || { echo "missing program: $p" >&2; exit 1; }
done
WORK=$(mktemp -d)
# shellcheck source=bench/makepackage_source.sh
. bench/makepackage_source.sh
trap 'rm -rf "$WORK"' EXIT

new_source() {  # an empty product source tree at $SRC with its control file
  rm -rf "$WORK/src" "$WORK/deb"
  SRC="$WORK/src"
  product_source "$SRC"
}

mixed_tree() {
  local d
  mkdir -p "$SRC/CLIENT_DATA/large"
  for i in $(seq 1 30); do
    head -c 2097152 /dev/urandom > "$SRC/CLIENT_DATA/large/blob$i.bin"
    head -c 1572864 /dev/urandom | base64 -w 76 > "$SRC/CLIENT_DATA/large/text$i.txt"
  done
  for d in $(seq 1 150); do
    mkdir -p "$SRC/CLIENT_DATA/bin/d$d" "$SRC/CLIENT_DATA/text/d$d"
    head -c $((50 * 9000)) /dev/urandom | split -b 9000 -a 3 - "$SRC/CLIENT_DATA/bin/d$d/f"
    head -c $((50 * 9000 * 57 / 77)) /dev/urandom | base64 -w 76 | split -b 9000 -a 3 - "$SRC/CLIENT_DATA/text/d$d/t"
  done
}

small_tree() {
  # One program writes them all: a process per file would take minutes here.
  /usr/bin/python3 - "$SRC/CLIENT_DATA" <<'PY'
import base64, os, sys
root = sys.argv[1]
for d in range(1, 201):
    os.makedirs(f"{root}/d{d}", exist_ok=True)
    for i in range(1, 51):
        open(f"{root}/d{d}/b{i}.bin", "wb").write(os.urandom(512 + (i * 151) % 7680))
        open(f"{root}/d{d}/t{i}.txt", "wb").write(base64.encodebytes(os.urandom(384 + (i * 97) % 5760)))
PY
}

# "wall cpu" seconds of a command, its output thrown away.
measure() {
  /usr/bin/time -f '%e %U %S' -o "$WORK/time" "$@" > /dev/null 2> "$WORK/stderr" || {
    cat "$WORK/stderr" >&2
    return 1
  }
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$WORK/time"
}

ours() {
  rm -rf "$WORK/ours" && mkdir -p "$WORK/ours" "$WORK/tmp"
  # A temporary folder of the run's own: the default one lies below
  # /var/lib/zuvo, which a benchmark leaves alone.
  (cd "$WORK/ours" && "$@" "$TOOL" -q --no-set-rights -t "$WORK/tmp" "$SRC")
  [ -s "$WORK/ours/bench_1.0-1.zuvo.zsync" ]
}
peer() {
  rm -rf "$WORK/peer" && mkdir -p "$WORK/peer"
  "$@" sh -c 'tar -cf - -C "$1" . | zstd -q -T0 -3 -o "$2/bench.tar.zst" && md5sum "$2/bench.tar.zst" > "$2/bench.tar.zst.md5" &&
    cd "$2" && zsyncmake -u bench.tar.zst -o bench.tar.zst.zsync bench.tar.zst' sh "$SRC" "$WORK/peer"
}
deb() {
  rm -f "$WORK/bench.deb"
  "$@" dpkg-deb --root-owner-group -Zzstd -z3 --build "$WORK/deb" "$WORK/bench.deb"
}
export -f ours peer deb
export TOOL SRC WORK

compare() {  # $1: the tree's name
  SRC="$WORK/src"
  # dpkg-deb takes the same files (hard links) below a DEBIAN folder.
  mkdir -p "$WORK/deb/DEBIAN"
  printf 'Package: bench\nVersion: 1.0-1\nArchitecture: all\nMaintainer: bench <bench@localhost>\nDescription: bench\n' \
    > "$WORK/deb/DEBIAN/control"
  cp -al "$SRC/CLIENT_DATA" "$SRC/ZUVO" "$WORK/deb/"
  echo "== tree '$1': $(find "$SRC" -type f | wc -l) files, $(du -sh --apparent-size "$SRC" | cut -f1); load $(cut -d' ' -f1-3 /proc/loadavg)"
  tar -cf - -C "$SRC" . > /dev/null  # warm the page cache for all alike
  : > "$WORK/rows"
  local run cores pin who wall cpu
  for run in $(seq "$RUNS"); do
    for cores in all "$CORE"; do
      pin=()
      [ "$cores" = all ] || pin=(taskset -c "$cores")
      for who in ours peer deb; do
        read -r wall cpu < <(measure bash -c "$who \"\$@\"" _ ${pin[@]+"${pin[@]}"})
        echo "$1 $cores $run $who $wall $cpu" | tee -a "$WORK/rows"
      done
    done
  done
  ls -l "$WORK/ours" "$WORK/peer" "$WORK/bench.deb" | grep -v '^total'
  /usr/bin/python3 - "$WORK/rows" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    tree, cores, run, who, wall, cpu = line.split()
    rows.setdefault((tree, cores), {}).setdefault(run, {})[who] = (float(wall), float(cpu))
print("| tree | cores | ours wall / CPU | peer wall / CPU | deb wall / CPU | ours/peer wall | ours/peer CPU | ours/deb wall | ours/deb CPU |")
print("|---|---|---|---|---|---|---|---|---|")
for (tree, cores), runs in rows.items():
    med = lambda who, i: statistics.median(r[who][i] for r in runs.values())
    ratio = lambda other, i: statistics.median(r["ours"][i] / r[other][i] for r in runs.values())
    print(f"| {tree} | {cores} | {med('ours',0):.2f} / {med('ours',1):.2f} s | {med('peer',0):.2f} / {med('peer',1):.2f} s"
          f" | {med('deb',0):.2f} / {med('deb',1):.2f} s | {ratio('peer',0):.2f} | {ratio('peer',1):.2f}"
          f" | {ratio('deb',0):.2f} | {ratio('deb',1):.2f} |")
PY
}

for tree in mixed small; do
  [ "$TREES" = both ] || [ "$TREES" = "$tree" ] || continue
  new_source
  "${tree}_tree"
  compare "$tree"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
