#!/usr/bin/env python3
"""Interleaved timing for bench/run.sh: runs each command once per round, in
turn, each on a fresh copy of its package, checks the layout it left, and
appends one JSON line per set to RESULTS.

  interleave.py RESULTS NAME ROUNDS WORKDIR LABEL=PACKAGE=COMMAND...

COMMAND runs under bash in WORKDIR/W, a fresh copy of PACKAGE (`cp -a
--reflink=never`, then sync, so every run starts from the same state on the
disk and no copy shares blocks with the package). The commands alternate
round by round (their order turns each round, so none always runs right
after the copy's sync of another). A run that fails or leaves a wrong
layout is recorded as such and its time is not counted. The load average
is recorded at the start and the end.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def manifest(root):
    """name -> size of the package's regular files at its top level."""
    return {e.name: e.stat().st_size for e in os.scandir(root) if e.is_file(follow_symlinks=False)}


def layout_error(w, before, include_before):
    """What is wrong with the layout in w, or "": every header but mandelf.h
    in INCLUDE (any letter case, its size), every library in LIB, the rest at
    the top level; nothing lost, nothing left behind."""
    def listing(d):
        try:
            return {e.name.lower(): e.stat().st_size for e in os.scandir(d) if e.is_file(follow_symlinks=False)}
        except OSError:
            return None
    dirs = {e.name.upper(): e.path for e in os.scandir(w) if e.is_dir(follow_symlinks=False)}
    top, inc, lib = listing(w), listing(dirs.get("INCLUDE", "")), listing(dirs.get("LIB", ""))
    if inc is None or lib is None:
        return "no INCLUDE or LIB"
    want_inc = {k.lower(): v for k, v in include_before.items()}
    for name, size in before.items():
        low = name.lower()
        if low == "mandelf.h" or not (low.endswith(".h") or low.endswith(".lib")):
            where = top
        else:
            where = inc if low.endswith(".h") else lib
            if low in top:
                return "%s left at the top level" % name
            if where is inc:
                want_inc[low] = size
        if where.get(low) != size:
            return "%s missing or of another size" % name
    if len(inc) != len(want_inc):
        return "INCLUDE holds %d files, %d expected" % (len(inc), len(want_inc))
    return ""


def main():
    results, name, rounds, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    cmds = []
    for arg in sys.argv[5:]:
        label, package, command = arg.split("=", 2)
        inc = os.path.join(package, "INCLUDE")
        cmds.append({"label": label, "package": package, "command": command, "before": manifest(package),
                     "include": manifest(inc) if os.path.isdir(inc) else {}, "times": [], "failures": []})
    w = os.path.join(work, "W")
    load = [open("/proc/loadavg").read().split()[:3]]
    for r in range(rounds):
        order = cmds[r % len(cmds):] + cmds[:r % len(cmds)]
        for c in order:
            shutil.rmtree(w, ignore_errors=True)
            subprocess.run(["cp", "-a", "--reflink=never", c["package"], w], check=True)
            os.sync()
            # Standard error to a file, not a pipe: Wine's helper processes
            # inherit it and outlive the run.
            with tempfile.TemporaryFile() as log, tempfile.NamedTemporaryFile("r") as rss:
                # GNU time reports the shell's largest resident set, which
                # counts the processes it waited for (a small parent, so the
                # figure is not a copy of this script's own).
                t0 = time.monotonic()
                p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, "bash", "-O", "extglob", "-c",
                                    c["command"]], cwd=w, stdout=subprocess.DEVNULL, stderr=log)
                t = time.monotonic() - t0
                rss.seek(0)
                words = rss.read().split()
                peak = int(words[-1]) if words and words[-1].isdigit() else 0
                log.seek(0)
                tail = log.read()[-300:].decode(errors="replace")
            err = "exit %d: %s" % (p.returncode, tail) if p.returncode else \
                layout_error(w, c["before"], c["include"])
            if err:
                c["failures"].append(err)
                print("%s round %d %s: FAILED %s" % (name, r + 1, c["label"], err), flush=True)
            else:
                c["times"].append(t)
                c["peak_kib"] = max(c.get("peak_kib", 0), peak)
                print("%s round %d %s: %.3f s" % (name, r + 1, c["label"], t), flush=True)
    shutil.rmtree(w, ignore_errors=True)
    load.append(open("/proc/loadavg").read().split()[:3])
    out = {"name": name, "rounds": rounds, "load": load,
           "commands": [{k: c.get(k) for k in ("label", "command", "times", "failures", "peak_kib")} for c in cmds]}
    for c in out["commands"]:
        c["median"] = statistics.median(c["times"]) if c["times"] else None
    with open(results, "a") as f:
        f.write(json.dumps(out) + "\n")


if __name__ == "__main__":
    main()
