#!/usr/bin/env python3
"""The guest's init, read from the host's control share (mounted at /brelk by
the image's first process): mounts what the jobs need, then runs the jobs the
host leaves on the share, one at a time, until the host asks it to stop, and
powers the guest off.

The protocol, all files on the control share (written whole: a temporary
name, then a rename, so neither side reads half a file):
  boot.json        the host directories shared into the guest, each mounted
                   at its host path so that a job's paths mean the same inside
                   (over the host's root, which the guest sees read-only),
                   and the image's Wine prefix, as an archive
  ready            written by the guest once it takes jobs
  jobs/ID.json     a job: argv, env, cwd, fresh_prefix
  jobs/ID.out      its output, standard output and error together, as it runs
  jobs/ID.kill     written by the host when the job's time is up: the guest
                   kills the job's whole session
  jobs/ID.status   its exit status (or the reason it has none), once it ended
  stop             written by the host: no more jobs, power off
Jobs run in the order of their IDs. Each gets a temporary directory of its
own (TMPDIR) and, when it asks for one, a fresh copy of the image's Wine
prefix as its WINEPREFIX, removed with everything the job left running once
it has ended. The image's prefix itself is unpacked at /var/lib/brelk/prefix
at boot, with its Wine server started and kept warm for the jobs that run
in it (those with no display and no server of their own).
"""
import ctypes
import json
import os
import shutil
import signal
import subprocess
import time

CONTROL = "/brelk"
JOBS = os.path.join(CONTROL, "jobs")
POLL = 0.2  # seconds between looks at the share; only latency, never a result
SHARED_PREFIX = "/var/lib/brelk/prefix"
# The image's prefix as made, which no Wine runs in: the source of each
# fresh copy (the shared one's server rewrites its registry as it goes).
IMAGE_PREFIX = "/var/lib/brelk/image-prefix"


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


def reap():
    """As the guest's first process, collects every orphan that has ended
    (a job's background processes, once its session was killed). Called only
    while no job runs, so no job's own status is taken from it."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def run_job(job_id):
    reap()
    with open(os.path.join(JOBS, job_id + ".json")) as f:
        job = json.load(f)
    env = dict(job["env"])
    work = "/tmp/brelk-job-" + job_id
    os.makedirs(work + "/tmp")
    env["TMPDIR"] = work + "/tmp"
    if job.get("fresh_prefix"):
        # On the scratch disk, not in memory: a prefix is large. A copy, not
        # an overlay over the image's: Wine starts several times slower on
        # overlayfs. Its server is started anew for the copy.
        prefix = "/var/tmp/brelk-job-%s-prefix" % job_id
        source = IMAGE_PREFIX if env["WINEPREFIX"] == SHARED_PREFIX else env["WINEPREFIX"]
        subprocess.run(["cp", "-a", source, prefix], check=True)
        env["WINEPREFIX"] = prefix
    kill_file = os.path.join(JOBS, job_id + ".kill")
    killed = False
    with open(os.path.join(JOBS, job_id + ".out"), "wb") as out:
        p = subprocess.Popen(job["argv"], env=env, cwd=job["cwd"], stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        while p.poll() is None:
            if not killed and os.path.exists(kill_file):
                kill_session(p.pid)
                killed = True
            time.sleep(POLL)
    # What the job left running (a Wine server of its own prefix, a display)
    # ends with it; the shared prefix's server runs on for the next job.
    if job.get("fresh_prefix") and shutil.which("wineserver", path=env.get("PATH")):
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    kill_session(p.pid)
    shutil.rmtree(work, ignore_errors=True)
    if job.get("fresh_prefix"):
        shutil.rmtree(env["WINEPREFIX"], ignore_errors=True)
    reap()
    write_whole(os.path.join(JOBS, job_id + ".status"), "killed\n" if killed else "%d\n" % p.returncode)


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
    # Onto the scratch disk, before /tmp is mounted over, which may hide
    # where the host keeps it.
    if boot.get("prefix"):
        os.makedirs(IMAGE_PREFIX)
        subprocess.run(["tar", "-xf", boot["prefix"], "-C", IMAGE_PREFIX], check=True)
        subprocess.run(["cp", "-a", IMAGE_PREFIX, SHARED_PREFIX], check=True)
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
    done = set()
    while not os.path.exists(os.path.join(CONTROL, "stop")):
        pending = sorted(n[:-5] for n in os.listdir(JOBS) if n.endswith(".json")) if os.path.isdir(JOBS) else []
        pending = [j for j in pending if j not in done]
        for job_id in pending:
            done.add(job_id)
            try:
                run_job(job_id)
            except Exception as e:  # the job's own fault; the next one runs
                write_whole(os.path.join(JOBS, job_id + ".status"), "error: %s\n" % e)
        if not pending:
            reap()
            time.sleep(POLL)


try:
    main()
finally:
    power_off()
