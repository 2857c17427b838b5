#!/usr/bin/env bash
# Wall time of scripts that go round without showing a file, headless on the
# virtual clock: the time limit (30 s on the program's clock) or an Esc at
# 20 s ends them. The tests count the passes; this says what they cost here.
# Each figure is the best of RUNS runs (default 3).
# Usage: bench/bench_cycles.sh [VIMBREL] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(realpath "${1:-$root/build/vimbrel}")"
runs="${2:-3}"
[ -x "$bin" ] || { echo "bench_cycles.sh: cannot run: no $bin (build the release binary first)" >&2; exit 1; }
work="$(mktemp -d /tmp/vimbrel-benchcycles-XXXXXX)"
trap 'rm -rf "$work"' EXIT

printf 'LINK B\n' > "$work/A.TXT"
printf 'LINK A\n' > "$work/B.TXT"
printf '# round and round\nLINK SELF\n' > "$work/SELF.TXT"
printf 'LOOP\n' > "$work/SPIN.TXT"
# A key still to come keeps the run going until the limit.
printf '90 key Esc\n' > "$work/late.txt"
printf '20 key Esc\n' > "$work/esc.txt"

# Best wall seconds of the runs; the exit status must be the expected one.
best() {
  local want=$1 keys=$2 limit=$3 start=$4 i t0 t1 st b=""
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s.%N)
    st=0
    (cd "$work" && "$bin" --headless --time-limit "$limit" --input "$keys" "$start" >/dev/null 2>&1) || st=$?
    t1=$(date +%s.%N)
    [ "$st" -eq "$want" ] || { echo "bench_cycles.sh: $start ended with $st, not $want" >&2; exit 1; }
    b=$(awk -v a="$t0" -v z="$t1" -v b="$b" 'BEGIN { d = z - a; if (b == "" || d < b) b = d; printf "%.3f", b }')
  done
  echo "$b"
}

printf '%-14s %18s %14s\n' cycle "30 s limit (wall s)" "Esc at 20 s"
for c in A.TXT:LinkPingPong SELF:LinkSelf SPIN.TXT:BareLoop; do
  start=${c%%:*} name=${c#*:}
  printf '%-14s %18s %14s\n' "$name" "$(best 124 "$work/late.txt" 30 "$start")" \
    "$(best 0 "$work/esc.txt" 60 "$start")"
done
