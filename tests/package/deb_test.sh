#!/usr/bin/env bash
# The .deb on a clean Debian system: a fresh chroot unpacked from the cached
# minimal root, where apt-get installs the package and so checks its
# dependencies against what such a system has. The installed brelk-install
# is then run from PATH on the sample package and on one where a file must
# stay; man shows its page; removing the package takes its files away,
# its copyright and changelog too.
#   deb_test.sh PACKAGES-DIR ROOT.tar SAMPLE-DIR
set -euo pipefail
packages="$1"
root_tar="$2"
sample="$3"
[ "$(id -u)" -eq 0 ] || { echo "a chroot needs root"; exit 77; }

debs=("$packages"/brelk-install_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "want one brelk-install .deb in $packages"; exit 1; }
deb="${debs[0]}"

root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
tar -xf "$root_tar" -C "$root" --numeric-owner
inside() {
    chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 "$@"
}
fail() { echo "FAIL: $*"; exit 1; }

cp "$deb" "$root/tmp/"
inside apt-get install -y -q -o Dpkg::Use-Pty=0 --no-install-recommends "/tmp/$(basename "$deb")" \
    || fail "apt-get install of $(basename "$deb")"
[ "$(inside sh -c 'command -v brelk-install')" = /usr/bin/brelk-install ] || fail "brelk-install is not on PATH"
for f in copyright changelog.gz; do
    [ -s "$root/usr/share/doc/brelk-install/$f" ] || fail "/usr/share/doc/brelk-install/$f is not installed"
done

# Runs brelk-install from PATH in /tmp/$1 inside the root; sets out, err, status.
run_in() {
    status=0
    inside sh -c 'cd "$1" && exec brelk-install' sh "/tmp/$1" >"$root/out" 2>"$root/err" || status=$?
    out="$(cat "$root/out")"
    err="$(cat "$root/err")"
}
tree() { (cd "$root/tmp/$1" && find . -mindepth 1 | sort | tr '\n' ' '); }

cp -r "$sample" "$root/tmp/package"
run_in package
echo "sample package: exit $status, stdout '$out', stderr '$err'"
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$out" = "brelk-install: BRELK successfully installed!" ] || fail "stdout"
[ -z "$err" ] || fail "stderr"
want="./INCLUDE ./INCLUDE/brelk.h ./INCLUDE/brelkio.h ./INCLUDE/brelkmath.h ./LIB ./LIB/brelk.lib ./LIB/brelkm.lib ./README.TXT ./brelkcc.exe ./mandelf.h "
[ "$(tree package)" = "$want" ] || fail "tree: $(tree package)"
for f in brelk.h brelkio.h brelkmath.h; do cmp "$sample/$f" "$root/tmp/package/INCLUDE/$f"; done
for f in brelk.lib brelkm.lib; do cmp "$sample/$f" "$root/tmp/package/LIB/$f"; done
for f in README.TXT brelkcc.exe mandelf.h; do cmp "$sample/$f" "$root/tmp/package/$f"; done

# A folder standing where a header must go: the header stays, exit 1.
mkdir -p "$root/tmp/blocked/INCLUDE/x.h"
printf x >"$root/tmp/blocked/x.h"
printf z >"$root/tmp/blocked/z.lib"
run_in blocked
echo "blocked package: exit $status, stderr '$err'"
[ "$status" -eq 1 ] || fail "exit status $status"
[ -z "$out" ] || fail "stdout"
case "$err" in
"brelk-install: BRELK was not completely installed: 1 file could not be moved and was left in place"*) ;;
*) fail "stderr" ;;
esac
[ "$(tree blocked)" = "./INCLUDE ./INCLUDE/x.h ./LIB ./LIB/z.lib ./x.h " ] || fail "tree: $(tree blocked)"

inside env MANWIDTH=80 man -P cat brelk-install >"$root/man.txt" 2>&1 || fail "man brelk-install: $(cat "$root/man.txt")"
grep -q '^SAFETY OF FILES' "$root/man.txt" || fail "man brelk-install shows another page"
echo "man brelk-install: $(grep -c '' "$root/man.txt") lines"

inside apt-get remove -y -q -o Dpkg::Use-Pty=0 brelk-install >/dev/null || fail "apt-get remove"
for f in /usr/bin/brelk-install /usr/share/man/man1/brelk-install.1.gz /usr/share/doc/brelk-install; do
    [ ! -e "$root$f" ] || fail "$f is still there after removal"
done
echo "installed, run from PATH, read with man and removed in a clean root"
