#!/usr/bin/env python3
"""The file-system matrix: the program sorts a package on each kind of disk
a user unpacks one on, and across two of them, checked file by file.

  fsmatrix.py FS --program PATH [--launcher PATH] --caption NAME [--build posix|win32]

FS is one of FILE_SYSTEMS. Its cells run at once, each on disks of its own:
  on    the package on FS, over an older INCLUDE there; the run makes LIB;
  into  the package on another disk, INCLUDE a mount of FS holding an older
        INCLUDE: every header is copied onto FS, mandelf.h back off it;
  from  the package on FS, INCLUDE a mount of another disk: every header is
        copied off FS, mandelf.h back onto it;
NTFS adds on.windows_names. The other disk is a tmpfs (for tmpfs, ext4).

Each cell checks every file's bytes (hashed before the run) at the place the
run puts it, the whole layout (nothing else in the package, no
.brelk-install-* leftover), the message and the exit status, and what a
copy keeps where both disks keep it: for the POSIX build the mode, owner and
user.* attributes of its source; for the Windows build, no access its
source did not grant.

Disks are loop images made by mkfs in the test's work directory (ext4, XFS,
btrfs), FUSE servers over such images (FAT32: fusefat; exFAT: exfat-fuse;
NTFS: ntfs-3g), an overlay whose lower layer holds the package, a tmpfs, and
sshfs over loopback to an sshd of the test's own on 127.0.0.1, with keys
made for the run. Every mount and server is undone when the test ends: by
the test itself, and, should it be killed, by its reaper, a process of its
own session that waits for the test's end on a pipe, ends the programs the
test started, then undoes the rest; a later run waits for that reaper (a
lock both hold) and clears what both left. Skipped, with the reason, only
where the kernel lacks the file system, /dev/fuse or loop devices, or the
test is not root.
"""
import argparse
import concurrent.futures
import fcntl
import hashlib
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

FILE_SYSTEMS = ("tmpfs", "ext4", "xfs", "btrfs", "overlay", "fat", "exfat", "ntfs", "sshfs")
KERNEL = {"tmpfs": "tmpfs", "ext4": "ext4", "xfs": "xfs", "btrfs": "btrfs", "overlay": "overlay"}
FUSE = ("fat", "exfat", "ntfs", "sshfs")
IMAGES = ("ext4", "xfs", "btrfs", "fat", "exfat", "ntfs")
IMAGE_SIZE = {"xfs": 320 << 20, "btrfs": 128 << 20}  # what mkfs accepts at least; else 64 MiB
TOOLS = {
    "ext4": ["mkfs.ext4"], "xfs": ["mkfs.xfs"], "btrfs": ["mkfs.btrfs"], "fat": ["mkfs.vfat", "fusefat"],
    "exfat": ["mkfs.exfat", "mount.exfat-fuse"], "ntfs": ["mkntfs", "ntfs-3g"],
    "sshfs": ["sshd", "ssh-keygen", "sshfs", "fusermount3"],
}
GUARD = 300  # seconds: a hang guard for one step, never a result
LEFTOVER = ".brelk-install-"


def say(*a):
    print(*a, flush=True)


def skip(reason):
    say("SKIPPED: " + reason)
    sys.exit(0)


def tool(name):
    """A tool's path: root's PATH may lack the sbin directories."""
    return shutil.which(name) or shutil.which(name, path="/usr/local/sbin:/usr/sbin:/sbin")


def run(argv, **kw):
    kw.setdefault("timeout", GUARD)
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if p.returncode:
        raise RuntimeError("%s: exit %d: %s" % (" ".join(argv), p.returncode,
                                                p.stdout.decode(errors="replace").strip()[-600:]))
    return p


# --- the package -------------------------------------------------------------

def package():
    """(top-level files, files of an older INCLUDE), each name -> (bytes,
    mode, owner or None, user attributes). Fixed seed."""
    rng = random.Random(32)
    modes = [0o644, 0o600, 0o640, 0o755, 0o664, 0o660]

    def meta(i, name):
        owner = (1234, 5678) if i % 3 == 0 else None
        attrs = {"user.brelk.origin": name.encode()} if i % 2 == 0 else {}
        # mandelf.h readable by its owner alone: its way back up must not widen that.
        mode = 0o600 if name == "mandelf.h" else modes[i % len(modes)]
        return mode, owner, attrs

    names = ["h%02d.h" % i for i in range(32)] + ["UP%d.H" % i for i in range(4)] + ["mandelf.h"]
    names += ["l%d.lib" % i for i in range(5)] + ["BIG.LIB", "readme.txt"]
    top = {}
    for i, n in enumerate(names):
        size = 1 << 20 if n == "BIG.LIB" else 0 if i == 5 else int(2 ** rng.uniform(0, 17))
        top[n] = (rng.randbytes(size),) + meta(i, n)
    old = {n: (b"older " + n.encode() + b"\n",) + meta(i, n)
           for i, n in enumerate(["h00.h", "h01.h", "mandelf.h", "old0.h", "old1.h"])}
    return top, old


def destination(name):
    low = name.lower()
    if low == "mandelf.h":
        return name
    if low.endswith(".h"):
        return "INCLUDE/" + name
    if low.endswith(".lib"):
        return "LIB/" + name
    return name


def write_files(root, files):
    for name, (data, mode, owner, attrs) in files.items():
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(data)
        # What a disk cannot keep, it does not keep: the probe says what it kept.
        for apply in (lambda: os.chown(path, *owner) if owner else None,
                      lambda: os.chmod(path, mode),
                      lambda: [os.setxattr(path, k, v) for k, v in attrs.items()]):
            try:
                apply()
            except OSError:
                pass


def user_attrs(path):
    try:
        return {k: os.getxattr(path, k, follow_symlinks=False)
                for k in os.listxattr(path, follow_symlinks=False) if k.startswith("user.")}
    except OSError:
        return {}


def describe_file(path):
    """(sha256, permission bits, (uid, gid), user attributes) as they are on disk."""
    st = os.lstat(path)
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest(), st.st_mode & 0o7777, (st.st_uid, st.st_gid), user_attrs(path)


def keeps(directory):
    """What a disk keeps of a file: its mode, its owner, user attributes."""
    probe = os.path.join(directory, "brelk-probe")
    with open(probe, "wb") as f:
        f.write(b"p")
    kept = {}
    try:
        try:
            os.chmod(probe, 0o640)
            os.chmod(probe, 0o604)
            kept["mode"] = os.lstat(probe).st_mode & 0o777 == 0o604
        except OSError:
            kept["mode"] = False
        try:
            os.chown(probe, 1234, 5678)
            st = os.lstat(probe)
            kept["owner"] = (st.st_uid, st.st_gid) == (1234, 5678)
        except OSError:
            kept["owner"] = False
        try:
            os.setxattr(probe, "user.brelk.probe", b"1")
            kept["attrs"] = os.getxattr(probe, "user.brelk.probe") == b"1"
        except OSError:
            kept["attrs"] = False
    finally:
        os.remove(probe)
    return kept


# --- disks -------------------------------------------------------------------

class Sshd:
    """An sshd of the test's own on 127.0.0.1, with a host key and a client
    key made for the run; root logs in with that key alone."""

    def __init__(self, work):
        self.dir = os.path.join(work, "sshd")
        os.makedirs(self.dir)
        self.key = os.path.join(self.dir, "client")
        host = os.path.join(self.dir, "host")
        for k in (host, self.key):
            run([tool("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-f", k])
        shutil.copy(self.key + ".pub", os.path.join(self.dir, "authorized_keys"))
        # sshd's privilege separation directory, which its package makes at boot.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.proc = None
        for _ in range(5):  # a port another program took between the look and the bind
            self.port = free_port()
            config = os.path.join(self.dir, "config")
            with open(config, "w") as f:
                f.write("ListenAddress 127.0.0.1\nPort %d\nHostKey %s\nAuthorizedKeysFile %s\n"
                        "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                        "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nUseDNS no\n"
                        "PidFile %s\nSubsystem sftp internal-sftp\n"
                        % (self.port, host, os.path.join(self.dir, "authorized_keys"),
                           os.path.join(self.dir, "pid")))
            self.proc = subprocess.Popen([tool("sshd"), "-D", "-e", "-f", config], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            with open(os.path.join(self.dir, "server.pid"), "w") as f:
                f.write(str(self.proc.pid))
            said = self.await_listening()
            if said is None:
                # Its log goes on (a line a login): read, so that it never blocks.
                threading.Thread(target=self.proc.stderr.read, daemon=True).start()
                return
            self.stop()
        raise RuntimeError("sshd would not listen: " + said)

    def await_listening(self):
        """None once it listens; what it said when it ended instead."""
        out, deadline = b"", time.monotonic() + GUARD
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stderr], [], [], 1)
            if ready:
                chunk = os.read(self.proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
                if b"Server listening on 127.0.0.1 port %d" % self.port in out:
                    return None
        return out.decode(errors="replace").strip()

    def mount(self, remote, mnt):
        run([tool("sshfs"), "-p", str(self.port), "-o",
             "IdentityFile=%s,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR"
             % self.key, "root@127.0.0.1:" + remote, mnt])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=GUARD)
        self.proc = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cell:
    """One case's disks, mounted under its own directory; unmounted in
    reverse order by teardown()."""

    def __init__(self, work, name, sshd):
        self.dir = os.path.join(work, name.replace(".", "-").replace("/", "-"))
        os.makedirs(self.dir)
        self.sshd = sshd
        self.mounts = []
        self.loops = []
        self.count = 0

    def disk(self, kind, mnt, seed, options=""):
        """Makes a disk of kind, seeds it (seed(directory) writes what it
        holds before the run) and mounts it at mnt; returns what it keeps."""
        self.count += 1
        store = os.path.join(self.dir, "disk%d.%s" % (self.count, kind))
        os.makedirs(store)
        os.makedirs(mnt, exist_ok=True)
        image = os.path.join(store, "image")
        if kind in IMAGES:
            with open(image, "wb") as f:
                f.truncate(IMAGE_SIZE.get(kind, 64 << 20))
        if kind == "tmpfs":
            run(["mount", "-t", "tmpfs", "-o", "size=256m,mode=0755", "tmpfs", mnt])
        elif kind == "ext4":
            run([tool("mkfs.ext4"), "-q", "-F", "-E", "nodiscard", image])
            run(["mount", "-o", "loop", image, mnt])
            os.rmdir(os.path.join(mnt, "lost+found"))
        elif kind == "xfs":
            run([tool("mkfs.xfs"), "-q", "-f", image])
            run(["mount", "-o", "loop", image, mnt])
        elif kind == "btrfs":
            run([tool("mkfs.btrfs"), "-q", "-f", image])
            run(["mount", "-o", "loop", image, mnt])
        elif kind == "overlay":
            # The package is in the lower layer, as in a container image's.
            layers = {k: os.path.join(store, k) for k in ("lower", "upper", "work")}
            for d in layers.values():
                os.makedirs(d)
            seed(layers["lower"])
            run(["mount", "-t", "overlay", "overlay", "-o", "lowerdir={lower},upperdir={upper},workdir={work}"
                 .format(**layers), mnt])
        elif kind == "fat":
            run([tool("mkfs.vfat"), "-F", "32", "-S", "512", "-s", "1", image])
            run([tool("fusefat"), "-o", "rw+", image, mnt])
        elif kind == "exfat":
            run([tool("mkfs.exfat"), image])
            # Its server wants a block device: a loop device over the image.
            loop = run(["losetup", "-f", "--show", image]).stdout.decode().strip()
            self.loops.append(loop)
            run([tool("mount.exfat-fuse"), loop, mnt])
        elif kind == "ntfs":
            run([tool("mkntfs"), "-F", "-Q", "-q", image])
            run([tool("ntfs-3g")] + (["-o", options] if options else []) + [image, mnt])
        elif kind == "sshfs":
            remote = os.path.join(store, "remote")
            os.makedirs(remote)
            self.sshd.mount(remote, mnt)
        else:
            raise ValueError(kind)
        self.mounts.append(mnt)
        kept = keeps(mnt)
        if kind != "overlay":
            seed(mnt)
        return kept

    def teardown(self):
        """Unmounts what it mounted, innermost first; the FUSE servers end with their mounts."""
        errors = []
        while self.mounts:
            mnt = self.mounts.pop()
            try:
                unmount(mnt)
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                errors.append(str(e))
        for loop in self.loops:
            p = subprocess.run(["losetup", "-d", loop], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=GUARD)
            if p.returncode:
                errors.append("losetup -d %s: %s" % (loop, p.stdout.decode(errors="replace").strip()))
        self.loops = []
        if errors:
            raise RuntimeError("; ".join(errors))


def unmount(mnt, tries=GUARD * 10):
    """umount; a FUSE server may still hold the mount for a moment after
    its last file closed, so a busy mount is tried again (a hang guard
    bounds it), then detached."""
    for _ in range(tries):
        p = subprocess.run(["umount", mnt], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=GUARD)
        if p.returncode == 0 or not os.path.ismount(mnt):
            return
        if b"busy" not in p.stdout:
            break
        time.sleep(0.1)
    subprocess.run(["umount", "-l", mnt], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=GUARD)
    raise RuntimeError("%s could not be unmounted (%s); detached" % (mnt, p.stdout.decode(errors="replace").strip()))


# --- one cell ----------------------------------------------------------------

def cells_of(fs):
    cells = ["on", "into", "from"]
    if fs == "ntfs":
        cells.append("on.windows_names")
    return cells


def seeder(files, dirs=()):
    def seed(root):
        for d in dirs:
            os.makedirs(os.path.join(root, d), exist_ok=True)
        write_files(root, files)
    return seed


def run_cell(fs, cell, args, work, sshd):
    """(ok, lines): the cell's outcome, described."""
    top, old = package()
    other = "ext4" if fs == "tmpfs" else "tmpfs"
    options = cell.split(".", 1)[1] if "." in cell else ""
    kind = cell.split(".", 1)[0]
    c = Cell(work, fs + "-" + cell, sshd)
    try:
        pkg_mnt = os.path.join(c.dir, "mnt")
        pkg = os.path.join(pkg_mnt, "pkg")
        if kind == "on":
            where = {"pkg": fs, "include": fs}
            kept = c.disk(fs, pkg_mnt, seeder({"pkg/" + n: v for n, v in top.items()} |
                                               {"pkg/INCLUDE/" + n: v for n, v in old.items()},
                                               ["pkg/INCLUDE"]), options)
            kept = {"pkg": kept, "include": kept}
        else:
            where = {"pkg": fs if kind == "from" else other, "include": other if kind == "from" else fs}
            kept = {"pkg": c.disk(where["pkg"], pkg_mnt, seeder({"pkg/" + n: v for n, v in top.items()},
                                                                  ["pkg/INCLUDE"]))}
            kept["include"] = c.disk(where["include"], os.path.join(pkg, "INCLUDE"), seeder(old))
        before = {n: describe_file(os.path.join(pkg, n)) for n in top}
        before_old = {n: describe_file(os.path.join(pkg, "INCLUDE", n)) for n in old}

        argv = ([args.launcher] if args.launcher else []) + [args.program]
        t0 = time.monotonic()
        p = subprocess.run(argv, cwd=pkg, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=GUARD)
        took = time.monotonic() - t0
        problems = check(pkg, top, old, before, before_old, kept, p, args)
        what = "package on %s, INCLUDE on %s%s" % (where["pkg"], where["include"],
                                                    " (-o %s)" % options if options else "")
        head = "%s/%s (%s): %s, run %.1f s" % (fs, cell, what, "ok" if not problems else "FAILED", took)
        return not problems, [head] + ["    " + x for x in problems]
    finally:
        c.teardown()


def check(pkg, top, old, before, before_old, kept, p, args):
    problems = []
    ok_line = "%s: BRELK successfully installed!\n" % args.caption
    out, err = p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")
    if p.returncode != 0 or out != ok_line or err:
        problems.append("exit %d, said: %s" % (p.returncode, (out + err).strip()[:900]))

    # The layout, as it must be, and every file in it.
    expected = {"INCLUDE": "dir", "LIB": "dir"}
    for n in top:
        expected[destination(n)] = "file"
    # A header of the package replaces an older one of its name (mandelf.h
    # too, on its way back up); the others stay as they were.
    kept_old = [n for n in old if not any(t.lower() == n.lower() for t in top if t.lower().endswith(".h"))]
    for n in kept_old:
        expected["INCLUDE/" + n] = "file"
    found = {}
    for dirpath, dirnames, filenames in os.walk(pkg):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, pkg)
            found[rel] = "dir" if os.path.isdir(path) and not os.path.islink(path) else \
                "file" if os.path.isfile(path) and not os.path.islink(path) else "other"
    leftovers = sorted(r for r in found if os.path.basename(r).startswith(LEFTOVER))
    if leftovers:
        problems.append("leftovers: " + ", ".join(leftovers[:5]))
    missing = sorted(r for r in expected if found.get(r) != expected[r])
    extra = sorted(r for r in found if r not in expected and not any(r == x or r.startswith(x + "/")
                                                                     for x in leftovers))
    if missing:
        problems.append("not in place: %s%s" % (", ".join(missing[:8]), " and %d more" % (len(missing) - 8)
                                                 if len(missing) > 8 else ""))
    if extra:
        problems.append("not expected: %s%s" % (", ".join(extra[:8]), " and %d more" % (len(extra) - 8)
                                                 if len(extra) > 8 else ""))

    # Bytes: every file of the package whole at its place or, left, at the
    # top (the layout above says whether it should be there).
    lost, changed, meta = [], [], []
    for n, (digest, mode, owner, attrs) in before.items():
        at = destination(n)
        whole = [r for r in dict.fromkeys([at, n])
                 if found.get(r) == "file" and describe_file(os.path.join(pkg, r))[0] == digest]
        if not whole:
            lost.append(n)
            continue
        if whole[0] == at:
            now = describe_file(os.path.join(pkg, at))
            target = kept["include"] if at.startswith("INCLUDE/") else kept["pkg"]
            if n.lower() == "mandelf.h":  # it went to INCLUDE and came back
                target = {k: v and kept["include"][k] for k, v in target.items()}
            if at != n or n.lower() == "mandelf.h":
                meta += metadata(at, (mode, owner, attrs), now[1:], target, args.build)
    for n in kept_old:
        rel, digest = "INCLUDE/" + n, before_old[n][0]
        if found.get(rel) == "file" and describe_file(os.path.join(pkg, rel))[0] != digest:
            changed.append(rel + " (an older file the run had no cause to touch)")
    if lost:
        problems.append("LOST (bytes nowhere whole): " + ", ".join(lost))
    if changed:
        problems.append("changed: " + ", ".join(changed[:8]))
    if meta:
        problems.append("%d placed files lost what the disks keep, e.g. %s" % (len(meta), "; ".join(meta[:4])))
    return problems


def metadata(rel, source, placed, target_keeps, build):
    """What a placed file should still have of its source, where the disk it
    went to keeps it."""
    (mode, owner, attrs), (now_mode, now_owner, now_attrs) = source, placed
    wrong = []
    if build == "posix":
        if target_keeps["mode"] and now_mode != mode:
            wrong.append("mode %o, was %o" % (now_mode, mode))
        if target_keeps["owner"] and now_owner != owner:
            wrong.append("owner %d:%d, was %d:%d" % (now_owner + owner))
        if target_keeps["attrs"] and now_attrs != attrs:
            wrong.append("attributes %s, were %s" % (sorted(now_attrs), sorted(attrs)))
    elif target_keeps["mode"] and now_mode & 0o777 & ~mode:
        wrong.append("mode %o grants more than its source's %o" % (now_mode, mode))
    return ["%s: %s" % (rel, ", ".join(wrong))] if wrong else []


# --- what a run leaves, and its undoing ---------------------------------------

def mounts_under(work):
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point.startswith(work + "/"):
                points.append(point)
    return sorted(points, key=len, reverse=True)


def cleanup(work):
    """Undoes whatever a run left under work, also one that was killed:
    programs still working in its directories, its sshd, its mounts (and
    with them the FUSE servers and loop devices); then the directory.
    Returns what it had to undo."""
    undone = []
    if not os.path.isdir(work):
        return undone
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if cwd.startswith(work + "/"):
            try:
                os.kill(int(pid), signal.SIGKILL)
                undone.append("process %s" % pid)
            except OSError:
                pass
    pidfile = os.path.join(work, "sshd", "server.pid")
    try:
        pid = int(open(pidfile).read())
        if work.encode() in open("/proc/%d/cmdline" % pid, "rb").read():
            os.kill(pid, signal.SIGTERM)
            undone.append("sshd %d" % pid)
    except (OSError, ValueError):
        pass
    for point in mounts_under(work):
        try:
            unmount(point, 50)
        except (RuntimeError, subprocess.TimeoutExpired):
            pass
        undone.append("mount " + point)
    p = subprocess.run(["losetup", "-n", "-O", "NAME,BACK-FILE", "-l"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    for line in p.stdout.decode().splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and parts[1].startswith(work + "/"):
            subprocess.run(["losetup", "-d", parts[0]], stderr=subprocess.DEVNULL)
            undone.append("loop device " + parts[0])
    # Never removed across a mount that stayed: it could reach other files.
    if not mounts_under(work):
        shutil.rmtree(work, ignore_errors=True)
    return undone


DONE = b"d"  # the test's last word to its reaper: it undid everything itself


def start_reaper(work):
    """A process of its own session that undoes the run once the test ends,
    however it ends: it waits on a pipe whose only writer is the test. The
    test leads a process group of its own, which every program it starts
    joins but the FUSE servers, which leave it once mounted: a test killed
    mid-step leaves its programs running (a mount, a mkfs, the program
    under test), so they are ended first, and only once none is left can
    nothing be mounted behind the reaper's back."""
    try:
        os.setpgid(0, 0)
    except OSError:
        pass  # already leading one
    group = os.getpgid(0)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        # Not the test's child, which a test runner ends along with the
        # test's whole tree: the child of one that leaves at once.
        try:
            os.setsid()
            if os.fork():
                os._exit(0)
            os.close(w)
            said = b""
            while True:
                chunk = os.read(r, 1)
                if not chunk:
                    break
                said += chunk
            if said != DONE:
                end_group(group)
            undone = cleanup(work)
            if undone:
                say("reaper: the test ended before undoing " + ", ".join(undone))
        finally:
            os._exit(0)
    os.close(r)
    os.waitpid(pid, 0)
    return w


def end_group(group):
    """Kills the process group's members, and waits until none is left
    running (an orphan's zombie waits for whoever adopted it)."""
    for _ in range(GUARD * 10):
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            return
        if not any(running_in(pid, group) for pid in os.listdir("/proc") if pid.isdigit()):
            return
        time.sleep(0.1)


def running_in(pid, group):
    try:
        stat = open("/proc/%s/stat" % pid).read()
    except OSError:
        return False
    fields = stat[stat.rindex(")") + 2:].split()  # state, ppid, pgrp, ...
    return fields[0] != "Z" and int(fields[2]) == group


def work_root():
    for d in ("/dev/shm", os.environ.get("TMPDIR"), "/tmp"):
        if d and os.path.isdir(d):
            return d
    return "/tmp"


def lacking(fs):
    """Why this machine cannot have fs at all, or None."""
    if os.geteuid() != 0:
        return "needs root (mounts, loop devices)"
    need = {KERNEL[fs]} if fs in KERNEL else set()
    need.add("ext4" if fs == "tmpfs" else "tmpfs")  # the other disk
    if fs == "overlay":
        need.add("tmpfs")
    known = open("/proc/filesystems").read().split()
    for k in sorted(need):
        if k not in known and subprocess.run(["modprobe", k], stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL).returncode:
            if k not in open("/proc/filesystems").read().split():
                return "the kernel has no %s" % k
    if fs in FUSE:
        if not os.path.exists("/dev/fuse"):
            subprocess.run(["modprobe", "fuse"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.path.exists("/dev/fuse"):
            return "the kernel offers no /dev/fuse"
    if fs in ("ext4", "xfs", "btrfs", "exfat", "tmpfs"):  # tmpfs: the other disk is ext4
        if not os.path.exists("/dev/loop-control"):
            subprocess.run(["modprobe", "loop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not os.path.exists("/dev/loop-control"):
            return "the kernel offers no loop devices"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("fs", choices=FILE_SYSTEMS)
    ap.add_argument("--program", required=True)
    ap.add_argument("--launcher", help="what starts the program (the Windows build: tests/wine/launch)")
    ap.add_argument("--caption", required=True, help="the caption its box shows")
    ap.add_argument("--build", choices=("posix", "win32"), default="posix")
    args = ap.parse_args()
    args.program = os.path.abspath(args.program)
    if args.launcher:
        args.launcher = os.path.abspath(args.launcher)
    why = lacking(args.fs)
    if why:
        skip(why)
    tools = TOOLS.get(args.fs, []) + (["mkfs.ext4"] if args.fs == "tmpfs" else [])
    missing = [t for t in tools if not tool(t)]
    if missing:
        sys.exit("FAIL: missing %s (scripts/test.sh installs it)" % ", ".join(missing))

    # Each build tree's program works in a directory of its own, which its
    # next run clears first.
    tree = hashlib.sha256(args.program.encode()).hexdigest()[:8]
    work = os.path.join(work_root(), "brelk-fs", "%s.%s.%s" % (args.build, args.fs, tree))
    # Held by this run and its reaper until both are done: a run waits for
    # the reaper of a killed one to finish before it clears what is left.
    os.makedirs(os.path.dirname(work), exist_ok=True)
    lock = open(work + ".lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    stale = cleanup(work)
    if stale:
        say("undone what an earlier run left: " + ", ".join(stale))
    os.makedirs(work)
    pipe = start_reaper(work)
    sshd = None
    results = []
    t0 = time.monotonic()
    try:
        if args.fs == "sshfs":
            sshd = Sshd(work)
        cells = cells_of(args.fs)
        with concurrent.futures.ThreadPoolExecutor(len(cells)) as pool:
            futures = {cell: pool.submit(run_cell, args.fs, cell, args, work, sshd) for cell in cells}
            for cell in cells:
                try:
                    results.append(futures[cell].result())
                except Exception as e:  # a disk that could not be made, or undone
                    results.append((False, ["%s/%s: FAILED: %s" % (args.fs, cell, e)]))
    finally:
        if sshd:
            sshd.stop()
        left = cleanup(work)
        os.write(pipe, DONE)
        os.close(pipe)
    for ok, lines in results:
        for line in lines:
            say(line)
    say("%s, %s build: %d of %d cells ok in %.1f s" % (args.fs, args.build, sum(ok for ok, _ in results),
                                                        len(results), time.monotonic() - t0))
    if left:
        sys.exit("FAIL: the cells left %s" % ", ".join(left))
    if not all(ok for ok, _ in results):
        sys.exit(1)


if __name__ == "__main__":
    main()
