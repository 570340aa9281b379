#!/usr/bin/env bash
# Runs one command on a private X server, for end-to-end tests of the real
# programs: the server picks a free display itself, the command gets it in
# DISPLAY (and Qt is pointed at X rather than the offscreen platform), and
# the server goes away however the command ends.
#
#   tests/common/xvfb-run.sh [--screen WxHxD] [--need "tool..."] [--] command [args...]
#
# --need names the other tools the command uses (xdotool, import, ...).
# Exit status: the command's; 125 when Xvfb does not start. A missing tool
# gives 77 (CTest's skip) on a developer's machine, and 1 in CI, where the
# setup script has installed them all.
set -euo pipefail

screen=1024x768x24
need=
while [ $# -gt 0 ]; do
  case "$1" in
    --screen) screen=$2; shift 2 ;;
    --need) need=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: $0 [--screen WxHxD] [--need \"tool...\"] [--] command [args...]" >&2
  exit 2
fi
missing=()
for tool in Xvfb $need; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "xvfb-run.sh: missing ${missing[*]} (tools/setup.sh installs them)" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/xvfb.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# -displayfd: Xvfb takes the first free display and writes its number once it
# accepts connections, so there is no race for a number and no polling of sockets.
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$dir/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "xvfb-run.sh: Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 125
  fi
  sleep 0.1
done
if [ ! -s "$dir/display" ]; then
  echo "xvfb-run.sh: Xvfb gave no display within 10 s" >&2
  exit 125
fi

export DISPLAY=":$(tr -d '\n' <"$dir/display")"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
set +e
"$@"
status=$?
set -e
exit "$status"
