#!/usr/bin/env bash
# Snapshots of stopped movies open in Pillow, ImageMagick and FFmpeg and show
# exactly the screen. Usage: snapshots_oracles.sh VIMBREL SOURCE_DIR
set -euo pipefail
bin="$1"; src="$2"
corpus="${VIMBREL_CORPUS:-$src/../shared/corpus}"
if [ ! -f "$corpus/README.md" ]; then echo "corpus not found: $corpus"; exit 1; fi
for t in ffmpeg convert; do
  command -v "$t" >/dev/null || { echo "$t missing (tools/setup.sh installs it)"; exit 1; }
done
exec /usr/bin/python3 "$src/tests/e2e/check_snapshots.py" "$bin" "$corpus"
