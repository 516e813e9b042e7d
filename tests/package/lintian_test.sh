#!/usr/bin/env bash
# The .deb under Debian's own checker: any error or warning fails, as does a
# copyright file it cannot read as machine-readable. Beside lintian, what it
# does not look at: the compressed page is the source page, reproducibly;
# the changelog's newest entry is the package's version; it depends on the C
# library alone (the program carries the C++ runtime in); the maintainer is
# the one configured (the project, unless a rebuild names another), named
# with an address that is no placeholder.
#   lintian_test.sh PACKAGES-DIR MANPAGE MAINTAINER
set -euo pipefail
packages="$1"
page="$2"
want_maintainer="$3"
debs=("$packages"/brelk-install_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "want one brelk-install .deb in $packages"; exit 1; }
deb="${debs[0]}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Root only silences lintian's own notice; the checks are the same.
as_root=()
[ "$(id -u)" -ne 0 ] || as_root=(--allow-root)
status=0
lintian "${as_root[@]}" --display-info --pedantic --display-experimental "$deb" >"$work/tags" 2>&1 || status=$?
cat "$work/tags"
# Errors, warnings and anything lintian says beyond its tags fail; info,
# pedantic and experimental tags do not, except that the copyright file
# must be one lintian reads as machine-readable.
bad="$(grep -vE '^[IPX]: ' "$work/tags" || true)"
bad+="$(grep -E ' (no-dep5-copyright|unknown-copyright-format-uri)( |$)' "$work/tags" || true)"
[ -z "$bad" ] || fail "lintian: $bad"
[ "$status" -eq 0 ] || fail "lintian: exit status $status"

dpkg-deb -x "$deb" "$work/root"
got="$(cd "$work/root" && find . -type f | sort | tr '\n' ' ')"
want="./usr/bin/brelk-install ./usr/share/doc/brelk-install/changelog.gz ./usr/share/doc/brelk-install/copyright ./usr/share/man/man1/brelk-install.1.gz "
[ "$got" = "$want" ] || fail "the .deb holds: $got"
# Reproducible: exactly what gzip -n9 makes of the source page, no name or time in it.
gzip -n9 -c "$page" | cmp - "$work/root/usr/share/man/man1/brelk-install.1.gz" \
    || fail "the compressed page is not gzip -n9 of $page"
version="$(dpkg-deb -f "$deb" Version)"
newest="$(gzip -dc "$work/root/usr/share/doc/brelk-install/changelog.gz" | dpkg-parsechangelog -l- -S Version)"
[ "$newest" = "$version" ] || fail "the changelog's newest entry is $newest, the package $version"
# The program links the C++ runtime in: a shared one needed again shows here.
depends="$(dpkg-deb -f "$deb" Depends)"
[[ "$depends" =~ ^libc6(\ \(\>=\ [0-9.~+-]+\))?$ ]] || fail "depends on more than the C library: $depends"
maintainer="$(dpkg-deb -f "$deb" Maintainer)"
[ "$maintainer" = "$want_maintainer" ] || fail "maintainer: $maintainer, want $want_maintainer"
[[ "$maintainer" =~ ^[^\<]*[^\<\ ]\ \<[^@\>]+@([^\>]+)\>$ ]] || fail "maintainer: $maintainer"
case "${BASH_REMATCH[1]}" in
example | example.* | *.example | localhost | *.localhost | *.invalid | *.test) fail "placeholder address: $maintainer" ;;
esac
echo "lintian: no error or warning; $(basename "$deb"): $got; maintainer $maintainer"
