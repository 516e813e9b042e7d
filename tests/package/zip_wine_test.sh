#!/usr/bin/env bash
# The Windows .zip as its README tells a user to use it: unpacked, its
# program copied into an unpacked sample package and started there under
# Wine; the box must say all went well and the package must be sorted, byte
# for byte. Runs wherever the Wine tests run (the host, or the guest, which
# has Python but no unzip). Where the 64-bit image stands in for the PE32,
# it is given as STAND-IN and takes the place of the zip's program.
#   zip_wine_test.sh PACKAGES-DIR SAMPLE-DIR [STAND-IN]
set -euo pipefail
packages="$1"
sample="$2"
standin="${3:-}"
here="$(cd "$(dirname "$0")" && pwd)"
zips=("$packages"/brelk-install-*-windows.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || { echo "want one Windows .zip in $packages"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

python3 -m zipfile -e "${zips[0]}" "$work/unpacked"
[ -f "$work/unpacked/brelk-install.exe" ] || fail "no brelk-install.exe in $(basename "${zips[0]}")"
program="$work/unpacked/brelk-install.exe"
if [ -n "$standin" ]; then
    echo "the 64-bit image $standin stands in for the zip's PE32"
    cp "$standin" "$program"
fi

"$here/../wine/sample_run.sh" "$program" "$sample"
echo "$(basename "${zips[0]}"): unpacked, its program sorted the sample package under Wine"
