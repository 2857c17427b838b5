#!/usr/bin/env bash
# GIF snapshot of a 640 x 480 screen against ImageMagick writing the same
# picture as GIF, side by side in one run: encode time (ImageMagick's is its
# run writing the GIF less its run reading the picture alone) and file size.
# Usage: bench/bench_snapshots.sh [VIMBREL_BENCH] [CORPUS]
#   VIMBREL_BENCH: the benchmark binary (cmake -DVIMBREL_BENCH=ON).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bench="$(realpath "${1:-$root/build/vimbrel_bench}")"
corpus="${2:-$root/../shared/corpus}"
work="$(mktemp -d /tmp/vimbrel-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3

# Pictures: frames of 640 x 480 movies and a 640 x 480 GIF, as raw screens
# (6-bit palette, indices) and as indexed PNGs of the same colours.
pics=()
for f in flc/jj00c2.fli flc/hx33b2.fli flc/p003b.fli gif/media.gif; do
  src="$corpus/$f"; [ -f "$src" ] || continue
  name="$(basename "${f%.*}")"
  if [[ "$f" == flc/* ]]; then
    ffmpeg -v error -i "$src" -vf "select=eq(n\,20)" -frames:v 1 "$work/$name.src.png"
  else
    cp "$src" "$work/$name.src.png"
  fi
  "$py" - "$work/$name.src.png" "$work/$name" <<'PY'
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("P") if Image.open(sys.argv[1]).mode != "P" else Image.open(sys.argv[1])
assert im.size == (640, 480), im.size
pal6 = [v >> 2 for v in (im.getpalette() + [0] * 768)[:768]]
open(sys.argv[2] + ".raw", "wb").write(bytes(pal6) + im.tobytes())
out = Image.frombytes("P", im.size, im.tobytes())
out.putpalette([v << 2 for v in pal6])
out.save(sys.argv[2] + ".png")
PY
  pics+=("$name")
done
# A worst case: noise in 64 colours fills the string table again and again.
"$py" - "$work/noise" <<'PY'
import random, sys
from PIL import Image
random.seed(1)
pal6 = [random.randrange(64) for _ in range(768)]
pix = bytes(random.randrange(64) for _ in range(640 * 480))
open(sys.argv[1] + ".raw", "wb").write(bytes(pal6) + pix)
im = Image.frombytes("P", (640, 480), pix)
im.putpalette([v << 2 for v in pal6])
im.save(sys.argv[1] + ".png")
PY
pics+=("noise")

printf '%-10s %12s %12s %7s %12s %12s %7s\n' picture vimbrel_ms magick_ms speedup vimbrel_B magick_B size
for p in "${pics[@]}"; do
  VIMBREL_BENCH_PICTURE="$work/$p.raw" "$bench" --benchmark_filter=SnapGIF --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/$p.json"
  "$py" - "$work/$p.json" "$p" "$work/$p.png" "$work/$p.gif" <<'PY'
import json, os, statistics, subprocess, sys, time
name, png, gif = sys.argv[2:5]
j = next(b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median")
ours = j["real_time"] * {"ms": 1, "us": 1e-3, "ns": 1e-6}[j["time_unit"]]
# ImageMagick: each run writing the GIF paired with a run only reading the
# picture; the median of the differences is its encoding time.
def run(*args):
    t = time.perf_counter()
    subprocess.run(["convert", png, *args], check=True)
    return time.perf_counter() - t
diffs = [run("gif:" + gif) - run("null:") for _ in range(40)]
theirs = statistics.median(diffs) * 1000
size_ours, size_theirs = j["bytes"], os.path.getsize(gif)
print("%-10s %12.2f %12.2f %7.1f %12d %12d %7.3f" % (name, ours, theirs, theirs / ours,
      size_ours, size_theirs, size_ours / size_theirs))
PY
done
