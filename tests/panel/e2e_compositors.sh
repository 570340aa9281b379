#!/usr/bin/env bash
# The real program as a Wayland client of each compositor Debian ships, one
# row of the table below at a time, each nested on its own private X server
# so that it can be given input and photographed. For each: the program
# starts, reads (fresh readings in its log and its digits on screen), lives
# through the compositor's own maximize and fullscreen requests, then takes
# under 1 % of a core over 10 s while still reading, logs nothing but its
# readings meanwhile, and ends with status 0 on SIGTERM.
#
#   e2e_compositors.sh <program> <simulator> <output dir> [compositor...]
#
# wayland_client.sh starts the program against its simulator. Leaves compositors-<program>.txt
# (a line of figures per compositor), <compositor>-<program>.png and .log.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# name | command-line tools it needs
table=(
  "weston-desktop|weston"
  "weston-kiosk|weston"
  "cage|cage"
  "cage-headless|cage grim dbus-daemon busctl"
  "sway|sway swaymsg"
  "mutter|mutter dbus-run-session"
  "kwin|kwin_wayland dbus-run-session dbus-send"
)

if [ "${1:-}" != "--row" ]; then
  [ $# -ge 3 ] || { echo "usage: $0 <program> <simulator> <output dir> [compositor...]" >&2; exit 2; }
  program=$1 simulator=$2 out=$3
  shift 3
  mkdir -p "$out"
  name=$(basename "$program")
  summary=$out/compositors-$name.txt
  : >"$summary"
  failed=() skipped=()
  for row in "${table[@]}"; do
    compositor=${row%%|*} tools=${row#*|}
    if [ $# -gt 0 ] && [[ " $* " != *" $compositor "* ]]; then continue; fi
    status=0
    "$here/../common/xvfb-run.sh" --screen 1280x1024x24 --need "$tools setpriv xdotool import convert" -- \
      "$0" --row "$compositor" "$program" "$simulator" "$out" "$summary" || status=$?
    case $status in
      0) ;;
      77) skipped+=("$compositor") ;;
      *) failed+=("$compositor") ;;
    esac
  done
  cat "$summary"
  [ ${#failed[@]} -eq 0 ] || { echo "e2e: failed under ${failed[*]}" >&2; exit 1; }
  [ ${#skipped[@]} -eq 0 ] || { echo "e2e: skipped ${skipped[*]}" >&2; exit 77; }
  exit 0
fi

shift
compositor=$1 program=$2 simulator=$3 out=$4 summary=$5
# cage's headless backend has an output of its own (1280 x 720) and no seat:
# the screen is what grim copies of that output, and nothing can be typed or
# clicked there (the serial program's menu is reached through the
# accessibility bus instead).
headless=false
[ "$compositor" = cage-headless ] && headless=true
name=$(basename "$program")
log=$out/$compositor-$name.log
shot=$out/$compositor-$name.png
rm -f "$shot"
# Outside TMPDIR: cage and sway run as an unprivileged user (they refuse root),
# which must reach its runtime folder and its configuration.
work=$(mktemp -d /tmp/taravox-compositor.XXXXXX)
chmod 755 "$work"
nobody=65534
runtime=$work/runtime home=$work/home
mkdir -m 700 "$runtime" "$home"
chown "$nobody:$nobody" "$runtime" "$home"
if [ -n "${XAUTHORITY:-}" ]; then cp "$XAUTHORITY" "$work/xauthority"; chmod 644 "$work/xauthority"; fi
pids=()
cleanup() {
  # A compositor leads a session of its own: the whole session goes,
  # its helpers too, or they outlive the X server and spin.
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  cat "$work/compositor.log" >>"$log" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# What the screen shows, as a PNG.
screenshot() {
  if $headless; then grim "$1"; else import -window root "$1"; fi
}

fail() {
  echo "e2e [$compositor]: $*" >&2
  screenshot "$shot" 2>/dev/null || true
  echo "e2e [$compositor]: screen saved in $shot; the program's log:" >&2
  grep -v '^\[' "$log" | tail -n 15 >&2 || true
  echo "$compositor: FAILED: $*" >>"$summary"
  exit 1
}

# The compositor as the unprivileged user, on the X server, with nothing of a
# user session but what it is given here.
user_env=(setpriv --reuid=$nobody --regid=$nobody --clear-groups env -i PATH=/usr/bin:/bin HOME="$home"
  XDG_RUNTIME_DIR="$runtime" DISPLAY="$DISPLAY" XAUTHORITY="$work/xauthority")
as_user() { "${user_env[@]}" "$@"; }
# A compositor leads a session of its own, so that cleanup ends it whole.
compositor_as_user() { exec setsid "${user_env[@]}" "$@"; }
socket=wayland-taravox
export WLR_BACKENDS=x11 WLR_RENDERER=pixman
case $compositor in
  weston-desktop | weston-kiosk)
    shell=desktop-shell.so
    [ "$compositor" = weston-kiosk ] && shell=kiosk-shell.so
    printf '[core]\nidle-time=0\n[shell]\nlocking=false\npanel-position=none\n' >"$work/weston.ini"
    chmod 644 "$work/weston.ini"
    compositor_as_user weston --config="$work/weston.ini" --backend=x11-backend.so --use-pixman --shell="$shell" \
      --width=1024 --height=768 --socket="$socket" >"$work/compositor.log" 2>&1 &
    ;;
  cage)
    # cage runs one program of its own and shows every window fullscreen.
    compositor_as_user env WLR_BACKENDS=x11 WLR_RENDERER=pixman WAYLAND_DISPLAY="$socket" cage -- sleep 3600 \
      >"$work/compositor.log" 2>&1 &
    ;;
  cage-headless)
    compositor_as_user env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
      WAYLAND_DISPLAY="$socket" cage -- sleep 3600 >"$work/compositor.log" 2>&1 &
    ;;
  sway)
    printf 'xwayland disable\n' >"$work/sway.conf"
    chmod 644 "$work/sway.conf"
    compositor_as_user env WLR_BACKENDS=x11 WLR_RENDERER=pixman sway -c "$work/sway.conf" >"$work/compositor.log" 2>&1 &
    ;;
  mutter)
    compositor_as_user env MUTTER_DEBUG_DUMMY_MODE_SPECS=1024x768 \
      dbus-run-session -- sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS" >"$0"; exec "$@"' "$home/bus" \
      mutter --nested --wayland --no-x11 --wayland-display "$socket" >"$work/compositor.log" 2>&1 &
    ;;
  kwin)
    # The packaged binary carries a file capability that a container may not
    # grant, and exec then fails; a copy carries none.
    cp /usr/bin/kwin_wayland "$work/kwin_wayland"
    compositor_as_user dbus-run-session -- sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS" >"$0"; exec "$@"' "$home/bus" \
      "$work/kwin_wayland" --x11-display "$DISPLAY" --socket "$socket" --width 1024 --height 768 \
      --no-lockscreen >"$work/compositor.log" 2>&1 &
    ;;
  *) echo "e2e: no compositor $compositor" >&2; exit 2 ;;
esac
pids+=($!)
wayland_socket() { ls "$runtime" 2>/dev/null | grep -E '^wayland-[a-z0-9-]+$' | head -n 1; }
for _ in $(seq 1 100); do [ -n "$(wayland_socket)" ] && break; sleep 0.1; done
[ -n "$(wayland_socket)" ] || fail "the compositor did not start: $(tail -n 5 "$work/compositor.log")"
export WAYLAND_DISPLAY=$runtime/$(wayland_socket)
export XDG_RUNTIME_DIR=$work/program-runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
# shellcheck source=wayland_client.sh
. "$here/wayland_client.sh"
# Without a seat nothing can choose MARCHE from the serial program's menu by
# key or click; there it is chosen as an assistive tool would, through the
# accessibility bus, which a session bus of the program's own starts.
by_accessibility=false
if [ "$name" = taravox_rs232 ] && $headless; then
  by_accessibility=true
  mkdir -m 700 "$work/program-home"
  setsid env HOME="$work/program-home" dbus-daemon --session --nofork --address="unix:path=$work/session-bus" \
    >"$work/session-bus.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 50); do [ -S "$work/session-bus" ] && break; sleep 0.1; done
  [ -S "$work/session-bus" ] || fail "no session bus: $(cat "$work/session-bus.log")"
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/session-bus QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=23"   # a sanitizer build's leak report
start_program

# Everything the panel logs but its label writes and the light.
state_lines() { grep "^taravox.panel:" "$log" | grep -cv "Label[14] =\|light =" || true; }
# Where "M/A" may be on screen: from the top-left of the big red digits, 52
# to the right and 36 up at 1x; or, for a window that fills the screen and
# shows the panel larger, at its top-left corner, below Qt's title bar or,
# fullscreen, without one.
menu_places() {
  screenshot "$work/find.png"
  convert "$work/find.png" -fill black +opaque "rgb(255,0,0)" -format "%@" info:- |
    sed -E 's/^[0-9]+x[0-9]+\+([0-9]+)\+([0-9]+)$/\1 \2/' | awk '{ print $1 + 52, $2 - 36 }'
  echo 65 38
  echo 62 8
}
# The big red digits reach the screen: about 3000 pixels of pure red at 1x.
expect_digits_on_screen() {
  local what=$1 red
  screenshot "$shot"
  red=$(convert "$shot" -fill black +opaque "rgb(255,0,0)" -fill white -opaque "rgb(255,0,0)" \
    -format "%[fx:int(mean*w*h+0.5)]" info:-)
  [ "$red" -ge 1500 ] || fail "after $what the screen shows $red pixels of the digits' red"
}
# The panel's scale: 1 in the window's own 423 x 198, or the largest whole
# factor that fits where a kiosk keeps the window large (2 in 1024 x 768, 3
# in cage's headless 1280 x 720).
scale=1
case $compositor in weston-kiosk | cage) scale=2 ;; cage-headless) scale=3 ;; esac
# How many pixels of the colour are where the light is, on one screenshot.
# The light's place is found from the top-left of the big red digits: 202 x
# 64 design pixels to the right and below (their glyphs start a few pixels
# into their label), so a box from 190 to 240 and from 50 to 100 holds the
# disc and nothing else of the panel: the banner starts at 248, the gate
# reading ends before 190.
light_pixels_now() {
  local colour=$1 dx dy
  screenshot "$work/light.png"
  read -r dx dy < <(convert "$work/light.png" -fill black +opaque "rgb(255,0,0)" -format "%@\n" info:- |
    sed -E 's/^[0-9]+x[0-9]+\+([0-9]+)\+([0-9]+)$/\1 \2/')
  convert "$work/light.png" -crop "$((50 * scale))x$((50 * scale))+$((dx + 190 * scale))+$((dy + 50 * scale))" +repage \
    -fill black +opaque "$colour" -fill white -opaque "$colour" -format "%[fx:int(mean*w*h+0.5)]\n" info:-
}
# The light blinks on screen: some screenshots show the yellow disc (about
# 314 pixels at 1x) and some show none of it. The light changes at each
# reading, once a second, while a screenshot takes from a tenth of a second
# (Weston) to over a second (mutter): shots at a steady pace can fall in
# step with the blink and see one colour only, so the pause between them
# varies, and they go on until both are seen or 20 s have passed. A screen
# that shows one old frame for good never shows both.
expect_light_blinking() {
  local counts=() count lit=false dark=false pauses=(0 0.3 0.7) i=0
  local deadline=$((SECONDS + 20))
  while [ $SECONDS -lt $deadline ]; do
    count=$(light_pixels_now "rgb(255,255,0)")
    counts+=("$count")
    [ "$count" -ge $((150 * scale * scale)) ] && lit=true
    [ "$count" -le $((30 * scale * scale)) ] && dark=true
    $lit && $dark && return 0
    sleep "${pauses[i++ % 3]}"
  done
  fail "the light does not blink on screen: yellow pixels where it is, on screenshots over 20 s: ${counts[*]}"
}

for _ in $(seq 1 100); do
  alive || fail "the program ended: $(grep -v '^\[' "$log" | tail -n 3)"
  [ "$(grep -c "^taravox.panel: light =" "$log" || true)" -ge 1 ] && break
  sleep 0.1
done
sleep 1   # the compositor maps the window once it has drawn its first frame
if $by_accessibility; then
  "$here/../common/atspi_menu.sh" "$(program_pid)" "M/A" "MARCHE" || fail "MARCHE could not be chosen"
elif [ "$name" = taravox_rs232 ]; then
  # "M/A" is the menu bar's second menu; on a busy machine the menu may open
  # too late for the keys, so MARCHE is chosen again if need be.
  for _ in 1 2; do
    while read -r mx my; do
      point_at "$mx" "$my"
      xdotool click 1
      sleep 0.5
      xdotool key Down Return
      for _ in $(seq 1 20); do [ "$(readings)" -ge 1 ] && break 3; sleep 0.1; done
      xdotool key Escape
    done < <(menu_places)
  done
fi
expect_readings_after 0 "start-up"
expect_digits_on_screen "start-up"

# The compositor's own requests for the large states, where it has them.
# Keys go to the compositor with the window focused: a click on its digits first.
keys() {
  screenshot "$work/find.png"
  read -r rx ry < <(convert "$work/find.png" -fill black +opaque "rgb(255,0,0)" -format "%@" info:- |
    sed -E 's/^[0-9]+x[0-9]+\+([0-9]+)\+([0-9]+)$/\1 \2/' | awk '{ print $1 + 20, $2 + 20 }') ||
    fail "no digits on screen"
  point_at "$rx" "$ry"
  xdotool click 1
  sleep 0.3
  xdotool key "$@"
}
case $compositor in
  weston-desktop) actions=("key super+shift+m" "key super+shift+f") ;;
  sway) actions=("sway fullscreen enable" "sway fullscreen disable" "sway floating disable") ;;
  mutter) actions=("key super+Up" "key alt+F10") ;;
  kwin) actions=("kwin Window Maximize" "kwin Window Fullscreen") ;;
  *) actions=() ;;   # the kiosks: fullscreen from the first configure
esac
for action in "${actions[@]}"; do
  before=$(readings)
  case $action in
    key\ *) keys "${action#key }" ;;
    sway\ *)
      as_user env SWAYSOCK="$(ls "$runtime"/sway-ipc.*.sock)" swaymsg "[pid=$(program_pid)] ${action#sway }" \
        >/dev/null || fail "swaymsg refused ${action#sway }"
      ;;
    kwin\ *)
      as_user env DBUS_SESSION_BUS_ADDRESS="$(cat "$home/bus")" dbus-send --session --print-reply \
        --dest=org.kde.kglobalaccel /component/kwin org.kde.kglobalaccel.Component.invokeShortcut \
        "string:${action#kwin }" >/dev/null || fail "KWin has no shortcut ${action#kwin }"
      ;;
  esac
  expect_readings_after "$before" "$action"
  if grep -q "Protocol error\|fatal error" "$log"; then fail "after $action: $(grep -m1 error "$log")"; fi
done
expect_digits_on_screen "the state requests"

# Quiet after the last state change: readings go on, nothing else is logged,
# and the program takes under 1 % of a core.
sleep 1
pid=$(program_pid)
[ -n "$pid" ] || fail "no program process"
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before_readings=$(readings) before_lines=$(state_lines) before_ticks=$(ticks)
sleep 10
cpu_ticks=$(( $(ticks) - before_ticks ))
hz=$(getconf CLK_TCK)
new_readings=$(( $(readings) - before_readings )) new_lines=$(( $(state_lines) - before_lines ))
cpu_percent=$(awk -v t="$cpu_ticks" -v hz="$hz" 'BEGIN { printf "%.2f", 100 * t / hz / 10 }')
[ "$new_readings" -ge 8 ] || fail "only $new_readings readings in 10 s"
[ "$new_lines" -eq 0 ] || fail "$new_lines lines besides the readings in 10 s: $(grep "^taravox.panel:" "$log" | grep -v "Label[14] =\|light =" | tail -n 2)"
awk -v c="$cpu_percent" 'BEGIN { exit !(c < 1) }' || fail "$cpu_percent % of a core over 10 s"
# The digits' width on screen tells the panel's scale.
screenshot "$shot"
width=$(convert "$shot" -fill black +opaque "rgb(255,0,0)" -format "%@" info:- | sed -E 's/x.*//')
[ "$width" -ge $((320 * scale)) ] && [ "$width" -le $((340 * scale)) ] ||
  fail "the digits are $width pixels wide, not those of the panel at ${scale}x"
# And the screen keeps up with the window: the light blinks there while it
# reads.
expect_light_blinking

kill -TERM "$pid"
status=0
wait "$app" || status=$?
# Under the sanitizers Qt's Wayland plugin leaves some of libwayland-client's
# objects at exit, and a plugin unloaded by then shows as an unknown module;
# LeakSanitizer's status (23 here) counts only if a leak has a frame, past
# the sanitizer's own malloc and operator new, of anything else, our code
# above all.
if [ "$status" -eq 23 ] && grep -q "ERROR: LeakSanitizer" "$log" && ! grep -q "ERROR: AddressSanitizer" "$log" &&
  ! grep -E '^ +#[0-9]+ ' "$log" | grep -v 'asan_malloc_linux\|asan_new_delete\|(/lib/x86_64-linux-gnu/\|(/usr/lib/\|(<unknown module>)' |
    grep -q .; then
  status=0
fi
[ "$status" -eq 0 ] || fail "ended with status $status on SIGTERM"
refusals=$(grep -c "^taravox.panel: refusing" "$log" || true)
lived=$(grep -c "^taravox.panel: the compositor keeps" "$log" || true)
light=blinking
if $by_accessibility; then light="blinking (MARCHE chosen through the accessibility bus)"; fi
echo "$compositor: ok; panel at ${scale}x; light on screen $light; ${#actions[@]} state requests; refusals $refusals; lived with a state $lived; readings $new_readings in 10 s; CPU $cpu_percent % of a core; other log lines 0; SIGTERM status 0" >>"$summary"
echo "e2e [$compositor]: $name ok"
