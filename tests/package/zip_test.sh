#!/usr/bin/env bash
# The Windows .zip: exactly the program, byte for byte the one built, and
# the text for its users with Windows line ends.
#   zip_test.sh PACKAGES-DIR WINDOWS-EXE TEXT
set -euo pipefail
packages="$1"
exe="$2"
text="$3"
zips=("$packages"/brelk-install-*-windows.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || { echo "want one Windows .zip in $packages"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

got="$(unzip -Z1 "${zips[0]}" | sort | tr '\n' ' ')"
[ "$got" = "README.txt brelk-install.exe " ] || { echo "zip holds: $got"; exit 1; }
unzip -q "${zips[0]}" -d "$work"
cmp "$exe" "$work/brelk-install.exe"
lines="$(grep -c '' "$work/README.txt")"
[ "$(grep -c $'\r$' "$work/README.txt")" -eq "$lines" ] || { echo "README.txt has lines without CRLF"; exit 1; }
tr -d '\r' <"$work/README.txt" | cmp - "$text"
echo "$(basename "${zips[0]}"): $got($lines lines of text)"
