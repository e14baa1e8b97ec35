#!/usr/bin/env bash
# Saves a PNG of the main window as it shows on a real X display (a virtual
# one, Xvfb), started in a fresh program folder.
#   tools/screenshot.sh [out.png]      default: build/kestrix.png
# Installs xvfb when it is missing and builds the program when it is not built.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/kestrix.png}")
build=${BUILD:-$root/build/release}
exe=$build/app/kestrix

if ! command -v Xvfb >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends xvfb
fi
if [ ! -x "$exe" ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j "$(nproc)" --target kestrix
fi

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to the pipe.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
read -r display <"$work/display"

mkdir -p "$(dirname "$out")" "$work/home"
rm -f "$out"
# The program saves its window once it is shown and closes itself.
DISPLAY=":$display" QT_QPA_PLATFORM=xcb KESTRIX_HOME="$work/home" KESTRIX_SCREENSHOT="$out" \
  timeout 60 "$exe"
[ -s "$out" ] || { echo "screenshot.sh: no picture was saved" >&2; exit 1; }
echo "$out"
