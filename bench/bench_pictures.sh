#!/usr/bin/env bash
# Picture decoding, side by side in one run, on the largest corpus files of
# each format:
#  1. decode in-process: the program's reader (Google Benchmark) against
#     Pillow's (every image of the file, timed in-process once warm, the
#     median of five rounds);
#  2. whole runs: `vimbrel --headless FILE` (start, decode, show, 5-second
#     hold on the virtual clock, exit) against `convert FILE null:`.
# Ratios above 1 mean the program is faster.
# Usage: bench/bench_pictures.sh [BUILD_DIR] [CORPUS]
# (BUILD_DIR configured with -DVIMBREL_BENCH=ON, Release.)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
export VIMBREL_CORPUS="$(realpath "${2:-$root/../shared/corpus}")"
cd "$VIMBREL_CORPUS"

declare -A file=(
  [gif_iss634]=gif/iss634.gif [gif_test_colors]=gif/test.colors.gif [pcx_allegro]=pcx/allegro.pcx
  [tga_p_16]=tga/p_16.tga [tga_SR_DATA]=tga/SR_DATA.TGA [pcx_mask]=pcx/mask.pcx [pcx_pil184]=pcx/pil184.pcx
  [tga_SR_RGB]=tga/SR_RGB.TGA [tga_cbw8]=tga/cbw8.tga)

ours="$("$build/vimbrel_bench" --benchmark_filter=read_picture --benchmark_format=csv 2>/dev/null |
        grep '^"read_picture' | sed 's/^"read_picture\/\([^"]*\)",[0-9]*,\([0-9.e+]*\),.*/\1 \2/')"

now() { date +%s.%N; }
printf '%-16s %10s %10s %7s | %9s %9s %7s\n' case ours_us pillow_us ratio run_ms convert_ms ratio
while read -r name us; do
  f="${file[$name]}"
  pil=$(/usr/bin/python3 - "$f" <<'PY'
import sys, timeit
from PIL import Image
def load():
    im = Image.open(sys.argv[1])
    for i in range(getattr(im, "n_frames", 1)):
        im.seek(i)
        im.load()
# The first load also initialises Pillow's format plugins: left out.
load()
n = 50
print(sorted(timeit.repeat(load, number=n, repeat=5))[2] / n * 1e6)
PY
)
  reps=10
  t0=$(now); for _ in $(seq $reps); do "$build/vimbrel" --headless "$f" >/dev/null; done; t1=$(now)
  for _ in $(seq $reps); do convert "$f" null: ; done; t2=$(now)
  /usr/bin/python3 -c "
us,pil,r,a,b,c=$us,$pil,$reps,$t0,$t1,$t2
run=(b-a)/r*1e3; im=(c-b)/r*1e3
print('%-16s %10.0f %10.0f %7.2f | %9.1f %9.1f %7.2f' % ('$name', us, pil, pil/us, run, im, im/run))"
done <<< "$ours"
