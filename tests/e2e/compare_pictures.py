#!/usr/bin/python3
"""Shows every corpus picture headless with frame capture and compares the
screen with an independent decoding of the file: colour indices exactly,
each DAC level against the decoder's 8-bit palette value >> 2, the picture
centred (cropped or framed) with colour 0 around it.

References:
- PCX and colour-mapped TGA: Pillow's decoding of the file.
- GIF: every image of the file is cut out into a GIF of its own (block
  parsing only, no decoding) and decoded by Pillow; the images are drawn
  over one another at their places on a screen of the background colour,
  and the last colour table is the palette. That is the program's rule for
  files of several images, and for one image it is Pillow's picture.
- Monochrome and grey pictures: Pillow's colours, at DAC levels.
- True-colour TGA and PCX: at most 256 colours at DAC levels are shown
  exactly; more are shown through a fitted palette, whose PSNR against the
  file's colours must be no worse than ImageMagick's `-colors 256 +dither`.

Usage: compare_pictures.py VIMBREL CORPUS
"""
import io
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from PIL import Image

BIN = None
CORPUS = None
WORK = None

# Files the program refuses: (status, message; {} is the path).
REFUSED = {
    "malformed/zero_width.gif": (14, "Bad or Corrupted File: {}\n"),
    "malformed/01r_00.pcx": (17, "Unsupported PCX image - must be Version 5 VGA.  {}\n"),
    "malformed/colormap-image-without-colormap.tga":
        (12, "Unsupported Targa image - must be 8 bit uncompressed.\n"),
    "malformed/p_8.tga": (12, "Unsupported Targa image - must be 8 bit uncompressed.\n"),
}
# Malformed files that are still pictures: a grey run-length packet that
# runs on into the next line, as the format allows.
SHOWN_MALFORMED = ["malformed/cross_scan_line.tga"]


def show(rel, root=None):
    """Runs the program on one file; (status, its messages, last screen or None)."""
    d = tempfile.mkdtemp(dir=WORK)
    cap = os.path.join(d, "cap")
    # Named relative to its folder: a DOS path holds at most 79 characters.
    p = subprocess.run([BIN, "--headless", "--capture", cap, rel, "P1"], cwd=root or CORPUS,
                       capture_output=True, text=True, timeout=300)
    shots = sorted(n for n in os.listdir(cap) if n.endswith(".png")) if os.path.isdir(cap) else []
    screen = None
    if shots:
        im = Image.open(os.path.join(cap, shots[-1]))
        assert im.mode == "P"
        pal = (im.getpalette() + [0] * 768)[:768]
        screen = (im.size, im.tobytes(), pal)
    return p.returncode, p.stderr, screen


# ---- GIF: the images of a file, each cut out and decoded by Pillow ----------

def gif_reference(path):
    data = open(path, "rb").read()
    sw, sh, field, bg = struct.unpack("<HHBB", data[6:12])
    pos = 13
    table = None
    if field & 0x80:
        n = 3 << ((field & 7) + 1)
        table = data[pos:pos + n]
        pos += n
    screen = bytearray([bg]) * (sw * sh)
    while pos < len(data):
        b = data[pos]
        pos += 1
        if b == 0x3B:
            break
        if b == 0x00:
            continue
        if b == 0x21:
            pos += 1
            while data[pos]:
                pos += data[pos] + 1
            pos += 1
            continue
        assert b == 0x2C, f"{path}: block {b:#x}"
        left, top, w, h, ifield = struct.unpack("<HHHHB", data[pos:pos + 9])
        pos += 9
        if ifield & 0x80:
            n = 3 << ((ifield & 7) + 1)
            table = data[pos:pos + n]
            pos += n
        start = pos
        pos += 1  # minimum code size
        while data[pos]:
            pos += data[pos] + 1
        pos += 1
        lzw = data[start:pos]
        tab = table or bytes(6)
        bits = (len(tab) // 3).bit_length() - 2
        one = (b"GIF89a" + struct.pack("<HHBBB", w, h, 0, 0, 0)
               + b"\x2c" + struct.pack("<HHHHB", 0, 0, w, h, 0x80 | (ifield & 0x40) | bits)
               + tab + lzw + b"\x3b")
        im = Image.open(io.BytesIO(one))
        px = im.tobytes()
        iw = im.size[0]
        for y in range(h):
            if top + y >= sh:
                break
            for x in range(w):
                if left + x < sw:
                    screen[(top + y) * sw + left + x] = px[y * iw + x]
    pal = list(table or b"") + [0] * 768
    return (sw, sh), bytes(screen), pal[:768]


# Pillow misreads the pixels of this 15-bit colour map (indices past the
# map's 16 entries); ImageMagick and FFmpeg agree with each other.
# Pillow 9 takes the planes of a 16-colour PCX one byte apart, not a padded
# line's bytes per plane apart.
MAGICK_REF = {"tga/b5-cmap.tga", "pcx/p_4_planes.pcx"}


def pillow_reference(path):
    im = Image.open(path)
    assert im.mode == "P", f"{path}: Pillow gives {im.mode}"
    pal = (im.getpalette() + [0] * 768)[:768]
    return im.size, im.tobytes(), pal


def pillow_rgb(path):
    im = Image.open(path).convert("RGB")
    return im.size, im.tobytes()


def magick_rgb(path):
    ppm = subprocess.run(["convert", path, "-auto-orient", "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
    im = Image.open(io.BytesIO(ppm)).convert("RGB")
    return im.size, im.tobytes()


def compare_rgb(rel, ref, screen):
    """For references without indices: every colour shown, at DAC levels."""
    (w, h), rgb = ref
    (sw, sh), spx, spal = screen
    (skx, ofx, nx), (sky, ofy, ny) = placement((w, h), (sw, sh))
    bad = 0
    for y in range(sh):
        for x in range(sw):
            i = spx[y * sw + x]
            if ofx <= x < ofx + nx and ofy <= y < ofy + ny:
                k = 3 * ((y - ofy + sky) * w + (x - ofx + skx))
                ok = [v >> 2 for v in spal[3 * i:3 * i + 3]] == [v >> 2 for v in rgb[k:k + 3]]
            else:
                ok = i == 0
            if not ok:
                bad += 1
                if bad <= 3:
                    print(f"{rel}: ({x},{y}) shows {spal[3*i:3*i+3]} (index {i})")
    return bad == 0


def placement(size, screen):
    """(skip, offset, shown) per axis, as the program centres pictures."""
    out = []
    for n, s in zip(size, screen):
        out.append(((n - s) // 2, 0, s) if n > s else (0, (s - n) // 2, n))
    return out


def compare(rel, ref, screen):
    (w, h), px, pal = ref
    (sw, sh), spx, spal = screen
    (skx, ofx, nx), (sky, ofy, ny) = placement((w, h), (sw, sh))
    used = set()
    bad = 0
    for y in range(sh):
        for x in range(sw):
            got = spx[y * sw + x]
            if ofx <= x < ofx + nx and ofy <= y < ofy + ny:
                want = px[(y - ofy + sky) * w + (x - ofx + skx)]
                used.add(want)
            else:
                want = 0
            if got != want:
                bad += 1
                if bad <= 3:
                    print(f"{rel}: ({x},{y}) index {got}, expected {want}")
    for i in sorted(used):
        if [v >> 2 for v in spal[3 * i:3 * i + 3]] != [v >> 2 for v in pal[3 * i:3 * i + 3]]:
            bad += 1
            print(f"{rel}: colour {i} is {spal[3*i:3*i+3]}, expected {pal[3*i:3*i+3]} (>> 2)")
            break
    return bad == 0


def psnr(a, b):
    se = sum((x - y) ** 2 for x, y in zip(a, b))
    return 99.0 if se == 0 else 10 * math.log10(255 * 255 * len(a) / se)


def truecolour(path, screen, rel=None):
    rel = rel or path
    orig = Image.open(path).convert("RGB")
    w, h = orig.size
    (sw, sh), spx, spal = screen
    (skx, ofx, nx), (sky, ofy, ny) = placement((w, h), (sw, sh))
    assert (skx, sky) == (0, 0)
    shown = bytearray()
    for y in range(h):
        for x in range(w):
            i = spx[(y + ofy) * sw + x + ofx]
            shown += bytes(spal[3 * i:3 * i + 3])
    ref = orig.tobytes()
    colours = len(set(orig.getdata()))
    levels = len(set((r >> 2, g >> 2, b >> 2) for r, g, b in orig.getdata()))
    if levels <= 256:
        ok = [v >> 2 for v in shown] == [v >> 2 for v in ref]
        print(f"{rel}: {colours} colours, {levels} at DAC levels, exact: {ok}")
        return ok
    ours = psnr(shown, ref)
    # ImageMagick fits the colours Pillow read, so that both start alike.
    src = io.BytesIO()
    orig.save(src, "PPM")
    im = subprocess.run(["convert", "ppm:-", "-colors", "256", "+dither", "ppm:-"], input=src.getvalue(),
                        capture_output=True, check=True).stdout
    theirs = psnr(Image.open(io.BytesIO(im)).convert("RGB").tobytes(), ref)
    print(f"{rel}: {colours} colours, {levels} at DAC levels, PSNR {ours:.2f} dB, ImageMagick -colors 256 +dither {theirs:.2f} dB")
    return ours >= theirs


def check_shown(path, screen, rel=None, magick=False):
    """The screen against the decoders' reading of the picture at `path`:
    ImageMagick's colours where `magick`, else Pillow's indices or colours."""
    rel = rel or path
    if path.lower().endswith(".gif"):
        return compare(rel, gif_reference(path), screen)
    mode = None if magick else Image.open(path).mode
    if mode in ("RGB", "RGBA"):
        return truecolour(path, screen, rel)
    if mode in ("1", "L", "LA"):
        return compare_rgb(rel, pillow_rgb(path), screen)
    if mode == "P":
        try:
            ref = pillow_reference(path)
        except ValueError:  # a colour map Pillow cannot read
            ref = None
        if ref:
            return compare(rel, ref, screen)
    print(f"{rel}: compared with ImageMagick")
    return compare_rgb(rel, magick_rgb(path), screen)


def check(rel):
    status, out, screen = show(rel)
    path = os.path.join(CORPUS, rel)
    if rel in REFUSED:
        want_status, msg = REFUSED[rel]
        want = msg.format(rel)
        ok = status == want_status and out == want
        if not ok:
            print(f"{rel}: status {status} {out!r}, expected {want_status} {want!r}")
        return ok
    if status != 0 or screen is None:
        print(f"{rel}: status {status} {out!r}, no picture")
        return False
    return check_shown(path, screen, rel, magick=rel in MAGICK_REF)


def run_all(names, fn):
    """fn over names, 4 at a time; exits 1 naming the failures."""
    global WORK
    WORK = tempfile.mkdtemp(prefix="vimbrel-piccmp-")
    try:
        with ThreadPoolExecutor(4) as ex:
            results = list(ex.map(fn, names))
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    failed = [r for r, ok in zip(names, results) if not ok]
    print(f"{len(names) - len(failed)} of {len(names)} pictures as expected")
    if failed:
        print("failed:", " ".join(map(str, failed)))
        sys.exit(1)


def main():
    global BIN, CORPUS
    BIN = os.path.abspath(sys.argv[1])
    CORPUS = sys.argv[2]
    rels = []
    for sub in ("gif", "pcx", "tga"):
        rels += [f"{sub}/{n}" for n in sorted(os.listdir(os.path.join(CORPUS, sub)))]
    rels += [r for r in REFUSED if r.startswith("malformed/")] + SHOWN_MALFORMED
    run_all(rels, check)


if __name__ == "__main__":
    main()
