#!/usr/bin/env bash
# Makes the guest's image, or finds it made: images are kept per machine,
# outside any build tree, in a directory named by a hash of their recipe, so
# every clone on this machine shares one and a changed recipe gets a new one.
# The guest runs the host's own root file system (kernel.sh), so the image is
# small: two layers, each keyed by what it is made from. The kernel and
# initrd (kernel.sh, seconds); and beside them the 32-bit Wine prefix, made
# by one boot of the guest (wine.py setup, about a minute), keyed also by
# the host's Wine, which the guest runs. Each is built in a temporary
# directory and renamed into place whole, so a run that builds at the same
# time as another (or is killed) never leaves or sees half an image; should
# two build one at once, the first rename wins and the other's is thrown
# away.
#   image.sh LINK    leaves LINK, a symbolic link to the image's directory
#                    (vmlinuz, initrd.img, prefix.tar)
# BRELK_GUEST_CACHE names the cache (default /var/cache/brelk/guest).
set -euo pipefail
link="$1"
here="$(cd "$(dirname "$0")" && pwd)"
wine_dir="$(cd "$here/../wine" && pwd)"
cache="${BRELK_GUEST_CACHE:-/var/cache/brelk/guest}"
# The recipe's steps; tests put stand-ins here (image_test.sh).
kernel="${BRELK_GUEST_KERNEL:-$here/kernel.sh}"
run="${BRELK_GUEST_RUN:-$here/run.py}"
mkdir -p "$cache" "$(dirname "$link")"

base_key="$(sha256sum < "$kernel" | cut -c1-16)"
# The prefix is made by wine.py in this environment, with the host's Wine;
# the runner and the guest's init (read from the control share at each
# boot) are not part of the image.
prefix_env=(BRELK_WINE=/usr/lib/wine/wine WINEARCH=win32 WINEPREFIX=/var/lib/brelk/prefix)
wine_version="$(dpkg-query -W 'wine*' 'libwine*' 2>/dev/null | sort || true)"
key="$(printf '%s\n' "$base_key" "${prefix_env[@]}" "$wine_version" | cat - "$wine_dir/wine.py" | sha256sum | cut -c1-16)"
base="$cache/kernel-$base_key"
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
rm -rf --one-file-system "$cache"/.kernel-* "$cache"/.image-*
tmp=""
trap '[ -z "$tmp" ] || rm -rf --one-file-system "$tmp"' EXIT

if [ ! -d "$base" ]; then
    echo "guest: fetching the kernel into $base"
    tmp="$(mktemp -d "$cache/.kernel-$base_key.XXXXXX")"
    start=$SECONDS
    "$kernel" "$tmp"
    publish "$tmp" "$base"
    tmp=""
    echo "guest: kernel ready in $((SECONDS - start)) s"
fi

if [ ! -d "$image" ]; then
    echo "guest: making the 32-bit Wine prefix in a first boot, into $image"
    tmp="$(mktemp -d "$cache/.image-$key.XXXXXX")"
    start=$SECONDS
    cp "$base/vmlinuz" "$base/initrd.img" "$tmp/"
    # Made on the guest's scratch disk and carried out as one archive, which
    # each boot unpacks there again: a prefix read over 9p would make every
    # start of Wine many times slower.
    python3 "$run" --image "$tmp" --timeout 1200 --share "$wine_dir:ro" --share "$tmp" \
        "${prefix_env[@]/#/--env=}" -- sh -c 'python3 "$1/wine.py" setup && tar -cf "$2/prefix.tar" -C "$WINEPREFIX" .' \
        sh "$wine_dir" "$tmp"
    publish "$tmp" "$image"
    tmp=""
    echo "guest: prefix made in $((SECONDS - start)) s"
fi
ln -sfn "$image" "$link.tmp$$"
mv -T "$link.tmp$$" "$link"
echo "guest: image $image ($(du -sh "$image" | cut -f1))"
