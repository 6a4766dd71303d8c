#!/bin/sh
# The wine prefix of one test run, inside the build tree:
#   wine-prefix.sh create DIR   a fresh prefix in DIR/prefix (an old one is removed)
#   wine-prefix.sh run DIR PROGRAM [ARGS]   runs a Windows program in it
#   wine-prefix.sh stop DIR     ends the prefix's wineserver and all its processes
# Wine writes only below DIR: HOME points there, and neither the .NET and
# HTML runtimes nor menu entries are installed.
#
# Wine's server and system processes (services, explorer, device hosts)
# outlive the program that started them and inherit its descriptors, so a
# test whose output pipe they held would not end until they did. Every
# wine command therefore writes to a file in DIR with standard input from
# /dev/null; the prefix's processes are ended (wineserver -k, then -w until
# the server is gone) before the file is printed and the script returns.
# Each command has its own time limit (WINE_PREFIX_LIMIT seconds, set by
# the caller below CTest's limit), so a stuck program is ended here, its
# output still printed.
set -eu
action=$1
dir=$2
shift 2
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
limit=${WINE_PREFIX_LIMIT:-120}
export WINEPREFIX="$dir/prefix" HOME="$dir/home" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

# Ends every process of the prefix and waits until its server has gone.
stop_prefix() {
  "$WINESERVER" -k 2>/dev/null || true
  timeout 60 "$WINESERVER" -w || true
}

# Runs a wine command within the time limit, output to a file; ends the
# prefix, prints the output and returns the command's exit status
# (124 when the limit ended it).
run_bounded() {
  out="$dir/output.$$"
  status=0
  timeout -k 10 "$limit" "$WINE" "$@" >"$out" 2>&1 </dev/null || status=$?
  stop_prefix
  cat "$out"
  rm -f "$out"
  [ "$status" -ne 124 ] || echo "wine-prefix.sh: '$*' did not end within $limit seconds" >&2
  return "$status"
}

case "$action" in
  create)
    stop_prefix
    rm -rf "$WINEPREFIX" "$HOME"
    mkdir -p "$HOME"
    run_bounded wineboot -i
    ;;
  run)
    # The session's shell: wine starts explorer.exe for the first program
    # that asks for the desktop, but without a display that start is lost
    # now and then on a busy machine, and programs that look for the
    # session's explorer.exe would wait in vain. Started here, outside the
    # program and its jobs, it stays until the prefix ends.
    "$WINE" explorer.exe /desktop >"$dir/explorer.$$" 2>&1 </dev/null &
    status=0
    run_bounded "$@" || status=$?
    wait
    rm -f "$dir/explorer.$$"
    exit "$status"
    ;;
  stop)
    [ -d "$WINEPREFIX" ] || exit 0
    stop_prefix
    ;;
  *)
    echo "usage: wine-prefix.sh create|run|stop DIR [PROGRAM ARGS]" >&2
    exit 2
    ;;
esac
