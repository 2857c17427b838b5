#!/usr/bin/env bash
# CPU of the player alone (not the X server) in a window under Xvfb, as a
# share of one core over a quiet stretch of SECS seconds:
#  1. a 70 fps FLI (320 x 200, a small change every frame) playing in real time;
#  2. the same as a 640 x 480 FLC at 16 ms a frame (the retrace is 60 Hz there);
#  3. an idle hold: the last picture kept up with K, waiting for a key.
# Each line also gives the program and window threads apart, and Xvfb's share.
# Usage: bench/bench_window.sh [VIMBREL] [SECS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(realpath "${1:-$root/build/vimbrel}")"
secs="${2:-10}"
work="$(mktemp -d /tmp/vimbrel-benchwin-XXXXXX)"
xpid=""; vpid=""
cleanup() {
  [ -n "$vpid" ] && kill "$vpid" 2>/dev/null && wait "$vpid" 2>/dev/null
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
command -v Xvfb >/dev/null || { echo "bench_window.sh: cannot run: no Xvfb (tools/setup.sh test installs it)" >&2; exit 1; }

# fast.fli: 70 frames at 1/70 s, each changing 100 pixels of the top line.
# fast.flc: the same at 640 x 480, 16 ms a frame.
/usr/bin/python3 - "$work" <<'PY'
import struct, sys
def frame(chunks):
    body = b"".join(chunks)
    return struct.pack("<IHH8x", len(body) + 16, 0xF1FA, len(chunks)) + body
def chunk(t, p): return struct.pack("<IH", len(p) + 6, t) + p
def movie(path, flc, w, h, n, speed):
    levels = bytes((i * 3 + c) % 64 for i in range(256) for c in range(3))
    pal = struct.pack("<HBB", 1, 0, 0) + (bytes(v << 2 for v in levels) if flc else levels)
    runs = []
    left = w
    while left:
        r = min(left, 127); runs.append(r); left -= r
    brun = b"".join(bytes([len(runs)]) + b"".join(bytes([r, 66]) for r in runs) for _ in range(h))
    recs = [frame([chunk(4 if flc else 11, pal), chunk(15, brun)])]
    for k in range(1, n + 1):
        # Line 0 takes a new colour every frame; the ring frame puts back 66,
        # so the picture changes at every frame of every loop.
        colour = 66 if k == n else k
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
movie(sys.argv[1] + "/fast.fli", False, 320, 200, 70, 1)
movie(sys.argv[1] + "/fast.flc", True, 640, 480, 60, 16)
PY

Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>"$work/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "bench_window.sh: cannot run: Xvfb did not start" >&2; exit 1; }
disp=":$(head -1 "$work/display")"

hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU ticks of each of the player's threads, "tid ticks" a line.
# A thread may end between the listing and the read: it is left out.
thread_ticks() {
  local t v
  for t in /proc/"$1"/task/*; do
    v="$(awk '{print $14 + $15}' "$t/stat" 2>/dev/null)" || continue
    [ -n "$v" ] && echo "${t##*/} $v"
  done
  return 0
}

measure() {  # label, then the player's arguments
  local label="$1"; shift
  (cd "$work" && DISPLAY="$disp" exec "$bin" "$@" >/dev/null 2>&1) &
  vpid=$!
  sleep 2  # window up, movie under way (or ended, for the hold)
  local v0 x0 t0 v1 x1 t1
  thread_ticks "$vpid" > "$work/t0"
  v0=$(ticks "$vpid"); x0=$(ticks "$xpid"); t0=$(date +%s.%N)
  sleep "$secs"
  v1=$(ticks "$vpid"); x1=$(ticks "$xpid"); t1=$(date +%s.%N)
  thread_ticks "$vpid" > "$work/t1"
  kill -INT "$vpid" 2>/dev/null; wait "$vpid" 2>/dev/null || true; vpid=""
  # The main thread (tid = pid) drives the window; the busiest other one runs the program.
  /usr/bin/python3 - "$label" "$v0" "$v1" "$x0" "$x1" "$t0" "$t1" "$hz" "$work/t0" "$work/t1" <<'PY'
import sys
label, v0, v1, x0, x1, t0, t1, hz = sys.argv[1], *map(float, sys.argv[2:9])
def load(p): return dict(map(int, l.split()) for l in open(p) if l.strip())
a, b = load(sys.argv[9]), load(sys.argv[10])
main = min(a)
d = {t: b[t] - a.get(t, 0) for t in b}
win = d.get(main, 0); prog = max((v for t, v in d.items() if t != main), default=0)
e = t1 - t0
pc = lambda ticks: 100.0 * ticks / hz / e
print("%-34s player %5.2f%% (program %5.2f%%, window %5.2f%%)   Xvfb %5.2f%%" %
      (label, pc(max(v1 - v0, sum(d.values()))), pc(prog), pc(win), pc(x1 - x0)))
PY
}

echo "CPU of one core over ${secs} s, $(basename "$bin") under Xvfb:"
measure "70 fps FLI 320x200, real time" fast.fli
measure "the same, window at --scale 1" --scale 1 fast.fli
measure "62 fps FLC 640x480, real time" fast.flc
measure "idle hold (K), window open" fast.fli K L1
