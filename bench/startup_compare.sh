#!/usr/bin/env bash
# Start-up of the tools beside the programs a user would compare them with:
#   zuvo-admin --version   against  curl --version
#   zuvo-admin --help      against  curl --version
#   zuvo-python -c pass    against  python3.11 -c pass (Debian's interpreter)
# Each pair runs one after the other (ours, then the peer), PAIRS times, so
# that both see the same load; every run is one process started with
# posix_spawn and timed to its exit, its output to /dev/null. Prints the
# median and the range of each side, the median of the per-pair ratios and
# the minor page faults per run.
# Usage: bench/startup_compare.sh [build-dir] [pairs]
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
PAIRS=${2:-30}
CURL=$(command -v curl)

exec /usr/bin/python3.11 - "$BUILD" "$PAIRS" "$CURL" <<'PY'
import os, resource, statistics, sys, time

build, pairs, curl = sys.argv[1], int(sys.argv[2]), sys.argv[3]
devnull = os.open(os.devnull, os.O_RDWR)
actions = [(os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
           (os.POSIX_SPAWN_DUP2, devnull, 2)]
env = {k: v for k, v in os.environ.items()}


def run(argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed with status {status}")
    return elapsed, resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - before


pairs_to_run = [
    ("zuvo-admin --version", [f"{build}/bin/zuvo-admin", "--version"], "curl --version", [curl, "--version"]),
    ("zuvo-admin --help", [f"{build}/bin/zuvo-admin", "--help"], "curl --version", [curl, "--version"]),
    ("zuvo-python -c pass", [f"{build}/bin/zuvo-python", "-c", "pass"],
     "python3.11 -c pass", ["/usr/bin/python3.11", "-c", "pass"]),
]

print(f"load at start: {open('/proc/loadavg').read().split()[:3]}")
print("| ours | peer | ours median (range) | peer median (range) | ratio of medians | per-pair ratio median (range) | page faults ours / peer |")
print("|---|---|---|---|---|---|---|")
for ours_name, ours, peer_name, peer in pairs_to_run:
    for argv in (ours, peer):  # one untimed run each: files in the page cache
        run(argv)
    o, p, of, pf = [], [], [], []
    for _ in range(pairs):
        t, f = run(ours)
        o.append(t); of.append(f)
        t, f = run(peer)
        p.append(t); pf.append(f)
    ratios = [a / b for a, b in zip(o, p)]
    ms = lambda v: f"{statistics.median(v) * 1000:.1f} ms ({min(v) * 1000:.1f}-{max(v) * 1000:.1f})"
    print(f"| `{ours_name}` | `{peer_name}` | {ms(o)} | {ms(p)} | {statistics.median(o) / statistics.median(p):.2f} | "
          f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}) | "
          f"{statistics.median(of):.0f} / {statistics.median(pf):.0f} |")
print(f"load at end: {open('/proc/loadavg').read().split()[:3]}")
PY
