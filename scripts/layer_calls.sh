#!/usr/bin/env bash
# Lists which of the POSIX layer's files call functions defined in which
# other of its files, from the compiled objects' symbols (defined: T, B, D;
# used: U), and reports any circle among them. Needs a built tree:
#   scripts/layer_calls.sh [build/native]
set -euo pipefail
build="${1:-build/native}"
dir="$(find "$build" -path '*brelk_posix.dir*' -name 'posix_*.cpp.o' -printf '%h\n' | sort -u | head -1)"
[ -n "$dir" ] || { echo "no objects of the POSIX layer under $build" >&2; exit 2; }
python3 - "$dir" <<'PY'
import os, subprocess, sys
d = sys.argv[1]
objs = sorted(f for f in os.listdir(d) if f.endswith('.cpp.o'))
defined, used = {}, {}
for o in objs:
    name = o[:-len('.cpp.o')]
    out = subprocess.run(['nm', '-C', '--defined-only', os.path.join(d, o)], capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in 'TBDRW':
            defined.setdefault(parts[2], name)
    out = subprocess.run(['nm', '-C', '-u', os.path.join(d, o)], capture_output=True, text=True).stdout
    used[name] = {l.split(None, 1)[1] for l in out.splitlines() if l.strip().startswith('U ')}
edges = {}
for name, syms in used.items():
    for s in syms:
        other = defined.get(s)
        if other and other != name:
            edges.setdefault(name, {}).setdefault(other, set()).add(s.split('(')[0])
for a in sorted(edges):
    for b in sorted(edges[a]):
        print(f"{a} -> {b}: {', '.join(sorted(edges[a][b]))}")
# A circle: a file reaching itself through calls.
def reach(start):
    seen, todo = set(), [start]
    while todo:
        for n in edges.get(todo.pop(), {}):
            if n not in seen:
                seen.add(n); todo.append(n)
    return seen
circles = sorted(n for n in edges if n in reach(n))
print("circle through: " + ", ".join(circles) if circles else "no circle")
sys.exit(1 if circles else 0)
PY
