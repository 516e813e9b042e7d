#!/usr/bin/env bash
# The guest's root filesystem: a minimal Debian of the host's release with
# amd64 and i386, so that Wine can run 32-bit programs, built from the same
# mirrors as the host's apt. Everything the Wine tests use inside the guest
# is named here; the guest has no network to fetch more.
#   rootfs.sh OUTDIR    writes OUTDIR/base.img, OUTDIR/vmlinuz, OUTDIR/initrd.img
set -euo pipefail
out="$1"
. /etc/os-release

work="$out/rootfs.tmp"
rm -rf --one-file-system "$work"
mkdir -p "$work/root"
trap 'rm -rf --one-file-system "$work"' EXIT

# The host's Debian sources, one-line or deb822, without third-party ones.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -qE '^[^#]*(deb |URIs:).*/debian' "$f" && sources+=("$f")
done
[ ${#sources[@]} -gt 0 ] || { echo "no Debian sources in the host's apt configuration"; exit 1; }

packages=(
    linux-image-amd64 kmod                 # its kernel and initrd boot the guest; kmod loads 9p
    python3 libstdc++6                     # the test scripts, and host-built test binaries
    wine wine64 wine32:i386                # 32-bit Wine
    xvfb xauth xdotool imagemagick         # the real box on a virtual display
    fonts-wine libxrender1 libxrandr2 libxi6 libxcursor1 libxfixes3 libxinerama1 libxcomposite1
    fuse3 mount e2fsprogs                  # the power-loss case run here: recorder, loop device, ext4
)

# Of the kernel's modules only what the guest mounts and uses: 9p over
# virtio, loop devices, FUSE and the file systems (the root disk itself is
# mounted by the initrd, which keeps its own). The rest is most of the disk.
prune='for m in "$1"/lib/modules/*; do
  (cd "$m/kernel" && find . -name "*.ko*" ! -path "./fs/*" ! -path "./net/9p/*" ! -path "./drivers/block/*" \
     ! -path "./drivers/virtio/*" ! -path "./lib/*" ! -path "./crypto/*" ! -path "./arch/*" -delete)
  chroot "$1" depmod -a "$(basename "$m")"
done'


# The first process mounts the host's control share and hands over to the
# init found there, so the image need not change when that init does.
stub='#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
modprobe 9pnet_virtio
modprobe 9p
mount -t 9p -o trans=virtio,version=9p2000.L,cache=none brelk /brelk
exec python3 /brelk/init.py'

mmdebstrap --variant=minbase --architectures=amd64,i386 --include="$(printf '%s,' "${packages[@]}" | grep -o '^.*[^,]')" \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    --customize-hook="$prune" \
    --customize-hook='mkdir "$1/brelk"' \
    --customize-hook="printf '%s\n' '$stub' > \"\$1/sbin/brelk-init\" && chmod 755 \"\$1/sbin/brelk-init\"" \
    --customize-hook='rm -rf "$1"/var/cache/apt/* "$1"/var/lib/apt/lists/*' \
    "$VERSION_CODENAME" "$work/root" "${sources[@]}"

cp "$(readlink -f "$work/root/vmlinuz")" "$work/vmlinuz"
cp "$(readlink -f "$work/root/initrd.img")" "$work/initrd.img"
# Room for the Wine prefix and each run's fixtures beside the system.
size_mb=$(( $(du -sm "$work/root" | cut -f1) + 1536 ))
mkfs.ext4 -q -F -L brelk -d "$work/root" "$work/base.img" "${size_mb}M"
mv "$work/vmlinuz" "$work/initrd.img" "$work/base.img" "$out/"
