#!/usr/bin/python3
"""Plays corpus movies headless with frame capture and compares every picture
shown, cropped to the movie, with FFmpeg's decoding of the same file: colour
indices exactly, and each DAC level against FFmpeg's 8-bit palette value >> 2.

FFmpeg's own habits the comparison allows for:
- it outputs the ring frame as one more frame; a movie played once (L1) ends
  on its last frame, so the ring frame is dropped;
- frames that change nothing (no chunks) are output again; the capture only
  writes a picture when the screen changed, so repeated FFmpeg frames are
  collapsed before matching;
- it outputs nothing for a movie whose last frame is one byte short
  (hopper.fli); such a movie is compared with Pillow instead.

FLC files named .fli are played under those names, as FLC movies.

Usage: compare_ffmpeg.py VIMBREL CORPUS [--quick]
"""
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from PIL import Image

BIN = os.path.abspath(sys.argv[1])
CORPUS = sys.argv[2]
QUICK = "--quick" in sys.argv

WORK = tempfile.mkdtemp(prefix="vimbrel-ffcmp-")


def load_png(path):
    im = Image.open(path)
    assert im.mode == "P", f"{path}: not indexed ({im.mode})"
    pal = im.getpalette() or []
    pal = (pal + [0] * 768)[:768]
    return im.size, im.tobytes(), pal


_ref_cache = {}


def reference_frames(src, decoder="ffmpeg"):
    """[(indices bytes, 8-bit palette list)] of every frame the decoder gives."""
    key = (src, decoder)
    if key in _ref_cache:
        return _ref_cache[key]
    out = []
    if decoder == "ffmpeg":
        d = tempfile.mkdtemp(dir=WORK)
        subprocess.run(["ffmpeg", "-v", "error", "-i", src, "-f", "image2", "-c:v", "png",
                        os.path.join(d, "%05d.png")], check=False)
        for n in sorted(os.listdir(d)):
            size, px, pal = load_png(os.path.join(d, n))
            out.append((size, px, pal))
    else:  # Pillow
        im = Image.open(src)
        i = 0
        while True:
            try:
                im.seek(i)
            except EOFError:
                break
            pal = (im.getpalette() or []) + [0] * 768
            out.append((im.size, im.tobytes(), pal[:768]))
            i += 1
    _ref_cache[key] = out
    return out


def crop(px, width, x0, y0, w, h):
    return b"".join(px[(y0 + y) * width + x0:(y0 + y) * width + x0 + w] for y in range(h))


def placement(screen, movie):
    """(screen x, y, movie x, y, w, h) of the visible part, centred or cropped."""
    (sw, sh), (mw, mh) = screen, movie
    if mw <= sw:
        sx, mx, w = (sw - mw) // 2, 0, mw
    else:
        sx, mx, w = 0, (mw - sw) // 2, sw
    if mh <= sh:
        sy, my, h = (sh - mh) // 2, 0, mh
    else:
        sy, my, h = 0, (mh - sh) // 2, sh
    return sx, sy, mx, my, w, h


def run_case(case):
    name, src, as_name, params, host, status, limit, decoder = case
    d = tempfile.mkdtemp(dir=WORK)
    shutil.copy(src, os.path.join(d, as_name))
    cap = os.path.join(d, "cap")
    # K keeps the last picture on the screen at the end, so that the capture
    # writes it even though the program ends right after showing it.
    cmd = [BIN, "--headless", "--capture", cap] + host + [as_name] + params + ["K"]
    p = subprocess.run(cmd, cwd=d, capture_output=True, text=True, timeout=300)
    errs = []
    if p.returncode != status:
        errs.append(f"exit status {p.returncode}, expected {status}; output {p.stdout!r} {p.stderr!r}")
        return name, errs
    ref = reference_frames(src, decoder)
    if decoder == "ffmpeg" and len(ref) > 1:
        ref = ref[:-1]  # the ring frame
    if limit is not None:
        ref = ref[:limit]
    expect = []
    for f in ref:
        if not expect or (f[1], f[2]) != (expect[-1][1], expect[-1][2]):
            expect.append(f)
    shots = sorted(n for n in os.listdir(cap) if n.endswith(".png")) if os.path.isdir(cap) else []
    got = []
    for n in shots:
        size, px, pal = load_png(os.path.join(cap, n))
        got.append((n, size, px, pal))
    if not expect:
        return name, ["the reference decoder gave no frames"]
    msize = expect[0][0]

    def view(g):
        n, size, px, pal = g
        sx, sy, mx, my, w, h = placement(size, msize)
        a = crop(px, size[0], sx, sy, w, h)
        return a, [v >> 2 for v in pal], sum(px) - sum(a)

    def want(e):
        sx, sy, mx, my, w, h = placement(got[0][1] if got else msize, msize)
        return crop(e[1], msize[0], mx, my, w, h), [v >> 2 for v in e[2]]

    # The screen: 320 x 200 for FLI data or when asked for, else the FLC
    # player's 640 x 480, whatever the file's name.
    with open(src, "rb") as f:
        flc_data = f.read(6)[4:6] == b"\x12\xaf"
    screen = (640, 480) if flc_data and "X320" not in params else (320, 200)
    if got and any(g[1] != screen for g in got):
        errs.append(f"screen {got[0][1]}, expected {screen}")
    for g in got:
        if view(g)[2]:
            errs.append(f"{g[0]}: pixels outside the movie are not colour 0")
            break
    # The screen is cleared to colour 0 before the first frame (the palette
    # test of the first palette load shows there too).
    i = 0
    while i < len(got) and not any(view(got[i])[0]) and any(want(expect[0])[0]):
        i += 1
    # Every later picture is the next of the reference's, whole, with one
    # exception a monitor really shows: a frame whose palette chunk comes
    # before a line delta loads the palette in a retrace and draws the delta
    # behind the beam, so one refresh shows the new palette on the previous
    # picture. Never the other way round.
    early_palettes = 0
    for k, e in enumerate(expect):
        wpx, wpal = want(e)
        if i >= len(got):
            errs.append(f"picture {k + 1} of {len(expect)} never shown")
            break
        gpx, gpal, _ = view(got[i])
        if k > 0 and gpal == wpal and gpx == want(expect[k - 1])[0] and gpx != wpx and i + 1 < len(got):
            early_palettes += 1
            i += 1
            gpx, gpal, _ = view(got[i])
        if gpx != wpx or gpal != wpal:
            diff = sum(1 for u, v in zip(gpx, wpx) if u != v)
            msg = f"{got[i][0]} (picture {k + 1}): {diff} pixels differ"
            if gpal != wpal:
                j = next(j for j in range(768) if gpal[j] != wpal[j])
                msg += f"; DAC entry {j // 3} is {gpal[j - j % 3:j - j % 3 + 3]}, want {wpal[j - j % 3:j - j % 3 + 3]}"
            errs.append(msg)
        i += 1
        if len(errs) > 5:
            break
    if not errs and i < len(got):
        errs.append(f"{len(got) - i} more pictures shown than the reference has")
    return name, errs


def cases():
    fli = os.path.join(CORPUS, "fli")
    flc = os.path.join(CORPUS, "flc")
    c = []
    # FLI in mode 13h.
    for n in ["a.fli", "test2.fli"]:
        c.append((n, os.path.join(fli, n), n, ["L1"], [], 0, None, "ffmpeg"))
    # malev2: record 21, counted from 0, has magic F5FAh: frames 1 to 21 are
    # shown, then the 22nd record ends the run.
    c.append(("malev2.fli", os.path.join(fli, "malev2.fli"), "malev2.fli", ["L1"], [], 22, 21, "ffmpeg"))
    # FLC files keep their own names: those named .fli are FLC data too, and
    # the FLI player hands them to the FLC player (640 x 480 by default).
    flcs = ["2422.FLC", "HWdopple.flc", "eos_TEST.FLC", "hx33b2.fli", "jj00c2.fli", "num3.fli", "p003b.fli"]
    for n in flcs:
        src = os.path.join(flc, n)
        c.append((n + " 640x480", src, n, ["L1"], [], 0, None, "ffmpeg"))
    # 320 x 200: small movies centred, large ones cropped to their middle.
    for n in (["num3.fli", "2422.FLC"] if QUICK else ["num3.fli", "p003b.fli", "eos_TEST.FLC", "HWdopple.flc"]):
        c.append((n + " X320 Y200", os.path.join(flc, n), n, ["L1", "X320", "Y200"], [], 0, None, "ffmpeg"))
    # The memory layouts must not change a single pixel.
    layouts = {
        "conventional": ["--ems", "0"],
        "XMS": ["--ems", "0", "--dos-memory", "small", "--xms", "big"],
        "disk": ["--ems", "0", "--xms", "0", "--dos-memory", "small"],
        "4K granularity": ["--window-granularity", "4"],
    }
    for lname, host in layouts.items():
        for n in (["num3.fli"] if QUICK else ["num3.fli", "jj00c2.fli"]):
            c.append((f"{n} {lname}", os.path.join(flc, n), n, ["L1"], host, 0, None, "ffmpeg"))
    c.append(("eos_TEST.FLC disk", os.path.join(flc, "eos_TEST.FLC"), "eos.flc", ["L1"], layouts["disk"], 0,
              None, "ffmpeg"))
    # hopper: FFmpeg gives no frames; Pillow decodes it. Under its own .fli
    # name and copied to a .flc name.
    for n in ["hopper.fli", "hopper_palette_chunk_second.fli"]:
        for as_name in [n, os.path.splitext(n)[0] + ".flc"]:
            c.append((f"{n} as {as_name}", os.path.join(flc, n), as_name, ["L1"], [], 0, None, "pillow"))
    return c


def main():
    # Memory sizes that force each layout are given symbolically above.
    all_cases = []
    for case in cases():
        name, src, as_name, params, host, status, limit, decoder = case
        host = [{"small": "170", "big": "16384"}.get(h, h) for h in host]
        all_cases.append((name, src, as_name, params, host, status, limit, decoder))
    # FFmpeg's frames are decoded once per file, before the runs share them.
    for case in all_cases:
        reference_frames(case[1], case[7])
    failed = 0
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as ex:
        for name, errs in ex.map(run_case, all_cases):
            if errs:
                failed += 1
                print(f"FAIL {name}")
                for e in errs:
                    print(f"     {e}")
            else:
                print(f"ok   {name}")
    shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
