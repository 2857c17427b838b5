#!/usr/bin/env bash
# Movie benchmarks, side by side in one run:
#  1. every corpus movie looped 20 times headless on the virtual clock (no
#     waiting: the clock jumps) against FFmpeg decoding it 20 times, each
#     process started directly (bench/bench_peers.py);
#  2. CPU of the player alone in a window under Xvfb (bench/bench_window.sh).
# Usage: bench/bench_movies.sh [BUILD_DIR] [CORPUS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
corpus="$(realpath "${2:-$root/../shared/corpus}")"
/usr/bin/python3 "$root/bench/bench_peers.py" --build "$build" --corpus "$corpus" --only movies

# CPU of the player alone (not Xvfb) while a 70 fps FLI plays in a window
# in real time, and while a picture is held.
bash "$root/bench/bench_window.sh" "$build/vimbrel"
