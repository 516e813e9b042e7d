#!/usr/bin/env bash
# Makes the guest image in OUTDIR when its recipe has changed since the last
# time, and otherwise leaves it as it is. Two layers, each with a stamp of
# what it was made from: the root filesystem (rootfs.sh, minutes), and on a
# copy of it the Wine prefix, made by one boot of the guest (a minute or two).
#   image.sh OUTDIR    leaves OUTDIR/root.img, OUTDIR/vmlinuz, OUTDIR/initrd.img
set -euo pipefail
out="$1"
here="$(cd "$(dirname "$0")" && pwd)"
wine_dir="$(cd "$here/../wine" && pwd)"
mkdir -p "$out"

stamp_of() { cat "$@" | sha256sum | cut -d' ' -f1; }
base_stamp="$(stamp_of "$here/rootfs.sh")"
prefix_stamp="$(printf '%s\n' "$base_stamp" | cat - "$here/image.sh" "$wine_dir/wine.py" | sha256sum | cut -d' ' -f1)"

if [ "$(cat "$out/base.stamp" 2>/dev/null)" != "$base_stamp" ] || [ ! -f "$out/base.img" ]; then
    echo "guest: building the root filesystem with mmdebstrap"
    rm -f "$out/base.stamp" "$out/root.stamp"
    start=$SECONDS
    "$here/rootfs.sh" "$out"
    echo "$base_stamp" > "$out/base.stamp"
    echo "guest: root filesystem built in $((SECONDS - start)) s"
fi

if [ "$(cat "$out/root.stamp" 2>/dev/null)" != "$prefix_stamp" ] || [ ! -f "$out/root.img" ]; then
    echo "guest: making the 32-bit Wine prefix in a first boot"
    rm -f "$out/root.stamp"
    start=$SECONDS
    cp --sparse=always "$out/base.img" "$out/root.img.tmp"
    python3 "$here/run.py" --image "$out" --disk "$out/root.img.tmp" --persist --timeout 1200 \
        --share "$wine_dir:ro" \
        --env BRELK_WINE=/usr/lib/wine/wine --env WINEARCH=win32 --env WINEPREFIX=/var/lib/brelk/prefix \
        -- python3 "$wine_dir/wine.py" setup
    mv "$out/root.img.tmp" "$out/root.img"
    echo "$prefix_stamp" > "$out/root.stamp"
    echo "guest: prefix made in $((SECONDS - start)) s"
fi
echo "guest: image up to date ($(du -sh --apparent-size "$out/root.img" | cut -f1) disk, $(du -sh "$out/root.img" | cut -f1) used)"
