#!/usr/bin/env bash
# vimbrel-thumbnailer on the corpus, its .thumbnailer file, cmake --install
# (check_thumbnailer.py). Usage: tools_thumbnailer.sh VIMBREL SOURCE_DIR
set -euo pipefail
bin="$1"; src="$2"
corpus="${VIMBREL_CORPUS:-$src/../shared/corpus}"
if [ ! -f "$corpus/README.md" ]; then
  echo "the shared corpus is missing: put it at ../shared/corpus beside the project or set VIMBREL_CORPUS"
  exit 1
fi
build="$(dirname "$bin")"
exec /usr/bin/python3 "$src/tests/e2e/check_thumbnailer.py" "$build/vimbrel-thumbnailer" "$build" "$src" "$corpus"
