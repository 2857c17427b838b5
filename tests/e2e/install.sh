#!/usr/bin/env bash
# cmake --install into a temporary prefix gives a player that works from
# there: it plays a corpus movie headless, finds its window module beside its
# library folder, and comes with its man pages, desktop file and MIME types.
# Usage: install.sh VIMBREL SOURCE_DIR
set -euo pipefail
bin="$1"; src="$2"
build="$(dirname "$bin")"
corpus="${VIMBREL_CORPUS:-$src/../shared/corpus}"
[ -f "$corpus/README.md" ] || { echo "the shared corpus is missing: $corpus" >&2; exit 1; }
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr local" >/dev/null
fail=0
bad() { echo "install: $*" >&2; fail=1; }
for f in bin/vimbrel bin/ruxenc share/man/man1/vimbrel.1 share/man/man1/ruxenc.1 \
         share/applications/vimbrel.desktop share/mime/packages/vimbrel-rux.xml; do
  [ -e "$prefix/usr local/$f" ] || bad "missing $f"
done
module=$(find "$prefix/usr local" -name libvimbrel-window.so)
[ -n "$module" ] || bad "no window module installed"

# Played from the prefix, in a folder of its own.
cp "$corpus/fli/test2.fli" "$prefix/my movie.fli"
(cd "$prefix" && "$prefix/usr local/bin/vimbrel" --headless --capture cap "my movie.fli" L1) || bad "the installed player failed ($?)"
frames=$(($(wc -l < "$prefix/cap/frames.tsv") - 1))
[ "$frames" -gt 10 ] || bad "only $frames pictures captured"

# The window module is found: opening a window fails at the display, not at
# the module. (The display libraries leave blocks LeakSanitizer cannot place.)
err=$(cd "$prefix" && ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" DISPLAY=:987 "$prefix/usr local/bin/vimbrel" "my movie.fli" L1 2>&1 </dev/null) && bad "a window opened on no display"
case "$err" in
  *libvimbrel-window*) bad "window module not found: $err" ;;
  *"vimbrel: cannot open"*) ;;  # a window or the X display: the module ran
  *) bad "unexpected: $err" ;;
esac

# The pages render without warnings; the desktop file and MIME types are valid.
for p in vimbrel ruxenc; do
  out=$(groff -man -Tutf8 -ww -z "$prefix/usr local/share/man/man1/$p.1" 2>&1) || bad "$p.1: $out"
  [ -z "$out" ] || bad "$p.1: $out"
done
man -l "$prefix/usr local/share/man/man1/vimbrel.1" 2>/dev/null | grep -q "EXIT STATUS" || bad "man -l vimbrel.1"
desktop-file-validate "$prefix/usr local/share/applications/vimbrel.desktop" || bad "desktop file"
update-mime-database "$prefix/usr local/share/mime" >/dev/null 2>&1 || bad "update-mime-database"
for g in '*.fli' '*.flc' '*.rux'; do
  grep -q "$g" "$prefix/usr local/share/mime/globs2" 2>/dev/null || bad "no glob $g"
done
grep -q 'video/x-flic' "$prefix/usr local/share/applications/vimbrel.desktop" || bad "desktop file without video/x-flic"
[ "$fail" -eq 0 ] && echo "install: all checks passed"
exit "$fail"
