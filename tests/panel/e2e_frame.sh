#!/usr/bin/env bash
# The real program under a window manager that frames its window: frame
# included, the window must measure 423 x 198 on screen.
#
#   e2e_frame.sh <program> <window title> <output dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != "--on-display" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 <program> <window title> <output dir>" >&2; exit 2; }
  exec "$here/../common/xvfb-run.sh" --need "openbox xdotool xwininfo import" -- "$0" --on-display "$@"
fi
shift
program=$1 title=$2 out=$3
mkdir -p "$out"
shot=$out/frame-$(basename "$program").png
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

openbox --config-file /dev/null >/dev/null 2>&1 &
pids+=($!)
"$program" 2>/dev/null &
pids+=($!)
window=$(timeout 15 xdotool search --sync --onlyvisible --name "^$title\$" | head -n 1) || {
  echo "e2e: no window titled \"$title\"" >&2
  exit 1
}

# The frame is the window manager's window around ours: our window's parent.
outer() {
  local frame
  frame=$(xwininfo -tree -id "$window" | awk '/Parent window id/ { print $4 }')
  xwininfo -id "$frame" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }'
}
size=
for _ in $(seq 1 50); do
  size=$(outer)
  [ "$size" = "423x198" ] && break
  sleep 0.1
done
import -window root "$shot"
if [ "$size" != "423x198" ]; then
  echo "e2e: framed window measures $size, not 423x198; screen in $shot" >&2
  exit 1
fi
echo "e2e: framed window measures 423x198; screen in $shot"
