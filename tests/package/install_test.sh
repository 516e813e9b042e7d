#!/usr/bin/env bash
# `cmake --install` into an empty prefix: the program in bin/, its manual
# page in share/man/man1/, nothing else (the Windows program is only
# packed into its .zip). The installed program sorts the sample package.
#   install_test.sh CMAKE BUILD-DIR MANPAGE SAMPLE-DIR
set -euo pipefail
cmake="$1"
build="$2"
page="$3"
sample="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
got="$(cd "$work/prefix" && find . -type f | sort | tr '\n' ' ')"
want="./bin/brelk-install ./share/man/man1/brelk-install.1 "
[ "$got" = "$want" ] || { echo "installed: $got"; echo "want:      $want"; exit 1; }
[ -x "$work/prefix/bin/brelk-install" ] || { echo "bin/brelk-install is not executable"; exit 1; }
cmp "$page" "$work/prefix/share/man/man1/brelk-install.1"

cp -r "$sample" "$work/package"
out="$(cd "$work/package" && PATH="$work/prefix/bin:$PATH" brelk-install)"
[ "$out" = "brelk-install: BRELK successfully installed!" ] || { echo "got: $out"; exit 1; }
[ -f "$work/package/INCLUDE/brelk.h" ] && [ -f "$work/package/LIB/brelk.lib" ] || { echo "not sorted"; exit 1; }
echo "installed: $got"
