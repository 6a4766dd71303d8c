#!/usr/bin/env bash
# What a logged error's trace costs a tool: `zuvo-package-manager -x` of a
# package file that does not exist (its error is printed with its trace),
# the same at the debug level (-vvvvv: each frame with its file and line),
# beside a failing run of the same tool that prints no trace (an unknown
# option), each a fresh process timed to its exit with its CPU time and peak
# resident memory, on all cores and pinned to one core (CORE, default the
# last), the rows alternating run by run; then trace_bench --once: the first
# trace of a fresh process alone, by the symbol table and (debug levels)
# with source places.
# Runs as the user "nobody" with a temporary HOME, so the tool can write
# nothing of the machine's.
# Usage: bench/trace_cost_compare.sh [build-dir] [runs]
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
RUNS=${2:-5}
CORE=${CORE:-$(($(nproc) - 1))}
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
printf '%-22s %-8s %4s %8s %8s %9s\n' run cores n wall_s cpu_s peak_MiB
for i in $(seq "$RUNS"); do
  for cores in all "$CORE"; do
    pin=()
    [ "$cores" = all ] || pin=(taskset -c "$cores")
    for row in "traced -x nothere_1.0-1.zuvo" "traced_debug -vvvvv -x nothere_1.0-1.zuvo" "untraced --no-such-option"; do
      read -r name args <<<"$row"
      read -r wall cpu kb < <(measure ${pin[@]+"${pin[@]}"} "$BUILD/bin/zuvo-package-manager" $args)
      if [ "$name" = traced_debug ] && ! grep -q '(src/zuvoutils/dispatcher.cpp:' "$WORK/stderr"; then
        echo "the debug-level trace has no source places:" >&2
        cat "$WORK/stderr" >&2
        exit 1
      fi
      awk -v n="$name" -v c0="$cores" -v i="$i" -v w="$wall" -v c="$cpu" -v k="$kb" \
        'BEGIN { printf "%-22s %-8s %4s %8s %8s %9.1f\n", n, c0, i, w, c, k / 1024 }'
    done
  done
done
"$BUILD/bench/trace_bench" --once
"$BUILD/bench/trace_bench" --once --places
echo "(load: $(cut -d' ' -f1-3 /proc/loadavg))"
