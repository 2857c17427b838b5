#!/usr/bin/env bash
# Builds the player, writes the demo movies and plays the demo show: in a
# window when there is a display, otherwise headless on the virtual clock
# with every picture captured to build/demo-capture (replaced every run).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/setup.sh" play
say() { echo "play-demo: $*"; }
say "building the player in build/ (the first time takes a while)"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DVIMBREL_TESTS=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" >/dev/null
say "making the demo movies and pictures in demo/"
/usr/bin/python3 "$root/tools/make_demo.py" "$root/demo"
"$root/build/ruxenc" --kinds planar --fps 20 "$root/demo/TUNNEL.RUX" "$root/demo/tunnel/"*.png
# Names in a script are looked up from the current folder.
cd "$root/demo"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  say "playing demo/DEMO.TXT in a window (Esc or Q quits)"
  exec "$root/build/vimbrel" DEMO.TXT
fi
say "no display: playing demo/DEMO.TXT headless on the virtual clock"
cap="$root/build/demo-capture"
rm -rf "$cap"
"$root/build/vimbrel" --headless --capture "$cap" DEMO.TXT
echo "No display: played headless; $(($(wc -l < "$cap/frames.tsv") - 1)) pictures captured in $cap"
