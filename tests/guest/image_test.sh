#!/usr/bin/env bash
# The guest image's cache (image.sh) with stand-ins for its slow steps: a
# second build finds the image made; two builds at once make it once and
# both use it; a killed build's temporary layer goes and is never used; a
# changed recipe makes a new image.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export BRELK_GUEST_CACHE="$work/cache" BRELK_GUEST_KERNEL="$work/kernel.sh" BRELK_GUEST_RUN="$work/run.py"

# The kernel's stand-in counts its builds; the boot's makes the prefix.
cat > "$work/kernel.sh" <<'STUB'
#!/bin/sh
echo built >> "$BRELK_GUEST_CACHE/../kernel-builds"
echo kernel > "$1/vmlinuz"; echo initrd > "$1/initrd.img"
STUB
chmod +x "$work/kernel.sh"
cat > "$work/run.py" <<'STUB'
import sys
image = sys.argv[sys.argv.index("--image") + 1]
with open(image + "/prefix.tar", "a") as f:
    f.write(open(image + "/vmlinuz").read().strip() + " prefix\n")
STUB

builds() { wc -l < "$work/kernel-builds" 2>/dev/null || echo 0; }

# Two builds at once: one kernel, one image, both links to it.
# The test holds the machine's build lock until both wait for it, so they
# start together whatever the scheduling.
mkdir -p "$BRELK_GUEST_CACHE"
exec 8>"$BRELK_GUEST_CACHE/.build.lock"
flock 8
inode="$(stat -c %i "$BRELK_GUEST_CACHE/.build.lock")"
"$here/image.sh" "$work/a/guest" > "$work/a.log" 2>&1 8>&- &
first=$!
"$here/image.sh" "$work/b/guest" > "$work/b.log" 2>&1 8>&- &
second=$!
for _ in $(seq 600); do  # a bound on a hang only: waits for both waiters
    [ "$(grep -c -- "-> FLOCK.*:$inode " /proc/locks)" -ge 2 ] && break
    sleep 0.1
done
[ "$(grep -c -- "-> FLOCK.*:$inode " /proc/locks)" -ge 2 ] || fail "the builds never waited for the lock"
exec 8>&-
wait "$first" || { cat "$work/a.log"; fail "first build"; }
wait "$second" || { cat "$work/b.log"; fail "second build"; }
[ "$(builds)" -eq 1 ] || fail "two builds at once made the kernel $(builds) times"
[ "$(readlink "$work/a/guest")" = "$(readlink "$work/b/guest")" ] || fail "the two builds use different images"
image="$(readlink "$work/a/guest")"
case "$image" in "$BRELK_GUEST_CACHE"/image-*) ;; *) fail "image outside the cache: $image" ;; esac
[ "$(cat "$image/prefix.tar")" = "kernel prefix" ] && [ -f "$image/initrd.img" ] \
    || fail "image not made whole: $(cat "$image/prefix.tar")"

# A killed build's leftover layer is removed, not used; the image is reused.
mkdir "$BRELK_GUEST_CACHE/.kernel-0000.killed" "$BRELK_GUEST_CACHE/.image-0000.killed"
"$here/image.sh" "$work/c/guest" > "$work/c.log" 2>&1 || { cat "$work/c.log"; fail "third build"; }
[ "$(builds)" -eq 1 ] || fail "a made image was built again"
[ "$(readlink "$work/c/guest")" = "$image" ] || fail "a third build uses another image"
[ ! -e "$BRELK_GUEST_CACHE/.kernel-0000.killed" ] && [ ! -e "$BRELK_GUEST_CACHE/.image-0000.killed" ] \
    || fail "a killed build's temporary layer was left"

# A changed recipe: a new kernel and image, the old one untouched.
echo "# changed" >> "$work/kernel.sh"
"$here/image.sh" "$work/c/guest" > "$work/d.log" 2>&1 || { cat "$work/d.log"; fail "build of a changed recipe"; }
[ "$(builds)" -eq 2 ] || fail "a changed recipe did not build anew"
[ "$(readlink "$work/c/guest")" != "$image" ] && [ -f "$image/prefix.tar" ] || fail "a changed recipe reused or lost the old image"
echo "guest image cache: ok"
