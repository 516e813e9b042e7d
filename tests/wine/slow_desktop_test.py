#!/usr/bin/env python3
"""A window shows however long the desktop's explorer takes to start.

  slow_desktop_test.py HOLD.so SPAWN.EXE IN-XVFB COMMAND...

Runs IN-XVFB SPAWN.EXE COMMAND... with every explorer.exe /desktop started
meanwhile held at its connection to the display (hold_explorer.cpp) until it
has stayed busy starting for twice the ten seconds Wine's own wait gives it,
as Wine itself measures that wait (spawn.exe --starting); only then is it let
go. No clock of the test's decides anything: each explorer goes on when that
wait has run out, and the command's own checks decide the result. Passes
when the command succeeds, at least one explorer was held, and each one held
was still starting when let go.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

LIMIT_MS = 20000  # twice the ten seconds Wine's first window waits for explorer


def release(gate):
    """Lets the explorer held at GATE go on, once it waits there; nothing if
    it has gone (Wine's server ends every process of the session at the end)."""
    pid = os.path.basename(gate).split(".")[0]
    while os.path.exists(f"/proc/{pid}"):
        try:
            os.close(os.open(gate, os.O_WRONLY | os.O_NONBLOCK))
            return
        except OSError:  # not opened yet: made the FIFO, not yet in open()
            time.sleep(0.1)


def main():
    # The desktop's server is ended and started anew (in-xvfb.sh): on a copy
    # of the prefix of its own, whose server is this test's alone, the other
    # tests' server runs on beside it.
    own = tempfile.mkdtemp(prefix="brelk-prefix-")
    try:
        prefix = os.path.join(own, "prefix")
        shutil.copytree(os.environ["WINEPREFIX"], prefix, symlinks=True)
        os.environ["WINEPREFIX"] = prefix
        return held_run()
    finally:
        shutil.rmtree(own, ignore_errors=True)


def held_run():
    hold, spawn, in_xvfb, command = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    wine = os.environ["BRELK_WINE"]
    witness_env = dict(os.environ, WINEDEBUG="-all", WINELOADER=wine)
    witness_env.pop("DISPLAY", None)
    failures, held, released = [], [], set()
    with tempfile.TemporaryDirectory(prefix="brelk-hold-") as gates:
        env = dict(os.environ, BRELK_HOLD_DIR=gates)
        env["LD_PRELOAD"] = " ".join(p for p in (hold, env.get("LD_PRELOAD")) if p)
        test = subprocess.Popen([in_xvfb, spawn] + command, env=env)
        try:
            # Polls for the next explorer to hold until the command ends;
            # CTest's limit is the only bound.
            while test.poll() is None:
                for name in sorted(os.listdir(gates)):
                    gate = os.path.join(gates, name)
                    if gate in held or test.poll() is not None:
                        continue
                    held.append(gate)
                    witness = subprocess.run([wine, spawn, "--starting", str(LIMIT_MS)], env=witness_env)
                    if witness.returncode == 0:
                        print(f"explorer {name}: still starting after {LIMIT_MS} ms of Wine's wait; let go",
                              flush=True)
                    else:
                        failures.append(f"explorer {name} was not held in its start "
                                        f"(spawn.exe --starting: status {witness.returncode})")
                    release(gate)
                    released.add(gate)
                time.sleep(0.2)
        finally:
            for gate in set(os.path.join(gates, name) for name in os.listdir(gates)) - released:
                release(gate)
            status = test.wait()
            # A witness that started as the command ended may have started a
            # server of its own.
            subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
            subprocess.run(["wineserver", "-w"], stderr=subprocess.DEVNULL)
    if status != 0:
        failures.append(f"the command failed (status {status})")
    if not held:
        failures.append("no explorer.exe /desktop was held: the test showed nothing")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
