#!/usr/bin/env bash
# The whole path a user waits for with a large answer:
#   zuvo-admin -r method host_getObjects (and -S, -s: the simple and the
#   shell renderings)
# against the project's fake service on loopback, which answers with
# 300,000 client objects written beforehand (rpc_decode_bench's answer) in
# each of the three wire encodings. Beside it, in the same run, a short
# Python script makes the same call with urllib (json / gzip / lz4.frame +
# msgpack by the encoding) and prints the result with json.dumps. Both
# print to /dev/null; each side is one process per run, timed to its exit,
# with its peak resident memory. Default glibc settings (no GLIBC_TUNABLES).
# Usage: bench/admin_path_compare.sh [build-dir] [pairs]
# ENCODINGS picks rows (default "json msgpack_lz4 gzip_json"), FORMATS the
# renderings of ours (default "-r -S -s"; Python's side is the same for all).
# PIPE (e.g. "wc -c") passes ours through that shell command ("|" and the
# command after the method), as the README's grep example does; Python's
# side stays as it is.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
RUNS=${2:-2}
WORK=$(mktemp -d)
SERVICE_PID=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$SERVICE_PID" ]; then kill "$SERVICE_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BUILD/bench/rpc_decode_bench" --write-data "$WORK"
for f in json json.gz msgpack.lz4; do mv "$WORK/answer.$f" "$WORK/answer-file.$f"; done
ls -l "$WORK"/answer-file.*

# The fake service ends when its standard input closes.
mkdir -p "$WORK/service" "$WORK/home"
mkfifo "$WORK/service-stdin"
/usr/bin/python3 "$SRC/tests/support/fake_service/fake_service.py" "$WORK/service" \
  <"$WORK/service-stdin" >"$WORK/ready" 2>"$WORK/service.log" &
SERVICE_PID=$!
exec 3>"$WORK/service-stdin"
for _ in $(seq 100); do grep -q '^READY' "$WORK/ready" 2>/dev/null && break; sleep 0.1; done
read -r HTTPS CONTROL < <(sed -n 's/^READY //p' "$WORK/ready" |
  /usr/bin/python3 -c 'import json,sys; p=json.load(sys.stdin)["ports"]; print(p["https"], p["control"])')

# Python's side: the same call with urllib, decoded and printed with json.dumps
# (Debian's interpreter with its own lz4 and msgpack modules).
cat >"$WORK/python_side.py" <<'PY'
import base64, gzip, json, ssl, sys, urllib.request
import lz4.frame, msgpack
url, user, password, encoding = sys.argv[1:5]
request = {"jsonrpc": "2.0", "id": "1", "method": "host_getObjects", "params": []}
headers = {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}
if encoding == "json":
    body = json.dumps(request).encode(); headers.update({"Content-Type": "application/json"})
elif encoding == "gzip_json":
    body = gzip.compress(json.dumps(request).encode()); headers.update({"Content-Type": "application/json", "Content-Encoding": "gzip", "Accept-Encoding": "gzip"})
else:
    body = lz4.frame.compress(msgpack.packb(request)); headers.update({"Content-Type": "application/msgpack", "Content-Encoding": "lz4", "Accept-Encoding": "lz4"})
with urllib.request.urlopen(urllib.request.Request(url + "/rpc", body, headers), context=ssl._create_unverified_context()) as answer:
    data = answer.read()
if encoding == "json": result = json.loads(data)["result"]
elif encoding == "gzip_json": result = json.loads(gzip.decompress(data))["result"]
else: result = msgpack.unpackb(lz4.frame.decompress(data), raw=False)["result"]
sys.stdout.write(json.dumps(result) + "\n")
PY

# The request as zuvo-admin sends it in each encoding, for timing the
# transfer alone with curl (the fake service's share of our time).
/usr/bin/python3 - "$WORK" <<'PY'
import gzip, json, sys
import lz4.frame, msgpack
request = {"jsonrpc": "2.0", "id": "1", "method": "host_getObjects", "params": []}
d = sys.argv[1]
open(f"{d}/request.json", "wb").write(json.dumps(request).encode())
open(f"{d}/request.json.gz", "wb").write(gzip.compress(json.dumps(request).encode()))
open(f"{d}/request.msgpack.lz4", "wb").write(lz4.frame.compress(msgpack.packb(request)))
PY
transfer() {
  local encoding=$1 headers=()
  case $encoding in
    json) headers=(-H 'Content-Type: application/json') ;;
    gzip_json) headers=(-H 'Content-Type: application/json' -H 'Content-Encoding: gzip') ;;
    msgpack_lz4) headers=(-H 'Content-Type: application/msgpack' -H 'Content-Encoding: lz4') ;;
  esac
  local ext=${encoding/_json/}
  ext=${ext/gzip/json.gz}
  ext=${ext/msgpack_lz4/msgpack.lz4}
  curl -sk --http1.1 -u adminuser:adminpass-123 "${headers[@]}" --data-binary "@$WORK/request.$ext" \
    -o /dev/null -w '%{time_total}' "https://127.0.0.1:$HTTPS/rpc"
}

# Seconds and peak KB of one command, its output to /dev/null.
measure() {
  /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" >/dev/null 2>"$WORK/stderr" || {
    cat "$WORK/stderr" >&2
    return 1
  }
  cat "$WORK/time"
}

# Ours and Python alternate, one pair after the other, so that both see the
# same load; the summary gives the median and the range of each column.
printf '%-15s %-4s %9s %9s %11s %9s %9s %7s %7s\n' encoding run ours_s ours_MB transfer_s python_s python_MB time_x mem_x
: >"$WORK/rows"
for row in "json 4.1.9.9" "gzip_json 4.2.0.100" "msgpack_lz4 4.2.0.200"; do
  read -r encoding version <<<"$row"
  case " ${ENCODINGS:-json msgpack_lz4 gzip_json} " in *" $encoding "*) ;; *) continue ;; esac
  curl -s -X POST "http://127.0.0.1:$CONTROL/scenario" -H 'Content-Type: application/json' \
    -d "{\"server_header\": \"zuvoconfd $version\", \"rpc_answer_files\": {\"host_getObjects\": \"$WORK/answer-file\"}}" \
    >/dev/null
  for format in ${FORMATS:--r -S -s}; do
  for run in $(seq "$RUNS"); do
    pipe=()
    [ -n "${PIPE:-}" ] && read -r -a pipe <<<"| $PIPE"
    read -r ours_s ours_kb < <(HOME="$WORK/home" measure "$BUILD/bin/zuvo-admin" -a "https://127.0.0.1:$HTTPS" \
      --no-check-certificate -u adminuser -p adminpass-123 "$format" method host_getObjects "${pipe[@]}")
    read -r py_s py_kb < <(measure /usr/bin/python3.11 "$WORK/python_side.py" "https://127.0.0.1:$HTTPS" \
      adminuser adminpass-123 "$encoding")
    # A failed fetch shows as nan rather than ending the run.
    transfer_s=$(transfer "$encoding") || transfer_s=nan
    label="$encoding/$format${PIPE:+_into_${PIPE// /_}}"
    echo "$label $run $ours_s $ours_kb $transfer_s $py_s $py_kb" | tee -a "$WORK/rows" |
      /usr/bin/python3 -c "import sys; e,r,*v=sys.stdin.read().split(); o,om,t,p,pm=map(float,v); \
print('%-15s %-4s %9.2f %9.0f %11.2f %9.2f %9.0f %6.2fx %6.2fx' % (e, r, o, om/1024, t, p, pm/1024, o/p, om/pm))"
  done
  done
done
/usr/bin/python3 - "$WORK/rows" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    e, _, o, om, t, p, pm = line.split()
    rows.setdefault(e, []).append((float(o), float(om) / 1024, float(t), float(p), float(pm) / 1024))
def cell(values, fmt):
    return (fmt % statistics.median(values)) + " (" + (fmt % min(values)) + "-" + (fmt % max(values)) + ")"
print("\nmedian (range) over the pairs:")
print("| encoding | ours | ours peak MiB | transfer | Python | Python peak MiB | ours / Python time | ours / Python memory |")
print("|---|---|---|---|---|---|---|---|")
for e, r in rows.items():
    col = list(zip(*r))
    print("| %s | %s s | %s | %s s | %s s | %s | %s | %s |" % (
        e, cell(col[0], "%.2f"), cell(col[1], "%.0f"), cell(col[2], "%.2f"), cell(col[3], "%.2f"),
        cell(col[4], "%.0f"), cell([a / b for a, b in zip(col[0], col[3])], "%.2f"),
        cell([a / b for a, b in zip(col[1], col[4])], "%.2f")))
PY
echo "(transfer: curl fetching the same answer from the fake service, part of both sides' time;"
echo " time_x, mem_x: ours over Python's; load: $(cut -d' ' -f1-3 /proc/loadavg))"
