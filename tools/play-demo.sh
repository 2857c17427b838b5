#!/usr/bin/env bash
# Builds the player, writes the demo movies and plays the demo show: in a
# window when there is a display, otherwise headless on the virtual clock
# with every picture captured to build/demo-capture (replaced every run).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/tools/setup.sh" play
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DVIMBREL_TESTS=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" >/dev/null
/usr/bin/python3 "$root/tools/make_demo.py" "$root/demo"
"$root/build/ruxenc" --kinds planar --fps 20 "$root/demo/TUNNEL.RUX" "$root/demo/tunnel/"*.png
cd "$root/demo"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$root/build/vimbrel" DEMO.TXT
fi
cap="$root/build/demo-capture"
rm -rf "$cap"
"$root/build/vimbrel" --headless --capture "$cap" DEMO.TXT
echo "No display: played headless; $(($(wc -l < "$cap/frames.tsv") - 1)) pictures captured in $cap"
