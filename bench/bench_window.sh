#!/usr/bin/env bash
# CPU of the player alone (not the X server) in a window under Xvfb, as a
# share of one core over a quiet stretch of SECS seconds:
#  1. a 70 fps FLI (320 x 200, a small change every frame) playing in real time,
#     in a window at --scale 3 and 1 and full screen;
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
. "$root/bench/xvfb.sh"

# fast.fli: 70 frames at 1/70 s; fast.flc: 60 frames of 640 x 480 at 16 ms.
/usr/bin/python3 "$root/bench/fast_movies.py" "$work" 70 60

start_xvfb "$work" 1024x768x24 bench_window.sh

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
measure "70 fps FLI 320x200, --scale 3" --scale 3 fast.fli
measure "the same, window at --scale 1" --scale 1 fast.fli
measure "the same, --fullscreen" --fullscreen fast.fli
measure "62 fps FLC 640x480, real time" fast.flc
measure "idle hold (K), window open" fast.fli K L1
