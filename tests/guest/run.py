#!/usr/bin/env python3
"""Runs one command inside the Debian guest under qemu-system-x86 and returns
its exit status: a machine (machine.py) booted for this command alone and
powered off after it. Used to make the image's Wine prefix; the tests share
one machine instead (tests/wine/wine.cmake).

  run.py [--image DIR] [--share PATH[:ro]]... [--timeout S] [--cwd DIR]
         [--env NAME=VALUE]... -- COMMAND [ARG...]

Each shared host directory appears in the guest at the same path, so the
command and its arguments are written as on the host; the rest of the
host's files are there too, read-only. A guest or
command that has not ended after --timeout seconds (boot included) is
killed, and the run fails with the runner's status, 125.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

MACHINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "machine.py")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", default=os.environ.get("BRELK_GUEST_IMAGE"))
    parser.add_argument("--share", action="append", default=[])
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--cwd", default="/")
    parser.add_argument("--timeout", type=int, default=900)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    if not args.image:
        sys.exit("run.py: no guest image (--image or BRELK_GUEST_IMAGE)")

    state = tempfile.mkdtemp(prefix="brelk-guest-")
    began = time.monotonic()
    try:
        argv = [sys.executable, MACHINE, "start", state, "--image", args.image, "--owner", str(os.getpid()),
                "--boot-timeout", str(args.timeout)]
        for s in args.share:
            argv += ["--share", s]
        status = subprocess.run(argv, stdin=subprocess.DEVNULL).returncode
        if status != 0:
            return status
        left = max(1, args.timeout - int(time.monotonic() - began))
        argv = [sys.executable, MACHINE, "job", state, "--timeout", str(left), "--cwd", args.cwd]
        for e in args.env:
            argv += ["--env", e]
        status = subprocess.run(argv + ["--"] + args.command, stdin=subprocess.DEVNULL).returncode
        stopped = subprocess.run([sys.executable, MACHINE, "stop", state], stdin=subprocess.DEVNULL).returncode
        return status if status != 0 else stopped
    finally:
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
