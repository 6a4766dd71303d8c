#!/bin/sh
# The wine prefix of one test run, inside the build tree:
#   wine-prefix.sh create DIR   a fresh prefix in DIR/prefix (an old one is removed)
#   wine-prefix.sh run DIR PROGRAM [ARGS]   runs a Windows program in it
#   wine-prefix.sh stop DIR     ends the prefix's wineserver and all its processes
# Wine writes only below DIR: HOME points there, and neither the .NET and
# HTML runtimes nor menu entries are installed.
set -eu
action=$1
dir=$2
shift 2
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
export WINEPREFIX="$dir/prefix" HOME="$dir/home" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
case "$action" in
  create)
    rm -rf "$WINEPREFIX" "$HOME"
    mkdir -p "$HOME"
    "$WINE" wineboot -i
    ;;
  run)
    exec "$WINE" "$@"
    ;;
  stop)
    [ -d "$WINEPREFIX" ] || exit 0
    "$WINESERVER" -k || true
    "$WINESERVER" -w
    ;;
  *)
    echo "usage: wine-prefix.sh create|run|stop DIR [PROGRAM ARGS]" >&2
    exit 2
    ;;
esac
