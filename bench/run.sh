#!/usr/bin/env bash
# Times brelk-install against the standard tools doing the same job, on a
# typical and a large package of random bytes (fixed seed), each run on a
# fresh copy; repeats the large package on XFS, where copies can share
# blocks; records peak memory; prints one table and writes it to
# docs/performance.md.
#
#   bench/run.sh            (as root for the XFS part; BENCH_DIR sets the work folder,
#                           BENCH_XFS=0 skips XFS, BENCH_RUNS, BENCH_LARGE_RUNS and
#                           BENCH_HUGE_RUNS the runs of the small, large and 100,000-header rows)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/deps.sh"
brelk_need cmake ninja-build g++ hyperfine rsync time xfsprogs python3

work="${BENCH_DIR:-$here/build/bench}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
results="$work/results"
rm -rf "$results"
mkdir -p "$results"

# The program as shipped, and a copy without the stable-storage flushes,
# built only to show what durability costs.
cd "$here"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELK_TESTS=OFF >/dev/null
cmake --build build/release --target brelk-install >/dev/null
cmake -S . -B build/noflush -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRELK_TESTS=OFF -DBRELK_NO_FLUSH=ON >/dev/null
cmake --build build/noflush --target brelk-install >/dev/null
brelk="$here/build/release/brelk-install"
noflush="$here/build/noflush/brelk-install"

make_package() {  # DIR HEADERS LIBS [upper: INCLUDE holds each header's upper-case namesake]
    rm -rf "$1"
    mkdir -p "$1"
    python3 - "$1" "$2" "$3" "${4:-}" <<'EOF'
import os, random, sys
root, headers, libs, upper = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "upper"
r = random.Random(20261211)
def put(name, size):
    with open(os.path.join(root, name), "wb") as f:
        f.write(r.randbytes(size))
if upper:
    os.mkdir(os.path.join(root, "INCLUDE"))
for i in range(headers):
    put("h%05d.h" % i, r.randint(6 * 1024, 10 * 1024))
    if upper:
        put("INCLUDE/H%05d.H" % i, r.randint(1024, 4 * 1024))
for i in range(libs):
    put("l%04d.lib" % i, r.randint(300 * 1024, 500 * 1024))
put("mandelf.h", 4096)
for name in ("README.TXT", "brelkcc.exe", "notes.txt", "setup.cfg"):
    put(name, r.randint(1024, 64 * 1024))
EOF
}

# The same job by each tool, in a directory W holding a fresh copy.
job_mv='cd W && mkdir -p INCLUDE LIB && mv -- !(mandelf).h INCLUDE/ && mv -- *.lib LIB/'
job_cp='cd W && mkdir -p INCLUDE LIB && cp -p -- !(mandelf).h INCLUDE/ && cp -p -- *.lib LIB/ && rm -f -- !(mandelf).h *.lib'
job_cp_sync='cd W && mkdir -p INCLUDE LIB && cp -p -- !(mandelf).h INCLUDE/ && cp -p -- *.lib LIB/ && sync && rm -f -- !(mandelf).h *.lib'
job_rsync='cd W && mkdir -p INCLUDE LIB && rsync -a --fsync --remove-source-files -- !(mandelf).h INCLUDE/ && rsync -a --fsync --remove-source-files -- *.lib LIB/'
job_reflink='cd W && mkdir -p INCLUDE LIB && cp -p --reflink=always -- !(mandelf).h INCLUDE/ && cp -p --reflink=always -- *.lib LIB/ && sync && rm -f -- !(mandelf).h *.lib'

bench() {  # NAME PACKAGE-DIR FS-DIR RUNS [extra jobs...]
    local name="$1" package="$2" dir="$3" runs="$4"
    shift 4
    local w="$dir/W"
    local sub="s#W#$w#g"
    local cmds=(
        -n brelk-install "cd '$w' && '$brelk' >/dev/null"
        -n "brelk-install, no flush" "cd '$w' && '$noflush' >/dev/null"
        -n "mv" "bash -O extglob -c '$(sed "$sub" <<<"$job_mv")'"
        -n "cp -p, rm" "bash -O extglob -c '$(sed "$sub" <<<"$job_cp")'"
        -n "cp -p, sync, rm" "bash -O extglob -c '$(sed "$sub" <<<"$job_cp_sync")'"
        -n "rsync --fsync" "bash -O extglob -c '$(sed "$sub" <<<"$job_rsync")'"
    )
    if [ "${1:-}" = reflink ]; then
        cmds+=(-n "cp -p --reflink=always, sync, rm" "bash -O extglob -c '$(sed "$sub" <<<"$job_reflink")'")
    fi
    echo "== $name"
    hyperfine --style basic --runs "$runs" --warmup 1 \
        --prepare "rm -rf '$w' && cp -a '$package' '$w' && sync" \
        --export-json "$results/$name.json" "${cmds[@]}"
    rm -rf "$w"
}

peak_memory() {  # NAME PACKAGE-DIR FS-DIR
    local w="$3/W"
    rm -rf "$w" && cp -a "$2" "$w" && sync
    (cd "$w" && /usr/bin/time -v "$brelk" >/dev/null 2>"$results/$1.time") || true
    grep "Maximum resident set size" "$results/$1.time" | awk '{print $NF}' >"$results/$1.rss"
    rm -rf "$w" && cp -a "$2" "$w" && sync
    /usr/bin/time -v bash -O extglob -c "$(sed "s#W#$w#g" <<<"$job_mv")" >/dev/null 2>"$results/$1.mv.time" || true
    grep "Maximum resident set size" "$results/$1.mv.time" | awk '{print $NF}' >"$results/$1.mv.rss"
    rm -rf "$w"
}

# Only brelk-install and mv, for the packages of many headers.
bench_mv() {  # NAME PACKAGE-DIR FS-DIR RUNS
    local w="$3/W"
    echo "== $1"
    hyperfine --style basic --runs "$4" --warmup 1 \
        --prepare "rm -rf '$w' && cp -a '$2' '$w' && sync" \
        --export-json "$results/$1.json" \
        -n brelk-install "cd '$w' && '$brelk' >/dev/null" \
        -n mv "bash -O extglob -c '$(sed "s#W#$w#g" <<<"$job_mv")'"
    rm -rf "$w"
}

# Peak extra disk space during one run: the file system's used blocks,
# sampled while the run goes on, against before it.
peak_space() {  # NAME PACKAGE-DIR FS-DIR
    local w="$3/W"
    rm -rf "$w" && cp -a "$2" "$w" && sync
    local base peak used pid
    base=$(stat -f -c '%b %f %S' "$w" | awk '{printf "%.0f\n", ($1 - $2) * $3}')
    peak=$base
    (cd "$w" && "$brelk" >/dev/null) &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        used=$(stat -f -c '%b %f %S' "$w" | awk '{printf "%.0f\n", ($1 - $2) * $3}')
        [ "$used" -gt "$peak" ] && peak=$used
    done
    wait "$pid" || true
    echo $(( (peak - base) / 1024 )) >"$results/$1.space"
    du -sk "$2" | awk '{print $1}' >"$results/$1.size"
    rm -rf "$w"
}

# A 1 GiB header that is nearly all hole, with a second name so that it is
# really copied: the copy must stay as sparse as its source.
sparse_header() {
    local w="$work/sparse"
    rm -rf "$w" && mkdir -p "$w"
    printf head >"$w/sparse.h"
    truncate -s 1G "$w/sparse.h"
    ln "$w/sparse.h" "$w/sparse.second"
    (cd "$w" && "$brelk" >/dev/null) || true
    du -k "$w/INCLUDE/sparse.h" | awk '{print $1}' >"$results/sparse.kib"
    rm -rf "$w"
}

make_package "$work/typical" 300 40
make_package "$work/large" 10000 500
make_package "$work/sample" 0 0
cp -a "$here/examples/package/." "$work/sample/"
# Let the packages' own writes reach the disk before anything is timed.
sync

make_package "$work/h1000" 1000 10
make_package "$work/h10000" 10000 10
make_package "$work/h100000" 100000 10
make_package "$work/upper10000" 10000 10 upper
sync

# The machine may be shared: its load is recorded beside the results.
cut -d' ' -f1-3 /proc/loadavg >"$results/load.before"
bench typical "$work/typical" "$work" "${BENCH_RUNS:-10}"
bench large "$work/large" "$work" "${BENCH_LARGE_RUNS:-5}"
bench sample "$work/sample" "$work" 20
bench_mv h1000 "$work/h1000" "$work" "${BENCH_RUNS:-10}"
bench_mv h10000 "$work/h10000" "$work" "${BENCH_LARGE_RUNS:-5}"
bench_mv upper10000 "$work/upper10000" "$work" "${BENCH_LARGE_RUNS:-5}"
bench_mv h100000 "$work/h100000" "$work" "${BENCH_HUGE_RUNS:-3}"
cut -d' ' -f1-3 /proc/loadavg >"$results/load.after"
for name in typical large h1000 h10000 upper10000 h100000; do
    peak_memory "$name" "$work/$name" "$work"
done
peak_space typical "$work/typical" "$work"
peak_space large "$work/large" "$work"
sparse_header

# Why XFS was not measured, when it was not: the run's own reason, never a guess.
xfs_note="skipped (BENCH_XFS=0)"
[ "${BENCH_XFS:-1}" = 1 ] && xfs_note="not run as root"
[ "${BENCH_XFS:-1}" = 1 ] && [ "$(id -u)" -eq 0 ] && xfs_note="the XFS image could not be made or mounted"
if [ "${BENCH_XFS:-1}" = 1 ] && [ "$(id -u)" -eq 0 ] && mkdir -p "$work/xfs" && rm -f "$work/xfs.img" &&
    truncate -s 3G "$work/xfs.img" && mkfs.xfs -q -m reflink=1 "$work/xfs.img" &&
    mount -o loop "$work/xfs.img" "$work/xfs" 2>"$results/xfs-mount.log"; then
    cp -a "$work/large" "$work/xfs/large"
    bench large-xfs "$work/xfs/large" "$work/xfs" 5 reflink
    umount "$work/xfs"
    xfs_note="measured"
else
    echo "== XFS skipped: $xfs_note ($(cat "$results/xfs-mount.log" 2>/dev/null))"
fi
rm -f "$work/xfs.img"

python3 - "$results" "$here/docs/performance.md" "$xfs_note" <<'EOF'
import datetime, json, os, platform, statistics, subprocess, sys
results, out, xfs_note = sys.argv[1], sys.argv[2], sys.argv[3]

def cpu():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()

fs = subprocess.run(["df", "-T", results], capture_output=True, text=True).stdout.split("\n")[1].split()[1]
lines = ["# Performance", "",
         "Measured by `bench/run.sh` on %s: %d cores (%s), %s GiB of memory, work folder on %s. "
         "Median wall time of each command over fresh copies of the package (hyperfine), and its ratio "
         "to brelk-install's." % (datetime.date.today().isoformat(), os.cpu_count(), cpu(),
                                 round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30), fs), ""]
load = [open(os.path.join(results, "load." + k)).read().split() for k in ("before", "after")
        if os.path.exists(os.path.join(results, "load." + k))]
if load:
    lines += ["Load average (1, 5, 15 minutes) when the timing began: %s; when it ended: %s." %
              (", ".join(load[0]), ", ".join(load[-1])), ""]
sizes = {"sample": "the bundled sample package", "typical": "300 headers of about 8 KB, 40 libraries of about 400 KB",
         "large": "10,000 headers, 500 libraries", "large-xfs": "the large package on XFS (reflink)",
         "h1000": "1,000 headers, 10 libraries", "h10000": "10,000 headers, 10 libraries",
         "h100000": "100,000 headers, 10 libraries",
         "upper10000": "10,000 headers over an INCLUDE holding their upper-case namesakes, 10 libraries"}
for name in ("sample", "typical", "large", "large-xfs", "h1000", "h10000", "upper10000", "h100000"):
    path = os.path.join(results, name + ".json")
    if not os.path.exists(path):
        continue
    runs = json.load(open(path))["results"]
    base = statistics.median(runs[0]["times"])
    mv = [statistics.median(r["times"]) for r in runs if r["command"] == "mv"]
    lines += ["## %s: %s" % (name, sizes[name]), "",
              "| command | median (s) | ratio to brelk-install | ratio to mv |", "|---|---:|---:|---:|"]
    for r in runs:
        m = statistics.median(r["times"])
        lines.append("| %s | %.3f | %.2f | %s |" % (r["command"], m, m / base, "%.2f" % (m / mv[0]) if mv else "—"))
    lines.append("")
def kib(name):
    p = os.path.join(results, name)
    return open(p).read().strip() if os.path.exists(p) else ""
rss = [(k, kib(k + ".rss"), kib(k + ".mv.rss")) for k in ("typical", "large", "h1000", "h10000", "upper10000", "h100000")
       if kib(k + ".rss")]
if rss:
    lines += ["## Peak memory", "", "Maximum resident set of one run, and of `mv` doing the same job (with the shell "
              "that expands its names).", "",
              "| package | brelk-install (KiB) | mv (KiB) |", "|---|---:|---:|"]
    lines += ["| %s | %s | %s |" % r for r in rss]
    lines.append("")
space = [(k, open(os.path.join(results, k + ".size")).read().strip(), open(os.path.join(results, k + ".space")).read().strip())
         for k in ("typical", "large") if os.path.exists(os.path.join(results, k + ".space"))]
if space:
    lines += ["## Peak extra disk space during a run (sampled)", "", "| package | package size (KiB) | peak extra (KiB) |",
              "|---|---:|---:|"]
    lines += ["| %s | %s | %s |" % s for s in space]
    lines.append("")
p = os.path.join(results, "sparse.kib")
if os.path.exists(p):
    lines += ["A 1 GiB sparse header, really copied (it has a second name): %s KiB allocated to its copy." %
              open(p).read().strip(), ""]
if xfs_note != "measured":
    lines += ["XFS: not measured in this run: %s. Run as root, bench/run.sh mounts an XFS image and measures it, "
              "as the tests do." % xfs_note, ""]
text = "\n".join(lines)
open(out, "w").write(text)
print(text)
EOF
