#!/usr/bin/env bash
# Runs every test, in three stages:
#   sanitizer   AddressSanitizer and UndefinedBehaviorSanitizer build, the whole
#               suite under CTest
#   release     the release binary, through the checks that run the real
#               binary on scripts that cycle without a file
#   fuzz        the kept fuzz findings replayed, every reader fuzzed briefly
# Every stage runs even when one before it failed; the end gives one line per
# stage, and the status is non-zero when any failed. What the tests need is
# checked first: missing, the run stops at once and says how to provide it.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# ---- what the tests need -----------------------------------------------------

corpus=${VIMBREL_CORPUS:-$(dirname "$root")/shared/corpus}
if [ ! -f "$corpus/README.md" ]; then
  echo "run-tests: the shared corpus is missing ($corpus): put it at ../shared/corpus beside the project, or set VIMBREL_CORPUS to its folder" >&2
  exit 2
fi
tools/setup.sh test || {
  echo "run-tests: what the tests need could not be installed (above); run tools/setup.sh test as root or with sudo" >&2
  exit 2
}
missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }
need cmake cmake
need clang++ "clang (fuzzing)"
need ffmpeg "ffmpeg (FLI/FLC oracle)"
need convert "ImageMagick convert (picture oracle)"
need import "ImageMagick import (window screenshots)"
need Xvfb "Xvfb (window tests)"
need xdotool "xdotool (window tests)"
# The oracle scripts run Debian's python3, whatever python3 comes first.
/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1 || missing+=("Pillow for /usr/bin/python3 (picture oracle)")
if [ ${#missing[@]} -gt 0 ]; then
  list=$(printf '%s, ' "${missing[@]}")
  echo "run-tests: missing ${list%, }: tools/setup.sh test installs them" >&2
  exit 2
fi
# The tests run from their build folders.
[ -n "${VIMBREL_CORPUS:-}" ] && export VIMBREL_CORPUS="$(cd "$corpus" && pwd)"

# ---- the stages --------------------------------------------------------------

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
jobs=$(nproc)

stage_sanitizer() {
  cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DVIMBREL_SANITIZE=ON >/dev/null
  cmake --build build-test -j"$jobs"
  ctest --test-dir build-test -j"$jobs" --output-on-failure
}

# Scripts that cycle without a file end on the program's clock in the release
# build too (optimised code may differ where the behaviour is undefined).
stage_release() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVIMBREL_TESTS=OFF >/dev/null
  cmake --build build -j"$jobs" --target vimbrel
  [ -x build-test/vimbrel_tests ] || { echo "run-tests: no build-test/vimbrel_tests (the sanitizer build failed)" >&2; return 1; }
  VIMBREL_TEST_BIN=$root/build/vimbrel build-test/vimbrel_tests --gtest_filter='Cycles/ScriptCycle.*' --gtest_brief=1
}

stage_fuzz() {
  tools/fuzz.sh ci
}

summary=()
failed=0
run_stage() {
  local name=$1 what=$2 t0=$SECONDS rc
  echo "run-tests: stage $name: $what"
  # A subshell of its own: the stage stops at its first failing command, the
  # run goes on to the next stage.
  (set -euo pipefail; "stage_$name")
  rc=$?
  local verdict=pass
  [ "$rc" -eq 0 ] || { verdict="FAIL (status $rc)"; failed=1; }
  summary+=("$(printf 'run-tests: %-10s %-18s %5d s  %s' "$name" "$verdict" $((SECONDS - t0)) "$what")")
}

run_stage sanitizer "sanitizer build, the whole suite under CTest"
run_stage release "release binary, script cycles"
run_stage fuzz "fuzz findings replayed, readers fuzzed"

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
