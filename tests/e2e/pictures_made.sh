#!/usr/bin/env bash
# Pictures of the PCX and TGA kinds beyond one byte of 256 colours, made by
# Pillow, ImageMagick or by hand, match Pillow's (or ImageMagick's) decoding.
# Usage: pictures_made.sh VIMBREL SOURCE_DIR
set -euo pipefail
bin="$1"; src="$2"
if ! command -v convert >/dev/null; then echo "ImageMagick missing (tools/setup.sh installs it)"; exit 1; fi
exec /usr/bin/python3 "$src/tests/e2e/compare_made_pictures.py" "$bin"
