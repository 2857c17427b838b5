#!/usr/bin/env bash
# Movie benchmarks, side by side in one run:
#  1. frames per second decoded and displayed headless on the virtual clock
#     (no waiting: the clock jumps) against `ffmpeg -i FILE -f null -` on the
#     same files;
#  2. CPU used while a 70 fps FLI plays in real time in a window under Xvfb.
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

# CPU while a 70 fps FLI plays in a window in real time.
if command -v xvfb-run >/dev/null; then
  /usr/bin/python3 - "$work/fast.fli" <<'PY'
import struct, sys
w, h, n = 320, 200, 70
def frame(chunks):
    body = b"".join(chunks)
    return struct.pack("<IHH8x", len(body) + 16, 0xF1FA, len(chunks)) + body
def chunk(t, p): return struct.pack("<IH", len(p) + 6, t) + p
pal = struct.pack("<HBB", 1, 0, 0) + bytes((i * 3 + c) % 64 for i in range(256) for c in range(3))
first = b"".join(bytes([2, 127, 0, 127, 0]) + bytes([66, 0]) for _ in range(h))   # 2 runs + 1 = 320
brun = b"".join(bytes([3, 127, 0, 127, 0, 66, 0]) for _ in range(h))
recs = [frame([chunk(11, pal), chunk(15, brun)])]
for k in range(1, n + 1):
    y = k % n
    lc = struct.pack("<HH", y, 1) + bytes([1, 0, (256 - 100) & 0xFF, (k * 7) % 256])
    recs.append(frame([chunk(12, lc)]))
body = b"".join(recs)
hdr = bytearray(128)
struct.pack_into("<IHHHHHHH", hdr, 0, 128 + len(body), 0xAF11, n, w, h, 8, 3, 1)
open(sys.argv[1], "wb").write(bytes(hdr) + body)
PY
  secs=10
  printf '%s\n' "$secs key Esc" > "$work/quit.txt"
  out=$( cd "$work" && /usr/bin/time -f "%U %S %e" xvfb-run -a "$bin" --input quit.txt fast.fli 2>&1 >/dev/null | tail -1 )
  /usr/bin/python3 -c "
u,s,e=map(float,'$out'.split()[-3:])
print('70 fps FLI in a window under Xvfb: %.1f%% of one core (%.2f s CPU over %.1f s)' % (100*(u+s)/e, u+s, e))"
fi
