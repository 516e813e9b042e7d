#!/usr/bin/env bash
# Makes the clean Debian system that the package test installs into: a
# minimal one (mmdebstrap's minbase) of the host's own release, with man-db
# to read the manual page, packed as a tarball in the build tree and reused
# by later runs. It comes from the host's own apt sources, the same release
# and archive as the libraries the build linked against; a host without
# any gets no root, and this says so.
#   root.sh ROOT.tar
set -euo pipefail
out="$1"
if [ -s "$out" ]; then
    echo "reusing $out"
    exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "making a chroot needs root"; exit 77; }

. /etc/os-release
# The host's Debian sources, one-line or deb822, without third-party ones.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -qE '^[^#]*(deb |URIs:).*/debian' "$f" && sources+=("$f")
done
if [ ${#sources[@]} -eq 0 ]; then
    echo "no Debian sources in the host's apt configuration (/etc/apt/sources.list," \
        "/etc/apt/sources.list.d/*.list or *.sources): the clean root for the package test" \
        "cannot be made; add the host's Debian archive to apt's sources and run again"
    exit 1
fi
mkdir -p "$(dirname "$out")"
tmp="$out.part.tar"
rm -f "$tmp"
mmdebstrap --mode=root --variant=minbase --include=man-db \
    --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Languages "none"' \
    "${VERSION_CODENAME:?}" "$tmp" "${sources[@]}" </dev/null
mv "$tmp" "$out"
echo "made $out ($(stat -c %s "$out") bytes, from ${sources[*]})"
