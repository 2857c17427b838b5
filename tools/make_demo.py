#!/usr/bin/python3
"""Writes the movies and the picture of the demo show next to its scripts,
DEMO.TXT and FINALE.TXT, and the pictures of its RUX movie as indexed PNGs
in OUTDIR/tunnel/, which ruxenc turns into TUNNEL.RUX. Everything is drawn
for the screen it is shown on, 320 x 200 shown at 4:3, so its pixels are 1.2
times as tall as wide.

Usage: make_demo.py OUTDIR

To add to the show, add an entry to SHOW and a line to one of the scripts.
"""
import math
import os
import struct
import sys
import zlib

W, H = 320, 200
# How much taller than wide a pixel of 320 x 200 looks on a 4:3 monitor.
PIXEL_ASPECT = (W / H) / (4 / 3)


def palette(kind):
    pal = []
    for i in range(256):
        t = i / 255.0
        if kind == 0:  # sunset
            r, g, b = 63 * t, 63 * t * t, 63 * (1 - t) * 0.6
        else:  # sea
            r, g, b = 20 * t, 40 * t + 10 * math.sin(t * 6) ** 2, 63 * (0.4 + 0.6 * t)
        pal += [int(min(63, max(0, v))) for v in (r, g, b)]
    return pal


def dist(x, y, cx, cy):
    """Distance as seen on the monitor, in horizontal pixels."""
    return math.hypot(x - cx, (y - cy) * PIXEL_ASPECT)


def sunset_pixels(w, h, k, n):
    """A sun with rings going round the sky; indices 128 and up are the sun
    alone, the sky below them."""
    px = bytearray(w * h)
    a = 2 * math.pi * k / n
    r = h / 4 * PIXEL_ASPECT
    cx = w / 2 + (w / 4) * math.cos(a)
    cy = h / 2 + (h / 5) * math.sin(a)
    for y in range(h):
        sky = (y * 127) // h
        row = y * w
        for x in range(w):
            d = dist(x, y, cx, cy)
            px[row + x] = 128 + int(60 + 59 * math.sin(d / 5.0 - k * 0.5)) if d < r else sky
    return px


def ripple_pixels(w, h, k, n):
    """Round ripples spreading from two points."""
    px = bytearray(w * h)
    p1 = (w * 0.3, h * 0.4)
    p2 = (w * 0.7, h * 0.65)
    ph = 2 * math.pi * k / n
    for y in range(h):
        row = y * w
        for x in range(w):
            v = math.sin(dist(x, y, *p1) / 7.0 - ph) + math.sin(dist(x, y, *p2) / 9.0 - ph)
            px[row + x] = int(128 + 62 * v) & 0xFF
    return px


def brun(px, w, h):
    out = bytearray()
    for y in range(h):
        line = px[y * w:(y + 1) * w]
        packets = bytearray()
        count = 0
        x = 0
        while x < w:
            r = 1
            while x + r < w and line[x + r] == line[x] and r < 127:
                r += 1
            if r >= 3:
                packets += bytes([r, line[x]])
                x += r
            else:
                n = 0
                while x + n < w and n < 128:
                    rr = 1
                    while x + n + rr < w and line[x + n + rr] == line[x + n] and rr < 3:
                        rr += 1
                    if rr >= 3:
                        break
                    n += 1
                packets += bytes([(256 - n) & 0xFF]) + line[x:x + n]
                x += n
            count += 1
        out += bytes([min(count, 255)]) + packets
    return bytes(out)


def lc(a, b, w, h):
    rows = [y for y in range(h) if a[y * w:(y + 1) * w] != b[y * w:(y + 1) * w]]
    if not rows:
        return None
    y0, y1 = rows[0], rows[-1]
    out = bytearray(struct.pack("<HH", y0, y1 - y0 + 1))
    for y in range(y0, y1 + 1):
        la, lb = a[y * w:(y + 1) * w], b[y * w:(y + 1) * w]
        packets = bytearray()
        count, x, last = 0, 0, 0
        while x < w:
            if la[x] == lb[x]:
                x += 1
                continue
            n = 0
            while x + n < w and n < 127 and la[x + n] != lb[x + n]:
                n += 1
            skip = x - last
            while skip > 255:
                packets += bytes([255, 0])
                count += 1
                skip -= 255
            packets += bytes([skip, n]) + lb[x:x + n]
            count += 1
            x += n
            last = x
        if count > 255:  # too busy for a delta line: not expected here
            raise SystemExit("line delta too busy")
        out += bytes([count]) + packets
    return bytes(out)


def chunk(t, payload):
    return struct.pack("<IH", len(payload) + 6, t) + payload


def frame(chunks):
    body = b"".join(chunks)
    return struct.pack("<IHH8x", len(body) + 16, 0xF1FA, len(chunks)) + body


def movie(flc, w, h, n, speed, kind, pixels):
    frames = [pixels(w, h, k, n) for k in range(n)]
    pal = palette(kind)
    recs = []
    for i in range(n + 1):
        cur = frames[i % n]
        chunks = []
        if i == 0:
            p = struct.pack("<HBB", 1, 0, 0) + bytes((v << 2) if flc else v for v in pal)
            chunks.append(chunk(4 if flc else 11, p))
            chunks.append(chunk(15, brun(cur, w, h)))
        else:
            d = lc(frames[i - 1], cur, w, h)
            if d:
                chunks.append(chunk(12, d))
        recs.append(frame(chunks))
    body = b"".join(recs)
    hdr = bytearray(128)
    struct.pack_into("<IHHHHHH", hdr, 0, 128 + len(body), 0xAF12 if flc else 0xAF11, n, w, h, 8, 3)
    if flc:
        struct.pack_into("<i", hdr, 16, speed)
        struct.pack_into("<ii", hdr, 80, 128, 128 + len(recs[0]))
    else:
        struct.pack_into("<H", hdr, 16, speed)
    return bytes(hdr) + body


def title_pixels(w, h):
    """The title picture: a round disc (index 255 alone) in rings on a
    gradient."""
    px = bytearray(w * h)
    cx, cy, r = w / 2, h / 2, h * 0.3 * PIXEL_ASPECT
    for y in range(h):
        for x in range(w):
            d = dist(x, y, cx, cy)
            if d < r:
                v = 255
            elif d < r * 1.6:
                v = 128 + int(60 + 59 * math.sin(d / 4.0))
            else:
                v = (x * 127) // w
            px[y * w + x] = v
    return px


def pcx(w, h, px, pal):
    """An 8-bit, one-plane, run-length PCX with its 256-colour palette."""
    hdr = bytearray(128)
    struct.pack_into("<BBBBHHHHHH", hdr, 0, 10, 5, 1, 8, 0, 0, w - 1, h - 1, 72, 72)
    struct.pack_into("<BBHH", hdr, 64, 0, 1, w + (w & 1), 1)
    out = bytearray(hdr)
    for y in range(h):
        line = px[y * w:(y + 1) * w] + (b"\0" if w & 1 else b"")
        x = 0
        while x < len(line):
            r = 1
            while x + r < len(line) and line[x + r] == line[x] and r < 63:
                r += 1
            if r > 1 or line[x] >= 0xC0:
                out += bytes([0xC0 | r, line[x]])
            else:
                out.append(line[x])
            x += r
    out.append(12)
    out += bytes((v << 2) | (v >> 4) for v in pal)
    return bytes(out)


def png(w, h, px, pal):
    """An 8-bit indexed PNG; pal holds 6-bit levels."""
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + bytes(px[y * w:(y + 1) * w]) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 3, 0, 0, 0)) +
            chunk(b"PLTE", bytes((v << 2) | (v >> 4) for v in pal)) + chunk(b"IDAT", zlib.compress(rows, 6)) +
            chunk(b"IEND", b""))


def tunnel_palette():
    pal = []
    for i in range(256):
        t = i / 255.0
        pal += [int(63 * t ** 0.5), int(40 * t * t), int(63 * (1 - t) ** 2 + 20 * t)]
    return pal


def tunnel_frames(w, h, n):
    """Rings flying out of the middle, a round dot (index 255 alone)
    circling them."""
    d0 = [dist(x, y, w / 2, h / 2) for y in range(h) for x in range(w)]
    r = 8
    for k in range(n):
        px = bytearray(w * h)
        cx = w / 2 + 90 * math.cos(2 * math.pi * k / n)
        cy = h / 2 + 55 * math.sin(2 * math.pi * k / n)
        for i, d in enumerate(d0):
            px[i] = int((d * 0.25 - 32 * k / n) % 16) * 12 + 40 if d > 6 else 0
        for y in range(int(cy - r - 1), int(cy + r + 2)):
            for x in range(int(cx - r * 1.3), int(cx + r * 1.3) + 1):
                if 0 <= x < w and 0 <= y < h and dist(x, y, cx, cy) < r:
                    px[y * w + x] = 255
        yield px


# The show's files: name and how to make it.
SHOW = [
    ("TITLE.PCX", lambda: pcx(W, H, title_pixels(W, H), palette(0))),
    ("SUNSET.FLI", lambda: movie(False, W, H, 24, 4, 0, sunset_pixels)),
    ("WAVES.FLC", lambda: movie(True, W, H, 16, 60, 1, ripple_pixels)),
]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "demo"
    os.makedirs(out, exist_ok=True)
    for name, make in SHOW:
        with open(os.path.join(out, name), "wb") as f:
            f.write(make())
    # TUNNEL.RUX: ruxenc --fps 20 TUNNEL.RUX tunnel/*.png
    os.makedirs(os.path.join(out, "tunnel"), exist_ok=True)
    for k, px in enumerate(tunnel_frames(W, H, 16)):
        with open(os.path.join(out, "tunnel", "%03d.png" % k), "wb") as f:
            f.write(png(W, H, px, tunnel_palette()))


if __name__ == "__main__":
    main()
