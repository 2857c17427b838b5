# Sourced by end-to-end scripts once $src is set: $corpus is the shared
# corpus, or the script fails saying where it belongs.
corpus="${VIMBREL_CORPUS:-$src/../shared/corpus}"
if [ ! -f "$corpus/README.md" ]; then
  echo "the shared corpus is missing: put it at ../shared/corpus beside the project or set VIMBREL_CORPUS"
  exit 1
fi
