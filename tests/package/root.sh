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
# The host's Debian sources, one-line or deb822, without third-party ones,
# where apt itself looks for them.
eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
sources=()
for f in "${list:-/etc/apt/sources.list}" "${parts:-/etc/apt/sources.list.d/}"*.list \
         "${parts:-/etc/apt/sources.list.d/}"*.sources; do
    [ -f "$f" ] && grep -qE '^[^#]*(deb |URIs:).*/debian' "$f" && sources+=("$f")
done
if [ ${#sources[@]} -eq 0 ]; then
    echo "no Debian sources in the host's apt configuration (${list:-}, ${parts:-}*.list," \
        "${parts:-}*.sources): the clean root for the package test cannot be made;" \
        "give apt the host's Debian archive and run again"
    exit 1
fi
[ "$(id -u)" -eq 0 ] || { echo "making a chroot needs root"; exit 77; }

. /etc/os-release
# mmdebstrap builds the root in a temporary directory before packing it,
# and dpkg flushes every file it unpacks there: in memory, where there is
# room, those flushes cost nothing (about a third of the wall time here).
if [ -d /dev/shm ] && [ "$(df -P -k /dev/shm | awk 'NR == 2 { print $4 }')" -ge $((1 << 20)) ]; then
    export TMPDIR=/dev/shm
fi
mkdir -p "$(dirname "$out")"
tmp="$out.part.tar"
rm -f "$tmp"
mmdebstrap --mode=root --variant=minbase --include=man-db \
    --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Languages "none"' \
    "${VERSION_CODENAME:?}" "$tmp" "${sources[@]}" </dev/null
mv "$tmp" "$out"
echo "made $out ($(stat -c %s "$out") bytes, from ${sources[*]})"
