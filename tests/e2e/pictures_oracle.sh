#!/usr/bin/env bash
# Every corpus picture, shown headless, matches Pillow's (or ImageMagick's)
# decoding; refused pictures end with their status and message.
# Usage: pictures_oracle.sh VIMBREL SOURCE_DIR
set -euo pipefail
bin="$1"; src="$2"
corpus="${VIMBREL_CORPUS:-$src/../shared/corpus}"
if [ ! -f "$corpus/README.md" ]; then echo "corpus not found at $corpus"; exit 1; fi
if ! command -v convert >/dev/null; then echo "ImageMagick missing (tools/setup.sh installs it)"; exit 1; fi
exec /usr/bin/python3 "$src/tests/e2e/compare_pictures.py" "$bin" "$corpus"
