#!/usr/bin/env python3
"""The Debian guest under qemu-system-x86 as a machine that boots once and
runs many jobs, for the tests of the 32-bit Windows program on hosts that
cannot execute 32-bit code.

  machine.py start STATE --image DIR [--share PATH[:ro]]... [--boot-timeout S]
  machine.py job STATE [--timeout S] [--fresh-prefix] [--cwd DIR] [--env NAME=VALUE]... -- COMMAND [ARG...]
  machine.py stop STATE

start boots the guest in the background and returns once it takes jobs;
the guest runs the host's own root file system, read-only, over a scratch
disk of this boot's own (kernel.sh), with the Wine prefix of the image (DIR:
vmlinuz, initrd.img, prefix.tar) unpacked at /var/lib/brelk/prefix;
job runs one command inside it, relays its output as it comes and returns its
exit status; stop powers it off. STATE is a directory of the host's (the
control share, the console, the lock), made anew by start.

The machine belongs to the process that started `start` (CTest, or run.py):
a supervisor holds a lock on STATE for as long as qemu runs, and ends qemu
when that process ends, so a test run that is killed leaves no guest behind.
The supervisor watches its owner through a pidfd, which the kernel ties to
that very process; no process ID is trusted. A machine is alive exactly while
its lock is held.

Every failure says why, with the end of the guest's console: a guest that
does not come up within its limit, a job that does not end within its own
(its whole session is killed inside the guest, which takes the next job), a
guest that ended mid-job.
"""
import argparse
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
FAILED = 125  # the runner's own failure, as opposed to the command's status
POLL = 0.2  # seconds between looks at the control share; only latency
GRACE = 60  # seconds a guest gets to power off, or to kill a job, when asked


def accelerator():
    """TCG unless BRELK_GUEST_ACCEL says otherwise: the machines this runs on
    may offer /dev/kvm without working nested virtualisation, where a KVM
    guest hangs before its first console line."""
    return os.environ.get("BRELK_GUEST_ACCEL", "tcg")


def control(state, *names):
    return os.path.join(state, "control", *names)


def alive(state):
    """Whether the machine in STATE runs: its supervisor's lock is held."""
    try:
        fd = os.open(os.path.join(state, "lock"), os.O_RDONLY)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def console_tail(state, limit=20000):
    try:
        with open(os.path.join(state, "console.log"), "rb") as f:
            return f.read()[-limit:].decode(errors="replace")
    except FileNotFoundError:
        return "(no console)"


def fail(state, reason):
    print("guest (%s) %s; its console:" % (accelerator(), reason))
    print(console_tail(state), flush=True)
    return FAILED


def write_whole(path, text):
    with open(path + ".part", "w") as f:
        f.write(text)
    os.rename(path + ".part", path)


def wait_until(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(POLL)
    return predicate()


def qemu_argv(args, state):
    accel = accelerator()
    argv = [
        "qemu-system-x86_64", "-accel", accel,
        # Under TCG, newer CPU models make 32-bit Wine processes fault.
        "-cpu", "qemu64" if accel == "tcg" else "host",
        "-m", "2G", "-smp", "2", "-display", "none", "-monitor", "none", "-no-reboot", "-nic", "none",
        "-serial", "file:" + os.path.join(state, "console.log"),
        "-kernel", os.path.join(args.image, "vmlinuz"), "-initrd", os.path.join(args.image, "initrd.img"),
        # Without the kernel's side-channel defences, which the guest (our
        # tests alone) does not need: each start of Wine costs about a
        # quarter less under emulation.
        "-append", "console=ttyS0 quiet panic=1 mitigations=off",
        "-drive", "file=%s,format=raw,if=virtio,cache=unsafe" % os.path.join(state, "scratch.img"),
        # The host's root, read-only: the guest's system and everything the
        # jobs read at the host's paths. Writes go to the scratch disk.
        "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
        "-virtfs", "local,path=%s,mount_tag=brelk,security_model=none" % control(state),
    ]
    for i, spec in enumerate(args.share):
        path, _, mode = spec.partition(":")
        argv += ["-virtfs", "local,path=%s,mount_tag=s%d,security_model=none%s"
                 % (os.path.abspath(path), i, ",readonly=on" if mode == "ro" else "")]
    return argv


def supervise(state, owner_fd, argv):
    """Runs qemu while the lock on STATE is held; ends it when asked (a halt
    file) or when the owner ends, after a grace for a clean power-off."""
    lock = os.open(os.path.join(state, "lock"), os.O_RDWR | os.O_CREAT, 0o644)
    fcntl.flock(lock, fcntl.LOCK_EX)
    os.set_inheritable(lock, False)
    # The guest's work is the test run's longest chain: it goes first on the
    # host's cores, and the host's own tests fill what it leaves idle. Only
    # root may raise a priority; others run it as they are.
    # A process's nice weighs only against its own session's where the
    # kernel groups sessions (autogroup): the supervisor's session, which is
    # qemu's, gets the priority as a whole. Without it, a processor of the
    # guest preempted while it holds a lock leaves the other spinning: on a
    # busy host the same jobs cost the guest half as much processor time
    # again, and take twice as long.
    try:
        os.nice(-5)
    except PermissionError:
        pass
    try:
        with open("/proc/self/autogroup", "w") as f:
            f.write("-5")
    except OSError:  # no autogroup in this kernel, or not root
        pass
    with open(os.path.join(state, "qemu.log"), "wb") as log:
        qemu = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    deadline = None
    while qemu.poll() is None:
        owner_gone = bool(select.select([owner_fd], [], [], POLL)[0])
        halt = os.path.exists(os.path.join(state, "halt"))
        if (owner_gone or halt) and deadline is None:
            if not halt:
                write_whole(control(state, "stop"), "stop\n")
            deadline = time.monotonic() + (0 if halt else GRACE)
        if deadline is not None and time.monotonic() >= deadline:
            qemu.kill()
            qemu.wait()
    # The scratch disk is this boot's alone; what it held is gone with it.
    try:
        os.unlink(os.path.join(state, "scratch.img"))
    except FileNotFoundError:
        pass
    os.close(lock)  # the machine has ended


def start(args):
    state = os.path.abspath(args.state)
    if alive(state):
        print("guest: a machine of another run is using %s (its lock is held); "
              "`machine.py stop %s` ends it" % (state, state))
        return FAILED
    shutil.rmtree(state, ignore_errors=True)  # a dead run's leftovers
    os.makedirs(control(state, "jobs"))
    shutil.copy(os.path.join(HERE, "init.py"), control(state))
    shares = []
    for i, spec in enumerate(args.share):
        path, _, mode = spec.partition(":")
        shares.append(("s%d" % i, os.path.abspath(path), mode == "ro"))
    prefix = os.path.join(os.path.realpath(args.image), "prefix.tar")
    write_whole(control(state, "boot.json"),
                json.dumps({"shares": shares, "prefix": prefix if os.path.isfile(prefix) else None}))
    # The guest's writable layer: sparse, made anew for each boot.
    scratch = os.path.join(state, "scratch.img")
    with open(scratch, "wb") as f:
        f.truncate(32 << 30)
    made = subprocess.run(["mkfs.ext4", "-q", "-F", "-O", "^has_journal", scratch],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if made.returncode != 0:
        return fail(state, "has no scratch disk: " + made.stdout.strip())

    # The owner: whoever started this command (CTest for the fixture), or
    # this process itself when run.py drives it in-process.
    owner = args.owner or os.getppid()
    owner_fd = os.pidfd_open(owner)
    if not args.owner and os.getppid() != owner:
        return fail(state, "lost its owner before it started")
    supervisor = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "_supervise", state, str(owner_fd), "--"] + qemu_argv(args, state),
        pass_fds=[owner_fd], start_new_session=True, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(owner_fd)
    # The supervisor holds the lock before qemu starts; until then, wait.
    if not wait_until(lambda: alive(state) or supervisor.poll() is not None, 30) or not alive(state):
        return fail(state, "could not be started")
    began = time.monotonic()
    if not wait_until(lambda: os.path.exists(control(state, "ready")) or not alive(state), args.boot_timeout):
        halt(state, clean=False)
        return fail(state, "did not come up within %d s" % args.boot_timeout)
    if not alive(state):
        return fail(state, "ended before it took jobs")
    print("guest (%s): up in %.0f s, taking jobs" % (accelerator(), time.monotonic() - began), flush=True)
    return 0


def halt(state, clean=True):
    """Powers the machine off: a clean stop, then qemu killed if need be (at
    once, when the guest never came up to take the stop)."""
    if alive(state):
        write_whole(control(state, "stop"), "stop\n")
        if not clean or not wait_until(lambda: not alive(state), GRACE):
            write_whole(os.path.join(state, "halt"), "halt\n")
            wait_until(lambda: not alive(state), GRACE)
    return not alive(state)


def stop(args):
    state = os.path.abspath(args.state)
    if not halt(state):
        return fail(state, "could not be stopped")
    return 0


def job(args):
    state = os.path.abspath(args.state)
    if not alive(state) or not os.path.exists(control(state, "ready")):
        return fail(state, "is not running (its start failed, or it ended)")
    env = {"PATH": GUEST_PATH, "HOME": "/root", "LANG": "C.UTF-8"}
    env.update(e.split("=", 1) for e in args.env)
    job_id = "%020d-%d" % (time.time_ns(), os.getpid())
    jobs = control(state, "jobs")
    write_whole(os.path.join(jobs, job_id + ".json"),
                json.dumps({"argv": args.command, "env": env, "cwd": args.cwd, "fresh_prefix": args.fresh_prefix,
                            "timeout": args.timeout}))
    status_file = os.path.join(jobs, job_id + ".status")
    out_file = os.path.join(jobs, job_id + ".out")
    relayed = 0

    def relay():
        nonlocal relayed
        try:
            with open(out_file, "rb") as f:
                f.seek(relayed)
                data = f.read()
        except FileNotFoundError:
            return
        relayed += len(data)
        sys.stdout.buffer.write(data)
        sys.stdout.flush()

    # The limit counts from the job's start in the guest (its output file
    # appears), which may wait for a slot; should the guest not start it,
    # the wait ends at twice the limit, as CTest allows a guest test.
    end = None
    wait_end = time.monotonic() + 2 * args.timeout
    while not os.path.exists(status_file):
        relay()
        if not alive(state):
            relay()
            return fail(state, "ended during the job")
        if end is None and os.path.exists(out_file):
            end = time.monotonic() + args.timeout
        if time.monotonic() >= (wait_end if end is None else end):
            write_whole(os.path.join(jobs, job_id + ".kill"), "kill\n")
            wait_until(lambda: os.path.exists(status_file) or not alive(state), GRACE)
            relay()
            if end is None:
                return fail(state, "job was not started within %d s" % (2 * args.timeout))
            return fail(state, "job did not end within %d s" % args.timeout)
        time.sleep(POLL)
    relay()
    with open(status_file) as f:
        status = f.read().strip()
    if status == "killed":  # by the guest at the same limit, which its clock reached first
        return fail(state, "job did not end within %d s" % args.timeout)
    try:
        return int(status)
    except ValueError:
        return fail(state, "job has no exit status (%s)" % status)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "_supervise":
        supervise(sys.argv[2], int(sys.argv[3]), sys.argv[5:])
        return 0
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("start")
    p.add_argument("state")
    p.add_argument("--image", required=True)
    p.add_argument("--share", action="append", default=[])
    p.add_argument("--boot-timeout", type=int, default=600)
    p.add_argument("--owner", type=int, help=argparse.SUPPRESS)
    p.set_defaults(run=start)
    p = sub.add_parser("job")
    p.add_argument("state")
    p.add_argument("--env", action="append", default=[])
    p.add_argument("--cwd", default="/")
    p.add_argument("--timeout", type=int, default=900)
    p.add_argument("--fresh-prefix", action="store_true", help="a copy of the image's Wine prefix, for this job alone")
    p.add_argument("command", nargs="+")
    p.set_defaults(run=job)
    p = sub.add_parser("stop")
    p.add_argument("state")
    p.set_defaults(run=stop)
    args = parser.parse_args()
    return args.run(args)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
