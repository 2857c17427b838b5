#!/usr/bin/env python3
"""Plays randomly damaged copies of the corpus movies and reports any run that
ends in anything but a status of the player's own (0, 2, 20 to 25), or with a
sanitizer report. Meant for a sanitizer build (build-test/vimbrel).

Usage: tools/fuzz_movies.py VIMBREL CORPUS [RUNS] [SEED]
Damaged files that misbehave are kept in /tmp/vimbrel-fuzz-SEED/.
"""
import os
import random
import shutil
import subprocess
import sys

OK = (0, 2, 20, 21, 22, 23, 24, 25)
HOSTS = [[], ["--ems", "0"], ["--ems", "0", "--dos-memory", "200", "--xms", "4096"],
         ["--ems", "0", "--xms", "0", "--dos-memory", "250"], ["--window-granularity", "4"],
         ["--vesa", "none"]]


def damage(data, rnd):
    data = bytearray(data)
    for _ in range(rnd.randint(1, 20)):
        k, pos = rnd.random(), rnd.randrange(len(data))
        if k < 0.6:
            data[pos] = rnd.randrange(256)
        elif k < 0.8:
            v = rnd.choice([0, 0xFF, 0x7F, 0x80, 0xFFFF, 0x8000, 0xFFFFFFFF, 6, 16])
            data[pos:pos + 4] = v.to_bytes(4, "little")
        elif k < 0.9:
            del data[pos:pos + rnd.randrange(1, 200)]
        else:
            data = data[:pos]
        if not data:
            data = bytearray(1)
    return bytes(data)


def main():
    binary, corpus = os.path.abspath(sys.argv[1]), sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    rnd = random.Random(seed)
    sources = [os.path.join(corpus, d, f) for d in ("fli", "flc") for f in sorted(os.listdir(os.path.join(corpus, d)))]
    sources = [s for s in sources if os.path.getsize(s) < 600000]
    work = f"/tmp/vimbrel-fuzz-{seed}"
    os.makedirs(work, exist_ok=True)
    bad = 0
    for i in range(runs):
        ext = rnd.choice([".flc", ".fli"])
        name = os.path.join(work, "m" + ext)
        with open(rnd.choice(sources), "rb") as f:
            data = damage(f.read(), rnd)
        with open(name, "wb") as f:
            f.write(data)
        args = [binary, "--headless", "--time-limit", "120"] + rnd.choice(HOSTS) + \
               ["m" + ext, "L" + rnd.choice("12"), rnd.choice(["", "X320", "X800"])]
        r = subprocess.run(args, cwd=work, capture_output=True, timeout=300)
        if r.returncode not in OK or b"Sanitizer" in r.stderr or b"runtime error" in r.stderr:
            bad += 1
            keep = os.path.join(work, f"bad_{i}{ext}")
            shutil.copy(name, keep)
            print("BAD", r.returncode, keep, " ".join(args[1:]), r.stderr[-300:].decode(errors="replace"))
    print(f"{runs} runs, {bad} bad")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
