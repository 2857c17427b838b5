#!/usr/bin/env bash
# tools/setup.sh with a package manager whose lock another process holds for
# a while: it says once that it waits, then installs, and says in one line
# what; "play" installs only what playing needs. apt-get and dpkg are
# stand-ins here, so nothing is installed.
# Usage: setup_waits_for_lock.sh VIMBREL SOURCE_DIR
set -euo pipefail
src="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Nothing is installed yet.
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg"
printf '#!/bin/sh\nexec "$@"\n' > "$work/bin/sudo"
# The lock is held for the first three calls.
cat > "$work/bin/apt-get" <<'FAKE'
#!/bin/sh
n=$(cat "$FAKE_STATE/calls" 2>/dev/null || echo 0)
echo $((n + 1)) > "$FAKE_STATE/calls"
if [ "$n" -lt 3 ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  exit 100
fi
echo "$*" >> "$FAKE_STATE/done"
FAKE
chmod +x "$work/bin/"*

fail() { echo "FAIL: $*"; exit 1; }
for what in play test; do
  rm -f "$work/calls" "$work/done"
  out="$(PATH="$work/bin:$PATH" FAKE_STATE="$work" VIMBREL_SETUP_RETRY_SECONDS=0.05 "$src/tools/setup.sh" "$what" 2>&1)" ||
    fail "$what: setup failed: $out"
  echo "$out"
  [ "$(grep -c "waiting" <<<"$out")" -eq 1 ] || fail "$what: should say once that it waits"
  [ "$(grep -c "installing" <<<"$out")" -eq 1 ] || fail "$what: should say once what it installs"
  grep -q "Could not get lock" <<<"$out" && fail "$what: apt's lock message shown"
  grep -q "^update" "$work/done" || fail "$what: no update"
  install="$(grep "^install" "$work/done")" || fail "$what: nothing installed"
  grep -q "libsdl2-dev" <<<"$install" || fail "$what: SDL2 missing from $install"
  if [ "$what" = play ]; then
    grep -qE "ffmpeg|xvfb|libgtest" <<<"$install" && fail "play installs test tools: $install"
  else
    grep -q "ffmpeg" <<<"$install" || fail "test without the oracles: $install"
  fi
done
# Any other apt failure is shown and fails.
printf '#!/bin/sh\necho "E: Unable to locate package nothing" >&2\nexit 100\n' > "$work/bin/apt-get"
if out="$(PATH="$work/bin:$PATH" "$src/tools/setup.sh" play 2>&1)"; then fail "a failing apt-get passed"; fi
grep -q "Unable to locate package" <<<"$out" || fail "apt's own error not shown: $out"
echo "ok"
