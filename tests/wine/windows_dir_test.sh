#!/bin/sh
# Started in the Windows directory, as Wine starts a program whose Unix
# directory Windows cannot spell, the program refuses it: no package lives
# there. Nothing may be created or moved.
set -u
exe="$1"
cd "$WINEPREFIX/drive_c/windows" || exit 1
before=$(ls -A | sort | sha1sum)
out=$(python3 "$(dirname "$0")/wine.py" run "$exe" 2>&1)
status=$?
after=$(ls -A | sort | sha1sum)
want="brelk-install.exe: BRELK was not installed: the current directory could not be read."
if [ "$out" != "$want" ] || [ "$status" -ne 1 ] || [ "$before" != "$after" ]; then
    echo "exit $status, box: $out"
    [ "$before" = "$after" ] || echo "the Windows directory changed"
    exit 1
fi
echo "refused, as it must be: $out"
