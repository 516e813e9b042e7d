#!/usr/bin/env bash
# Makes the guest image, or finds it made: images are kept per machine,
# outside any build tree, in a directory named by a hash of their recipe, so
# every clone on this machine shares one and a changed recipe gets a new one.
# Two layers, each keyed by what it is made from: the root filesystem
# (rootfs.sh, minutes), and on a copy of it the Wine prefix, made by one
# boot of the guest (wine.py setup, a minute or two). Each is built in a
# temporary directory and renamed into place whole, so a run that builds at
# the same time as another (or is killed) never leaves or sees half an image;
# should two build one at once, the first rename wins and the other's is
# thrown away.
#   image.sh LINK    leaves LINK, a symbolic link to the image's directory
#                    (root.img, vmlinuz, initrd.img)
# BRELK_GUEST_CACHE names the cache (default /var/cache/brelk/guest).
set -euo pipefail
link="$1"
here="$(cd "$(dirname "$0")" && pwd)"
wine_dir="$(cd "$here/../wine" && pwd)"
cache="${BRELK_GUEST_CACHE:-/var/cache/brelk/guest}"
# The recipe's steps; tests put stand-ins here (image_test.sh).
rootfs="${BRELK_GUEST_ROOTFS:-$here/rootfs.sh}"
run="${BRELK_GUEST_RUN:-$here/run.py}"
mkdir -p "$cache" "$(dirname "$link")"

base_key="$(sha256sum < "$rootfs" | cut -c1-16)"
# The prefix is made by wine.py in this environment; the runner and the
# guest's init (read from the control share at each boot) are not part of
# the image.
prefix_env=(BRELK_WINE=/usr/lib/wine/wine WINEARCH=win32 WINEPREFIX=/var/lib/brelk/prefix)
key="$(printf '%s\n' "$base_key" "${prefix_env[@]}" | cat - "$wine_dir/wine.py" | sha256sum | cut -c1-16)"
base="$cache/base-$base_key"
image="$cache/image-$key"

# publish TMPDIR FINAL: renames a finished layer into place, or keeps the one
# another build put there first.
publish() {
    if ! mv -T "$1" "$2" 2>/dev/null; then
        [ -d "$2" ] || { echo "guest: cannot put $2 in place"; exit 1; }
        rm -rf --one-file-system "$1"
    fi
}
# One build at a time on this machine: a second waits, then finds it made.
exec 9>"$cache/.build.lock"
flock 9
# Holding the lock, any temporary layer is a killed build's: it goes.
rm -rf --one-file-system "$cache"/.base-* "$cache"/.image-*
tmp=""
trap '[ -z "$tmp" ] || rm -rf --one-file-system "$tmp"' EXIT

if [ ! -d "$base" ]; then
    echo "guest: building the root filesystem with mmdebstrap into $base"
    tmp="$(mktemp -d "$cache/.base-$base_key.XXXXXX")"
    start=$SECONDS
    "$rootfs" "$tmp"
    publish "$tmp" "$base"
    tmp=""
    echo "guest: root filesystem built in $((SECONDS - start)) s"
fi

if [ ! -d "$image" ]; then
    echo "guest: making the 32-bit Wine prefix in a first boot, into $image"
    tmp="$(mktemp -d "$cache/.image-$key.XXXXXX")"
    start=$SECONDS
    cp "$base/vmlinuz" "$base/initrd.img" "$tmp/"
    cp --sparse=always "$base/base.img" "$tmp/root.img"
    python3 "$run" --image "$tmp" --persist --timeout 1200 --share "$wine_dir:ro" \
        "${prefix_env[@]/#/--env=}" -- python3 "$wine_dir/wine.py" setup
    publish "$tmp" "$image"
    tmp=""
    echo "guest: prefix made in $((SECONDS - start)) s"
fi
ln -sfn "$image" "$link.tmp$$"
mv -T "$link.tmp$$" "$link"
echo "guest: image $image ($(du -sh --apparent-size "$image/root.img" | cut -f1) disk, $(du -sh "$image/root.img" | cut -f1) used)"
