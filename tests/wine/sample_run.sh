#!/usr/bin/env bash
# Runs a Windows program under Wine as a user would: copied into a copy of
# the sample package and started there. The box must say all went well and
# the package must be sorted, byte for byte.
#   sample_run.sh PROGRAM SAMPLE-DIR
set -euo pipefail
program="$1"
sample="$2"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cp -r "$sample" "$work/package"
cp "$program" "$work/package/brelk-install.exe"
status=0
(cd "$work/package" && exec python3 "$here/wine.py" run ./brelk-install.exe) \
    >"$work/out" 2>"$work/err" || status=$?
out="$(cat "$work/out")"
err="$(cat "$work/err")"
echo "exit $status, box '$out', stderr '$err'"
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$out" = "brelk-install.exe: BRELK successfully installed!" ] || fail "box"
[ -z "$err" ] || fail "stderr"

got="$(cd "$work/package" && find . -mindepth 1 | sort | tr '\n' ' ')"
want="./INCLUDE ./INCLUDE/brelk.h ./INCLUDE/brelkio.h ./INCLUDE/brelkmath.h ./LIB ./LIB/brelk.lib ./LIB/brelkm.lib ./README.TXT ./brelk-install.exe ./brelkcc.exe ./mandelf.h "
[ "$got" = "$want" ] || fail "tree: $got"
for f in brelk.h brelkio.h brelkmath.h; do cmp "$sample/$f" "$work/package/INCLUDE/$f"; done
for f in brelk.lib brelkm.lib; do cmp "$sample/$f" "$work/package/LIB/$f"; done
for f in README.TXT brelkcc.exe mandelf.h; do cmp "$sample/$f" "$work/package/$f"; done
cmp "$program" "$work/package/brelk-install.exe"
