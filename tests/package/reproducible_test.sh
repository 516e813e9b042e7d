#!/usr/bin/env bash
# Builds anyone can repeat: the source copied to another folder, built
# there again later, under another time zone, locale and umask, must give
# the very bytes this tree built: the Windows images, the POSIX program, and
# the packages (CPack runs under umask 022, as Debian's package builds do:
# the .deb's archive members take their mode from it).
#   reproducible_test.sh SOURCE-DIR NATIVE-BUILD-DIR WIN32-EXE [WIN64-EXE]
set -euo pipefail
src="$1"
native="$2"
win32="$3"
win64="${4:-}"
work="$(mktemp -d /tmp/brelk-rebuild.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The source as a clone would have it: what git tracks, and what it would
# add; elsewhere (a tarball's tree) everything but the build trees.
copy="$work/elsewhere/brelk-install-source"
mkdir -p "$copy"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$copy")
else
    (cd "$src" && tar --exclude=./build -cf - .) | tar -xf - -C "$copy"
fi

# Another builder: other zone, locale and umask; the compilers' outputs must not care.
rebuild() {
    (umask 0077; TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 "$@")
}
same() {  # same WHAT BUILT-HERE BUILT-AGAIN
    if cmp "$2" "$3"; then
        echo "same bytes: $1 ($(stat -c %s "$2") bytes)"
    else
        fail "$1 differs between $2 and $3"
    fi
}

for arch in i686 x86_64; do
    [ "$arch" = i686 ] && built="$win32" || built="$win64"
    [ -n "$built" ] || continue
    rebuild cmake -S "$copy" -B "$copy/build/$arch" -G Ninja --toolchain "$copy/cmake/mingw.cmake" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DBRELK_MINGW_PROCESSOR=$arch >"$work/configure.log" 2>&1 ||
        { cat "$work/configure.log"; fail "configure $arch"; }
    rebuild cmake --build "$copy/build/$arch" --target brelk-install >"$work/build.log" 2>&1 ||
        { cat "$work/build.log"; fail "build $arch"; }
    same "the Windows program ($arch)" "$built" "$copy/build/$arch/brelk-install.exe"
done

again="$copy/build/native"
rebuild cmake -S "$copy" -B "$again" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELK_TESTS=OFF \
    -DBRELK_WIN32_EXE="$copy/build/i686/brelk-install.exe" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configure native"; }
rebuild cmake --build "$again" --target brelk-install >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "build native"; }
same "the POSIX program" "$native/brelk-install" "$again/brelk-install"

(cd "$again" && umask 022 && TZ=Pacific/Kiritimati cpack >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack"; }
for p in "$native"/packages/*.deb "$native"/packages/*.zip; do
    [ -f "$p" ] || fail "no package $p"
    same "$(basename "$p")" "$p" "$again/packages/$(basename "$p")"
done
