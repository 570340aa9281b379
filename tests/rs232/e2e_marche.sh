#!/usr/bin/env bash
# End to end: the real taravox_rs232 on a private X server, its COM1 pointed
# at taravox_serial_sim, started from its own menu ("M/A" > "MARCHE") with
# the mouse and keyboard, until the window shows the counter's reading.
#
#   e2e_marche.sh <taravox_rs232> <taravox_serial_sim> <output dir>
#
# Leaves rs232-e2e.png (the screen), rs232-e2e.log (the program's label
# writes) and rs232-e2e-sim.log in the output dir.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--on-display" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 <taravox_rs232> <taravox_serial_sim> <output dir>" >&2; exit 2; }
  exec "$here/../common/xvfb-run.sh" --need "xdotool import" -- "$0" --on-display "$@"
fi
shift
program=$1 simulator=$2 out=$3
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/rs232-e2e.XXXXXX")
log=$out/rs232-e2e.log
shot=$out/rs232-e2e.png
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "e2e: $*" >&2
  import -window root "$shot" 2>/dev/null || true
  echo "e2e: screen saved in $shot; the program's log:" >&2
  tail -n 20 "$log" >&2 || true
  exit 1
}

# The counter, reading 250 ms / 12,345 counts, behind a link name like a real device's.
"$simulator" --gate 250 --count 12345 --link "$work/ttyCounter" >"$work/sim.out" 2>"$out/rs232-e2e-sim.log" &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
[ -L "$work/ttyCounter" ] || fail "the simulator made no terminal"

TARAVOX_COM1=$work/ttyCounter QT_LOGGING_RULES="taravox.panel.debug=true" "$program" 2>"$log" &
pids+=($!)
window=$(timeout 15 xdotool search --sync --onlyvisible --name '^Taravox 0-50 GHz RS232$' | head -n 1) \
  || fail "no window appeared"

# Without a window manager the window has no frame: its top-left is the
# client's, and the menu bar is its top row ("PORT", then "M/A").
eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$X,$Y" = "327,202" ] || fail "window at $X,$Y, not 327,202"
sleep 0.3   # let the first paint settle before the click lands
xdotool mousemove $((X + 62)) $((Y + 8)) click 1
sleep 0.5
xdotool key Down Return

expected="Label4 = 00 049 380 Hz"
for _ in $(seq 1 100); do
  grep -q "$expected" "$log" && break
  sleep 0.1
done
grep -q "$expected" "$log" || fail "\"$expected\" never appeared after MARCHE"
grep -q "Label1 = 250 ms" "$log" || fail "the gate reading never appeared"
import -window root "$shot"
echo "e2e: the window shows the counter's reading; screen in $shot"
