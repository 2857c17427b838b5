#!/usr/bin/env python3
"""Writes DIR/fast.fli (320 x 200, 1/70 s a frame) and DIR/fast.flc
(640 x 480, 16 ms a frame) for the window and pacing benchmarks: every frame
paints 100 pixels of the top line in a new colour, so every frame is a new
picture, and the ring frame puts back the first picture, so every frame of
every pass is one too.
Usage: fast_movies.py DIR FLI_FRAMES FLC_FRAMES"""
import struct
import sys


def frame(chunks):
    body = b"".join(chunks)
    return struct.pack("<IHH8x", len(body) + 16, 0xF1FA, len(chunks)) + body


def chunk(t, p):
    return struct.pack("<IH", len(p) + 6, t) + p


def movie(path, flc, w, h, n, speed):
    levels = bytes((i * 3 + c) % 64 for i in range(256) for c in range(3))
    pal = struct.pack("<HBB", 1, 0, 0) + (bytes(v << 2 for v in levels) if flc else levels)
    runs = []
    left = w
    while left:
        r = min(left, 127)
        runs.append(r)
        left -= r
    brun = b"".join(bytes([len(runs)]) + b"".join(bytes([r, 66]) for r in runs) for _ in range(h))
    recs = [frame([chunk(4 if flc else 11, pal), chunk(15, brun)])]
    for k in range(1, n + 1):
        colour = 66 if k == n else 1 + k % 251
        lc = struct.pack("<HH", 0, 1) + bytes([1, 0, (256 - 100) & 0xFF, colour])
        recs.append(frame([chunk(12, lc)]))
    body = b"".join(recs)
    hdr = bytearray(128)
    struct.pack_into("<IHHHHHHH", hdr, 0, 128 + len(body), 0xAF12 if flc else 0xAF11, n, w, h, 8, 3, 0)
    if flc:
        struct.pack_into("<I", hdr, 16, speed)
        struct.pack_into("<II", hdr, 80, 128, 128 + len(recs[0]))
    else:
        struct.pack_into("<H", hdr, 16, speed)
    open(path, "wb").write(bytes(hdr) + body)


movie(sys.argv[1] + "/fast.fli", False, 320, 200, int(sys.argv[2]), 1)
movie(sys.argv[1] + "/fast.flc", True, 640, 480, int(sys.argv[3]), 16)
