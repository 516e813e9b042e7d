#!/usr/bin/env bash
# The manual page under both of Debian's formatters, each at its strictest:
# mandoc's lint and groff's warnings through man. Any message fails.
#   man_lint.sh PAGE
set -euo pipefail
page="$1"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

status=0
mandoc -T lint -W style "$page" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ -s "$log" ]; then
    cat "$log"
    echo "mandoc: exit status $status"
    exit 1
fi
LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>"$log" >/dev/null || status=$?
if [ "$status" -ne 0 ] || [ -s "$log" ]; then
    cat "$log"
    echo "man --warnings: exit status $status"
    exit 1
fi
echo "$page: no warnings from mandoc or groff"
