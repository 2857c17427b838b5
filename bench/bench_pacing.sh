#!/usr/bin/env bash
# Real-clock pacing, side by side in one run: a 70 fps FLI (320 x 200) and a
# 62.5 fps FLC (640 x 480) played L1 in a window under Xvfb and headless
# with --realtime, on an idle machine and beside 8 busy processes. Each line
# gives, against the same movie on the virtual clock:
#   span   wall time from the first picture to the last, against the program's
#   >1.5   intervals between pictures longer than 1.5 frame periods (the
#          virtual clock's own share beside it: a 62.5 fps movie on a 60 Hz
#          refresh skips a refresh now and then)
#   late   intervals longer than the program's own by half a period or more
#   shown  pictures that reached the window or the capture, against the
#          virtual clock's count
#   early  pictures whose wall_ms is before their time_ms (the host ran ahead)
#   cpu    the player's utime+stime over its run, as a share of one core
# Beside each load, "timer" is no player at all: a loop that only sleeps
# until the next 1/70 s, logged the same way, for how late the scheduler
# itself wakes a process up. "busy" processes run in this script's session,
# as a shell's jobs do (one scheduling group with the player, where the
# kernel groups by session); "busy elsewhere" in sessions of their own, as
# other programs on a desktop do.
# Wall times come from --frame-log; a player without it is measured from its
# capture's time_ms (its clock was the wall clock then).
# Usage: bench/bench_pacing.sh [VIMBREL] [REPEATS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(realpath "${1:-$root/build/vimbrel}")"
repeats="${2:-1}"
work="$(mktemp -d /tmp/vimbrel-pacing-XXXXXX)"
xpid=""
busy=()
cleanup() {
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$root/bench/xvfb.sh"

# fast.fli: 350 frames at 1/70 s; fast.flc: 300 frames of 640 x 480 at 16 ms.
/usr/bin/python3 "$root/bench/fast_movies.py" "$work" 350 300

start_xvfb "$work" 1280x1024x24 bench_pacing.sh
has_log=0
"$bin" --help | grep -q -- --frame-log && has_log=1

# The timer yardstick: sleeps to each 1/70 s for 350 periods; a frame log
# of when it woke, with a usage file as run() writes.
timer() {  # dir
  rm -rf "$1"; mkdir -p "$1"
  /usr/bin/python3 - "$1" <<'PY'
import os, sys, time
d, period = sys.argv[1], 1e9 / 70
t0 = time.monotonic_ns()
r0 = os.times()
with open(d + "/frames.log", "w") as f:
    f.write("frame\ttime_ms\twall_ms\n")
    for i in range(1, 351):
        due = t0 + i * period
        left = due - time.monotonic_ns()
        if left > 0:
            time.sleep(left / 1e9)
        f.write("%d\t%.3f\t%.3f\n" % (i, i * period / 1e6, (time.monotonic_ns() - t0) / 1e6))
r1 = os.times()
open(d + "/usage", "w").write("%f %f 0\n" % (r1.user + r1.system - r0.user - r0.system,
                                               (time.monotonic_ns() - t0) / 1e9))
PY
}

# One run: prints "cpu_seconds wall_seconds status" after the player ends.
run() {  # dir, then the player's arguments
  local dir="$1"; shift
  rm -rf "$dir"; mkdir -p "$dir"
  DISPLAY="$disp" /usr/bin/python3 - "$dir" "$bin" "$@" <<'PY'
import os, subprocess, sys, time
dir, args = sys.argv[1], sys.argv[2:]
t0 = time.monotonic()
p = subprocess.Popen(args, cwd=dir, stdout=subprocess.DEVNULL, stderr=open(dir + "/err", "w"))
_, st, ru = os.wait4(p.pid, 0)
open(dir + "/usage", "w").write("%f %f %d\n" % (ru.ru_utime + ru.ru_stime, time.monotonic() - t0,
                                                os.waitstatus_to_exitcode(st)))
PY
}

report() {  # label, virtual capture dir, measured dir
  /usr/bin/python3 - "$@" "$has_log" <<'PY'
import sys, statistics
label, vdir, rdir, has_log = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
def rows(path):
    try:
        lines = open(path).read().split("\n")
    except OSError:
        return []
    return [l.split("\t") for l in lines[1:] if l.strip()]
virt = [float(r[1]) for r in rows(vdir + "/cap/frames.tsv")]
if has_log:
    log = rows(rdir + "/frames.log")
    resyncs = sum(1 for r in log if r[0] == "resync")
    pics = [r for r in log if r[0] != "resync"]
    wall = [float(r[2]) for r in pics if len(r) > 2 and r[2] != ""]
    prog = [float(r[1]) for r in pics]
else:
    resyncs = 0
    wall = [float(r[1]) for r in rows(rdir + "/cap/frames.tsv")]
    prog = virt
cpu, secs, status = open(rdir + "/usage").read().split()
period = statistics.median(b - a for a, b in zip(virt, virt[1:]))
def long_share(ts):
    iv = [b - a for a, b in zip(ts, ts[1:])]
    return 100.0 * sum(1 for i in iv if i > 1.5 * period) / max(1, len(iv))
def late_share(ws, ps):
    # Intervals half a period or more longer than the program's own.
    n = min(len(ws), len(ps))
    late = sum(1 for i in range(1, n) if (ws[i] - ws[i - 1]) - (ps[i] - ps[i - 1]) > 0.5 * period)
    return 100.0 * late / max(1, n - 1)
if len(wall) < 2 or len(prog) < 2:
    print("%-34s no pictures (status %s)" % (label, status)); sys.exit()
ws, ps = wall[-1] - wall[0], prog[-1] - prog[0]
early = sum(1 for r in pics if len(r) > 2 and r[2] != "" and float(r[2]) < float(r[1])) if has_log else 0
print("%-34s span %7.1f / %7.1f ms (%+6.2f%%)  >1.5 periods %5.2f%% (virtual %4.2f%%)  late %5.2f%%  shown %3d / %3d  early %d  cpu %5.2f%%%s%s" % (
    label, ws, ps, 100.0 * (ws - ps) / ps, long_share(wall), long_share(virt), late_share(wall, prog), len(wall), len(virt), early,
    100.0 * float(cpu) / float(secs), "  resyncs %d" % resyncs if resyncs else "",
    "" if status == "0" else "  status " + status))
PY
}

echo "Pacing of $(basename "$bin") ($( [ $has_log = 1 ] && echo "frame log" || echo "capture times" )), Xvfb $disp, $(nproc) cores:"
for movie in fast.fli fast.flc; do
  run "$work/v-$movie" --headless --capture cap "$work/$movie" L1
done
for load in idle busy "busy elsewhere"; do
  if [ "$load" = busy ]; then
    for _ in $(seq 8); do (while :; do :; done) & busy+=($!); done
  elif [ "$load" = "busy elsewhere" ]; then
    for _ in $(seq 8); do setsid bash -c 'while :; do :; done' & busy+=($!); done
  fi
  for rep in $(seq "$repeats"); do
    for movie in fast.fli fast.flc; do
      for how in window realtime; do
        d="$work/$how-$movie"
        opts=(); [ "$how" = realtime ] && opts=(--headless --realtime)
        if [ $has_log = 1 ]; then opts+=(--frame-log frames.log); else opts+=(--capture cap); fi
        run "$d" "${opts[@]}" "$work/$movie" L1
        report "$movie $how, $load" "$work/v-$movie" "$d"
      done
    done
    timer "$work/timer"
    report "timer, $load" "$work/v-fast.fli" "$work/timer"
  done
  if [ "$load" = busy ]; then
    for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
    busy=()
  fi
done
