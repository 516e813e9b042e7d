#!/usr/bin/env python3
"""Runs one command inside the Debian guest under qemu-system-x86 and returns
its exit status, for tests of the 32-bit Windows program on hosts that cannot
execute 32-bit code.

  run.py [--image DIR] [--disk FILE] [--share PATH[:ro]]... [--timeout S] [--persist] [--cwd DIR]
         [--env NAME=VALUE]... -- COMMAND [ARG...]

Each shared host directory appears in the guest at the same path, so the
command and its arguments are written as on the host. The root disk is used
as a snapshot that is thrown away, unless --persist writes to it (used once,
to make the image's Wine prefix). The guest powers itself off after the
command; a guest that has not ended after --timeout seconds is killed, and
the run fails.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def accelerator():
    """TCG unless BRELK_GUEST_ACCEL says otherwise: the machines this runs on
    may offer /dev/kvm without working nested virtualisation, where a KVM
    guest hangs before its first console line."""
    return os.environ.get("BRELK_GUEST_ACCEL", "tcg")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", default=os.environ.get("BRELK_GUEST_IMAGE"))
    parser.add_argument("--disk", help="the root disk, if not IMAGE/root.img")
    parser.add_argument("--share", action="append", default=[])
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--cwd", default="/")
    parser.add_argument("--timeout", type=int, default=900)
    parser.add_argument("--persist", action="store_true")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    if not args.image:
        sys.exit("run.py: no guest image (--image or BRELK_GUEST_IMAGE)")

    shares = []
    for i, spec in enumerate(args.share):
        path, _, mode = spec.partition(":")
        shares.append(("s%d" % i, os.path.abspath(path), mode == "ro"))
    env = {"PATH": GUEST_PATH, "HOME": "/root", "LANG": "C.UTF-8", "TMPDIR": "/tmp"}
    env.update(e.split("=", 1) for e in args.env)

    control = tempfile.mkdtemp(prefix="brelk-guest-")
    try:
        shutil.copy(os.path.join(HERE, "init.py"), control)
        with open(os.path.join(control, "job.json"), "w") as f:
            json.dump({"argv": args.command, "env": env, "cwd": args.cwd, "shares": shares}, f)
        console = os.path.join(control, "console.log")
        accel = accelerator()
        qemu = [
            "qemu-system-x86_64", "-accel", accel,
            # Under TCG, newer CPU models make 32-bit Wine processes fault.
            "-cpu", "qemu64" if accel == "tcg" else "host",
            "-m", "2G", "-smp", "2", "-display", "none", "-monitor", "none", "-no-reboot", "-nic", "none",
            "-serial", "file:" + console,
            "-kernel", os.path.join(args.image, "vmlinuz"), "-initrd", os.path.join(args.image, "initrd.img"),
            "-append", "root=/dev/vda rw console=ttyS0 quiet panic=1 init=/sbin/brelk-init",
            "-drive", "file=%s,format=raw,if=virtio,cache=unsafe%s"
            % (args.disk or os.path.join(args.image, "root.img"), "" if args.persist else ",snapshot=on"),
            "-virtfs", "local,path=%s,mount_tag=brelk,security_model=none" % control,
        ]
        for tag, path, readonly in shares:
            qemu += ["-virtfs", "local,path=%s,mount_tag=%s,security_model=none%s"
                     % (path, tag, ",readonly=on" if readonly else "")]
        try:
            subprocess.run(qemu, stdin=subprocess.DEVNULL, timeout=args.timeout, check=False)
            timed_out = False
        except subprocess.TimeoutExpired:
            timed_out = True  # subprocess.run has killed qemu

        output = os.path.join(control, "output")
        if os.path.exists(output):
            with open(output, "rb") as f:
                sys.stdout.buffer.write(f.read())
            sys.stdout.flush()
        status_file = os.path.join(control, "status")
        if timed_out or not os.path.exists(status_file):
            reason = "did not end within %d s" % args.timeout if timed_out else "ended without the command's status"
            print("guest (%s) %s; its console:" % (accel, reason))
            with open(console, "rb") as f:
                sys.stdout.buffer.write(f.read()[-20000:])
            return 125
        with open(status_file) as f:
            return int(f.read())
    finally:
        shutil.rmtree(control, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
