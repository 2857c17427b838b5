#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh test
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DVIMBREL_SANITIZE=ON >/dev/null
cmake --build build-test -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test -j"$(nproc)" --output-on-failure
# Scripts that cycle without a file end promptly in the release build too.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVIMBREL_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target vimbrel
VIMBREL_TEST_BIN=$PWD/build/vimbrel build-test/vimbrel_tests --gtest_filter='Cycles/*' --gtest_brief=1
# Short libFuzzer runs of every reader, and the kept findings replayed.
tools/fuzz.sh ci
