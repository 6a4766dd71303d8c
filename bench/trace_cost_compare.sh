#!/usr/bin/env bash
# What a logged error's trace costs a tool: `zuvo-package-manager -x` of a
# package file that does not exist (its error is printed with its trace)
# beside a failing run of the same tool that prints no trace (an unknown
# option), each a fresh process timed to its exit with its CPU time and peak
# resident memory; then trace_bench --once: the first trace of a fresh
# process alone, by the symbol table and (debug levels) with source places.
# Runs as the user "nobody" with a temporary HOME, so the tool can write
# nothing of the machine's.
# Usage: bench/trace_cost_compare.sh [build-dir] [runs]
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
RUNS=${2:-5}
WORK=$(mktemp -d)
chmod 755 "$WORK"
trap 'rm -rf "$WORK"' EXIT
as_nobody=()
[ "$(id -u)" = 0 ] && as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# Seconds, CPU seconds and peak KB of one run.
measure() {
  (cd "$WORK" && /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" "${as_nobody[@]}" env HOME="$WORK" "$@" \
    >/dev/null 2>"$WORK/stderr") || true
  # The last line: a failing command's status comes first.
  tail -n 1 "$WORK/time" | awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }'
}
printf '%-22s %4s %8s %8s %9s\n' run n wall_s cpu_s peak_MiB
for row in "traced -x nothere_1.0-1.zuvo" "untraced --no-such-option"; do
  read -r name args <<<"$row"
  for i in $(seq "$RUNS"); do
    read -r wall cpu kb < <(measure "$BUILD/bin/zuvo-package-manager" $args)
    awk -v n="$name" -v i="$i" -v w="$wall" -v c="$cpu" -v k="$kb" \
      'BEGIN { printf "%-22s %4s %8s %8s %9.1f\n", n, i, w, c, k / 1024 }'
  done
done
"$BUILD/bench/trace_bench" --once
"$BUILD/bench/trace_bench" --once --places
echo "(load: $(cut -d' ' -f1-3 /proc/loadavg))"
