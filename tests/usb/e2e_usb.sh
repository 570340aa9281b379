#!/usr/bin/env bash
# End to end: the real taravox_usb on a private X server with an emulated
# counter from taravox_usb_sim, which is pulled out and plugged back in
# while the program runs. The program's own log of its label writes must
# show: held, readings, let go, idle display, held again, readings again.
#
#   e2e_usb.sh <taravox_usb> <taravox_usb_sim> [--as NAME] [emulator options...] <output dir>
#
# Leaves NAME.png (the screen once readings are back) and NAME.log (the
# program's and the emulator's stderr) in the output dir; NAME is usb-e2e
# unless given. Emulator options, such as --no-udev, change the counter or
# the system around it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--on-display" ]; then
  [ $# -ge 3 ] || { echo "usage: $0 <taravox_usb> <taravox_usb_sim> [--as NAME] [emulator options...] <output dir>" >&2; exit 2; }
  exec "$here/../common/xvfb-run.sh" --need "xdotool import" -- "$0" --on-display "$@"
fi
shift
program=$1 simulator=$2
shift 2
name=usb-e2e
if [ "${1:-}" = "--as" ]; then
  name=$2
  shift 2
fi
out=${!#}
options=("${@:1:$#-1}")
mkdir -p "$out"
log=$out/$name.log
shot=$out/$name.png
rm -f "$shot"
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

fail() {
  echo "e2e: $*" >&2
  import -window root "$shot" 2>/dev/null || true
  echo "e2e: screen saved in $shot; the log:" >&2
  tail -n 30 "$log" >&2 || true
  exit 1
}

# The labels' texts in order, each one after the one before it. Prints how
# many of them the log shows so far.
milestones() {
  awk '
    BEGIN {
      want[1] = "Label1 = interface connecté"      # first notification
      want[2] = "Label4 = 00 049 380 Hz"           # a reading
      want[3] = "Label1 = interface non connectée" # pulled out
      want[4] = "Label4 = 00 000 000 Hz"           # idle tick
      want[5] = "Label1 = interface connecté"      # plugged back in
      want[6] = "Label1 = 250 ms"                  # polling again
      want[7] = "Label4 = 00 049 380 Hz"
      n = 1
    }
    /^taravox\.panel: Label/ {
      line = substr($0, length("taravox.panel: ") + 1)
      if (n <= 7 && line == want[n]) n++
    }
    END { print n - 1 }' "$log"
}

export LC_ALL=C.UTF-8
QT_LOGGING_RULES="taravox.panel.debug=true" \
  "$simulator" "${options[@]}" --gate 250 --count 12345 --unplug-after 3000 --replug-after 4500 -- "$program" >"$log" 2>&1 &
sim_pid=$!

window=$(timeout 15 xdotool search --sync --onlyvisible --name '^Taravox 0-50 GHz USB$' | head -n 1) \
  || fail "no window appeared"
eval "$(xdotool getwindowgeometry --shell "$window")"
# Without a window manager there is no frame: the window sits where it asked to.
[ "$X,$Y" = "395,144" ] || fail "window at $X,$Y, not 395,144"

for _ in $(seq 1 200); do
  [ "$(milestones)" -ge 7 ] && break
  kill -0 "$sim_pid" 2>/dev/null || fail "the program ended early"
  sleep 0.1
done
reached=$(milestones)
[ "$reached" -ge 7 ] || fail "only $reached of 7 steps of plug, unplug and replug appeared in the log"
import -window root "$shot"

# The emulator passes the signal on and reports how the program ended.
kill -TERM "$sim_pid"
status=0
wait "$sim_pid" || status=$?
sim_pid=
# It ends on the signal as when its window is closed.
[ "$status" -eq 0 ] || fail "the program ended with status $status after SIGTERM instead of 0"
grep -q "taravox_usb_sim: pulled out" "$log" || fail "the emulator never pulled the counter out"
echo "e2e: plug, readings, unplug, idle, replug, readings; screen in $shot"
