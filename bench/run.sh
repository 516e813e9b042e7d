#!/usr/bin/env bash
# Times the installer against the standard tools doing the same job,
# interleaved (bench/interleave.py): the Windows program under Wine beside
# Wine's own `cmd /c move`, and the POSIX program beside `mv`, each on ext4
# (the work folder) and on XFS (an image on a loop device, as root), each
# run on a fresh copy of its package, every layout checked after each run.
# Appends one JSON line per set to RESULTS/interleaved.jsonl and prints the
# tables (bench/report.py).
#
#   bench/run.sh [windows|posix|all]
#
# Environment:
#   BENCH_DIR       the work folder (default build/bench; on ext4 for the ext4 rows)
#   BENCH_FS        "ext4 xfs" (default), or one of them
#   BENCH_ROUNDS    rounds of each set (default 3)
#   BENCH_QUICK=1   every package a tenth of its size, one round: a check of the bench itself
#   BENCH_WIN       the Windows programs, "LABEL=PATH ..." (default: build/win64's, built here)
#   BENCH_WIN_PACKAGES, BENCH_POSIX_PACKAGES   which packages (names in bench/packages.py)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/deps.sh"
brelk_need cmake ninja-build g++ g++-mingw-w64-x86-64 python3 xfsprogs wine64

what="${1:-all}"
work="${BENCH_DIR:-$here/build/bench}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
# One run at a time in a work folder: they would share its copies and its XFS image.
exec 9>"$work/.lock"
flock -n 9 || { echo "another bench/run.sh is using $work" >&2; exit 1; }
results="$work/results"
mkdir -p "$results"
out="$results/interleaved.jsonl"
rounds="${BENCH_ROUNDS:-3}"
scale=1
if [ "${BENCH_QUICK:-0}" = 1 ]; then
    scale=10
    rounds="${BENCH_ROUNDS:-1}"
fi
fss="${BENCH_FS:-ext4 xfs}"
win_packages="${BENCH_WIN_PACKAGES:-w300 w3000 w10000}"
posix_packages="${BENCH_POSIX_PACKAGES:-typical h100000 namesakes}"

cd "$here"
nice cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELK_TESTS=OFF >/dev/null
nice cmake --build build/release --target brelk-install >/dev/null
brelk="$here/build/release/brelk-install"
if [ -z "${BENCH_WIN:-}" ]; then
    nice cmake --preset win64 >/dev/null
    nice cmake --build --preset win64 --target brelk-install >/dev/null
    BENCH_WIN="brelk-install.exe=$here/build/win64/brelk-install.exe"
fi

# One Wine prefix of the bench's own, its server kept running between runs
# (as a user's would be), so no run pays for starting it.
wine=/usr/lib/wine/wine64
export WINEPREFIX="$work/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
stop_wine() { wineserver -k 2>/dev/null || true; }
if [ "$what" != posix ]; then
    [ -d "$WINEPREFIX" ] || "$wine" wineboot -i >/dev/null 2>&1 9>&-
    wineserver -p 2>/dev/null 9>&- || true  # or it runs already; the server must not hold the lock
    trap stop_wine EXIT
fi
# The first program after a pause waits for Wine's services to start again
# (up to 10 s, seen in the first round of each set): before each set, each
# program once in an empty folder, untimed.
warm_wine() {
    rm -rf "$work/warm" && mkdir -p "$work/warm"
    for w in $BENCH_WIN; do (cd "$work/warm" && "$wine" "${w#*=}" >/dev/null 2>&1 9>&- || true); done
    (cd "$work/warm" && "$wine" cmd /c exit >/dev/null 2>&1 9>&- || true)
    rm -rf "$work/warm"
}

xfs="$work/xfs"
mount_xfs() {
    [ "$(id -u)" -eq 0 ] || { echo "XFS needs root (a loop device and a mount)" >&2; return 1; }
    mountpoint -q "$xfs" && return 0
    mkdir -p "$xfs"
    rm -f "$work/xfs.img"
    truncate -s 6G "$work/xfs.img"
    mkfs.xfs -q -f "$work/xfs.img"  # mkfs.xfs's defaults, reflink on
    mount -o loop "$work/xfs.img" "$xfs"
}
umount_xfs() { if mountpoint -q "$xfs"; then umount "$xfs"; fi; rm -f "$work/xfs.img"; }

dir_for() {  # FS: where that file system's packages and runs live
    if [ "$1" = xfs ]; then mount_xfs && echo "$xfs"; else echo "$work/ext4"; fi
}

package() {  # FS NAME: the package's folder on FS, made once
    local dir
    dir="$(dir_for "$1")/pkg/$2"
    [ -d "$dir" ] || python3 "$here/bench/packages.py" "$2" "$dir" "$scale" >&2
    echo "$dir"
}

cmd_move='mkdir INCLUDE & mkdir LIB & move *.h INCLUDE & move INCLUDE\mandelf.h . & move *.lib LIB'
job_mv='mkdir -p INCLUDE LIB && mv -- !(mandelf).h INCLUDE/ && mv -- *.lib LIB/'

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)" | tee "$results/load.start"
for fs in $fss; do
    if ! base="$(dir_for "$fs")"; then
        echo "== $fs skipped" >&2
        continue
    fi
    mkdir -p "$base"
    if [ "$what" != posix ]; then
        for p in $win_packages; do
            pkg="$(package "$fs" "$p")"
            specs=()
            for w in $BENCH_WIN; do
                specs+=("${w%%=*}=$pkg=$wine '${w#*=}'")
            done
            specs+=("cmd /c move=$pkg=$wine cmd /c '$cmd_move'")
            warm_wine
            python3 "$here/bench/interleave.py" "$out" "windows.$p.$fs" "$rounds" "$base" "${specs[@]}"
        done
    fi
    if [ "$what" != windows ]; then
        for p in $posix_packages; do
            pkg="$(package "$fs" "$p")"
            mvpkg="$pkg"
            # The like job for mv: its INCLUDE holds namesakes of the same
            # case, which it replaces as the installer replaces its own.
            [ "$p" = namesakes ] && mvpkg="$(package "$fs" namesakes_same_case)"
            python3 "$here/bench/interleave.py" "$out" "posix.$p.$fs" "$rounds" "$base" \
                "brelk-install=$pkg='$brelk'" "mv=$mvpkg=$job_mv"
        done
    fi
    [ "$fs" = xfs ] && umount_xfs
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee "$results/load.end"
python3 "$here/bench/report.py" "$out"
