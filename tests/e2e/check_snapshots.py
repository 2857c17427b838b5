#!/usr/bin/python3
"""Stops corpus movies headless, saves the frame as GIF, PCX and TGA, and
checks that Pillow, ImageMagick and FFmpeg each open every file and show
exactly the last captured screen: Pillow's colour indices and palette, and
every decoder's colours at the DAC's 6-bit levels. The program then shows
each file again, and the screen is the one that was saved.

Usage: check_snapshots.py VIMBREL CORPUS
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from PIL import Image

BIN = os.path.abspath(sys.argv[1])
CORPUS = sys.argv[2]
WORK = tempfile.mkdtemp(prefix="vimbrel-snaps-")

# name, corpus file, name in the temporary folder, host options, parameters,
# screen size
CASES = [
    ("FLI 320x200", "fli/test2.fli", "TEST2.FLI", [], [], (320, 200)),
    ("FLC 640x480", "flc/num3.fli", "NUM3.FLC", [], [], (640, 480)),
    # Rows cross the window ends: 800 x 600 at 64 KB, and at 4 KB steps.
    ("FLC 800x600", "flc/jj00c2.fli", "JJ00C2.FLC", ["--vesa", "800x600"], ["X800", "Y600"], (800, 600)),
    ("FLC 800x600 4K", "flc/num3.fli", "LONGNAME.FLC",
     ["--vesa", "640x480,800x600", "--window-granularity", "4"], ["X800", "Y600"], (800, 600)),
]

# Stop, let a frame step through, save in the three formats, quit.
INPUT = """0.40 key S
0.50 key A
0.60 key G
0.70 key P
0.80 key T
0.90 key Esc
"""


def rgb6(rgb):
    return bytes(v >> 2 for v in rgb)


def run_case(case):
    name, src, as_name, host, params, size = case
    d = tempfile.mkdtemp(dir=WORK)
    shutil.copy(os.path.join(CORPUS, src), os.path.join(d, as_name))
    with open(os.path.join(d, "input.txt"), "w") as f:
        f.write(INPUT)
    cap = os.path.join(d, "cap")
    cmd = [BIN, "--headless", "--capture", cap, "--input", "input.txt"] + host + [as_name] + params
    p = subprocess.run(cmd, cwd=d, capture_output=True, text=True, timeout=300)
    errs = []
    if p.returncode != 0 or p.stdout:
        return name, [f"exit status {p.returncode}, output {p.stdout!r} {p.stderr!r}"]
    # Quitting leaves the screen as it was: the last capture is the stopped
    # frame that was saved.
    shots = sorted(glob.glob(os.path.join(cap, "*.png")))
    screen = Image.open(shots[-1])
    if screen.size != size:
        return name, [f"screen {screen.size}, expected {size}"]
    idx = screen.tobytes()
    pal6 = [v >> 2 for v in (screen.getpalette() + [0] * 768)[:768]]
    want_rgb6 = bytes(c for i in idx for c in pal6[3 * i:3 * i + 3])

    stem = os.path.splitext(as_name)[0]
    files = {}
    for ext in ("GIF", "PCX", "TGA"):
        found = glob.glob(os.path.join(d, f"*.{ext}"))
        if len(found) != 1:
            errs.append(f"{ext}: {len(found)} files")
            continue
        base = os.path.basename(found[0])
        if not base.startswith(stem[:5]):
            errs.append(f"{ext}: named {base}")
        files[ext] = found[0]
    if len(os.listdir(d)) != 2 + 1 + len(files):  # movie, input, cap, snapshots
        errs.append(f"unexpected files: {sorted(os.listdir(d))}")

    w, h = size
    for ext, path in files.items():
        try:
            im = Image.open(path)
        except Exception as e:  # noqa: BLE001 - any refusal is the finding
            errs.append(f"{ext}: Pillow refuses it: {e}")
            im = None
        if im is None:
            pass
        elif im.mode != "P" or im.size != size:
            errs.append(f"{ext}: Pillow sees {im.mode} {im.size}")
        else:
            if im.tobytes() != idx:
                errs.append(f"{ext}: Pillow's indices differ")
            if [v >> 2 for v in (im.getpalette() + [0] * 768)[:768]] != pal6:
                errs.append(f"{ext}: Pillow's palette differs")
            if rgb6(im.convert("RGB").tobytes()) != want_rgb6:
                errs.append(f"{ext}: Pillow's colours differ")
        r = subprocess.run(["convert", path, "-auto-orient", "-depth", "8", "rgb:-"],
                           capture_output=True)
        if r.returncode != 0 or len(r.stdout) != w * h * 3:
            errs.append(f"{ext}: ImageMagick status {r.returncode}, {len(r.stdout)} bytes {r.stderr[:200]!r}")
        elif rgb6(r.stdout) != want_rgb6:
            errs.append(f"{ext}: ImageMagick's colours differ")
        r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                           capture_output=True)
        if r.returncode != 0 or len(r.stdout) != w * h * 3 or r.stderr:
            errs.append(f"{ext}: FFmpeg status {r.returncode}, {len(r.stdout)} bytes {r.stderr[:200]!r}")
        elif rgb6(r.stdout) != want_rgb6:
            errs.append(f"{ext}: FFmpeg's colours differ")

    # Shown by the program itself: the same screen, indices and palette.
    for ext, path in files.items():
        capr = os.path.join(d, "cap-" + ext)
        r = subprocess.run([BIN, "--headless", "--capture", capr] + host
                           + [os.path.basename(path), f"X{w}", f"Y{h}", "K"],
                           cwd=d, capture_output=True, text=True, timeout=300)
        shown = sorted(glob.glob(os.path.join(capr, "*.png")))
        if r.returncode != 0 or r.stdout or not shown:
            errs.append(f"{ext}: shown with status {r.returncode}, output {r.stdout!r}, {len(shown)} pictures")
            continue
        again = Image.open(shown[-1])
        if again.size != size or again.tobytes() != idx or again.getpalette() != screen.getpalette():
            errs.append(f"{ext}: shown again, the screen differs")
    return name, errs


def main():
    failed = 0
    try:
        with ThreadPoolExecutor(max_workers=2) as ex:
            for name, errs in ex.map(run_case, CASES):
                print(("FAIL " if errs else "ok   ") + name)
                for e in errs:
                    print("     " + e)
                failed += bool(errs)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
