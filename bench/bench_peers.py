#!/usr/bin/env python3
"""The program against its peers, side by side in one run, with ratios.

Every process is started directly (no shell in between) and timed whole,
from its start to its exit; each of ours is paired with the peer's run that
follows it, and a ratio is the median over the pairs (pairing keeps it
meaningful while the machine's speed drifts). Ratios above 1 mean the
program is faster.

  movies    every corpus movie looped 20 times (L20) against
            `ffmpeg -threads 1 -stream_loop 19 -i MOVIE -f null -`
  capture   every corpus movie once with --capture to a tmpfs against
            `ffmpeg -i MOVIE -f image2 DIR/%06d.png`
  rux       the RUX `ruxenc --movie` makes of each 320 x 200 corpus movie
            against the movie itself, both L20
  pictures  every corpus GIF, PCX and TGA read in process (vimbrel_bench)
            against Pillow's open().load() in a warm process; true-colour
            pictures (fitted to a palette) apart
  snapshots the GIF snapshot against ImageMagick (bench/bench_snapshots.sh)

Usage: bench/bench_peers.py [--build DIR] [--bench-build DIR] [--corpus DIR]
                            [--rounds N] [--only PART,...]
(--bench-build: configured with -DVIMBREL_BENCH=ON; the pictures and
snapshots need it.)
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PILLOW_PY = "/usr/bin/python3"   # the system Python, which has Pillow
TMPFS = "/dev/shm"


def run(argv):
    """Starts argv directly; returns (wall s, cpu s, exit status)."""
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        t0 = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                            (os.POSIX_SPAWN_DUP2, devnull, 1),
                                            (os.POSIX_SPAWN_DUP2, devnull, 2)])
        _, status, ru = os.wait4(pid, 0)
        wall = time.perf_counter() - t0
    finally:
        os.close(devnull)
    return wall, ru.ru_utime + ru.ru_stime, os.waitstatus_to_exitcode(status)


def paired(ours, peer, rounds, before=None):
    """Runs ours and peer in turn; medians of each and of the pair ratios."""
    walls, peer_walls, ratios, cpu_ratios, status = [], [], [], [], 0
    run(ours() if callable(ours) else ours)   # warm-up, not counted
    for _ in range(rounds):
        a = ours() if callable(ours) else ours
        b = peer() if callable(peer) else peer
        wa, ca, st = run(a)
        status = status or st
        wb, cb, _ = run(b)
        if before:
            before()
        walls.append(wa)
        peer_walls.append(wb)
        ratios.append(wb / wa)
        cpu_ratios.append(cb / ca if ca > 0 else float("inf"))
    return (statistics.median(walls), statistics.median(peer_walls), statistics.median(ratios),
            statistics.median(cpu_ratios), status)


def header(title, peer, target):
    print(f"\n== {title} (ratio = {peer} / ours, target {target})")
    print(f"{'case':34} {'ours_ms':>9} {'peer_ms':>9} {'ratio':>7} {'cpu':>7}  note")


def line(case, r, note=""):
    ours, peer, ratio, cpu, status = r
    if status:
        note = (note + f" exit {status}").strip()
    print(f"{case:34} {ours * 1e3:9.1f} {peer * 1e3:9.1f} {ratio:7.2f} {cpu:7.2f}  {note}")


def movie_size(path):
    with open(path, "rb") as f:
        head = f.read(12)
    return struct.unpack_from("<HH", head, 8) if len(head) == 12 else (0, 0)


def corpus_movies(corpus, work):
    """(name, original, the copy ours plays: the same bytes and name)."""
    out = []
    for sub in ("flc", "fli"):
        d = os.path.join(corpus, sub)
        for n in sorted(os.listdir(d)):
            src = os.path.join(d, n)
            dst = os.path.join(work, n)
            shutil.copyfile(src, dst)
            out.append((n, src, dst))
    return out


def fresh_dir():
    return tempfile.mkdtemp(prefix="vimbrel-peers-", dir=TMPFS)


def part_movies(a, movies):
    header("movies, L20", "ffmpeg -threads 1 -stream_loop 19 -f null", ">= 6")
    for name, src, ours in movies:
        r = paired([a.vimbrel, "--headless", ours, "L20"],
                   ["ffmpeg", "-v", "error", "-threads", "1", "-stream_loop", "19", "-i", src, "-f", "null", "-"],
                   a.rounds)
        line(name, r)


def part_capture(a, movies):
    header("capture to tmpfs, one pass", "ffmpeg -f image2 PNGs", ">= 3")
    dirs = []

    def ours_cmd(m):
        def cmd():
            d = fresh_dir()
            os.rmdir(d)
            dirs.append(d)
            return [a.vimbrel, "--headless", "--capture", d, m, "L1"]
        return cmd

    def peer_cmd(m):
        def cmd():
            d = fresh_dir()
            dirs.append(d)
            return ["ffmpeg", "-v", "error", "-i", m, "-f", "image2", os.path.join(d, "%06d.png")]
        return cmd

    def clean():
        for d in dirs:
            shutil.rmtree(d, ignore_errors=True)
        dirs.clear()

    for name, src, ours in movies:
        line(name, paired(ours_cmd(ours), peer_cmd(src), a.rounds, before=clean))
        clean()


def part_rux(a, movies, work):
    header("RUX of a 320 x 200 movie, L20", "the movie itself", ">= 1")
    ruxenc = os.path.join(os.path.dirname(a.vimbrel), "ruxenc")
    for name, src, ours in movies:
        if movie_size(src) != (320, 200):
            continue
        rux = os.path.join(work, os.path.splitext(name)[0] + ".rux")
        st = subprocess.run([ruxenc, rux, "--movie", ours], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
        if st != 0:
            print(f"{name:34} {'':>9} {'':>9} {'':>7} {'':>7}  ruxenc cannot make it (exit {st})")
            continue
        line(name, paired([a.vimbrel, "--headless", rux, "L20"], [a.vimbrel, "--headless", ours, "L20"],
                          a.rounds))


# A warm Pillow process: reads a picture's path a line, answers its mean
# mean open().load() time over about 0.1 s, as the benchmark library
# measures ours (null when Pillow cannot read it).
PILLOW = r"""
import sys, timeit
from PIL import Image
def load(path):
    im = Image.open(path)
    for i in range(getattr(im, "n_frames", 1)):
        im.seek(i)
        im.load()
for line in sys.stdin:
    path = line.rstrip("\n")
    try:
        load(path)   # warm: the format plugins are loaded once
    except Exception:
        print("null", flush=True)
        continue
    n = max(1, min(5000, int(0.1 / max(timeit.timeit(lambda: load(path), number=1), 1e-6))))
    t = timeit.timeit(lambda: load(path), number=n) / n
    print(t, flush=True)
"""


def picture_kind(rel, path):
    """'8-bit', or the depth of a true-colour picture (fitted to a palette)."""
    with open(path, "rb") as f:
        h = f.read(128)
    if rel.startswith("tga/") and len(h) >= 18:
        return f"{h[16]}-bit"
    if rel.startswith("pcx/") and len(h) >= 66:
        return f"{h[3] * h[65]}-bit"
    return "8-bit"


def part_pictures(a):
    """Each file read by ours (one vimbrel_bench run) and then by the warm
    Pillow process, round after round: a ratio is the median over the rounds
    of the pairs, each pair measured within a second, so a change in the
    machine's load between the two halves of a long run does not move it."""
    print("\n== pictures read in process (ratio = Pillow / ours, target >= 1)")
    bench = os.path.join(a.bench_build, "vimbrel_bench")
    env = dict(os.environ, VIMBREL_CORPUS=a.corpus)
    listed = subprocess.run([bench, "--benchmark_list_tests=true", "--benchmark_filter=^read_corpus/"], env=env,
                            capture_output=True, text=True, check=True).stdout.split()
    rels = sorted(n.split("/", 1)[1] for n in listed)
    pillow = subprocess.Popen([PILLOW_PY, "-c", PILLOW], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ours_us(rel):
        out = subprocess.run([bench, "--benchmark_filter=^read_corpus/" + rel.replace(".", "\\.") + "$",
                              "--benchmark_format=json", "--benchmark_min_time=0.1"], env=env,
                             capture_output=True, text=True).stdout
        return json.loads(out)["benchmarks"][0]["real_time"]   # microseconds

    def pillow_us(rel):
        pillow.stdin.write(os.path.join(a.corpus, rel) + "\n")
        pillow.stdin.flush()
        t = json.loads(pillow.stdout.readline())
        return None if t is None else t * 1e6

    print(f"{'case':34} {'ours_us':>9} {'pil_us':>9} {'ratio':>7}  note")
    apart = []
    try:
        for rel in rels:
            note = picture_kind(rel, os.path.join(a.corpus, rel))
            ours, pil, ratios = [], [], []
            for _ in range(a.rounds):
                o, p = ours_us(rel), pillow_us(rel)
                if p is None:
                    break
                ours.append(o)
                pil.append(p)
                ratios.append(p / o)
            if not ratios:
                print(f"{rel:34} {ours_us(rel):9.0f} {'':>9} {'':>7}  Pillow cannot read it")
                continue
            row = (f"{rel:34} {statistics.median(ours):9.0f} {statistics.median(pil):9.0f} "
                   f"{statistics.median(ratios):7.2f}  {note}")
            if note in ("24-bit", "32-bit"):
                apart.append(row)
            else:
                print(row, flush=True)
    finally:
        pillow.stdin.close()
        pillow.wait()
    if apart:
        print("-- true colour, fitted to a palette (apart)")
        for row in apart:
            print(row)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--bench-build", default=os.path.join(ROOT, "build-bench"))
    p.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--only", default="movies,capture,rux,pictures,snapshots")
    a = p.parse_args()
    a.vimbrel = os.path.realpath(os.path.join(a.build, "vimbrel"))
    a.corpus = os.path.realpath(a.corpus)
    a.bench_build = os.path.realpath(a.bench_build)
    parts = a.only.split(",")
    work = tempfile.mkdtemp(prefix="vimbrel-peers-")
    try:
        movies = corpus_movies(a.corpus, work)
        if "movies" in parts:
            part_movies(a, movies)
        if "capture" in parts:
            part_capture(a, movies)
        if "rux" in parts:
            part_rux(a, movies, work)
        if "pictures" in parts:
            part_pictures(a)
        if "snapshots" in parts:
            print("\n== GIF snapshots (bench/bench_snapshots.sh)", flush=True)
            subprocess.run(["bash", os.path.join(ROOT, "bench", "bench_snapshots.sh"),
                            os.path.join(a.bench_build, "vimbrel_bench"), a.corpus])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
