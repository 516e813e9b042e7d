#!/bin/sh
# The tests that need a real window, one after another on one display and
# its desktop (in-xvfb.sh): in the emulated guest a Wine session with a
# display and a desktop takes half a minute of a processor to make, and
# both are what a user's session gives. Each part says how it ended; the
# status fails if either failed.
#   window_tests.sh PROGRAM SCREENSHOT.png FP_BOX_TEST.EXE
status=0
echo "== the box in a real window (window_test.sh)"
"$(dirname "$0")/window_test.sh" "$1" "$2" || status=1
echo "== the floating-point state around the real box (fp_box_test.exe)"
WINELOADER="$BRELK_WINE" WINEDEBUG=-all "$BRELK_WINE" "$3" || { echo "fp_box_test.exe: status $?"; status=1; }
exit $status
