#!/usr/bin/env bash
# Decodes the same pre-encoded JSON-RPC answer (300,000 host objects) in the
# three wire encodings with the service client's decoder and with Python's
# json, gzip, lz4 and msgpack modules, in one run.
#
# First one decode per process, as a tool does it (time, CPU time and peak
# resident memory, the input counted), ours beside Python's; then the Google
# Benchmark rounds (warm heap). Default glibc settings.
# Usage: bench/rpc_decode_compare.sh [build-dir] [earlier rpc_decode_bench]
# The optional second argument is an rpc_decode_bench built from an earlier
# commit (with --once), run beside ours for a before/after comparison.
set -euo pipefail
BUILD=${1:-build}
EARLIER=${2:-}
DATA=$(mktemp -d)
trap 'rm -rf "$DATA"' EXIT
"$BUILD/bench/rpc_decode_bench" --write-data "$DATA"
ls -l "$DATA"
cat >"$DATA/once.py" <<'PY'
import gzip, json, os, resource, sys, time
path, encoding = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
before = resource.getrusage(resource.RUSAGE_SELF)
c0, t0 = time.process_time(), time.perf_counter()
if encoding == "json":
    answer = json.loads(data)
elif encoding == "gzip_json":
    answer = json.loads(gzip.decompress(data))
else:
    import lz4.frame, msgpack
    answer = msgpack.unpackb(lz4.frame.decompress(data), raw=False)
t, c = time.perf_counter() - t0, time.process_time() - c0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(f"python {encoding:12s} decode   {t*1000:8.0f} ms  (CPU {c*1000:6.0f} ms)  peak RSS {peak:6.0f} MB "
      f"({before.ru_maxrss/1024:4.0f} MB before)", flush=True)
os._exit(0)
PY
for row in "json answer.json" "gzip_json answer.json.gz" "msgpack_lz4 answer.msgpack.lz4"; do
  read -r encoding file <<<"$row"
  /usr/bin/python3 "$DATA/once.py" "$DATA/$file" "$encoding"
  "$BUILD/bench/rpc_decode_bench" --once "$DATA/$file" "$encoding"
  "$BUILD/bench/rpc_decode_bench" --once "$DATA/$file" "$encoding" objects
  if [ -n "$EARLIER" ]; then
    printf 'earlier: '; "$EARLIER" --once "$DATA/$file" "$encoding"
    printf 'earlier: '; "$EARLIER" --once "$DATA/$file" "$encoding" objects
  fi
done
echo "(load: $(cut -d' ' -f1-3 /proc/loadavg))"
"$BUILD/bench/rpc_decode_bench"
/usr/bin/python3 - "$DATA" <<'PY'
import gzip, json, sys, time
import lz4.frame, msgpack
d = sys.argv[1]
cases = (
    ("json", "answer.json", json.loads),
    ("gzip_json", "answer.json.gz", lambda b: json.loads(gzip.decompress(b))),
    ("msgpack_lz4", "answer.msgpack.lz4", lambda b: msgpack.unpackb(lz4.frame.decompress(b), raw=False)),
)
for name, path, load in cases:
    data = open(f"{d}/{path}", "rb").read()
    times = []
    for _ in range(2):
        t = time.perf_counter()
        load(data)
        times.append(time.perf_counter() - t)
    print(f"python {name:12s} decode: {min(times)*1000:8.0f} ms  (wire {len(data)/1e6:.0f} MB)")
PY
