#!/usr/bin/env bash
# Plays every corpus movie and picture (and RUX movies made of the movies)
# headless with two builds under several machine set-ups (the memory
# layouts among them) and compares what a viewer saw: capture (frames.tsv
# byte for byte, each PNG's size, indices and palette as Pillow reads them),
# standard output, standard error and exit status. For checking that a
# speed-up changed no behaviour.
# Usage: [CMP_KEEP=FOLDER] bench/compare_captures.sh OLD_VIMBREL NEW_VIMBREL [CORPUS]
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
# Two capture folders show the same: the same files, frames.tsv and the like
# byte for byte, PNGs decoded (the compressor may differ).
cat >"$work/same.py" <<'PY'
import os, sys
from PIL import Image
a, b = sys.argv[1], sys.argv[2]
if sorted(os.listdir(a)) != sorted(os.listdir(b)):
    sys.exit(1)
for f in os.listdir(a):
    pa, pb = os.path.join(a, f), os.path.join(b, f)
    if f.endswith(".png"):
        ia, ib = Image.open(pa), Image.open(pb)
        if (ia.size, ia.mode, ia.tobytes(), ia.getpalette()) != (ib.size, ib.mode, ib.tobytes(), ib.getpalette()):
            sys.exit(1)
    elif open(pa, "rb").read() != open(pb, "rb").read():
        sys.exit(1)
PY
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
      if ! diff -r -x cap "$work/run-$name/old" "$work/run-$name/new" >/dev/null ||
         ! /usr/bin/python3 "$work/same.py" "$work/run-$name/old/cap" "$work/run-$name/new/cap"; then
        echo "DIFFERS: $name [$s] [$p]"; fail=1
        # What differed is kept for a look where CMP_KEEP names a folder.
        [ -n "${CMP_KEEP:-}" ] && cp -r "$work/run-$name" "$CMP_KEEP/$name.$(printf '%s_%s' "$s" "$p" | tr -c 'A-Za-z0-9.' _)"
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
