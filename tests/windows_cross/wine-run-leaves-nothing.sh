#!/bin/sh
# A program run in the prefix leaves no process behind it: PROGRAM
# child-detach starts a sleeping child with its own standard handles and
# ends at once; when wine-prefix.sh returns, no process of the prefix may be
# left (such a process would also hold the output pipe of the test).
#   wine-run-leaves-nothing.sh DIR PROGRAM
set -eu
here=$(dirname "$0")
dir=$1
program=$2
"$here/wine-prefix.sh" run "$dir" "$program" child-detach
# A process the prefix's server killed as it stopped may still be ending on
# a loaded machine: left behind is what is still there after 30 s.
tries=0
while :; do
  left=$(grep -lszx "WINEPREFIX=$dir/prefix" /proc/[0-9]*/environ || true)
  [ -n "$left" ] && [ "$tries" -lt 60 ] || break
  tries=$((tries + 1))
  sleep 0.5
done
if [ -n "$left" ]; then
  echo "processes of the prefix left behind:" >&2
  for environ in $left; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    printf '  %s %s\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true)" >&2
  done
  exit 1
fi
