#!/usr/bin/env python3
"""Prints bench/run.sh's interleaved results as Markdown tables: per set, each
command's median wall time, its runs, and its ratio to the standard tool's
median in the same set (`cmd /c move` or `mv`). Of sets of the same name and
commands the latest counts.

  report.py RESULTS.jsonl
"""
import json
import sys

REFERENCE = ("cmd /c move", "mv")


def main():
    sets = {}
    for line in open(sys.argv[1]):
        s = json.loads(line)
        sets[(s["name"], tuple(c["label"] for c in s["commands"]))] = s
    print("| set | command | median (s) | runs (s) | ratio to the standard tool | peak memory (KiB) | load at start, end |")
    print("|---|---|---:|---|---:|---:|---|")
    for (name, _), s in sets.items():
        ref = [c["median"] for c in s["commands"] if c["label"] in REFERENCE and c["median"]]
        for c in s["commands"]:
            runs = ", ".join("%.2f" % t for t in c["times"])
            if c["failures"]:
                runs += " (%d failed: %s)" % (len(c["failures"]), c["failures"][0][:80])
            med = "%.3f" % c["median"] if c["median"] else "—"
            ratio = "%.2f" % (c["median"] / ref[0]) if ref and c["median"] else "—"
            print("| %s | %s | %s | %s | %s | %s | %s; %s |" % (name, c["label"], med, runs, ratio, c.get("peak_kib") or "—",
                                                               " ".join(s["load"][0]), " ".join(s["load"][1])))


if __name__ == "__main__":
    main()
