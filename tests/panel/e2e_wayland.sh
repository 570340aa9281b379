#!/usr/bin/env bash
# The real program as a Wayland client of Weston, nested on a private X server
# so that it can be given input: the title bar's maximize button and Weston's
# own maximize and fullscreen shortcuts must leave it running at 423 x 198,
# still showing readings from its simulated counter, and showing them on
# screen: the client area in its light face with the big red digits on it.
#
#   e2e_wayland.sh <program> <simulator> <output dir>
#
# wayland_client.sh starts the program against its simulator.
# Leaves wayland-<program>.png (the compositor's screen at the end),
# wayland-<program>-<n>.png (the screen after the n-th action) and
# wayland-<program>.log (the program's log and Weston's) in the output dir.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != "--on-display" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 <program> <simulator> <output dir>" >&2; exit 2; }
  exec "$here/../common/xvfb-run.sh" --screen 1280x1024x24 --need "weston weston-debug xdotool import convert" -- "$0" --on-display "$@"
fi
shift
program=$1 simulator=$2 out=$3
name=$(basename "$program")
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/wayland-e2e.XXXXXX")
log=$out/wayland-$name.log
shot=$out/wayland-$name.png
rm -f "$shot"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  cat "$work/weston.log" >>"$log" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "e2e: $*" >&2
  import -window root "$shot" 2>/dev/null || true
  echo "e2e: screen saved in $shot; the program's log:" >&2
  grep -v '^\[' "$log" | tail -n 20 >&2 || true
  exit 1
}

# Weston wants a private runtime folder for its socket.
if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -w "$XDG_RUNTIME_DIR" ]; then
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
socket=taravox-e2e-$$
# A desktop without its panel, whose launcher a stray click would start.
printf '[core]\nidle-time=0\n[shell]\nlocking=false\npanel-position=none\n' >"$work/weston.ini"
# --debug lets weston-debug read the scene graph: where each window is, and its size.
# Its output sits in the X screen's top-left corner, so screen and compositor
# share their coordinates, with a strip of X screen left free around it.
weston --config="$work/weston.ini" --backend=x11-backend.so --width=1024 --height=768 --socket="$socket" --debug \
  >"$work/weston.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/$socket" ] && break; sleep 0.1; done
[ -S "$XDG_RUNTIME_DIR/$socket" ] || fail "Weston did not start: $(tail -n 5 "$work/weston.log")"
export WAYLAND_DISPLAY=$socket
# shellcheck source=wayland_client.sh
. "$here/wayland_client.sh"
start_program

# The window as the compositor places it: "x1 y1 x2 y2", title bar included.
view() {
  timeout 5 weston-debug scene-graph 2>/dev/null | awk -v t="$title" '
    index($0, "top-level window \x27" t "\x27") { found = 1; next }
    found && /position:/ { gsub(/[(),]/, " "); print $2, $3, $5, $6; exit }'
}
# Sets x1 y1 x2 y2; the compositor may be slow to answer on a busy machine.
place() {
  local geometry=
  for _ in $(seq 1 50); do
    geometry=$(view)
    [ -n "$geometry" ] && break
    alive || fail "the program ended: $(grep -v '^\[' "$log" | tail -n 3)"
    sleep 0.1
  done
  [ -n "$geometry" ] || fail "no window titled \"$title\" in the compositor"
  read -r x1 y1 x2 y2 <<<"$geometry"
}
# What the client area shows, from a screenshot: "<r>,<g>,<b> <n>", its
# commonest colour (the window's face) and how many pixels are the readings'
# pure red. Qt's title bar is 30 pixels high and its frame 3 wide. The light's
# column is blanked out, since the light may be red too and a window that
# draws nothing else still draws the light.
client_look() {
  convert "$1" -crop "$((x2 - x1 - 6))x$((y2 - y1 - 33))+$((x1 + 3))+$((y1 + 30))" +repage \
    -fill white -draw "rectangle 205,0 235,$((y2 - y1))" -format %c histogram:info:- |
    sed -E 's/^ *([0-9]+): \(([0-9]+),([0-9]+),([0-9]+)[,)].*/\1 \2 \3 \4/' | sort -rn |
    awk 'NR == 1 { face = $2 "," $3 "," $4 } $2 == 255 && $3 == 0 && $4 == 0 { red = $1 }
         END { print face, red + 0 }'
}
# The big digits of Label4 come to about 3000 red pixels.
expect_readings_on_screen() {
  local grab=$1 what=$2 face red
  import -window root "$grab"
  read -r face red < <(client_look "$grab")
  [ "$face" = "$start_face" ] ||
    fail "after $what the client area is $face, not the face $start_face it had at start; screen in $grab"
  [ "$red" -ge 1000 ] || fail "after $what the client area shows $red pixels of the digits' red; screen in $grab"
}
place
sleep 0.5   # the shell places the window once it has drawn its first frame
place

if [ "$name" = taravox_rs232 ]; then
  # Qt's title bar is 30 pixels high and its frame 3 wide; the menu bar is the
  # client area's top row ("PORT", then "M/A"). On a busy machine the menu
  # may open too late for the keys, so MARCHE is chosen again if need be.
  for _ in 1 2 3; do
    point_at $((x1 + 3 + 62)) $((y1 + 30 + 8))
    xdotool click 1
    sleep 0.5
    xdotool key Down Return
    for _ in $(seq 1 30); do [ "$(readings)" -ge 1 ] && break 2; sleep 0.1; done
    xdotool key Escape
  done
fi
expect_readings_after 0 "start-up"
place
import -window root "$shot"
read -r start_face start_red < <(client_look "$shot")
IFS=, read -r r g b <<<"$start_face"
# Whatever the theme, the window's face is a light one.
[ "$r" -ge 128 ] && [ "$g" -ge 128 ] && [ "$b" -ge 128 ] ||
  fail "at start the client area is $start_face, not a light face"
[ "$start_red" -ge 1000 ] || fail "at start the client area shows $start_red pixels of the digits' red"

# The maximize button is the second from the right of Qt's own title bar;
# Weston's desktop shell maximizes with Super+Shift+M and makes a window
# fullscreen with Super+Shift+F.
actions=("maximize button" "Super+Shift+M" "Super+Shift+F")
n=0
for action in "${actions[@]}"; do
  n=$((n + 1))
  place
  before=$(readings)
  refusals=$(grep -c "^taravox.panel: refusing" "$log" || true)
  case $action in
    "maximize button") point_at $((x2 - 40)) $((y1 + 15)); xdotool click 1 ;;
    *) point_at $((x1 + 100)) $((y1 + 15)); xdotool key "${action,,}" ;;
  esac
  expect_readings_after "$before" "$action"
  [ "$(grep -c "^taravox.panel: refusing" "$log" || true)" -gt "$refusals" ] ||
    fail "$action asked for no state the window had to refuse"
  place
  [ "$((x2 - x1))x$((y2 - y1))" = "423x198" ] ||
    fail "after $action the window measures $((x2 - x1))x$((y2 - y1)), not 423x198"
  if grep -q "Protocol error\|fatal error" "$log"; then fail "after $action: $(grep -m1 error "$log")"; fi
  expect_readings_on_screen "$out/wayland-$name-$n.png" "$action"
  echo "e2e: $action: running at 423x198, readings go on and show"
done
import -window root "$shot"
echo "e2e: $name survives the maximize button and Weston's shortcuts; screen in $shot"
