#!/usr/bin/env bash
# Sets everything up, builds, and opens taravox_rs232 wired to the counter
# simulator on COM1. Choose M/A > MARCHE to start reading.
# Without a display it runs the program on a private X server instead, starts
# it from its menu, and saves a screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build.sh
bin=$PWD/build/bin
run=$PWD/build/run
mkdir -p "$run"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; running taravox_rs232 on Xvfb against the simulator"
  tests/rs232/e2e_marche.sh "$bin/taravox_rs232" "$bin/taravox_serial_sim" "$run"
  echo "run: screenshot saved in $run/rs232-e2e.png"
  exit 0
fi

sim_pid=
trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; true' EXIT
"$bin/taravox_serial_sim" --gate 250 --count 12345 --link "$run/ttyCounter" >"$run/sim.out" 2>"$run/sim.log" &
sim_pid=$!
for _ in $(seq 1 50); do [ -L "$run/ttyCounter" ] && break; sleep 0.1; done
echo "run: simulated counter on $run/ttyCounter (COM1); choose M/A > MARCHE to start reading"
TARAVOX_COM1=$run/ttyCounter "$bin/taravox_rs232"
