#!/usr/bin/env bash
# vimbrel-thumbnailer on the corpus, its .thumbnailer file, cmake --install
# (check_thumbnailer.py). Usage: tools_thumbnailer.sh VIMBREL SOURCE_DIR
set -euo pipefail
bin="$1"; src="$2"
source "$src/tests/e2e/corpus.bash"
build="$(dirname "$bin")"
exec /usr/bin/python3 "$src/tests/e2e/check_thumbnailer.py" "$build/vimbrel-thumbnailer" "$build" "$src" "$corpus"
