#!/usr/bin/env bash
# Saves a PNG of the program's windows as they show on a real X display (a
# virtual one, Xvfb), started in a fresh program folder.
#   tools/screenshot.sh [--orders N] [--window main|email|prefs|lists|chart] [--size WxH] [out.png]
#     --orders N  fills the folder with N sample orders first (kestrix_demo_orders)
#     --window W  the main window (default), the e-mail window on the first
#                 template, the preferences, their Lists tab, or the main
#                 window on its Sales Chart
#     --size WxH  the screen's size (default 1280x800)
#     out.png     default: build/kestrix.png
#   tools/screenshot.sh --docs
#     the README's pictures: docs/kestrix-orders.png, docs/kestrix-email.png,
#     docs/kestrix-prefs.png, docs/kestrix-lists.png and docs/kestrix-chart.png,
#     each from a folder with 40 sample orders on a 1280x800 screen
# Installs xvfb when it is missing and builds the program when it is not built.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/release}
exe=$build/app/kestrix
demo=$build/app/kestrix_demo_orders

orders=""
window=main
size=1280x800
docs=""
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --orders) orders=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --docs) docs=1; shift ;;
    -*) echo "screenshot.sh: unknown option $1" >&2; exit 2 ;;
    *) out=$1; shift ;;
  esac
done
case "$window" in main|email|prefs|lists|chart) ;; *) echo "screenshot.sh: --window is main, email, prefs, lists or chart" >&2; exit 2 ;; esac
[[ "$size" =~ ^[0-9]+x[0-9]+$ ]] || { echo "screenshot.sh: --size is WIDTHxHEIGHT" >&2; exit 2; }

if [ -n "$docs" ]; then
  "$0" --orders 40 --window main "$root/docs/kestrix-orders.png"
  "$0" --orders 40 --window email "$root/docs/kestrix-email.png"
  "$0" --orders 40 --window prefs "$root/docs/kestrix-prefs.png"
  "$0" --orders 40 --window lists "$root/docs/kestrix-lists.png"
  "$0" --orders 40 --window chart "$root/docs/kestrix-chart.png"
  exit 0
fi
out=$(realpath -m "${out:-$root/build/kestrix.png}")

if ! command -v Xvfb >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends xvfb
fi
if [ ! -x "$exe" ] || { [ -n "$orders" ] && [ ! -x "$demo" ]; }; then
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j "$(nproc)" --target kestrix kestrix_demo_orders
fi

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$(dirname "$out")" "$work/home"
[ -z "$orders" ] || "$demo" "$work/home" "$orders"

# Xvfb picks a free display and writes its number to the pipe.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 ${size}x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
read -r display <"$work/display"

rm -f "$out"
# The program saves the window once it is shown and closes itself.
DISPLAY=":$display" QT_QPA_PLATFORM=xcb KESTRIX_HOME="$work/home" KESTRIX_SCREENSHOT="$out" \
  KESTRIX_SCREENSHOT_WINDOW="$window" timeout 60 "$exe"
[ -s "$out" ] || { echo "screenshot.sh: no picture was saved" >&2; exit 1; }
echo "$out"
