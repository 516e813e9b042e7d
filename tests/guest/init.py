#!/usr/bin/env python3
"""The guest's init, read from the host's control share (mounted at /brelk by
the image's first process): mounts what the job needs, runs it, leaves its
exit status on the share and powers the guest off.

job.json names the job's argv, environment and working directory, and the
host directories shared into the guest, each mounted at its host path so
that the job's paths mean the same inside.
"""
import ctypes
import json
import os
import subprocess

CONTROL = "/brelk"


def mount(source, target, fstype, options=""):
    os.makedirs(target, exist_ok=True)
    argv = ["mount", "-t", fstype] + (["-o", options] if options else []) + [source, target]
    subprocess.run(argv, check=True)


def power_off():
    os.sync()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.reboot(0x4321FEDC)  # RB_POWER_OFF; should it fail, init ends and the kernel panics (panic=1)


def main():
    with open(os.path.join(CONTROL, "job.json")) as f:
        job = json.load(f)
    for target, fstype in (("/tmp", "tmpfs"), ("/run", "tmpfs"), ("/dev/shm", "tmpfs")):
        mount(fstype, target, fstype, "mode=1777" if target != "/run" else "")
    mount("devpts", "/dev/pts", "devpts")
    for tag, path, readonly in job["shares"]:
        mount(tag, path, "9p", "trans=virtio,version=9p2000.L,msize=512000,cache=none" + (",ro" if readonly else ""))
    with open(os.path.join(CONTROL, "output"), "wb") as out:
        status = subprocess.run(job["argv"], env=job["env"], cwd=job["cwd"], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT).returncode
    with open(os.path.join(CONTROL, "status"), "w") as f:
        f.write("%d\n" % status)


try:
    main()
finally:
    power_off()
