#!/usr/bin/env bash
# Decodes the same ~100 MB JSON-RPC-like result and its MessagePack form with
# our codecs and with Python's json and msgpack modules, in one run.
# Usage: bench/codecs_compare.sh [build-dir]
set -euo pipefail
BUILD=${1:-build}
DATA=$(mktemp -d)
trap 'rm -rf "$DATA"' EXIT
"$BUILD/bench/codecs_bench" --write-data "$DATA"
ls -l "$DATA"
"$BUILD/bench/codecs_bench" --benchmark_filter='Decode'
/usr/bin/python3 - "$DATA" <<'PY'
import json, msgpack, sys, time
d = sys.argv[1]
for name, load, path in (("json", json.loads, "result.json"), ("msgpack", lambda b: msgpack.unpackb(b, raw=False), "result.msgpack")):
    data = open(f"{d}/{path}", "rb").read()
    best = min((lambda: (lambda t: (load(data), time.perf_counter() - t)[1])(time.perf_counter()))() for _ in range(3))
    print(f"python {name:8s} decode: {best*1000:8.0f} ms  ({len(data)/best/1e6:.0f} MB/s)")
PY
