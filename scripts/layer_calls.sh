#!/usr/bin/env bash
# Lists which of a platform layer's files call functions defined in which
# other of its files, from the compiled objects' symbols (defined: T, B, D;
# used: U), and reports any circle among them: the POSIX layer's objects
# of a native build, the Windows layer's of a mingw-w64 build. Needs built
# trees; each one given (by default build/native, and build/win64 where it
# exists) is read:
#   scripts/layer_calls.sh [build/native] [build/win64]
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -eq 0 ]; then
    set -- build/native
    [ -d build/win64 ] && set -- "$@" build/win64
fi
status=0
found=0
for build in "$@"; do
    for layer in posix win; do
        dir="$(find "$build" -path "*brelk_$layer.dir/platform/$layer" -type d 2>/dev/null | sort | head -1)"
        [ -n "$dir" ] || continue
        found=1
        nm=nm
        [ "$layer" = win ] && command -v x86_64-w64-mingw32-nm >/dev/null && nm=x86_64-w64-mingw32-nm
        echo "== platform/$layer ($build)"
        python3 - "$dir" "$nm" "$src/platform/$layer" <<'PY' || status=1
import os, subprocess, sys
d, nm, sources = sys.argv[1], sys.argv[2], sys.argv[3]
# Only the objects of sources that still exist: a tree built before a file
# was renamed keeps the old object.
objs = sorted(f for f in os.listdir(d) if f.endswith(('.cpp.o', '.cpp.obj'))
              and os.path.exists(os.path.join(sources, f.split('.cpp.')[0] + '.cpp')))
defined, used = {}, {}
for o in objs:
    name = o.split('.cpp.')[0]
    out = subprocess.run([nm, '-C', '--defined-only', os.path.join(d, o)], capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in 'TBDRW':
            defined.setdefault(parts[2], name)
    out = subprocess.run([nm, '-C', '-u', os.path.join(d, o)], capture_output=True, text=True).stdout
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
    done
done
[ "$found" = 1 ] || { echo "no objects of a platform layer under $*" >&2; exit 2; }
exit "$status"
