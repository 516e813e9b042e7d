#!/usr/bin/env bash
# Builds every configuration and runs every test through CTest: the POSIX
# build (plain, then under AddressSanitizer and UndefinedBehaviorSanitizer),
# the Windows program under Wine (on a host that cannot execute 32-bit code,
# in a Debian guest under qemu-system-x86), the aarch64 build under user-mode
# emulation, the fuzz targets for a bounded time, and the packages (the
# native tests build the .deb and the Windows .zip into build/native/packages
# and install the .deb in a clean Debian root).
# BRELK_WINE_RUNNER=host|guest|win64 overrides where the Windows program runs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/deps.sh"
cd "$here"

# Packages are installed without their recommendations: Wine's box needs its
# fonts and X extensions, which it only recommends, so they are named here,
# for the 32-bit Wine too (which runs the PE32, on the host or in the guest).
# Wine comes first: where the host cannot execute 32-bit code, the guest's
# image is made from it (below) while the rest installs.
brelk_need wine wine64 wine32:i386 \
    fonts-wine libxrender1 libxrandr2 libxi6 libxcursor1 libxfixes3 libxinerama1 libxcomposite1 \
    libxrender1:i386 libxrandr2:i386 libxi6:i386 libxcursor1:i386 libxfixes3:i386 libxinerama1:i386 libxcomposite1:i386

# A host without a 32-bit mode runs the 32-bit program in a guest that runs
# the host's own root file system, 32-bit Wine included; only its kernel is
# fetched, on first use.
runner="${BRELK_WINE_RUNNER:-auto}"
image_build=""
if [ "$runner" = guest ] || { [ "$runner" = auto ] && ! /usr/lib/wine/wine --version >/dev/null 2>&1; }; then
    brelk_need qemu-system-x86 e2fsprogs python3
    # The guest's image (its kernel, and its Wine prefix made in a first
    # boot: minutes, on a fresh machine) needs none of the builds, nor any
    # package but Wine's and qemu's: made beside the installs and the
    # builds, where CTest's guest.image then finds it (image.sh takes a
    # lock: one build at a time).
    image_log="$(mktemp)"
    tests/guest/image.sh build/native/guest >"$image_log" 2>&1 &
    image_build=$!
fi

# The rest in one install (each costs its own pass over the package lists
# and the triggers: the manual pages' index among them).
rest=(cmake ninja-build g++ libgtest-dev libgmock-dev python3 valgrind file xauth
    clang libclang-rt-14-dev
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 g++-aarch64-linux-gnu qemu-user-static googletest
    xvfb xdotool imagemagick)
# Packaging and its tests: the .deb's dependencies, Debian's checker of
# packages, the manual page's lint, a clean Debian root to install the .deb
# into, the Windows .zip.
rest+=(dpkg-dev lintian mandoc man-db groff-base mmdebstrap gpg unzip)
# Signing the Windows program, with a throwaway key in the test.
rest+=(osslsigncode openssl)
# The power-loss tests: the FUSE recorder below a loop device, both file systems.
rest+=(pkg-config libfuse3-dev fuse3 mount e2fsprogs xfsprogs)
# The file-system matrix: btrfs, FAT32, exFAT and NTFS (their FUSE servers
# and mkfs), and sshfs with an sshd of the test's own.
rest+=(btrfs-progs dosfstools fusefat exfatprogs exfat-fuse ntfs-3g sshfs openssh-client openssh-server)
brelk_need "${rest[@]}"

# How many tests CTest runs at once (BRELK_CTEST_JOBS=4 scripts/test.sh).
jobs="${BRELK_CTEST_JOBS:-2}"

echo "== packages in place (at $SECONDS s)"
for preset in win32 win64; do
    echo "== $preset (at $SECONDS s)"
    cmake --preset "$preset" >/dev/null
    # Where the PE32 runs in the guest, the Windows layer's own tests run
    # the 64-bit image on the host: the PE32's build of them is not needed.
    targets=()
    [ "$preset" != win32 ] || [ -z "$image_build" ] || targets=(--target brelk-install spawn fp_box_test)
    cmake --build --preset "$preset" "${targets[@]}"
done
echo "== win32 program: $(file -b build/win32/brelk-install.exe), $(stat -c %s build/win32/brelk-install.exe) bytes"

status=0
echo "== native (at $SECONDS s)"
log="$(mktemp)"
cmake --preset native -DBRELK_TESTS=ON \
    -DBRELK_WIN32_EXE="$here/build/win32/brelk-install.exe" \
    -DBRELK_WIN64_EXE="$here/build/win64/brelk-install.exe" -DBRELK_WINE_RUNNER="$runner" >"$log" || { cat "$log"; exit 1; }
grep -E 'Wine tests|emulation' "$log" || true  # which path CMake chose
rm -f "$log"
cmake --build --preset native

# The other configurations (sanitize, aarch64, fuzz: each built, then
# tested) run one after another beside the native tests, which end with a
# long stretch in the emulated guest that leaves the host's cores partly
# idle; at a lower priority, so the native tests keep the cores they ask
# for. Each one's output is shown, in order, once the native tests are done.
others="$(mktemp -d)"
trap 'rm -rf "$others"' EXIT
(
    for preset in sanitize aarch64 fuzz; do
        {
            echo "== $preset (built and run beside the native tests, from $SECONDS s)"
            tests=""
            [ "$preset" != sanitize ] || tests="-DBRELK_TESTS=ON"
            if ! cmake --preset "$preset" $tests >/dev/null || ! nice -n 10 cmake --build --preset "$preset"; then
                echo "$preset could not be configured or built"
                echo build >"$others/$preset.status"
                continue
            fi
            echo "== $preset built (at $SECONDS s)"
            nice -n 10 ctest --preset "$preset" -j "$jobs" && echo 0 >"$others/$preset.status" \
                || echo 1 >"$others/$preset.status"
            echo "== $preset done (at $SECONDS s)"
        } >"$others/$preset.log" 2>&1
    done
) &
others_run=$!

# The native tests start while the guest's image may still be in the
# making: CTest's guest.image waits for that build (image.sh's lock) and
# then finds the image made, while the host's own tests run.
# In the guest, a test's client only waits for its job, and the guest runs
# two at once: one more test at a time keeps the host's cores busy.
native_jobs="$jobs"
[ -z "$image_build" ] || native_jobs=$((jobs + 1))
echo "== native tests (at $SECONDS s)"
ctest --preset native -j "$native_jobs" || status=1

echo "== native tests done (at $SECONDS s)"
if [ -n "$image_build" ]; then
    # Its failure is reported by guest.image, which tries again.
    wait "$image_build" || echo "== the guest's image could not be made beside the builds:"
    cat "$image_log"
    rm -f "$image_log"
fi
wait "$others_run" || true
for preset in sanitize aarch64 fuzz; do
    cat "$others/$preset.log"
    case "$(cat "$others/$preset.status" 2>/dev/null || echo none)" in
        0) ;;
        build) exit 1 ;;
        *) status=1 ;;
    esac
done
echo "== all done (at $SECONDS s)"
exit "$status"
