#!/usr/bin/env bash
# Measures what each read-out program costs in time, CPU and memory, and
# writes the table to build-bench/bench-results.md (and to the terminal).
#
#   bench/run.sh [--build-dir DIR] [--quick] [--reader-extra "ARGS"]
#
# Every figure is compared with a reference measured in the same run on the
# same machine, because shared machines are noisy: absolute numbers from two
# runs are not comparable, ratios and differences within one run are.
# It builds the programs and the benchmarks in Release mode in their own
# build folder (TARAVOX_BUILD_BENCH=ON), then runs everything on a private
# X server: about twelve minutes on a 2-core machine, nine of them the readers'
# polls (two of those the readers with and without --mqtt), one the wake-ups. --quick cuts the
# counts for a try-out (the table then says so). --reader-extra adds arguments
# to the reader that has all its monitoring outputs on (e.g. "--mqtt mqtt://...").
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build-bench
quick=0
reader_extra=

if [ "${1:-}" != "--on-display" ]; then
  while [ $# -gt 0 ]; do
    case "$1" in
      --build-dir) build=$(realpath -m "$2"); shift 2 ;;
      --quick) quick=1; shift ;;
      --reader-extra) reader_extra=$2; shift 2 ;;
      -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
      *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
  done
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARAVOX_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target taravox_rs232 taravox_usb taravox_bench_bare_window \
    taravox_bench_window_parts taravox_bench_serial taravox_bench_launch \
    taravox_bench_usb taravox_bench_plot taravox_read taravox_plot taravox_usb_sim \
    taravox_bench_outputs taravox_serial_sim
  cmake --build "$build" --target taravox_bench_mqtt
  exec "$root/tests/common/xvfb-run.sh" -- "$0" --on-display "$build" "$quick" "$reader_extra"
fi

build=$2 quick=$3 reader_extra=${4:-}
bin=$build/bin
results=$build/bench-results.md
details=$build/bench-details.log
rows=$(mktemp -d "${TMPDIR:-/tmp}/taravox-bench.XXXXXX")
trap 'rm -rf "$rows"' EXIT

# A private runtime and temp folder: lock files, sockets and testbeds stay here.
scratch=$build/bench-tmp
rm -rf "$scratch"
mkdir -p "$scratch"
chmod 700 "$scratch"
export XDG_RUNTIME_DIR=$scratch TMPDIR=$scratch
unset QT_LOGGING_RULES QT_MESSAGE_PATTERN

if [ "$quick" = 1 ]; then
  polls=200 ticks=100 plugs=50 idle=5 runs=6 rss_runs=1 waits=2 reads=30 settle=5 plot_runs=1 outputs=30 wake=10
  plot_year=--no-year
else
  polls=400 ticks=300 plugs=60 idle=30 runs=30 rss_runs=3 waits=4 reads=300 settle=10 plot_runs=5 outputs=120 wake=60
  plot_year="--year-runs 1"
fi
# The reader with --mqtt and without, side by side: seconds, one poll each.
[ "$quick" = 1 ] && mqtt_seconds=20 || mqtt_seconds=120

: >"$details"
step() { echo "bench: $*" >&2; }

# The two idle programs run side by side, alone on the display.
step "idle CPU, ${idle} s (taravox_rs232 stopped, taravox_usb with no counter)"
"$bin/taravox_bench_launch" idle --seconds "$idle" --settle-ms 3000 \
  taravox_rs232="$bin/taravox_rs232" taravox_usb="$bin/taravox_usb" \
  >"$rows/idle.rows" 2>>"$details"

step "serial: silent poll CPU, reply latency, tick CPU, port pulled out and back"
"$bin/taravox_bench_serial" --waits "$waits" --polls "$polls" --ticks "$ticks" \
  >"$rows/serial.rows" 2>"$rows/serial.err"
grep -v 'propagateSizeHints' "$rows/serial.err" >>"$details" || true

if [ -x "$bin/taravox_bench_usb" ]; then
  step "usb: reply latency, tick CPU, plug-in to \"interface connecté\", request write, enumeration without udev"
  "$bin/taravox_bench_usb" --polls "$polls" --ticks "$ticks" --plugs "$plugs" \
    >"$rows/usb.rows" 2>"$rows/usb.err"
  grep -v 'propagateSizeHints' "$rows/usb.err" >>"$details" || true
fi

step "start-up to first frame and peak RSS against the bare window, with a breakdown"
parts=$bin/taravox_bench_window_parts
# The shared window once more with Qt's image-format plugins out of its sight
# (a qt.conf beside a copy of the binary): what the plugin scan costs that
# loading the icon and the banner sets off.
extra=()
plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || true)
if [ -n "$plugins" ] && [ -d "$plugins/imageformats" ]; then
  hidden=$build/bench-no-image-plugins
  rm -rf "$hidden"
  mkdir -p "$hidden/plugins"
  for d in "$plugins"/*; do
    [ "$(basename "$d")" = imageformats ] || ln -s "$d" "$hidden/plugins/"
  done
  cp "$parts" "$hidden/"
  printf '[Paths]\nPlugins=%s\n' "$hidden/plugins" >"$hidden/qt.conf"
  # The serial window's parts on the bare window, as they are and with both
  # savings: the fonts Debian has named alone, no image-plugin scan.
  extra=(--detail "panel-without-image-plugins=$hidden/$(basename "$parts") panel"
         --detail "bare+all-serial-parts=$parts libs icon banner fonts menu"
         --detail "bare+all-serial-parts-tuned=$hidden/$(basename "$parts") libs icon banner fonts-installed menu")
fi
"$bin/taravox_bench_launch" startup --runs "$runs" --rss-runs "$rss_runs" --hold-ms 2500 \
  bare="$bin/taravox_bench_bare_window" \
  taravox_rs232="$bin/taravox_rs232" taravox_usb="$bin/taravox_usb" \
  --detail "bare+libs=$parts libs" --detail "bare+icon=$parts icon" --detail "bare+banner=$parts banner" \
  --detail "bare+fonts=$parts fonts" --detail "bare+fonts-installed=$parts fonts-installed" \
  --detail "bare+menu=$parts menu" --detail "panel=$parts panel" "${extra[@]}" \
  >"$rows/startup.rows" 2>>"$details"

# One poll a second: this step takes as many seconds as it makes polls.
step "reader and USB window side by side on emulated counters, $reads polls (about $reads s)"
"$bin/taravox_bench_launch" reading --polls "$reads" --settle-s "$settle" \
  taravox_usb_sim="$bin/taravox_usb_sim" taravox_read="$bin/taravox_read" \
  taravox_usb="$bin/taravox_usb" taravox_plot="$bin/taravox_plot" \
  >"$rows/reading.rows" 2>>"$details"

step "wake-ups per thread: the USB window reading, the reader on USB, the bare window with a 1 s timer, $wake s"
"$bin/taravox_bench_launch" wakeups --seconds "$wake" --settle-s 5 \
  taravox_usb_sim="$bin/taravox_usb_sim" taravox_read="$bin/taravox_read" \
  taravox_usb="$bin/taravox_usb" bare="$bin/taravox_bench_bare_window" \
  >"$rows/wakeups.rows" 2>>"$details"

# Recordings of an hour, a day and a week, drawn beside gzip -1 of the same
# files; then a year as one file and as daily files (3 GiB of scratch, about
# a minute and a half; not with --quick).
step "taravox_plot: an hour, a day, a week and a year of noisy readings, beside gzip -1"
# shellcheck disable=SC2086 # plot_year is two words or one
"$bin/taravox_bench_plot" --runs "$plot_runs" $plot_year --scratch "$scratch" taravox_plot="$bin/taravox_plot" \
  >"$rows/plot.rows" 2>>"$details"

step "reader with its monitoring outputs beside a plain one, $outputs polls (about $outputs s)"
"$bin/taravox_bench_outputs" --polls "$outputs" --settle-s "$settle" --extra "$reader_extra" \
  taravox_serial_sim="$bin/taravox_serial_sim" taravox_read="$bin/taravox_read" \
  >"$rows/outputs.rows" 2>>"$details"

step "reader with --mqtt (broker up, stopped and started, frozen; the end against a silent network; floods) against none, side by side, $mqtt_seconds s"
"$bin/taravox_bench_mqtt" --reader "$bin/taravox_read" --seconds "$mqtt_seconds" \
  >"$rows/mqtt.rows" 2>>"$details"

# In the order of the figures: polls, plug-in, idle, start-up, ticks, reader, plot, outputs.
pick() { grep -h "$1" "$rows"/*.rows || true; }
qt=$(pkg-config --modversion Qt6Core 2>/dev/null || echo "?")
{
  echo "# Taravox read-out: benchmark results"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')$( [ "$quick" = 1 ] && echo ' (quick run: reduced counts)')"
  echo "- machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')), kernel $(uname -r), Qt $qt"
  echo "- commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet HEAD -- measure panel rs232 usb tools bench 2>/dev/null || echo ' + local changes')"
  echo "- display: Xvfb, no window manager; in-process benchmarks on the xcb platform"
  echo
  echo "| figure | measured | reference in the same run | comparison | goal | verdict |"
  echo "|---|---|---|---|---|---|"
  pick '^| serial: CPU of one poll'
  pick '^| serial: last reply'
  pick '^| serial: CPU per second with the port gone'
  pick '^| serial: port back'
  pick '^| usb: last reply'
  pick '^| usb: device add'
  pick '^| usb: request write'
  pick '^| usb: looking for devices'
  pick ' s idle ('
  pick 'start-up to first'
  pick '^| taravox_[a-z0-9]*: peak RSS'
  pick 'CPU per active tick'
  pick '^| reader: '
  pick ': wake-ups per second'
  pick '^| reader with outputs'
  pick '^| plot drawer: '
  pick '^| taravox_plot: '
  pick '^| taravox_read: the end'
  pick '^| mqtt: '
  echo
  echo "Details (medians unless said otherwise):"
  echo
  echo '```'
  cat "$details"
  echo '```'
} >"$results"

cat "$results"
echo >&2
echo "bench: written to $results" >&2
