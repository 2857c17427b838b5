# Sourced by the window benchmarks: starts a private Xvfb and sets xpid and
# disp. Usage: start_xvfb WORKDIR GEOMETRY NAME (NAME prefixes the errors).
start_xvfb() {
  local work="$1" geometry="$2" name="$3"
  command -v Xvfb >/dev/null || { echo "$name: cannot run: no Xvfb (tools/setup.sh test installs it)" >&2; exit 1; }
  Xvfb -displayfd 4 -screen 0 "$geometry" -nolisten tcp 4>"$work/display" >/dev/null 2>&1 &
  xpid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "$name: cannot run: Xvfb did not start" >&2; exit 1; }
  disp=":$(head -1 "$work/display")"
}
