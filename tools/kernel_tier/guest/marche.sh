#!/usr/bin/env bash
# taravox_rs232 on an X server, started from its menu ("M/A" > "MARCHE")
# with the mouse and keyboard as the end-to-end tests on the emulator do,
# until it shows the counter's reading; then SIGTERM.
#
#   marche.sh <log> <port>
#
# Prints "locked" if a lock file for the port was there while it ran, and
# "status N" with how the program ended.
set -u
log=$1 port=$2
TARAVOX_COM1=$port QT_LOGGING_RULES="taravox.serial.debug=true;taravox.panel.debug=true" LC_ALL=C.UTF-8 \
  env --default-signal=INT,TERM taravox_rs232 2>"$log" &
pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Taravox 0-50 GHz RS232$' | head -n 1) ||
  { echo "no window"; kill "$pid"; exit 1; }
# No window manager: the menu bar is the window's top row, "PORT" then "M/A".
eval "$(xdotool getwindowgeometry --shell "$window")"
sleep 1
xdotool mousemove $((X + 62)) $((Y + 8)) click 1
sleep 1.5
xdotool key Down Return
for _ in $(seq 150); do grep -q 'Label4 = 11 006 000 Hz' "$log" && break; sleep 0.2; done
ls /run/lock/LCK..ttyUSB* >/dev/null 2>&1 && echo locked
kill -TERM "$pid"
wait "$pid"
echo "status $?"
