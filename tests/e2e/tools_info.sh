#!/usr/bin/env bash
# vimbrel --info on the corpus, checked against capture runs (check_info.py).
# Usage: tools_info.sh VIMBREL SOURCE_DIR
set -euo pipefail
bin="$1"; src="$2"
source "$src/tests/e2e/corpus.bash"
if ! command -v ffmpeg >/dev/null; then echo "ffmpeg missing (tools/setup.sh installs it)"; exit 1; fi
exec /usr/bin/python3 "$src/tests/e2e/check_info.py" "$bin" "$corpus"
