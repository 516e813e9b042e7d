#!/bin/sh
# Runs a Windows program from a copy on the machine's own disk:
#   run_local.sh PROGRAM.exe COMMAND...   (runs COMMAND... PROGRAM-COPY.exe)
# In the emulated guest the build tree is shared over 9p, and a large image
# mapped from there reads back zeros past its first megabyte, so the loader
# would run no code of it. A small one maps whole; this one is large.
set -eu
exe="$1"
shift
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
cp "$exe" "$dir/"
status=0
"$@" "$dir/$(basename "$exe")" || status=$?
exit "$status"
