#!/usr/bin/env bash
# Installs with apt-get what is missing:
#   tools/setup.sh play   what building and playing need (the demo)
#   tools/setup.sh test   that, and what the tests and benchmarks need
# While another process holds the package manager's lock it waits, and says so.
set -euo pipefail

play_pkgs=(cmake g++ make pkg-config libsdl2-dev libx11-dev libxcb1-dev libxcb-shm0-dev libpng-dev zlib1g-dev nlohmann-json3-dev python3)
test_pkgs=(libgtest-dev libbenchmark-dev ffmpeg imagemagick python3-pil
           xvfb x11-apps xdotool clang libclang-rt-14-dev llvm desktop-file-utils
           groff-base man-db shared-mime-info)

what="${1:-test}"
case "$what" in
  play) pkgs=("${play_pkgs[@]}"); purpose="building and playing" ;;
  test) pkgs=("${play_pkgs[@]}" "${test_pkgs[@]}"); purpose="building, playing and testing" ;;
  *) echo "usage: tools/setup.sh [play|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "tools/setup.sh: needs root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO=(sudo)
fi

# Runs apt-get; while another process holds a package lock, waits (up to
# 20 minutes) and tries again instead of failing with apt's message.
retry="${VIMBREL_SETUP_RETRY_SECONDS:-5}"
apt() {
  local err waited=0 said=0
  err="$(mktemp)"
  while :; do
    if DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get "$@" >/dev/null 2>"$err"; then
      rm -f "$err"; return 0
    fi
    if grep -qiE "could not get lock|unable to acquire the dpkg frontend lock|unable to lock" "$err" &&
       [ "$waited" -lt 1200 ]; then
      if [ "$said" -eq 0 ]; then
        echo "tools/setup.sh: another process is using the package manager; waiting for it to finish"
        said=1
      fi
      sleep "$retry"
      waited=$((waited + ${retry%.*} + 1))
      continue
    fi
    cat "$err" >&2; rm -f "$err"; return 1
  done
}

echo "tools/setup.sh: installing for $purpose: ${missing[*]}"
apt update -qq
apt install -y -qq --no-install-recommends "${missing[@]}"
