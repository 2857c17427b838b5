#!/usr/bin/python3
"""Writes the movies of the demo show (an FLI and an FLC) next to its
scripts, DEMO.TXT and FINALE.TXT, and the pictures of its RUX movie as
indexed PNGs in OUTDIR/tunnel/, for ruxenc to turn into TUNNEL.RUX.

Usage: make_demo.py OUTDIR
"""
import math
import os
import struct
import sys
import zlib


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


def frame_pixels(w, h, k, n, kind):
    px = bytearray(w * h)
    cx, cy = w / 2 + (w / 4) * math.cos(2 * math.pi * k / n), h / 2 + (h / 4) * math.sin(2 * math.pi * k / n)
    for y in range(h):
        for x in range(w):
            d = math.hypot(x - cx, y - cy)
            if kind == 0:
                v = int(128 + 120 * math.sin(d / 6.0 - k * 0.5)) if d < h / 3 else (y * 255 // h) // 2
            else:
                v = int(128 + 100 * math.sin(x / 11.0 + k * 0.4) * math.cos(y / 9.0 - k * 0.3)) & 0xFF
            px[y * w + x] = v & 0xFF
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


def movie(flc, w, h, n, speed, kind):
    frames = [frame_pixels(w, h, k, n, kind) for k in range(n)]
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


def png(path, w, h, px, pal):
    """An 8-bit indexed PNG; pal holds 6-bit levels."""
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    rows = b"".join(b"\0" + bytes(px[y * w:(y + 1) * w]) for y in range(h))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 3, 0, 0, 0)))
        f.write(chunk(b"PLTE", bytes((v << 2) | (v >> 4) for v in pal)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 6)))
        f.write(chunk(b"IEND", b""))


def tunnel(out, n=20):
    """Rings flying out of the middle of the screen, a bright dot circling."""
    pal = []
    for i in range(256):
        t = i / 255.0
        pal += [int(63 * t ** 0.5), int(40 * t * t), int(63 * (1 - t) ** 2 + 20 * t)]
    w, h = 320, 200
    dist = [[math.hypot(x - w / 2, (y - h / 2) * 1.2) for x in range(w)] for y in range(h)]
    os.makedirs(out, exist_ok=True)
    for k in range(n):
        px = bytearray(w * h)
        cx = w / 2 + 90 * math.cos(2 * math.pi * k / n)
        cy = h / 2 + 55 * math.sin(2 * math.pi * k / n)
        for y in range(h):
            row = dist[y]
            for x in range(w):
                d = row[x]
                v = int((d * 0.25 - k * 16 / n * 2) % 16) * 12 + 40 if d > 6 else 0
                if (x - cx) ** 2 + (y - cy) ** 2 < 120:
                    v = 255
                px[y * w + x] = v & 0xFF
        png(os.path.join(out, "%03d.png" % k), w, h, px, pal)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "demo"
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "SUNSET.FLI"), "wb") as f:
        f.write(movie(False, 320, 200, 24, 4, 0))
    with open(os.path.join(out, "WAVES.FLC"), "wb") as f:
        f.write(movie(True, 192, 120, 16, 60, 1))
    tunnel(os.path.join(out, "tunnel"))


if __name__ == "__main__":
    main()
