#!/bin/sh
# Runs a command on a virtual display of its own, with the Wine desktop of
# that display made ready first:
#   in-xvfb.sh SPAWN.EXE COMMAND...
# Wine programs started before, without a display, share one server whose
# desktop has none, so that server is ended first, and ended again after,
# since its display goes away with Xvfb.
# The first program of the new server that makes a window would start the
# desktop's explorer and give it ten seconds; past them its windows, and
# every later one of the session, never show (spawn.cpp). So SPAWN.EXE
# --desktop makes the desktop first, waiting for explorer without a limit,
# and keeps it until the command has ended. Wine's start of a session also
# runs winemenubuilder, which makes a window as soon as it starts and so
# would start explorer with that limit beside ours: it is left out.
if [ "${1:-}" = --on-display ]; then
    spawn="$2"
    shift 2
    fifos="$(mktemp -d)"
    mkfifo "$fifos/hold" "$fifos/state"
    WINEDEBUG=-all WINELOADER="$BRELK_WINE" "$BRELK_WINE" "$spawn" --desktop <"$fifos/hold" >"$fifos/state" &
    desktop=$!
    exec 3>"$fifos/hold"
    state=""
    read -r state <"$fifos/state" || true
    rm -rf "$fifos"
    if [ "$state" != ready ]; then
        exec 3>&-
        wait "$desktop"
        echo "the Wine desktop could not be made ready (spawn.exe --desktop: status $?)"
        exit 1
    fi
    "$@"
    status=$?
    exec 3>&-
    wait "$desktop"
    exit $status
fi

WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"
export WINEDLLOVERRIDES
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
xvfb-run -a -s "-screen 0 800x600x24 -nolisten tcp" "$0" --on-display "$@"
status=$?
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
exit $status
