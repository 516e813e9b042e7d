#!/usr/bin/env bash
# The clean root comes from the host's apt sources alone: with none that
# name a Debian archive (no files at all; only a third-party source and a
# Debian line commented out), root.sh stops at once, says why, and makes
# no root. apt is pointed at each case's sources through APT_CONFIG.
#   root_sources_test.sh ROOT.sh
set -euo pipefail
root_sh="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# check NAME LIST-TEXT PARTS-FILE PARTS-TEXT (an empty text writes no file)
check() {
    local name="$1" dir="$work/$1"
    mkdir -p "$dir/parts"
    [ -z "$2" ] || printf '%s\n' "$2" >"$dir/sources.list"
    [ -z "$4" ] || printf '%s\n' "$4" >"$dir/parts/$3"
    printf 'Dir::Etc::sourcelist "%s";\nDir::Etc::sourceparts "%s";\n' "$dir/sources.list" "$dir/parts" \
        >"$dir/apt.conf"
    local status=0 out
    out="$(APT_CONFIG="$dir/apt.conf" "$root_sh" "$dir/root.tar" 2>&1)" || status=$?
    echo "$name: exit $status: $out"
    [ "$status" -eq 1 ] || fail "$name: exit status $status"
    case "$out" in
    "no Debian sources in the host's apt configuration ($dir/sources.list, $dir/parts/*.list,"*) ;;
    *) fail "$name: message" ;;
    esac
    [ ! -e "$dir/root.tar" ] && [ ! -e "$dir/root.tar.part.tar" ] || fail "$name: a root was made"
}
check none "" "" ""
check third-party "# deb file:/srv/mirror/debian bookworm main" vendor.sources \
    "Types: deb
URIs: file:/srv/vendor/apt
Suites: stable
Components: main
#URIs: file:/srv/mirror/debian"
check list-disabled "" old.list.disabled "deb file:/srv/mirror/debian bookworm main"
echo "no Debian sources: root.sh stops with its message and makes nothing"
