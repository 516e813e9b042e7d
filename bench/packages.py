#!/usr/bin/env python3
"""The benchmark's packages, random bytes from a fixed seed.

  packages.py NAME DIR [SCALE]

SCALE divides every count (the quick mode's smaller packages). Each package
also holds mandelf.h and four other files that stay at the top level.
"""
import os
import random
import sys

KB, MB = 1024, 1024 * 1024
# name -> (headers, their sizes, libraries, their sizes, namesakes in INCLUDE:
# "upper" (H00000.H), "same" (h00000.h) or None)
PACKAGES = {
    "w300": (300, (4 * KB, 12 * KB), 40, (1.2 * MB, 1.6 * MB), None),          # about 58 MB
    "w3000": (3000, (1 * KB, 8 * KB), 10, (1 * KB, 8 * KB), None),
    "w10000": (9500, (2 * KB, 32 * KB), 500, (250 * KB, 350 * KB), None),    # about 314 MB
    "typical": (300, (6 * KB, 10 * KB), 40, (300 * KB, 500 * KB), None),
    "h100000": (100000, (1 * KB, 4 * KB), 10, (1 * KB, 8 * KB), None),
    "namesakes": (10000, (6 * KB, 10 * KB), 10, (1 * KB, 8 * KB), "upper"),
    "namesakes_same_case": (10000, (6 * KB, 10 * KB), 10, (1 * KB, 8 * KB), "same"),
}


def make(name, root, scale=1):
    headers, hsize, libs, lsize, namesakes = PACKAGES[name]
    r = random.Random(20261213)
    os.makedirs(root)
    if namesakes:
        os.mkdir(os.path.join(root, "INCLUDE"))

    def put(path, size):
        with open(os.path.join(root, path), "wb") as f:
            f.write(r.randbytes(int(size)))

    for i in range(headers // scale):
        put("h%05d.h" % i, r.uniform(*hsize))
        if namesakes:
            put(("INCLUDE/H%05d.H" if namesakes == "upper" else "INCLUDE/h%05d.h") % i, r.uniform(1 * KB, 4 * KB))
    for i in range(max(libs // scale, 1)):
        put("l%04d.lib" % i, r.uniform(*lsize))
    put("mandelf.h", 4096)
    for other in ("README.TXT", "brelkcc.exe", "notes.txt", "setup.cfg"):
        put(other, r.uniform(1 * KB, 64 * KB))


if __name__ == "__main__":
    make(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1)
