#!/usr/bin/env bash
# Decodes the same pre-encoded JSON-RPC answer (300,000 host objects) in the
# three wire encodings with the service client's decoder and with Python's
# json, gzip, lz4 and msgpack modules, in one run.
# Usage: bench/rpc_decode_compare.sh [build-dir]
set -euo pipefail
BUILD=${1:-build}
DATA=$(mktemp -d)
trap 'rm -rf "$DATA"' EXIT
"$BUILD/bench/rpc_decode_bench" --write-data "$DATA"
ls -l "$DATA"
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
