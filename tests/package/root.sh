#!/usr/bin/env bash
# Makes the clean Debian system that the package test installs into: a
# minimal one (mmdebstrap's minbase) of the host's own release, with man-db
# to read the manual page, packed as a tarball in the build tree and reused
# by later runs.
#   root.sh ROOT.tar
set -euo pipefail
out="$1"
if [ -s "$out" ]; then
    echo "reusing $out"
    exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "making a chroot needs root"; exit 77; }

. /etc/os-release
# The host's own sources, where they are kept in one file, so the root comes
# from the same mirror and release as the packages the build linked against.
mirror=http://deb.debian.org/debian
[ -f /etc/apt/sources.list.d/debian.sources ] && mirror=/etc/apt/sources.list.d/debian.sources
mkdir -p "$(dirname "$out")"
tmp="$out.part.tar"
rm -f "$tmp"
mmdebstrap --mode=root --variant=minbase --include=man-db \
    --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Languages "none"' \
    "${VERSION_CODENAME:?}" "$tmp" "$mirror" </dev/null
mv "$tmp" "$out"
echo "made $out ($(stat -c %s "$out") bytes)"
