#!/usr/bin/env python3
"""Power-loss test: records every write and flush a file system sends to its
disk while a package is sorted, rebuilds the disk as a power loss could have
left it, and checks that no file of the package was lost.

  powerloss.py CASE --recorder PATH [--tagger PATH] [--program PATH]

CASE is BUILD.FS[.VARIANT] from CASES below. The run:
  1. a sparse image served by the recorder (FUSE, direct I/O) under a loop
     device with direct I/O, so every write and cache flush reaches the log
     in order; for a known sequence of fsyncs and a sync, and again for the
     whole run, the log must hold as many flushes as the loop device counts
     (and at least one per fsync), or the test stops;
  2. the file system made and mounted, the package written and synced, then
     the image copied and the log started afresh (the mark);
  3. the program run in the package directory, with background commits and
     writeback made frequent (ext4 and btrfs commit=1, XFS log flush every second,
     dirty data written after a second); then the package directory is
     fsynced, which commits the file system's journal as a background commit
     right after the run would, and the file system unmounted;
  4. crash images: the disk at flush points, and with a subset of the
     writes between two flushes (all subsets where few, else a sample).
     Every flush point is taken where a run has few; otherwise every one
     around a narrow window (the last before and the three after each tag
     that the tagger, preloaded into the program, logged right before a
     rename over an existing file, a new file, a deletion, a link or a
     flush the program asked for: a replacement or a real copy; of each
     kind of tag, 16 windows spread over the run where it has more), and
     an even sample of the rest;
  5. each image: fsck (ext4) or the log replay (XFS; with xfs_repair -n
     when exhaustive; btrfs, whose log tree a writable mount replays, with
     btrfs check first when exhaustive), a mount (read-only but for btrfs),
     and every file looked for, its bytes
     whole, at the top level, in INCLUDE or in LIB (by name, whatever way
     the program placed it). One loop device serves every image, its cache
     dropped between them, and the mounts are made in this process.

No clock decides a result: time limits only guard against a hang, and the
sample is drawn from a fixed seed and from the tags' places in the log. BRELK_POWERLOSS=exhaustive takes every
flush point and many more subsets, BRELK_POWERLOSS=small fewer (SAMPLE).
The figures go to standard output and, as a JSON line, to the file
BRELK_POWERLOSS_RESULTS names; BRELK_POWERLOSS_KEEP names where to keep
the recorded log.
"""
import argparse
import bisect
import ctypes
import fcntl
import glob
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CONTROL_RECORDINGS = 3  # recordings of a careless control, until one loses files
SOURCE = os.path.dirname(os.path.dirname(HERE))

# build.fs.variant -> (file system, mount options, package variant).
# Variants: plain; links (every file has a second name, so the program must
# really copy it); old-include (INCLUDE and LIB hold older versions, which
# the program replaces); links-old (both: real copies replace older files).
EXT4 = {"ordered": "data=ordered", "writeback": "data=writeback",
        "noauto_da_alloc": "data=ordered,noauto_da_alloc"}
CASES = {}
for build in ("posix", "win32"):
    for name, opts in EXT4.items():
        CASES["%s.ext4.%s" % (build, name)] = ("ext4", opts, "plain")
    CASES["%s.xfs" % build] = ("xfs", "", "plain")
for build in ("posix", "win32"):
    # btrfs: copy-on-write, its own log tree for fsyncs, and a real copy
    # that clones its source's blocks, as the program asks for first.
    CASES["%s.btrfs" % build] = ("btrfs", "", "plain")
    CASES["%s.btrfs.realcopy" % build] = ("btrfs", "", "links")
    CASES["%s.btrfs.old_include" % build] = ("btrfs", "", "old-include")
for build in ("posix", "win32"):
    CASES["%s.ext4.realcopy" % build] = ("ext4", EXT4["ordered"], "links")
    CASES["%s.xfs.realcopy" % build] = ("xfs", "", "links")
    CASES["%s.ext4.old_include" % build] = ("ext4", EXT4["ordered"], "old-include")
    CASES["%s.xfs.old_include" % build] = ("xfs", "", "old-include")
    CASES["%s.ext4.realcopy_old_include" % build] = ("ext4", EXT4["ordered"], "links-old")
CASES["control.ext4"] = ("ext4", EXT4["ordered"], "plain")
CASES["control.btrfs"] = ("btrfs", "", "plain")

IMAGE_SIZE = {"ext4": 128 << 20, "xfs": 320 << 20, "btrfs": 256 << 20}  # XFS refuses less than 300 MB
SYSCTLS = {  # background commits and writeback within the test's time
    "/proc/sys/vm/dirty_expire_centisecs": "100",
    "/proc/sys/vm/dirty_writeback_centisecs": "50",
    "/proc/sys/fs/xfs/xfssyncd_centisecs": "100",
}
GUARD = 300  # seconds; a hang guard for any one step, never a result
PROBE_FSYNCS = 5  # the recorder's own check: fsyncs of new data, then a sync


def work_root():
    """Memory-backed when there is room for four images: the checks then
    cost no disk I/O."""
    try:
        st = os.statvfs("/dev/shm")
        if st.f_bavail * st.f_frsize >= 2 << 30:
            return "/dev/shm"
    except OSError:
        pass
    return os.environ.get("TMPDIR") or "/tmp"


def say(*a):
    print(*a, flush=True)


def skip(reason):
    say("SKIPPED: " + reason)
    sys.exit(0)


def run(argv, check=True, **kw):
    kw.setdefault("timeout", GUARD)
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    p = subprocess.run(argv, **kw)
    if check and p.returncode != 0:
        raise RuntimeError("%s: exit %d\n%s" % (" ".join(argv), p.returncode,
                                                (p.stdout or b"").decode(errors="replace")))
    return p


# --- the package -----------------------------------------------------------

def package(variant, seed=17):
    """The package's files (name -> bytes), what stands in INCLUDE and LIB
    beforehand, and what must survive: name -> bytes."""
    rng = random.Random(seed)
    # One file of 1 MiB, the rest up to 64 KiB: every size class a write
    # can take (within a block, across blocks and extents), while each of the
    # hundreds of crash images reads all of them back.
    sizes = [1, 1 << 20] + [int(2 ** rng.uniform(0, 16)) for _ in range(229)]
    names = ["hdr%03d.h" % i for i in range(190)] + ["UPPER%d.H" % i for i in range(10)]
    names += ["mandelf.h"] + ["lib%02d.lib" % i for i in range(28)] + ["BIG0.LIB", "big1.Lib"]
    top = {n: rng.randbytes(s) for n, s in zip(names, sizes)}
    old = {}
    if variant in ("old-include", "links-old"):
        for n in names[::2]:
            old[("LIB/" if n.lower().endswith(".lib") else "INCLUDE/") + n] = rng.randbytes(rng.randint(1, 4096))
        old["INCLUDE/MANDELF.H"] = b"old mandelf\n"
        for i in range(10):
            old["INCLUDE/only%d.h" % i] = rng.randbytes(rng.randint(1, 65536))
    survive = dict(top)
    for path, data in old.items():
        base = path.split("/", 1)[1]
        if not any(base.lower() == n.lower() for n in top):
            survive[base] = data
    return top, old, survive


def write_package(root, variant):
    top, old, survive = package(variant)
    os.makedirs(root)
    for n, data in top.items():
        with open(os.path.join(root, n), "wb") as f:
            f.write(data)
    if variant in ("links", "links-old"):
        os.makedirs(os.path.join(root, "shared"))
        for n in top:
            os.link(os.path.join(root, n), os.path.join(root, "shared", n))
    for path, data in old.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)
    return survive


def lost_files(root, expected):
    """The names of expected files (name -> bytes) whose bytes are nowhere
    whole."""
    dirs = [root]
    try:
        for e in os.scandir(root):
            if e.is_dir(follow_symlinks=False) and e.name.lower() in ("include", "lib"):
                dirs.append(e.path)
        found = {}
        for d in dirs:
            for e in os.scandir(d):
                if e.is_file(follow_symlinks=False):
                    found.setdefault(e.name.lower(), []).append(e)
    except OSError:
        return sorted(expected)
    lost = []
    for name, data in expected.items():
        ok = False
        for e in found.get(name.lower(), []):
            try:
                if e.stat().st_size == len(data):
                    with open(e.path, "rb") as f:
                        ok = f.read() == data
            except OSError:
                pass
            if ok:
                break
        if not ok:
            lost.append(name)
    return lost


def misplaced(root, variant):
    """The package's files not where a finished run puts them (by name only):
    a run that moved nothing would make every crash image look whole."""
    top, _, _ = package(variant)
    names = {}
    for d in [root] + [e.path for e in os.scandir(root) if e.is_dir() and e.name.lower() in ("include", "lib")]:
        where = os.path.basename(d).lower() if d != root else ""
        for e in os.scandir(d):
            names.setdefault(e.name.lower(), set()).add(where)
    wrong = []
    for n in top:
        low = n.lower()
        want = "" if low == "mandelf.h" else "include" if low.endswith(".h") else "lib"
        if want not in names.get(low, ()) or (want and "" in names.get(low, ())):
            wrong.append(n)
    return wrong


# --- the log and its crash images ------------------------------------------

def read_log(path):
    """Records (type, offset, length, data position in the log). A tag's
    offset is its kind."""
    with open(path, "rb") as f:
        data = f.read()
    recs, i = [], 0
    while i + 16 <= len(data):
        t, length, off = struct.unpack_from("<c3xIQ", data, i)
        recs.append((t, off, length, i + 16))
        i += 16 + (length if t == b"W" else 0)
    return recs, data


# mode -> (all flush points up to, else this many besides the narrow windows'
# ones; subsets per epoch; subsets in all, of the narrow windows' epochs and
# of the rest each; narrow windows of each kind of tag); 0: no limit.
# A program that copies hundreds of files opens hundreds of windows of each
# kind, each like the others: 16 of each kind, spread over the run from its
# first to its last, cover every kind of moment at its start, middle and end.
SAMPLE = {
    "exhaustive": (0, 0, 32, 0, 0),
    "sample": (64, 16, 8, 32, 16),
    "small": (16, 8, 4, 8, 16),  # under an emulator
}
NARROW = b"RNULS"  # the tags that open a narrow window (tagger.cpp)
AFTER = 3  # flush points taken after each such tag


def is_write(r):
    return r[0] in (b"W", b"Z")


def narrow_points(recs, distinct, per_kind):
    """The flush points around narrow windows' tags: the last one before a
    tag and the AFTER ones after it; of each kind of tag, the windows of
    per_kind tags spread evenly over the run where there are more (0: all)."""
    windows = {}  # tag kind -> each distinct window, in the log's order
    for i, r in enumerate(recs):
        if r[0] == b"T" and bytes([r[1]]) in NARROW:
            k = bisect.bisect_right(distinct, i)
            w = tuple(distinct[max(k - 1, 0):k + AFTER])
            kind = windows.setdefault(r[1], [])
            if not kind or kind[-1] != w:
                kind.append(w)
    chosen = set()
    for kind in windows.values():
        for w in sample_even(kind, per_kind) if per_kind else kind:
            chosen.update(w)
    return chosen


def plan(recs, mode, rng):
    """Crash images, each (writes applied in full: a prefix length, subset of
    the next epoch's writes), and the number of flush points and of those
    around narrow windows. Flush points first, then subsets."""
    all_below, max_points, per_epoch, max_subsets, per_kind = SAMPLE[mode]
    flush_at = [i for i, r in enumerate(recs) if r[0] == b"F"]
    bounds = [0] + [i + 1 for i in flush_at] + [len(recs)]
    points = sorted(set(flush_at + [len(recs)]))
    # A flush with no write since the one before gives the same image.
    distinct, last = [], None
    for p in points:
        if last is None or any(is_write(r) for r in recs[last:p]):
            distinct.append(p)
            last = p
    narrow = narrow_points(recs, distinct, per_kind)
    epochs = []
    for a, b in zip(bounds, bounds[1:]):
        w = [i for i in range(a, b) if is_write(recs[i])]
        if len(w) >= 2:
            # An epoch in a narrow window: it holds a tag or follows a chosen point.
            tagged = any(recs[i][0] == b"T" and bytes([recs[i][1]]) in NARROW for i in range(a, b))
            epochs.append((a, w, tagged or (a - 1) in narrow))
    subsets, narrow_subsets = [], []
    for start, w, in_window in epochs:
        n = len(w)
        if 2 ** n - 2 <= per_epoch:
            masks = range(1, 2 ** n - 1)
            chosen = [[w[k] for k in range(n) if m >> k & 1] for m in masks]
        else:
            chosen, seen = [], set()
            while len(chosen) < per_epoch:
                s = tuple(i for i in w if rng.random() < 0.5)
                if 0 < len(s) < n and s not in seen:
                    seen.add(s)
                    chosen.append(list(s))
        (narrow_subsets if in_window else subsets).extend((start, s) for s in chosen)
    if all_below and len(distinct) > all_below:
        rest = [p for p in distinct if p not in narrow]
        distinct = sorted(narrow | set(sample_even(rest, max_points)))
    if max_subsets:
        subsets = rng.sample(subsets, min(len(subsets), max_subsets))
        narrow_subsets = rng.sample(narrow_subsets, min(len(narrow_subsets), max_subsets))
    images = [(p, []) for p in distinct] + subsets + narrow_subsets
    return sorted(images, key=lambda x: x[0]), len(flush_at), len(narrow)


def sample_even(items, k):
    if len(items) <= k:
        return items
    step = (len(items) - 1) / (k - 1)
    return [items[round(i * step)] for i in range(k)]


def apply(fd, rec, data):
    t, off, length, pos = rec
    if t == b"W":
        os.pwrite(fd, data[pos:pos + length], off)
    elif t == b"Z":
        zero = bytes(min(length, 1 << 20))
        done = 0
        while done < length:
            n = min(len(zero), length - done)
            os.pwrite(fd, zero[:n], off + done)
            done += n


def copy_sparse(src, dst):
    size = os.path.getsize(src)
    with open(src, "rb") as s, open(dst, "wb") as d:
        d.truncate(size)
        pos = 0
        while pos < size:
            try:
                data = os.lseek(s.fileno(), pos, os.SEEK_DATA)
            except OSError:
                break
            hole = os.lseek(s.fileno(), data, os.SEEK_HOLE)
            off = data
            while off < hole:
                n = os.copy_file_range(s.fileno(), d.fileno(), hole - off, off, off)
                if n <= 0:
                    raise OSError("short copy")
                off += n
            pos = hole


# --- checking one image ----------------------------------------------------

LIBC = ctypes.CDLL(None, use_errno=True)
MS_RDONLY = 1
BLKFLSBUF = 0x1261  # _IO(0x12, 97): write back and drop a block device's cache


class Loop:
    """One loop device over the crash image file for the whole replay, which
    writes each image into that same file. Its cache is dropped before each
    image is checked and again after, so a mount reads that image alone; the
    mounts are system calls, not mount(8). The device is writable: XFS
    replays its log even for a read-only mount."""

    def __init__(self, img):
        self.dev = run(["losetup", "-f", "--show", img]).stdout.decode().strip()
        self.fd = os.open(self.dev, os.O_RDONLY)

    def drop_cache(self):
        fcntl.ioctl(self.fd, BLKFLSBUF)

    def mount(self, mnt, fs, ro_opts):
        """None, or why it failed. Read-only where opts say ro: btrfs replays
        its log tree only on a writable mount, as it would after a reboot."""
        data = ",".join(o for o in ro_opts.split(",") if o != "ro")
        flags = MS_RDONLY if "ro" in ro_opts.split(",") else 0
        if LIBC.mount(self.dev.encode(), mnt.encode(), fs.encode(), flags, data.encode() or None):
            return os.strerror(ctypes.get_errno())
        return None

    @staticmethod
    def umount(mnt):
        if LIBC.umount2(mnt.encode(), 0):
            raise OSError(ctypes.get_errno(), "umount " + mnt)

    def close(self):
        os.close(self.fd)
        run(["losetup", "-d", self.dev])


def check_image(fs, img, mnt, expected, thorough, loop):
    """(lost names, or None if the file system itself is damaged, and why).
    On XFS the read-only mount replays the log; thorough checks replay it
    first and then have xfs_repair look the whole file system over. The
    image is mounted through loop, which serves img."""
    if fs == "ext4":
        p = run(["e2fsck", "-fy", img], check=False)
        if p.returncode >= 4:  # 1: errors corrected (the journal replayed)
            return None, "e2fsck exit %d" % p.returncode
        opts = "ro"
    elif fs == "btrfs":
        if thorough:
            p = run(["btrfs", "check", "--readonly", img], check=False)
            if p.returncode:
                return None, "btrfs check exit %d" % p.returncode
        opts = ""
    else:
        if thorough:
            p = run(["mount", "-o", "loop,nouuid", img, mnt], check=False)
            if p.returncode:
                return None, "log replay mount failed"
            run(["umount", mnt])
            p = run(["xfs_repair", "-n", img], check=False)
            if p.returncode:
                return None, "xfs_repair -n exit %d" % p.returncode
        opts = "ro,nouuid"
    loop.drop_cache()
    try:
        why = loop.mount(mnt, fs, opts)
        if why:
            return None, "%smount failed: %s" % ("read-only " if opts.startswith("ro") else "", why)
        try:
            return lost_files(os.path.join(mnt, "pkg"), expected), ""
        finally:
            loop.umount(mnt)
    finally:
        loop.drop_cache()  # what the mount wrote (a replayed log) is in img before the next image replaces it


# --- the recording ---------------------------------------------------------

class Rig:
    """The recorder, its loop device and the mounted file system; torn down
    in reverse, also after a killed run (cleanup() at the start)."""

    def __init__(self, work, recorder):
        self.work = work
        self.recorder_path = recorder
        self.image = os.path.join(work, "disk.img")
        self.log = os.path.join(work, "disk.log")
        self.served = os.path.join(work, "served")
        self.fs = os.path.join(work, "fs")
        self.proc = None
        self.loop = None

    def start(self, size):
        for d in (self.served, self.fs):
            os.makedirs(d, exist_ok=True)
        with open(self.image, "wb") as f:
            f.truncate(size)
        self.proc = subprocess.Popen([self.recorder_path, self.image, self.log, self.served],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(os.path.join(self.work, "recorder.pid"), "w") as f:
            f.write(str(self.proc.pid))
        disk = os.path.join(self.served, "disk")
        for _ in range(GUARD * 10):
            if os.path.exists(disk) or self.proc.poll() is not None:
                break
            time.sleep(0.1)
        if not os.path.exists(disk):
            err = self.proc.stderr.read().decode(errors="replace") if self.proc.poll() is not None else ""
            skip("the FUSE server could not serve its disk: " + err.strip())
        p = run(["losetup", "-f", "--show", "--direct-io=on", disk], check=False)
        if p.returncode:
            skip("no loop device: " + p.stdout.decode(errors="replace").strip())
        self.loop = p.stdout.decode().strip()
        dio = run(["losetup", "-n", "-O", "DIO", self.loop]).stdout.decode().strip()
        if dio != "1":
            raise RuntimeError("the loop device would not use direct I/O, so writes would not reach the log in order")

    def mark(self, path):
        with open(os.path.join(self.served, "ctl"), "w") as f:
            f.write("mark " + path)

    def flushes(self):
        recs, _ = read_log(self.log)
        return sum(1 for r in recs if r[0] == b"F")

    def loop_flushes(self):
        """The flushes the loop device has completed (its stat's 16th field),
        or None where the kernel does not count them."""
        fields = open("/sys/block/%s/stat" % os.path.basename(self.loop)).read().split()
        return int(fields[15]) if len(fields) >= 17 else None

    def check_flushes(self, since, what, at_least=1):
        """The log must hold every flush the loop device completed since the
        mark (its count then: since), and at least at_least of them."""
        logged, done = self.flushes(), self.loop_flushes()
        if logged < at_least:
            raise RuntimeError("%s: %d flushes logged, at least %d asked for: the recorder is blind"
                               % (what, logged, at_least))
        if done is not None and logged != done - since:
            raise RuntimeError("%s: the loop device completed %d flushes, the log holds %d"
                               % (what, done - since, logged))
        return logged

    def stop(self):
        if os.path.ismount(self.fs):
            run(["umount", self.fs])
        if self.loop:
            run(["losetup", "-d", self.loop])
            self.loop = None
        if self.proc:
            # The loop device lets go of the file asynchronously; retry.
            for _ in range(GUARD * 10):
                if run(["fusermount3", "-u", self.served], check=False).returncode == 0:
                    break
                time.sleep(0.1)
            self.proc.wait(timeout=GUARD)
            self.proc = None


def cleanup(work):
    """Whatever a killed run of any case left under work: mounts, loop
    devices, the server (which ends with its mount), the sysctls."""
    mounts = [l.split()[1] for l in open("/proc/mounts")]
    for m in sorted((m for m in mounts if m.startswith(work + "/")), reverse=True):
        run(["umount", "-l", m], check=False)
    p = run(["losetup", "-n", "-O", "NAME,BACK-FILE", "-l"], check=False)
    for line in p.stdout.decode().splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and parts[1].startswith(work + "/"):
            run(["losetup", "-d", parts[0]], check=False)
    # A server whose mount was only detached lazily stays up: end it by its
    # id, once it is sure to be the one that served here.
    for pidfile in glob.glob(os.path.join(work, "*", "recorder.pid")):
        try:
            pid = int(open(pidfile).read())
            if os.path.dirname(pidfile).encode() in open("/proc/%d/cmdline" % pid, "rb").read():
                os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError):
            pass
    restore_sysctls(os.path.join(work, "sysctl.json"))
    shutil.rmtree(work, ignore_errors=True)


def set_sysctls(saved):
    old = {}
    for path, value in SYSCTLS.items():
        if os.path.exists(path):
            old[path] = open(path).read().strip()
    with open(saved, "w") as f:
        json.dump(old, f)
    for path in old:
        with open(path, "w") as f:
            f.write(SYSCTLS[path])


def restore_sysctls(saved):
    if not os.path.exists(saved):
        return
    for path, value in json.load(open(saved)).items():
        with open(path, "w") as f:
            f.write(value)
    os.remove(saved)


TAGGER_PROBE = """
import os
with open("new", "wb") as f:   # N
    f.write(b"new")
    os.fsync(f.fileno())       # S
os.rename("new", "probe0")     # R: over an existing file
os.unlink("probe1")            # U
"""


def check_tagger(rig, tagger):
    """The tagger's own check: a known sequence must leave its tags in the
    log, in order, and nothing outside the file system under test any."""
    recs, _ = read_log(rig.log)
    before = sum(1 for r in recs if r[0] == b"T")
    env = dict(os.environ, LD_PRELOAD=tagger, BRELK_POWERLOSS_CTL=os.path.join(rig.served, "ctl"),
               BRELK_POWERLOSS_ROOT=rig.fs)
    run([sys.executable, "-c", TAGGER_PROBE], cwd=rig.fs, env=env)
    run([sys.executable, "-c", TAGGER_PROBE.replace('"probe', '"elsewhere')], cwd=rig.work, env=env,
        check=False)
    recs, _ = read_log(rig.log)
    tags = "".join(chr(r[1]) for r in recs if r[0] == b"T")[before:]
    if tags != "NSRU":
        raise RuntimeError("the tagger logged %r for a new file, a flush, a replacement and a deletion" % tags)


def record(case, args, work):
    fs, opts, variant = CASES[case]
    build = case.split(".")[0]
    rig = Rig(work, args.recorder)
    saved = os.path.join(os.path.dirname(work), "sysctl.json")
    try:
        rig.start(IMAGE_SIZE[fs])
        if fs == "ext4":
            run(["mkfs.ext4", "-q", "-F", "-E", "nodiscard,lazy_itable_init=0,lazy_journal_init=0", rig.loop])
            run(["mount", "-o", "commit=1," + opts, rig.loop, rig.fs])
        elif fs == "btrfs":
            run(["mkfs.btrfs", "-q", "-f", "--nodiscard", rig.loop])
            run(["mount", "-o", "commit=1", rig.loop, rig.fs])
        else:
            # A real copy on XFS would share the source's blocks (reflink)
            # and write no data: the real-copy case turns that off.
            reflink = "0" if variant in ("links", "links-old") else "1"
            run(["mkfs.xfs", "-q", "-f", "-K", "-m", "reflink=" + reflink, rig.loop])
            run(["mount", rig.loop, rig.fs])
        # The recorder's own check, on a known sequence: each fsync of new
        # data and the sync that follows must reach the log as flushes, and
        # the log must hold as many as the loop device completed.
        since = rig.loop_flushes()
        rig.mark(os.path.join(work, "probe.img"))
        for k in range(PROBE_FSYNCS):
            with open(os.path.join(rig.fs, "probe%d" % k), "wb") as f:
                f.write(b"probe %d" % k)
                f.flush()
                os.fsync(f.fileno())
        os.sync()
        probed = rig.check_flushes(since, "%d fsyncs and a sync" % PROBE_FSYNCS, PROBE_FSYNCS + 1)
        if args.tagger:
            check_tagger(rig, args.tagger)
        for k in range(PROBE_FSYNCS):
            if os.path.exists(os.path.join(rig.fs, "probe%d" % k)):  # the tagger's probe took some
                os.remove(os.path.join(rig.fs, "probe%d" % k))
        os.remove(os.path.join(work, "probe.img"))
        pkg = os.path.join(rig.fs, "pkg")
        expected = write_package(pkg, variant)
        env = dict(os.environ)
        if args.tagger:
            env.update(LD_PRELOAD=args.tagger, BRELK_POWERLOSS_CTL=os.path.join(rig.served, "ctl"),
                       BRELK_POWERLOSS_ROOT=rig.fs)
        if build == "win32" and args.tagger:
            # Wine's server renames and deletes files for the program: it must
            # carry the tagger too, so it is a server of our own, on a copy of
            # the prefix (a server that outlived another test would not).
            prefix = os.path.join(work, "prefix")
            shutil.copytree(env["WINEPREFIX"], prefix, symlinks=True)
            env["WINEPREFIX"] = prefix
        os.sync()
        since = rig.loop_flushes()
        rig.mark(os.path.join(work, "base.img"))

        set_sysctls(saved)
        try:
            if build == "posix":
                argv = [args.program]
            elif build == "win32":
                argv = [os.path.join(SOURCE, "tests", "wine", "launch"), args.program]
            else:
                argv = ["sh", os.path.join(HERE, "control.sh")]
            try:
                p = run(argv, check=False, cwd=pkg, env=env)
            finally:
                if build == "win32" and args.tagger:
                    run(["wineserver", "-k"], check=False, env=env)
            out = p.stdout.decode(errors="replace").strip()
            if p.returncode:
                raise RuntimeError("the run failed, exit %d: %s" % (p.returncode, out))
            say("run: " + out)
            # A background commit right after the run.
            fd = os.open(pkg, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(fd)
            os.close(fd)
        finally:
            restore_sysctls(saved)
        after = lost_files(pkg, expected) or misplaced(pkg, variant)
        if after:
            raise RuntimeError("not in place after the run itself: %s" % ", ".join(after[:5]))
        run(["umount", rig.fs])
        flushes = rig.check_flushes(since, "the run")
    finally:
        rig.stop()
    say("recorder checked: %d flushes logged for %d fsyncs and a sync, %d for the run, as many as the loop "
        "device completed" % (probed, PROBE_FSYNCS, flushes))
    return fs, expected


def replay(fs, expected, work, mode, seed):
    recs, data = read_log(os.path.join(work, "disk.log"))
    images, flushes, narrow = plan(recs, mode, random.Random(seed))
    tags = {}
    for r in recs:
        if r[0] == b"T":
            tags[chr(r[1])] = tags.get(chr(r[1]), 0) + 1
    cursor = os.path.join(work, "cursor.img")
    img = os.path.join(work, "crash.img")
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt, exist_ok=True)
    os.rename(os.path.join(work, "base.img"), cursor)
    fd = os.open(cursor, os.O_RDWR)
    with open(img, "wb") as f:
        f.truncate(os.fstat(fd).st_size)
    loop = Loop(img)
    applied = 0
    losing, damaged, lost_total, examples = 0, 0, 0, []
    for prefix, subset in images:
        while applied < prefix:
            apply(fd, recs[applied], data)
            applied += 1
        copy_sparse(cursor, img)
        if subset:
            with open(img, "r+b") as f:
                for i in subset:
                    apply(f.fileno(), recs[i], data)
        lost, why = check_image(fs, img, mnt, expected, mode == "exhaustive", loop)
        if lost is None:
            damaged += 1
            examples.append("image after %d records%s: %s" % (prefix, " + subset" if subset else "", why))
        elif lost:
            losing += 1
            lost_total += len(lost)
            if len(examples) < 5:
                examples.append("image after %d records%s: %d lost, e.g. %s" % (
                    prefix, " + %d of the next writes" % len(subset) if subset else "", len(lost),
                    ", ".join(lost[:3])))
    os.close(fd)
    loop.close()
    writes = sum(1 for r in recs if is_write(r))
    at_flush = sum(1 for _, s in images if not s)
    return {"writes": writes, "flushes": flushes, "images": len(images), "at_flush_points": at_flush,
            "narrow_points": narrow, "tags": tags,
            "losing": losing, "lost_files": lost_total, "damaged": damaged, "examples": examples}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--tagger", help="tagger.cpp's library, preloaded into the program")
    ap.add_argument("--program")
    args = ap.parse_args()
    # The program and the tagger are started in the package's folder.
    for k in ("recorder", "tagger", "program"):
        if getattr(args, k):
            setattr(args, k, os.path.abspath(getattr(args, k)))
    case = args.case
    if os.geteuid() != 0:
        skip("needs root (loop devices, mounts, sysctls)")
    for module, node in (("fuse", "/dev/fuse"), ("loop", "/dev/loop-control")):
        if not os.path.exists(node) and shutil.which("modprobe"):
            run(["modprobe", module], check=False)
    if not os.path.exists("/dev/fuse"):
        skip("no /dev/fuse")
    if not os.path.exists("/dev/loop-control") and not os.path.exists("/dev/loop0"):
        skip("no loop devices")
    fs = CASES[case][0]
    tools = ["fusermount3", "losetup"] + {"ext4": ["mkfs.ext4", "e2fsck"], "xfs": ["mkfs.xfs", "xfs_repair"],
                                          "btrfs": ["mkfs.btrfs", "btrfs"]}[fs]
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        skip("missing " + ", ".join(missing))
    if fs not in open("/proc/filesystems").read().split() and run(["modprobe", fs], check=False).returncode:
        skip("the kernel has no " + fs)
    mode = os.environ.get("BRELK_POWERLOSS") or "sample"
    if mode not in SAMPLE:
        sys.exit("BRELK_POWERLOSS: one of " + ", ".join(SAMPLE))

    # One power-loss test at a time on this machine: they share the sysctls.
    lock = open("/run/lock/brelk-powerloss.lock" if os.path.isdir("/run/lock") else "/tmp/brelk-powerloss.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    root = os.path.join(work_root(), "brelk-powerloss")
    work = os.path.join(root, case)
    # Whether a careless run's crash images lose files depends on when the
    # kernel wrote its data back: a control that lost nothing is recorded
    # again, a few times, before it is taken as blind.
    for recording in range(CONTROL_RECORDINGS if case.startswith("control.") else 1):
        cleanup(root)
        os.makedirs(work)
        try:
            t0 = time.monotonic()
            fs, expected = record(case, args, work)
            t1 = time.monotonic()
            r = replay(fs, expected, work, mode, seed=case)
            say("recorded in %.0f s, checked in %.0f s" % (t1 - t0, time.monotonic() - t1))
        finally:
            if os.environ.get("BRELK_POWERLOSS_KEEP"):
                shutil.copy(os.path.join(work, "disk.log"), os.environ["BRELK_POWERLOSS_KEEP"])
            cleanup(root)
        if r["losing"] or r["damaged"]:
            break
    r.update({"case": case, "mode": mode})
    say("%s: %d writes and %d flushes after the package was synced; tags %s; %d crash images (%d at flush "
        "points, of which %d around narrow windows), %d lose files (%d files in all), %d damaged"
        % (case, r["writes"], r["flushes"], " ".join("%s=%d" % t for t in sorted(r["tags"].items())) or "none",
           r["images"], r["at_flush_points"], r["narrow_points"], r["losing"], r["lost_files"], r["damaged"]))
    for e in r["examples"]:
        say("  " + e)
    results = os.environ.get("BRELK_POWERLOSS_RESULTS")
    if results:
        with open(results, "a") as f:
            f.write(json.dumps(r) + "\n")
    if args.tagger and CASES[case][2] != "plain" and not any(r["tags"].get(k, 0) for k in "RNULS"):
        sys.exit("FAIL: no replacement or real copy was tagged: the tagger is blind")
    if r["damaged"]:
        sys.exit("FAIL: the file system was damaged in %d images" % r["damaged"])
    if case.startswith("control."):
        if not r["losing"]:
            sys.exit("FAIL: the control lost nothing, so this test cannot see a loss")
        say("the control loses files, as it must")
        return
    if r["losing"]:
        sys.exit("FAIL: %d crash images lose files" % r["losing"])
    say("no crash image loses a file")


if __name__ == "__main__":
    main()
