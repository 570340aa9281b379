# Sourced by the Wayland end-to-end tests: the real program against its
# simulated counter, as a Wayland client, and what its log says of it.
# The sourcing script has set program, simulator, work (a private folder),
# log, pids (the processes its cleanup ends) and a fail function, and exported
# WAYLAND_DISPLAY.

# Starts the program; sets app (the process to wait for) and title.
# taravox_rs232 polls taravox_serial_sim through TARAVOX_COM1 once started
# from its menu (M/A > MARCHE); taravox_usb runs inside taravox_usb_sim, which
# passes signals on and ends with the program's status.
start_program() {
  export QT_QPA_PLATFORM=wayland QT_LOGGING_RULES="taravox.panel.debug=true" LC_ALL=C.UTF-8
  case $(basename "$program") in
    taravox_rs232)
      title="Taravox 0-50 GHz RS232"
      "$simulator" --gate 250 --count 12345 --link "$work/ttyCounter" >"$work/sim.out" 2>&1 &
      pids+=($!)
      for _ in $(seq 1 50); do [ -L "$work/ttyCounter" ] && break; sleep 0.1; done
      [ -L "$work/ttyCounter" ] || fail "the simulator made no terminal"
      TARAVOX_COM1=$work/ttyCounter "$program" >"$log" 2>&1 &
      ;;
    taravox_usb)
      title="Taravox 0-50 GHz USB"
      "$simulator" --gate 250 --count 12345 -- "$program" >"$log" 2>&1 &
      ;;
    *) echo "e2e: no way to run $program" >&2; exit 2 ;;
  esac
  app=$!
  pids+=("$app")
}
# The program's own process: the simulator's child for taravox_usb.
program_pid() {
  case $(basename "$program") in
    taravox_usb) awk '{ print $1 }' "/proc/$app/task/$app/children" 2>/dev/null ;;
    *) echo "$app" ;;
  esac
}
alive() { kill -0 "$app" 2>/dev/null; }
readings() { grep -c "^taravox.panel: Label4 = 00 049 380 Hz" "$log" || true; }
# Two more readings than before: the window goes on polling and showing.
expect_readings_after() {
  local before=$1 what=$2
  for _ in $(seq 1 60); do
    alive || fail "the program ended after $what: $(grep -v '^\[' "$log" | tail -n 3)"
    [ "$(readings)" -ge $((before + 2)) ] && return 0
    sleep 0.1
  done
  fail "no fresh readings after $what"
}

# Puts the pointer at x y inside a nested compositor's output, which sits in
# the X screen's top-left corner with a strip of X screen left free around
# it, entering it from that strip. A nested compositor takes the pointer from
# the X server's enter event; started under the pointer, it sometimes never
# has it and drops every motion and press after (Weston: 10 starts in 40 on
# a busy machine), while a pointer that comes in from outside always gets
# in. The press goes after the pointer has arrived: the compositor reads the
# nested X server's events as they come, and a busy machine may deliver a
# press before the motion it follows.
point_at() {
  xdotool mousemove 1200 1000
  sleep 0.2
  xdotool mousemove "$1" "$2"
  sleep 0.3
}
