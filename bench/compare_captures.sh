#!/usr/bin/env bash
# Plays every corpus movie and picture (and RUX movies made of the movies)
# headless with two builds under several machine set-ups (the memory
# layouts among them) and compares what a viewer saw: capture (frames.tsv and PNGs),
# standard output, standard error and exit status. For checking that a
# speed-up changed no behaviour.
# Usage: bench/compare_captures.sh OLD_VIMBREL NEW_VIMBREL [CORPUS]
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
old="$(realpath "$1")"; new="$(realpath "$2")"
corpus="${3:-$root/../shared/corpus}"
work="$(mktemp -d /tmp/vimbrel-cmp-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/m"
for f in "$corpus"/flc/* "$corpus"/fli/* "$corpus"/malformed/fli*; do
  [ -f "$f" ] || continue
  n="$(basename "$f")"
  cp "$f" "$work/m/$n"
  case "$f" in */flc/*.fli|*/flc/*.FLI) cp "$f" "$work/m/${n%.*}_as.flc";; esac
done
# Pictures, and RUX movies made of the 320 x 200 movies by the old build's
# writer (next to it).
for f in "$corpus"/gif/* "$corpus"/pcx/* "$corpus"/tga/*; do
  [ -f "$f" ] && cp "$f" "$work/m/"
done
if [ -x "$(dirname "$old")/ruxenc" ]; then
  for f in fli/a.fli fli/test2.fli flc/2422.FLC flc/eos_TEST.FLC; do
    n="$(basename "$f")"
    [ -f "$corpus/$f" ] && "$(dirname "$old")/ruxenc" "$work/m/${n%.*}.rux" --movie "$corpus/$f" >/dev/null 2>&1
  done
fi
export old new work
one() {  # one movie under every set-up and parameter list
  local name="$1" s p which bin out fail=0
  local setups=(
    "--headless"
    "--headless --ems 0"
    "--headless --ems 0 --xms 0"
    "--headless --ems 0 --xms 0 --dos-memory 175"
    "--headless --window-granularity 4"
    "--headless --vesa 640x480,320x200"
    "--headless --ems 1024"
  )
  local params=("L1" "L2 S2" "I1 O1 H1 P1")
  for s in "${setups[@]}"; do
    for p in "${params[@]}"; do
      for which in old new; do
        bin=$old; [ $which = new ] && bin=$new
        out="$work/run-$name/$which"; rm -rf "$out"; mkdir -p "$out/cap"
        # shellcheck disable=SC2086
        (cd "$work/m" && timeout 300 "$bin" $s --time-limit 60 --capture "$out/cap" "$name" $p \
           >"$out/stdout" 2>"$out/stderr"; echo $? >"$out/rc")
      done
      if ! diff -r "$work/run-$name/old" "$work/run-$name/new" >/dev/null; then
        echo "DIFFERS: $name [$s] [$p]"; fail=1
      else
        echo "same: $name [$s] [$p] frames=$(($(wc -l <"$work/run-$name/new/cap/frames.tsv" 2>/dev/null || echo 1) - 1)) rc=$(cat "$work/run-$name/new/rc")"
      fi
    done
  done
  rm -rf "$work/run-$name"
  return $fail
}
export -f one
ls "$work/m" | xargs -P "$(nproc)" -I{} bash -c 'one "$@"' _ {} >"$work/log"
rc=$?
grep -c '^same' "$work/log" | sed 's/$/ runs identical/'
grep '^DIFFERS' "$work/log"
[ $rc = 0 ] && echo "all identical"
exit $rc
