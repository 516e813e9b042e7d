#!/usr/bin/env bash
# The guest's kernel and its first process. The guest has no disk image of
# its own: it runs the host's own Debian, shared read-only over 9p, with a
# scratch disk of each boot's own layered on top (overlayfs), so whatever
# the host has installed (32-bit Wine by multiarch, Xvfb, FUSE, Python) is
# what the guest runs, and nothing is built from packages but the kernel.
# Debian's kernel and a static busybox are fetched from the host's own apt
# sources and unpacked, never installed; the initrd holds busybox, the
# modules the guest needs (9p, virtio, overlayfs, loop, FUSE, ext4, XFS)
# and the first process below.
#   kernel.sh OUTDIR    writes OUTDIR/vmlinuz and OUTDIR/initrd.img
set -euo pipefail
out="$1"
work="$(mktemp -d "$out/kernel.XXXXXX")"
trap 'rm -rf --one-file-system "$work"' EXIT

# The kernel package that Debian's meta-package names today.
kernel_pkg() { apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -1; }
pkg="$(kernel_pkg)"
if [ -z "$pkg" ]; then
    apt-get update -q >/dev/null
    pkg="$(kernel_pkg)"
fi
[ -n "$pkg" ] || { echo "guest: apt knows no linux-image-amd64 (no Debian source in the host's apt?)"; exit 1; }
(cd "$work" && apt-get -q -o APT::Sandbox::User=root download "$pkg" busybox-static >/dev/null)
dpkg-deb -x "$work"/linux-image-*.deb "$work/kernel"
dpkg-deb -x "$work"/busybox-static_*.deb "$work/busybox"
busybox="$work/busybox/bin/busybox"
version="$(ls "$work/kernel/lib/modules")"
modules="$work/kernel/lib/modules/$version"
"$busybox" depmod -b "$work/kernel" "$version"

# The wanted modules and what they need, in an order insmod takes them.
# crc32c is asked for by name at mount time, with no modprobe to answer.
initrd="$work/initrd"
mkdir -p "$initrd/bin" "$initrd/modules"
cp "$busybox" "$initrd/bin/"
python3 - "$modules" crc32c_generic virtio_pci virtio_blk 9pnet_virtio 9p overlay loop fuse ext4 xfs \
    > "$initrd/modules/order" <<'EOF'
import os, sys
root, wanted = sys.argv[1], sys.argv[2:]
deps = {}
with open(os.path.join(root, "modules.dep")) as f:
    for line in f:
        path, _, rest = line.partition(":")
        deps[path] = rest.split()
by_name = {os.path.basename(p)[:-3].replace("-", "_"): p for p in deps}
order, seen = [], set()
def visit(path):
    if path not in seen:
        seen.add(path)
        for d in deps[path]:
            visit(d)
        order.append(path)
for name in wanted:
    visit(by_name[name])
print("\n".join(order))
EOF
while read -r m; do cp "$modules/$m" "$initrd/modules/"; done < "$initrd/modules/order"
sed -i 's|.*/||' "$initrd/modules/order"

# The first process: the modules, the host's root read-only under the
# scratch disk, then the control share and the init found there (read at
# each boot, so the kernel need not change when that init does).
cat > "$initrd/init" <<'EOF'
#!/bin/busybox sh
b=/bin/busybox
$b mkdir -p /proc /dev /host /scratch /newroot
$b mount -t proc proc /proc
$b mount -t devtmpfs dev /dev
for m in $($b cat /modules/order); do $b insmod "/modules/$m" || echo "guest: insmod $m failed"; done
$b mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host || echo "guest: no host root"
$b mount -t ext4 /dev/vda /scratch || echo "guest: no scratch disk"
$b mkdir -p /scratch/upper /scratch/work
$b mount -t overlay overlay -o lowerdir=/host,upperdir=/scratch/upper,workdir=/scratch/work /newroot \
    || echo "guest: no root"
$b mount --move /dev /newroot/dev
$b umount /proc
exec $b switch_root /newroot /bin/sh -c 'mount -t proc proc /proc && mount -t sysfs sys /sys && mkdir -p /brelk &&
    mount -t 9p -o trans=virtio,version=9p2000.L,cache=none brelk /brelk && exec python3 /brelk/init.py'
EOF
chmod 755 "$initrd/init"
(cd "$initrd" && find . | "$busybox" cpio -o -H newc 2>/dev/null | gzip -1 > "$work/initrd.img")
cp "$work/kernel/boot/vmlinuz-$version" "$out/vmlinuz"
mv "$work/initrd.img" "$out/initrd.img"
echo "guest: kernel $version ($pkg), initrd $(du -h "$out/initrd.img" | cut -f1)"
