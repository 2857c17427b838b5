#!/usr/bin/env bash
# Movie benchmarks, side by side in one run:
#  1. frames per second decoded and displayed headless on the virtual clock
#     (no waiting: the clock jumps) against `ffmpeg -i FILE -f null -` on the
#     same files;
#  2. CPU of the player alone in a window under Xvfb (bench/bench_window.sh).
# Usage: bench/bench_movies.sh [VIMBREL] [CORPUS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(realpath "${1:-$root/build/vimbrel}")"
corpus="${2:-$root/../shared/corpus}"
work="$(mktemp -d /tmp/vimbrel-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
frames_of() { /usr/bin/python3 -c "import struct,sys; print(struct.unpack_from('<H', open(sys.argv[1],'rb').read(8), 6)[0])" "$1"; }

printf '%-16s %7s %11s %11s %7s\n' movie frames vimbrel_fps ffmpeg_fps ratio
for f in flc/HWdopple.flc flc/jj00c2.fli flc/p003b.fli flc/hx33b2.fli fli/test2.fli fli/a.fli; do
  src="$corpus/$f"; [ -f "$src" ] || continue
  name="$(basename "$f")"
  case "$f" in flc/*) as="$work/${name%.*}.flc";; *) as="$work/$name";; esac
  cp "$src" "$as"
  n=$(frames_of "$src")
  reps=5
  t0=$(now); for _ in $(seq $reps); do (cd "$work" && "$bin" --headless "$(basename "$as")" L1 >/dev/null); done; t1=$(now)
  for _ in $(seq $reps); do ffmpeg -v error -i "$src" -f null - ; done; t2=$(now)
  /usr/bin/python3 -c "
n,r,a,b,c=$n,$reps,$t0,$t1,$t2
v=n*r/(b-a); f=(n+1)*r/(c-b)
print('%-16s %7d %11.0f %11.0f %7.2f' % ('$name', n, v, f, v/f))"
done

# CPU of the player alone (not Xvfb) while a 70 fps FLI plays in a window
# in real time, and while a picture is held.
bash "$root/bench/bench_window.sh" "$bin"
