#!/bin/sh
# Guards the machine's own zuvo directories (and the tools' names in /run
# and /run/lock, /var/lock's target) during a test run: "record"
# lists what exists below them into the state file before the first test,
# "check" fails, naming each entry, when the run left anything new there.
#
#   host_paths_check.sh record|check <state file>
set -eu
[ $# -eq 2 ] || { echo "usage: $0 record|check <state file>" >&2; exit 2; }
state=$2
list() {
  {
    for dir in /var/lib/zuvo /etc/zuvo /var/log/zuvo /run/zuvo; do
      if [ -e "$dir" ] || [ -L "$dir" ]; then find "$dir" -xdev; fi
    done
    # The tools' names in the shared /run and /run/lock (/var/lock's target).
    for dir in /run /run/lock; do
      if [ -d "$dir" ]; then find "$dir" -mindepth 1 -maxdepth 1 -name '*zuvo*'; fi
    done
  } | LC_ALL=C sort
}
case "$1" in
  record)
    list > "$state"
    ;;
  check)
    [ -f "$state" ] || { echo "no record of the machine's zuvo directories: $state" >&2; exit 1; }
    now=$(mktemp)
    trap 'rm -f "$now"' EXIT
    list > "$now"
    new=$(LC_ALL=C comm -13 "$state" "$now")
    if [ -n "$new" ]; then
      echo "The test run left new entries in the machine's zuvo directories:" >&2
      echo "$new" >&2
      exit 1
    fi
    echo "The machine's zuvo directories hold nothing new."
    ;;
  *)
    echo "usage: $0 record|check <state file>" >&2
    exit 2
    ;;
esac
