#!/usr/bin/env bash
# End to end: the real taravox_rs232 ends the orderly way on SIGTERM, SIGINT
# and SIGHUP (a kill, Ctrl+C, a logout), as when its window is closed. It
# runs on a private X server against taravox_serial_sim, its port opened from
# its own menu; it must exit with status 0, lower DTR and RTS, close the port
# and leave no lock file behind (a stale one would keep others off the port).
#
#   e2e_signals.sh <taravox_rs232> <taravox_serial_sim> <output dir>
#
# Leaves signals-e2e-*.log (each run's log) in the output dir.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != "--on-display" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 <taravox_rs232> <taravox_serial_sim> <output dir>" >&2; exit 2; }
  exec "$here/../common/xvfb-run.sh" --need "xdotool import" -- "$0" --on-display "$@"
fi
shift
rs232=$1 simulator=$2 out=$3
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/signals-e2e.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

log=
fail() {
  echo "e2e: $*" >&2
  import -window root "$out/signals-e2e.png" 2>/dev/null || true
  if [ -n "$log" ]; then
    echo "e2e: screen saved in $out/signals-e2e.png; the program's log:" >&2
    tail -n 20 "$log" >&2 || true
  fi
  exit 1
}

# Qt puts its lock files in the first of these it may write to.
lock_files() {
  for dir in /var/lock /etc/locks /var/spool/locks /var/spool/uucp /tmp /var/tmp /run/lock "${TMPDIR:-/tmp}"; do
    [ -e "$dir/$1" ] && echo "$dir/$1"
  done
  true
}

wait_for() {   # wait_for <seconds> <command...>
  local tries=$(($1 * 10)); shift
  for _ in $(seq 1 "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# ends_in_order <signal> <menu item: MARCHE or Com1>
ends_in_order() {
  local signal=$1 item=$2 name="rs232-$1-$2"
  local link=$work/ttyCounter-$name
  log=$out/signals-e2e-$name.log
  "$simulator" --quiet --link "$link" >"$work/$name.sim" 2>&1 &
  pids+=($!)
  wait_for 5 test -L "$link" || fail "$name: the simulator made no terminal"
  local pty lock
  pty=$(head -n 1 "$work/$name.sim")
  lock=LCK..${pty#/dev/}; lock=${lock//\//_}

  # A background job of this script would start with SIGINT ignored, and the
  # program leaves ignored what it was started with ignored; it gets the
  # signals as a terminal's foreground job does.
  TARAVOX_COM1=$link QT_LOGGING_RULES="taravox.serial.debug=true;taravox.panel.debug=true" \
    env --default-signal=HUP,INT,TERM "$rs232" 2>"$log" &
  local pid=$!
  pids+=("$pid")
  local window
  window=$(timeout 15 xdotool search --sync --onlyvisible --name '^Taravox 0-50 GHz RS232$' | head -n 1) \
    || fail "$name: no window appeared"
  # No window manager: the menu bar is the window's top row, "PORT" then "M/A".
  eval "$(xdotool getwindowgeometry --shell "$window")"
  sleep 0.3
  if [ "$item" = MARCHE ]; then
    xdotool mousemove $((X + 62)) $((Y + 8)) click 1
  else
    xdotool mousemove $((X + 20)) $((Y + 8)) click 1
  fi
  sleep 0.5
  xdotool key Down Return
  wait_for 10 grep -q '^taravox.serial: opened ' "$log" || fail "$name: the port was never opened"
  [ -n "$(lock_files "$lock")" ] || fail "$name: no lock file $lock while the port is open"
  if [ "$item" = MARCHE ]; then
    wait_for 10 grep -q 'Label4 = 00 049 380 Hz' "$log" || fail "$name: no reading after MARCHE"
  fi

  kill -"$signal" "$pid"
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$name: exit status $status after SIG$signal, not 0"
  grep -q '^taravox.serial: LowerDtr on ' "$log" && grep -q '^taravox.serial: LowerRts on ' "$log" || fail "$name: DTR and RTS were not lowered"
  grep -q '^taravox.serial: closed ' "$log" || fail "$name: the port was not closed"
  [ -z "$(lock_files "$lock")" ] || fail "$name: lock file left behind: $(lock_files "$lock")"
  echo "e2e: $name: SIG$signal ended taravox_rs232 with status 0, lines lowered, port closed, no lock file"
}

ends_in_order TERM MARCHE
ends_in_order INT MARCHE
# Stopped with a port chosen: the window leaves the port open on closing, and
# it goes with the program, lock file and all.
ends_in_order HUP Com1

