#!/usr/bin/python3
"""Pictures of every PCX and TGA kind beyond 256 colours in one byte, made
here by Pillow, by ImageMagick, or byte by byte where neither writes the
kind, shown headless and compared with Pillow's decoding (ImageMagick's
where Pillow cannot read the kind): grey and few-colour pictures exactly,
true colour exactly when its colours fit 256 DAC levels, else by PSNR
against ImageMagick's `-colors 256 +dither`.

Usage: compare_made_pictures.py VIMBREL
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

from PIL import Image

import compare_pictures as cp

MADE = tempfile.mkdtemp(prefix="vimbrel-made-")


def rgb_picture(w, h, levels):
    """A picture of gradients; `levels` steps per channel."""
    im = Image.new("RGB", (w, h))
    step = 255 // (levels - 1)
    im.putdata([((x * 7 % levels) * step, (y * 5 % levels) * step, ((x + y) * 3 % levels) * step)
                for y in range(h) for x in range(w)])
    return im


def fine_picture(w, h):
    """More than 256 colours at 8 bits, at most 256 at the DAC's 6 bits: 6
    DAC levels a channel, each shown as 4 neighbouring 8-bit values."""
    im = Image.new("RGB", (w, h))
    im.putdata([(40 * (x % 6) + (x + y) % 4, 40 * (y % 6) + (x * 3 + y) % 4, 40 * ((x + 2 * y) // 3 % 6) + y % 4)
                for y in range(h) for x in range(w)])
    return im


def grey_picture(w, h):
    im = Image.new("L", (w, h))
    im.putdata([(x * 11 + y * 3) % 256 for y in range(h) for x in range(w)])
    return im


def rle_pcx(line):
    out = bytearray()
    i = 0
    while i < len(line):
        n = 1
        while i + n < len(line) and line[i + n] == line[i] and n < 63:
            n += 1
        if n > 1 or line[i] & 0xC0 == 0xC0:
            out += bytes([0xC0 | n, line[i]])
        else:
            out.append(line[i])
        i += n
    return bytes(out)


def few_colour_pcx(name, w, h, bits, planes, pad=0, version=5):
    """A PCX of 1 bit in `planes` planes or `bits` bits in one plane, the
    header's palette, each line's planes run-length coded as one stream (so
    runs pass from plane to plane); `pad` more bytes per plane than needed."""
    colours = 1 << (bits * planes)
    bpl = (w * bits + 7) // 8 + pad
    head = bytearray(128)
    head[0:4] = bytes([10, version, 1, bits])
    struct.pack_into("<HHHH", head, 4, 0, 0, w - 1, h - 1)
    for i in range(16):
        head[16 + 3 * i:19 + 3 * i] = bytes([i * 16 + 5, 250 - i * 13, (i * 71) % 256])
    head[65] = planes
    struct.pack_into("<H", head, 66, bpl)
    data = bytearray()
    for y in range(h):
        line = bytearray()
        for p in range(planes):
            plane = bytearray(bpl)
            for x in range(w):
                # Runs of equal pixels, so that runs reach across planes.
                c = (x // 5 + y) % colours
                v = c if planes == 1 else c >> p & 1
                at = x * bits
                plane[at // 8] |= v << (8 - bits - at % 8)
            line += plane
        data += rle_pcx(line)
    with open(os.path.join(MADE, name), "wb") as f:
        f.write(head + data)


def tga16(name, w, h, rle):
    """A 16-bit true-colour TGA, top-left origin, from 5-bit levels."""
    head = struct.pack("<BBBHHBHHHHBB", 0, 0, 10 if rle else 2, 0, 0, 0, 0, 0, w, h, 16, 0x21)
    data = bytearray()
    for y in range(h):
        px = [((x % 32) << 10 | (y % 32) << 5 | (x + y) % 32 | (x & 1) << 15) for x in range(w)]
        if rle:
            # A run of the first pixel, the rest raw in packets of 128.
            data += bytes([0x80 | 3]) + struct.pack("<H", px[0])
            rest = px[4:]
            for i in range(0, len(rest), 128):
                chunk = rest[i:i + 128]
                data += bytes([len(chunk) - 1]) + b"".join(struct.pack("<H", v) for v in chunk)
            px = px[:1] * 4 + rest
        else:
            data += b"".join(struct.pack("<H", v) for v in px)
    with open(os.path.join(MADE, name), "wb") as f:
        f.write(head + data)


def magick(args, name):
    subprocess.run(["convert"] + args + [os.path.join(MADE, name)], check=True)


def make():
    """(file, oracle): "pillow" or "magick" for the decoder compared with."""
    made = []

    def pil(im, name, **kw):
        im.save(os.path.join(MADE, name), **kw)
        made.append((name, "pillow"))

    # PCX by Pillow: monochrome (version 2, odd width, padded lines) and
    # 24-bit in three planes, few and many colours.
    pil(Image.frombytes("1", (37, 23), bytes((x * 37 + 11) % 256 for x in range(5 * 23))), "MONO.PCX")
    pil(rgb_picture(61, 40, 5), "RGBFEW.PCX")
    pil(fine_picture(48, 48), "RGBFINE.PCX")
    pil(rgb_picture(120, 90, 18), "RGBMANY.PCX")
    # PCX by ImageMagick: 24-bit and monochrome.
    magick(["-size", "50x30", "gradient:red-blue", "-alpha", "off"], "IMRGB.PCX")
    made.append(("IMRGB.PCX", "pillow"))
    # ImageMagick writes 1 bit from a bilevel BMP.
    mono = os.path.join(MADE, "mono.pbm")
    Image.frombytes("1", (41, 17), bytes((x * 53 + 7) % 256 for x in range(6 * 17))).save(mono)
    magick([mono, "-type", "bilevel"], "mono.bmp")
    magick([os.path.join(MADE, "mono.bmp")], "IMMONO.PCX")
    made.append(("IMMONO.PCX", "pillow"))
    # PCX that neither writes: 1 bit in 2 and 4 planes (Pillow reads them
    # when lines are not padded), 1 bit in 3 planes, 2 and 4 bits in one
    # plane (ImageMagick only), and padded 4 planes, version 2.
    few_colour_pcx("PLANES2.PCX", 32, 9, 1, 2)
    few_colour_pcx("PLANES4.PCX", 48, 11, 1, 4)
    made += [("PLANES2.PCX", "pillow"), ("PLANES4.PCX", "pillow")]
    few_colour_pcx("PLANES3.PCX", 21, 7, 1, 3)
    few_colour_pcx("BITS2.PCX", 23, 9, 2, 1)
    few_colour_pcx("BITS4.PCX", 19, 13, 4, 1, pad=1)
    few_colour_pcx("PAD4.PCX", 27, 10, 1, 4, pad=2, version=2)
    made += [(n, "magick") for n in ("PLANES3.PCX", "BITS2.PCX", "BITS4.PCX", "PAD4.PCX")]
    # TGA by Pillow: grey, grey with alpha and 32-bit, raw and run-length;
    # 24-bit with more than 256 colours that fit 256 DAC levels.
    pil(grey_picture(70, 33), "GREY.TGA")
    pil(grey_picture(70, 33), "GREYRLE.TGA", compression="tga_rle")
    pil(Image.merge("LA", (grey_picture(30, 20), grey_picture(30, 20).rotate(90))), "GREYA.TGA")
    rgba = rgb_picture(64, 30, 4).convert("RGBA")
    rgba.putalpha(grey_picture(64, 30))
    pil(rgba, "RGBA.TGA")
    pil(rgba, "RGBARLE.TGA", compression="tga_rle")
    many = rgb_picture(100, 80, 20).convert("RGBA")
    pil(many, "RGBAMANY.TGA", compression="tga_rle")
    pil(fine_picture(48, 48), "FINE.TGA")
    pil(fine_picture(48, 48), "FINERLE.TGA", compression="tga_rle")
    # TGA by ImageMagick: grey and 16- and 32-bit true colour.
    magick(["-size", "40x30", "gradient:", "-type", "Grayscale", "-compress", "RLE"], "IMGREY.TGA")
    magick(["-size", "40x30", "gradient:red-blue", "-alpha", "on", "-compress", "RLE"], "IM32.TGA")
    magick(["-size", "40x30", "gradient:green-yellow", "-define", "tga:bits-per-pixel=16"], "IM16.TGA")
    made += [(n, "pillow") for n in ("IMGREY.TGA", "IM32.TGA", "IM16.TGA")]
    # 16-bit by hand, over 256 colours, raw and run-length.
    tga16("T16.TGA", 70, 40, False)
    tga16("T16RLE.TGA", 140, 40, True)
    made += [("T16.TGA", "pillow"), ("T16RLE.TGA", "pillow")]
    return made


def check(item):
    name, oracle = item
    status, out, screen = cp.show(name, MADE)
    if status != 0 or screen is None:
        print(f"{name}: status {status} {out!r}, no picture")
        return False
    path = os.path.join(MADE, name)
    mode = Image.open(path).mode if oracle == "pillow" else "(ImageMagick)"
    print(f"{name}: Pillow mode {mode}")
    return cp.check_shown(path, screen, name, magick=oracle == "magick")


def main():
    cp.BIN = os.path.abspath(sys.argv[1])
    try:
        cp.run_all(make(), check)
    finally:
        shutil.rmtree(MADE, ignore_errors=True)


main()
