#!/usr/bin/env bash
# vimbrel --export on the corpus, checked against capture runs (check_export.py).
# Usage: tools_export.sh VIMBREL SOURCE_DIR
set -euo pipefail
bin="$1"; src="$2"
source "$src/tests/e2e/corpus.bash"
if ! command -v ffmpeg >/dev/null; then echo "ffmpeg missing (tools/setup.sh installs it)"; exit 1; fi
/usr/bin/python3 "$src/tests/e2e/check_export.py" "$bin" "$corpus" gif
exec /usr/bin/python3 "$src/tests/e2e/check_export.py" "$bin" "$corpus" video
