#!/usr/bin/env bash
# The real program under a window manager that frames its window: frame
# included, the window must measure 423 x 198 on screen, and again after its
# frame's corner has been dragged outwards.
#
#   e2e_frame.sh <program> <window title> <output dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != "--on-display" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 <program> <window title> <output dir>" >&2; exit 2; }
  exec "$here/../common/xvfb-run.sh" --need "openbox xdotool xwininfo xprop import" -- "$0" --on-display "$@"
fi
shift
program=$1 title=$2 out=$3
mkdir -p "$out"
shot=$out/frame-$(basename "$program").png
work=$(mktemp -d "${TMPDIR:-/tmp}/frame-e2e.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Openbox's defaults, but for its own error dialog about a missing
# configuration, and with the frame's edges and corners resizing on a drag.
cat >"$work/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><name>Clearlooks</name></theme>
  <mouse>
    <dragThreshold>1</dragThreshold>
    <context name="Frame">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="BRCorner">
      <mousebind button="Left" action="Drag"><action name="Resize"/></mousebind>
    </context>
    <context name="Right">
      <mousebind button="Left" action="Drag"><action name="Resize"/></mousebind>
    </context>
  </mouse>
</openbox_config>
XML
# Its session files go to a cache folder of its own, not the user's.
mkdir "$work/home"
HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" XDG_CONFIG_HOME="$work/home/.config" \
  openbox --config-file "$work/rc.xml" >"$work/openbox.log" 2>&1 &
pids+=($!)
# A window mapped before the window manager runs is framed late, or not at all.
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
"$program" 2>/dev/null &
pids+=($!)
window=$(timeout 15 xdotool search --sync --onlyvisible --name "^$title\$" | head -n 1) || {
  echo "e2e: no window titled \"$title\"" >&2
  exit 1
}

# The frame is the window manager's window around ours: our window's parent.
frame_window() { xwininfo -tree -id "$window" | awk '/Parent window id/ { print $4 }'; }
outer() {
  xwininfo -id "$(frame_window)" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }'
}
expect_outer_size() {
  local when=$1 size=
  for _ in $(seq 1 50); do
    size=$(outer)
    [ "$size" = "423x198" ] && return 0
    sleep 0.1
  done
  import -window root "$shot"
  echo "e2e: $when, the framed window measures $size, not 423x198; screen in $shot" >&2
  exit 1
}
expect_outer_size "at start"

# Drag the frame's bottom-right corner 120 x 90 pixels outwards and let go.
eval "$(xwininfo -id "$(frame_window)" | awk '/Absolute upper-left X:/ { print "fx=" $4 } /Absolute upper-left Y:/ { print "fy=" $4 }')"
xdotool mousemove $((fx + 421)) $((fy + 196)) mousedown 1
for step in 1 2 3 4 5 6; do
  xdotool mousemove $((fx + 421 + 20 * step)) $((fy + 196 + 15 * step))
  sleep 0.05
done
xdotool mouseup 1
sleep 0.3
expect_outer_size "after a drag on its corner"
import -window root "$shot"
if grep -qi "error" "$work/openbox.log"; then
  echo "e2e: openbox complained: $(grep -i -m1 error "$work/openbox.log")" >&2
  exit 1
fi
echo "e2e: framed window measures 423x198, also after a drag on its corner; screen in $shot"
