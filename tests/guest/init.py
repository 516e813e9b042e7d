#!/usr/bin/env python3
"""The guest's init, read from the host's control share (mounted at /brelk by
the image's first process): mounts what the jobs need, then runs the jobs the
host leaves on the share, two at a time, until the host asks it to stop, and
powers the guest off.

The protocol, all files on the control share (written whole: a temporary
name, then a rename, so neither side reads half a file):
  boot.json        the host directories shared into the guest, each mounted
                   at its host path so that a job's paths mean the same inside
                   (over the host's root, which the guest sees read-only),
                   and the image's Wine prefix, as an archive
  ready            written by the guest once it takes jobs
  jobs/ID.json     a job: argv, env, cwd, fresh_prefix, timeout (seconds)
  jobs/ID.out      its output, standard output and error together, as it runs
  jobs/ID.kill     written by the host when the job's time is up: the guest
                   kills the job's whole session (as it does itself once the
                   job has run for its timeout)
  jobs/ID.status   its exit status (or the reason it has none), once it ended
  stop             written by the host: no more jobs, power off
Jobs start in the order of their IDs, up to SLOTS at once (the guest's
processors: a job that starts Wine keeps one busy for seconds). A job's
.out appears when it starts, which is when its time limit begins. Each gets
a temporary directory of its own (TMPDIR) and, when it asks for one, a fresh
copy of the image's Wine prefix as its WINEPREFIX, removed with everything
the job left running once it has ended. The image's prefix itself is
unpacked at /var/lib/brelk/prefix at boot, with its Wine server started and
kept warm for the jobs that run in it (those with no display and no server
of their own).
"""
import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import time

CONTROL = "/brelk"
JOBS = os.path.join(CONTROL, "jobs")
# Seconds between looks at the share: the latency of a new job, a kill or a
# stop, never a result. Each look is a round trip to the host through the
# emulated processors, paid for as long as the guest is up, so it is made
# no more often than this; a job's end wakes the loop at once (serve).
POLL = 0.5
SLOTS = 2  # jobs at once: the guest's processors (machine.py)
clock = time.monotonic  # the jobs' limits are read off it; tests set their own
WORK = "/tmp"  # where each job's temporary directory is made
# A bound on each step the loop itself waits for (a prefix unpacked, a
# server ended), while the other slot's job goes unwatched.
STEP = 300
SHARED_PREFIX = "/var/lib/brelk/prefix"
# The image's prefix as made (an archive on the host): the source of each
# fresh copy, since the shared one's server rewrites its registry as it goes.
image_prefix = None


def mount(source, target, fstype, options=""):
    os.makedirs(target, exist_ok=True)
    argv = ["mount", "-t", fstype] + (["-o", options] if options else []) + [source, target]
    subprocess.run(argv, check=True)


def power_off():
    os.sync()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.reboot(0x4321FEDC)  # RB_POWER_OFF; should it fail, init ends and the kernel panics (panic=1)


def write_whole(path, text):
    with open(path + ".part", "w") as f:
        f.write(text)
    os.rename(path + ".part", path)


def kill_session(sid):
    """Kills every process of a job's session, however deep it forked."""
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.getsid(int(pid)) == sid:
                    os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


def collect(running):
    """Collects every child that has ended: a running job's own process,
    whose status is returned by its pid, or an orphan that a job's session
    left behind. Never called while a child of this process's own commands
    (cp, wineserver) runs, so no other wait loses its status to it."""
    ended = {}
    while True:
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            break
        if info is None:
            break
        if info.si_pid in running:
            # What the job left in its session ends with it, while its
            # unreaped process still holds the session's number.
            kill_session(info.si_pid)
            ended[info.si_pid] = info.si_status if info.si_code == os.CLD_EXITED else -info.si_status
        os.waitid(os.P_PID, info.si_pid, os.WEXITED)
    return ended


class Job:
    def __init__(self, job_id):
        self.id = job_id
        with open(os.path.join(JOBS, job_id + ".json")) as f:
            job = json.load(f)
        self.env = dict(job["env"])
        self.fresh = bool(job.get("fresh_prefix"))
        self.prefix = "/var/tmp/brelk-job-%s-prefix" % job_id  # a fresh one's
        self.work = os.path.join(WORK, "brelk-job-" + job_id)
        self.killed = False
        os.makedirs(self.work + "/tmp")
        self.env["TMPDIR"] = self.work + "/tmp"
        try:
            if self.fresh:
                # On the scratch disk, not in memory: a prefix is large. A
                # copy, not an overlay over the image's: Wine starts several
                # times slower on overlayfs. Its server is started anew.
                if self.env["WINEPREFIX"] == SHARED_PREFIX:
                    os.makedirs(self.prefix)
                    subprocess.run(["tar", "-xf", image_prefix, "-C", self.prefix], check=True, timeout=STEP)
                else:
                    subprocess.run(["cp", "-a", self.env["WINEPREFIX"], self.prefix], check=True, timeout=STEP)
                self.env["WINEPREFIX"] = self.prefix
            # The guest ends a job at its limit itself, so that one whose host
            # side is gone (its test killed) cannot hold a slot for ever. The
            # limit starts as the host's does: when its .out appears.
            self.deadline = clock() + job.get("timeout", 900)
            with open(os.path.join(JOBS, job_id + ".out"), "wb") as out:
                p = subprocess.Popen(job["argv"], env=self.env, cwd=job["cwd"], stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        except BaseException:
            self.remove_files()
            raise
        # collect() takes its status: the Popen must not wait for it too.
        p.returncode = 0
        self.pid = p.pid

    def kill_if_asked(self):
        # One that has ended, though not yet collected, ended within its
        # limit: it is collected, not reported killed.
        if self.killed or os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
            return
        if clock() >= self.deadline or os.path.exists(os.path.join(JOBS, self.id + ".kill")):
            kill_session(self.pid)
            self.killed = True

    def remove_files(self):
        shutil.rmtree(self.work, ignore_errors=True)
        if self.fresh:
            shutil.rmtree(self.prefix, ignore_errors=True)

    def finish(self, status):
        # What the job left running (a Wine server of its own prefix, a
        # display) ends with it; the shared prefix's server runs on.
        if self.fresh and shutil.which("wineserver", path=self.env.get("PATH")):
            subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=STEP)
        self.remove_files()
        write_whole(os.path.join(JOBS, self.id + ".status"), "killed\n" if self.killed else "%d\n" % status)


def warm_shared_prefix():
    """Starts Wine once in the image's prefix, outside any job's session: its
    server stays up, with the services the first start of Wine launches,
    which take most of a minute under emulation. Jobs that ask for no prefix
    of their own run in this one and find Wine warm. Without a display, so
    it serves jobs without one (a process's display is the desktop's)."""
    env = {"PATH": "/usr/lib/wine:/usr/bin:/bin:/usr/sbin:/sbin", "HOME": "/root", "LANG": "C.UTF-8",
           "WINEPREFIX": SHARED_PREFIX, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}
    try:
        subprocess.run(["wineserver", "-p"], env=env, start_new_session=True, timeout=300,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wine", "cmd", "/c", "exit"], env=env, start_new_session=True, timeout=600,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError) as e:  # the jobs then start Wine cold
        print("guest: Wine not warmed: %s" % e, flush=True)


def main():
    with open(os.path.join(CONTROL, "boot.json")) as f:
        boot = json.load(f)
    # The image's prefix, kept in view before /tmp is mounted over, which
    # may hide where the host keeps it; the shared one unpacked onto the
    # scratch disk.
    global image_prefix
    if boot.get("prefix"):
        image_dir = "/var/lib/brelk/image"
        os.makedirs(image_dir)
        subprocess.run(["mount", "--bind", os.path.dirname(boot["prefix"]), image_dir], check=True)
        image_prefix = os.path.join(image_dir, os.path.basename(boot["prefix"]))
        os.makedirs(SHARED_PREFIX)
        subprocess.run(["tar", "-xf", image_prefix, "-C", SHARED_PREFIX], check=True)
    for target, fstype in (("/tmp", "tmpfs"), ("/run", "tmpfs"), ("/dev/shm", "tmpfs")):
        mount(fstype, target, fstype, "mode=1777" if target != "/run" else "")
    mount("devpts", "/dev/pts", "devpts")
    # Wine keeps its server's directory under /run/user/UID where that
    # exists, otherwise under TMPDIR, which each job has of its own: without
    # it, no job would find the shared prefix's server.
    os.makedirs("/run/user/%d" % os.getuid(), mode=0o700)
    for tag, path, readonly in boot["shares"]:
        mount(tag, path, "9p", "trans=virtio,version=9p2000.L,msize=512000,cache=none" + (",ro" if readonly else ""))
    if boot.get("prefix"):
        warm_shared_prefix()
    write_whole(os.path.join(CONTROL, "ready"), "ready\n")
    serve()


def serve():
    """Runs the jobs left on the share until the host asks for a stop."""
    seen, queue, running = set(), [], {}
    # A child's end (a job's, or an orphan's) interrupts the wait below
    # through this pipe, so a slot frees as soon as its job ends.
    wake, wake_w = os.pipe()
    for fd in (wake, wake_w):
        os.set_blocking(fd, False)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    signal.set_wakeup_fd(wake_w, warn_on_full_buffer=False)
    while not os.path.exists(os.path.join(CONTROL, "stop")):
        if os.path.isdir(JOBS):
            new = sorted(n[:-5] for n in os.listdir(JOBS) if n.endswith(".json") and n[:-5] not in seen)
            seen.update(new)
            queue += new
        while queue and len(running) < SLOTS:
            job_id = queue.pop(0)
            try:
                job = Job(job_id)
                running[job.pid] = job
            except Exception as e:  # the job's own fault; the next one runs
                write_whole(os.path.join(JOBS, job_id + ".status"), "error: %s\n" % e)
        for pid, status in collect(running).items():
            job = running.pop(pid)
            try:
                job.finish(status)
            except Exception as e:
                write_whole(os.path.join(JOBS, job.id + ".status"), "error: %s\n" % e)
        for job in running.values():
            job.kill_if_asked()
        if select.select([wake], [], [], POLL)[0]:
            os.read(wake, 1 << 16)  # all it holds: a pipe holds no more
    for job in running.values():
        kill_session(job.pid)


if __name__ == "__main__":
    try:
        main()
    finally:
        power_off()
