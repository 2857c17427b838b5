#!/usr/bin/env bash
# The demo show: its files are drawn for the 4:3 screen (round circles), its
# movies fill the screen they are shown on (the RUX movie its planar
# layout), its picture is a picture Pillow reads, and the show plays to its
# end headless.
# Usage: demo_show.sh VIMBREL SOURCE_DIR
set -euo pipefail
bin="$1"; src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$src/tools/make_demo.py" "$work"
"$(dirname "$bin")/ruxenc" --kinds planar --fps 20 "$work/TUNNEL.RUX" "$work/tunnel/"*.png
cp "$src"/demo/*.TXT "$work"
(cd "$work" && "$bin" --headless --capture cap DEMO.TXT)
exec /usr/bin/python3 - "$src" "$work" <<'PY'
import csv, importlib.util, os, sys
from PIL import Image

src, work = sys.argv[1], sys.argv[2]
spec = importlib.util.spec_from_file_location("make_demo", os.path.join(src, "tools", "make_demo.py"))
demo = importlib.util.module_from_spec(spec)
spec.loader.exec_module(demo)
W, H = 320, 200
bad = []

def aspect(px, inside):
    pts = [(i % W, i // W) for i, v in enumerate(px) if inside(v)]
    xs = [p[0] for p in pts]
    ys = [p[1] for p in pts]
    # Width over height in pixels; 1.2 is round on the 4:3 screen.
    return (max(xs) - min(xs) + 1) / (max(ys) - min(ys) + 1)

a = aspect(demo.sunset_pixels(W, H, 0, 24), lambda v: v >= 128)
if not 1.15 <= a <= 1.25: bad.append("the sun is not round on screen: %.3f" % a)
a = aspect(demo.title_pixels(W, H), lambda v: v == 255)
if not 1.15 <= a <= 1.25: bad.append("the title's disc is not round on screen: %.3f" % a)

im = Image.open(os.path.join(work, "TITLE.PCX"))
if im.size != (W, H) or im.mode != "P": bad.append("TITLE.PCX: %s %s" % (im.size, im.mode))
elif bytes(im.getdata()) != bytes(demo.title_pixels(W, H)): bad.append("TITLE.PCX: pixels differ")

listed = open(os.path.join(work, "DEMO.TXT")).read()
if "TITLE.PCX" not in listed: bad.append("no picture in the show")
if "TUNNEL.RUX" not in listed: bad.append("no RUX movie in the show")

rows = list(csv.DictReader(open(os.path.join(work, "cap", "frames.tsv")), delimiter="\t"))
if len(rows) < 100: bad.append("only %d pictures shown" % len(rows))
# The title is shown on the movies' screen: faded in over 1 s, held 3 s,
# faded out over 1 s.
title = bytes(demo.title_pixels(W, H))
shown = [float(r["time_ms"]) for r in rows[:400]
         if bytes(Image.open(os.path.join(work, "cap", r["file"])).getdata()) == title]
if not shown: bad.append("the title is never shown")
elif not 4500 <= shown[-1] - shown[0] <= 5500: bad.append("the title is shown for %.0f ms" % (shown[-1] - shown[0]))
for r in rows:
    if (r["width"], r["height"]) != ("320", "200") or r["mode"] not in ("13", "99"):
        bad.append("frame %s: %sx%s mode %s, not the movie's own screen" % (r["frame"], r["width"], r["height"], r["mode"]))
        break
print("\n".join(bad) if bad else "ok")
sys.exit(1 if bad else 0)
PY
