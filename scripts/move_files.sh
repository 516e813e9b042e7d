#!/usr/bin/env bash
# Which of the POSIX layer's files one header's move runs in: the program
# sorts a package of N headers under callgrind, which counts calls only
# inside CopyFileA and DeleteFileA, and every function of the layer called
# there at least N times (once a header or more) is listed with its file.
# Functions called fewer times run once a directory or once a run.
# Then the calls of the layer a header and the crossings among them: calls
# a header from a function of one of the layer's files to one of another.
# Needs valgrind and a built tree:
#   scripts/move_files.sh [build/native] [N]
set -euo pipefail
build="${1:-build/native}"
n="${2:-40}"
program="$(cd "$build" && pwd)/brelk-install"
[ -x "$program" ] || { echo "no $program" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/package"
for i in $(seq -w 1 "$n"); do printf 'header %s\n' "$i" >"$work/package/h$i.h"; done
printf 'top\n' >"$work/package/mandelf.h"
printf 'lib\n' >"$work/package/one.lib"
(cd "$work/package" && valgrind --tool=callgrind --toggle-collect=CopyFileA --toggle-collect=DeleteFileA --callgrind-out-file="$work/out" "$program" >/dev/null 2>&1 </dev/null)
[ -f "$work/package/INCLUDE/h$(seq -w 1 "$n" | head -1).h" ] || { echo "the package was not sorted" >&2; exit 1; }
python3 - "$work/out" "$n" <<'PY'
import collections, re, sys
path, n = sys.argv[1], int(sys.argv[2])
names = {'fl': {}, 'fn': {}}
def name(kind, text):
    m = re.match(r'\((\d+)\)(?: (.*))?', text)
    if not m:
        return text
    if m.group(2) is not None:
        names[kind][m.group(1)] = m.group(2)
    return names[kind].get(m.group(1), text)
file_of, calls = {}, collections.Counter()
edges = collections.Counter()  # (caller, callee): calls
fl = cfl = None
caller = callee = None
for line in open(path, errors='replace'):
    line = line.rstrip('\n')
    key, _, rest = line.partition('=')
    if key == 'fl':
        fl = name('fl', rest)
    elif key in ('fi', 'fe'):
        name('fl', rest)  # inlined code: the function stays in its own file
    elif key == 'fn':
        caller = name('fn', rest)
        file_of[caller] = fl  # where the function's own code lies
        cfl = None
    elif key in ('cfl', 'cfi'):
        cfl = name('fl', rest)
    elif key == 'cfn':
        callee = name('fn', rest)
        file_of.setdefault(callee, cfl or fl)  # no file named: the caller's
        cfl = None
    elif key == 'calls' and callee:
        calls[callee] += int(rest.split()[0])
        edges[caller, callee] += int(rest.split()[0])
        callee = None
per_file = collections.defaultdict(list)
for fn, count in calls.items():
    f = file_of.get(fn) or ''
    if '/platform/posix/' in f and count >= n:
        per_file[f.rsplit('/', 1)[1]].append(f'{fn.split("(")[0]} ({count})')
for f in sorted(per_file):
    print(f'{f}: {", ".join(sorted(per_file[f]))}')
print(f'{len(per_file)} files of the layer run once a header or more ({n} headers)')
def layer_file(fn):
    f = file_of.get(fn) or ''
    return f.rsplit('/', 1)[1] if '/platform/posix/' in f else None
per_header = sum(round(c / n) for fn, c in calls.items() if layer_file(fn) and c >= n)
crossings = collections.Counter()
for (a, b), c in edges.items():
    fa, fb = layer_file(a), layer_file(b)
    if fa and fb and fa != fb and round(c / n):
        crossings[fa.split('.')[0] + '->' + fb.split('.')[0]] += round(c / n)
print(f'{per_header} calls of the layer a header; {sum(crossings.values())} crossings between its files'
      + (': ' + ', '.join(f'{k} {v}' for k, v in sorted(crossings.items())) if crossings else ''))
PY
