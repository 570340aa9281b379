#!/usr/bin/env bash
# The kernel tier's cases, in the guest, as root, with systemd-udevd running
# and the package installed. Each case runs in its own process with its own
# time-out; results go to the host over the virtio port, one line each:
#   PASS <case>: <what>    FAIL <case>: <what>    <anything else>: a note
# and "DO <request>" asks the host for something only it can do; it answers
# "DONE <status> [text]". The last line is END.
#
#   cases.sh            all cases, in order
#   cases.sh CASE       one of them (what the first form runs each case as)
set -uo pipefail

lib=/usr/local/lib/taravox-kernel-tier
work=/run/taravox-kernel-tier
CaseSeconds=150
# The recorder's service, by boot (its cases are in a section of their own,
# at the end).
ServiceFirstBoot=(service_late_plug service_watchdog service_replug service_security service_serial_late)
ServiceLastOfFirstBoot=(service_reboot)
ServiceSecondBoot=(service_reboot_after service_power_cut)
ServiceThirdBoot=(service_power_cut_after service_two_counters service_midnight)

if [ $# -eq 0 ]; then
  # udev makes the port's name once virtio_console has found it, which may
  # be after this unit starts.
  port=/dev/virtio-ports/taravox.tier
  for _ in $(seq 300); do [ -e $port ] && break; sleep 0.2; done
  exec 3<>$port || exit 1
  mkdir -p "$work"
  # The same image is booted more than once: taravox.boot=N says which boot
  # this is, and each boot has its cases. The service's cases that need a
  # boot with no HID driver loaded yet come first; those after a reboot or
  # a power cut, in the boots after.
  boot=1 selected=
  for word in $(</proc/cmdline); do
    case $word in
      taravox.boot=*) boot=${word#taravox.boot=} ;;
      taravox.cases=*) selected=",${word#taravox.cases=}," ;;
    esac
  done
  echo "NOTE guest up (boot $boot): kernel $(uname -r), $(systemctl is-active systemd-udevd) systemd-udevd" >&3
  boot_cases() {   # boot_cases <boot>: that boot's cases, in order
    case $1 in
      1) echo "${ServiceFirstBoot[*]}" usb_enumerated usb_read usb_window usb_replug usb_two_readers \
           usb_device_stops_reading usb_no_out_endpoint serial_read serial_replug serial_signals rs232_marche \
           usb_wakeups "${ServiceLastOfFirstBoot[*]}" ;;
      2) echo "${ServiceSecondBoot[*]}" ;;
      3) echo "${ServiceThirdBoot[*]}" ;;
    esac
  }
  # taravox.cases=a,b on the kernel's command line runs only those; a case
  # named selects its continuation in a later boot (NAME_after) too.
  chosen() { [ -z "$selected" ] || [[ $selected == *",$1,"* || $selected == *",${1%_after},"* ]]; }
  for case in $(boot_cases "$boot"); do
    chosen "$case" || continue
    # Timed on the clock since boot: a case may set the wall clock.
    begun=$(cut -d. -f1 /proc/uptime)
    timeout --kill-after=5 "$CaseSeconds" "$0" "$case"
    status=$?
    [ $status -eq 124 ] && echo "FAIL $case: did not end within $CaseSeconds s" >&3
    [ $status -ne 0 ] && [ $status -ne 124 ] && [ $status -ne 1 ] && echo "FAIL $case: ended with status $status" >&3
    echo "NOTE $case took $(($(cut -d. -f1 /proc/uptime) - begun)) s" >&3
  done
  # Another boot when a later one has a case to run; the host boots the
  # same image again once this one has shut down.
  for later in $(seq $((boot + 1)) 3); do
    for case in $(boot_cases "$later"); do
      chosen "$case" && { echo REBOOT >&3; exit 0; }
    done
  done
  echo END >&3
  exit 0
fi

case=$1
failures=0
say() { printf '%s\n' "$*" >&3; }
pass() { say "PASS $case: $*"; }
fail() { say "FAIL $case: $*"; failures=$((failures + 1)); }
# check <what> <command...>: one result line for the command's outcome.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# host <request>: asks the host; prints its text, succeeds when it did.
host() {
  local reply
  say "DO $1"
  IFS= read -r -t 60 reply <&3 || return 1
  set -- $reply
  [ "${1:-}" = DONE ] || return 1
  local status=${2:-1}
  shift 2
  printf '%s\n' "$*"
  [ "$status" = 0 ]
}
wait_for() {   # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# The programs run as "reader", a user in plugdev and dialout, with no seat:
# only the group gives access, as over SSH. setpriv and env exec, so a
# background "${AsReader[@]}" program has the program's own pid in $!.
Runtime=$work/reader-runtime
mkdir -p "$Runtime" && chown reader: "$Runtime" && chmod 700 "$Runtime"
AsReader=(setpriv --reuid=reader --regid=reader --init-groups
          env HOME=/home/reader USER=reader XDG_RUNTIME_DIR="$Runtime" TMPDIR="$Runtime")
# show <file>: its last lines, as notes.
show() { tail -n "${2:-12}" "$1" | sed 's/^/    | /' >&3; }

# --- rows --------------------------------------------------------------------
# Statuses of a CSV file's rows, one word each, in order.
statuses() { awk -F, 'NR > 1 { printf "%s%s", sep, $2; sep = " " }' "$1"; }
# Every row is this reading: status ok, frequency, gate, record.
all_rows_are() {
  local file=$1 want=$2
  [ "$(awk 'NR > 1' "$file" | wc -l)" -ge 1 ] &&
    awk -F, -v want="$want" 'NR > 1 && $2 "," $3 "," $4 "," $5 != want { bad = 1 } END { exit bad }' "$file"
}
# The rows with status ok are this reading.
ok_rows_are() {
  awk -F, -v want="$2" 'NR > 1 && $2 == "ok" && $2 "," $3 "," $4 "," $5 != want { bad = 1 } END { exit bad }' "$1"
}
# Each poll ended within its bound: poll k starts k intervals after poll 0,
# so its row comes at most 600 ms (and a 100 ms margin for the emulated CPU)
# after the start of its slot, poll 0 taken as quick.
polls_bounded() {
  awk -F, 'NR > 1 {
      split(substr($1, 12, 12), t, ":"); s = t[1] * 3600 + t[2] * 60 + t[3]
      if (NR == 2) first = s
      late = s - first - (NR - 2)
      if (late > worst) worst = late
      if (late > 0.7 || late < -0.7) bad = 1
    } END { printf "latest row %.3f s after its slot\n", worst; exit bad }' "$1"
}
# CPU seconds (user and system) the process has used so far.
cpu_seconds() {
  local f
  read -r -a f <"/proc/$1/stat" || return 1
  # Fields after the command name; it holds no spaces here.
  awk -v u="${f[13]}" -v s="${f[14]}" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f\n", (u + s) / hz }'
}
# No spinning: the process used less than half of one CPU over the run
# (a spinning one uses all of it; the emulated CPU makes every cost larger).
no_spin() {   # no_spin <cpu seconds> <wall seconds>
  [[ $1 =~ ^[0-9.]+$ ]] && awk -v c="$1" -v w="$2" 'BEGIN { exit !(c < 0.5 * w) }'
}

# --- the USB counter: a HID gadget on dummy_hcd ----------------------------------
Gadget=/sys/kernel/config/usb_gadget/taravox
# The counter's report descriptor, as tools/usb_sim describes it: 8 bytes
# in, 8 bytes out, no report IDs, vendor page 0xFF00.
Descriptor='\x06\x00\xff\x09\x01\xa1\x01\x15\x00\x26\xff\x00\x75\x08\x95\x08\x09\x01\x81\x02\x09\x01\x91\x02\xc0'
Counter=0003:000004D8:0000A001

# gadget_build <dir> <serial> [no-out]: a counter's gadget in configfs, on no UDC yet.
gadget_build() {
  local g=$1 f=$1/functions/hid.usb0
  mkdir "$g" "$g/strings/0x409" "$f" "$g/configs/c.1" "$g/configs/c.1/strings/0x409" || return 1
  echo 0x04d8 >"$g/idVendor"
  echo 0xa001 >"$g/idProduct"
  echo 0x0100 >"$g/bcdDevice"
  echo Taravox >"$g/strings/0x409/manufacturer"
  echo "Taravox Counter" >"$g/strings/0x409/product"
  echo "$2" >"$g/strings/0x409/serialnumber"
  echo 0 >"$f/protocol"
  echo 0 >"$f/subclass"
  echo 8 >"$f/report_length"
  printf "$Descriptor" >"$f/report_desc"
  [ "${3:-}" = no-out ] && { echo 1 >"$f/no_out_endpoint" || return 1; }
  echo counter >"$g/configs/c.1/strings/0x409/configuration"
  ln -s "$f" "$g/configs/c.1/"
}
# gadget_teardown <dir>: off its UDC and out of configfs.
gadget_teardown() {
  local g=$1
  [ -d "$g" ] || return 0
  { echo "" >"$g/UDC"; } 2>/dev/null
  rm -f "$g/configs/c.1/hid.usb0"
  rmdir "$g/configs/c.1/strings/0x409" "$g/configs/c.1" "$g/functions/hid.usb0" "$g/strings/0x409" "$g"
}
gadget_make() {   # gadget_make [no-out]
  modprobe dummy_hcd && modprobe libcomposite || return 1
  mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config || return 1
  gadget_build "$Gadget" TX0001 "${1:-}" && gadget_plug
}
gadget_plug() { ls /sys/class/udc | head -n 1 >"$Gadget/UDC"; }
gadget_unplug() { echo "" >"$Gadget/UDC"; }
gadget_remove() { gadget_teardown "$Gadget"; }
# The counter's hidraw node, once udev has set it up.
counter_node() {
  local n
  for n in /sys/class/hidraw/hidraw*; do
    grep -qx "HID_ID=$Counter" "$n/device/uevent" 2>/dev/null && [ -c "/dev/${n##*/}" ] && echo "/dev/${n##*/}"
  done | head -n 1
}
node_there() { [ -n "$(counter_node)" ]; }
node_gone() { [ -z "$(counter_node)" ]; }
counter_up() { wait_for 20 node_there && udevadm settle --timeout=10; }

# The device side answering, gate 1 ms and 11,000 counts: 11 MHz, where the
# USB correction (divisor 6) adds 2 counts.
UsbReading=ok,11002000,1,012af8
counter_pid=
counter_start() {
  "$lib/taravox_gadget_counter" --gate 1 --count 11000 >"$work/$case.requests" 2>&1 &
  counter_pid=$!
}
finish() {
  [ -n "$counter_pid" ] && { kill -CONT "$counter_pid"; kill "$counter_pid"; wait "$counter_pid"; } 2>/dev/null
  exit $((failures > 0))
}
trap finish EXIT

# A reader run in the background: its rows in $work/$case.csv, its standard
# error in $work/$case.err, its CPU time sampled while it still runs.
reader_pid=
reader_start() {   # reader_start <args...>
  "${AsReader[@]}" taravox_read -q "$@" >"$work/$case.csv" 2>"$work/$case.err" &
  reader_pid=$!
  reader_began=$SECONDS
}
reader_cpu=
reader_wait() {   # reader_wait <second of the run to sample its CPU at>
  while [ $((SECONDS - reader_began)) -lt "$1" ] && kill -0 "$reader_pid" 2>/dev/null; do sleep 0.2; done
  reader_cpu=$(cpu_seconds "$reader_pid" 2>/dev/null || echo "unknown (it had ended)")
  wait "$reader_pid"
}
# reader_end <second to sample at> <what the rows show> <regex over " status status ... ">:
# waits for the reader and checks how it ended and what its rows were.
reader_end() {
  reader_wait "$1"
  check "taravox_read ends with status 0" [ $? -eq 0 ]
  local s
  s=$(statuses "$work/$case.csv")
  check "$2: $s" bash -c '[[ " $1 " =~ $2 ]]' _ "$s" "$3"
}

case_usb_enumerated() {
  gadget_remove
  check "the gadget binds to dummy_hcd's UDC" gadget_make
  check "a hidraw node appears for 04d8:a001" counter_up
  local node sys
  node=$(counter_node)
  sys=$(readlink -f "/sys/class/hidraw/${node#/dev/}")
  check "it sits under dummy_hcd, bound to usbhid ($sys)" \
    bash -c '[[ $1 == */dummy_hcd.*/usb*/* ]] && [ "$(basename "$(readlink -f "$1/../../driver")")" = hid-generic ] &&
             [ "$(basename "$(readlink -f "$1/../../../driver")")" = usbhid ]' _ "$sys"
  check "udev gave $node mode 0660, group plugdev ($(stat -c '%a %G' "$node"))" \
    [ "$(stat -c '%a %G' "$node")" = "660 plugdev" ]
  check "the kernel reads our report descriptor back" \
    cmp -s <(printf "$Descriptor") "/sys/class/hidraw/${node#/dev/}/device/report_descriptor"
}

case_usb_read() {
  counter_start
  "${AsReader[@]}" taravox_read -q -n 3 >"$work/$case.csv" 2>"$work/$case.err"
  check "taravox_read as a plugdev user ends with status 0" [ $? -eq 0 ]
  check "3 rows, each the reading decoded with divisor 6 ($UsbReading): $(statuses "$work/$case.csv")" \
    all_rows_are "$work/$case.csv" "$UsbReading"
  check "the device received the request as 00 01 02 03 04 05 06 00 ($(head -n 1 "$work/$case.requests"))" \
    [ "$(head -n 1 "$work/$case.requests")" = "00 01 02 03 04 05 06 00" ]
  check "one request per poll ($(wc -l <"$work/$case.requests"))" [ "$(wc -l <"$work/$case.requests")" -eq 3 ]
}

case_usb_window() {
  counter_start
  QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES=taravox.panel.debug=true LC_ALL=C.UTF-8 \
    "${AsReader[@]}" timeout 12 taravox_usb >"$work/$case.log" 2>&1
  local log=$work/$case.log
  check "taravox_usb holds the counter (Label1 = interface connecté)" grep -q 'Label1 = interface connecté' "$log"
  check "it shows 1 ms and 11 002 000 Hz" \
    bash -c 'grep -q "Label1 = 1 ms" "$1" && grep -q "Label4 = 11 002 000 Hz" "$1"' _ "$log"
  check "no warnings" bash -c '! grep -q -i -e warning -e "cannot" "$1"' _ "$log"
  grep -i -e warning -e cannot "$log" | head -n 3 | sed 's/^/NOTE   /' >&3
}

case_usb_replug() {
  counter_start
  reader_start -t 16
  sleep 4
  gadget_unplug
  check "unbinding the gadget takes the node away" wait_for 10 node_gone
  sleep 4
  gadget_plug
  check "binding it again brings a node back" counter_up
  reader_end 15 "readings, no-counter rows, readings again" \
    '^ (ok )+((no-reply|no-counter) )*no-counter ((no-reply|no-counter) )*(ok )+$'
  check "the ok rows are the reading" ok_rows_are "$work/$case.csv" "$UsbReading"
  check "no spin: $reader_cpu s of CPU in 15 s" no_spin "$reader_cpu" 15
}

case_usb_two_readers() {
  # One program per counter: the first reader holds it for its whole run,
  # the second, started while the first polls, is left without it and says so.
  counter_start
  reader_start -n 8
  wait_for 20 bash -c '[ "$(wc -l <"$1")" -ge 2 ]' _ "$work/$case.csv"
  "${AsReader[@]}" taravox_read -q -n 3 >"$work/$case-2.csv" 2>"$work/$case-2.err"
  local second=$?
  reader_wait 6
  local first=$?
  check "both readers end with status 0 ($first, $second)" [ $((first + second)) -eq 0 ]
  check "the first reads the counter all along: $(statuses "$work/$case.csv")" all_rows_are "$work/$case.csv" "$UsbReading"
  check "the second never gets it: $(statuses "$work/$case-2.csv")" \
    [ "$(statuses "$work/$case-2.csv")" = "no-counter no-counter no-counter" ]
  check "and says once that it is in use by another program" \
    [ "$(grep -c '^taravox.hid: "/dev/hidraw[0-9]*" (04d8:a001) is in use by another program' "$work/$case-2.err")" -eq 1 ]
}

# stalled_device <case's words>: the device side stops taking requests for a
# while during a run of 16 polls: readings, failed polls, readings again,
# and every poll within its bound.
stalled_device() {
  counter_start
  reader_start -n 16
  sleep 4
  kill -STOP "$counter_pid"
  sleep 6
  kill -CONT "$counter_pid"
  reader_end 14 "$1: readings, no-reply rows, readings again" '^ (ok )+(no-reply )+(ok )+$'
  local bound
  bound=$(polls_bounded "$work/$case.csv")
  check "every poll within 600 ms: $bound" polls_bounded "$work/$case.csv"
  check "no spin: $reader_cpu s of CPU in 14 s" no_spin "$reader_cpu" 14
}

case_usb_device_stops_reading() {
  stalled_device "the device stops reading its OUT endpoint"
}

case_usb_no_out_endpoint() {
  gadget_remove
  check "a gadget without an OUT endpoint binds" gadget_make no-out
  check "its hidraw node appears" counter_up
  counter_start
  "${AsReader[@]}" taravox_read -q -n 3 >"$work/$case.csv" 2>"$work/$case.err"
  check "the request goes as SET_REPORT and is answered: $(statuses "$work/$case.csv")" \
    all_rows_are "$work/$case.csv" "$UsbReading"
  check "the device received it as 00 01 02 03 04 05 06 00 ($(head -n 1 "$work/$case.requests"))" \
    [ "$(head -n 1 "$work/$case.requests")" = "00 01 02 03 04 05 06 00" ]
  kill "$counter_pid"; wait "$counter_pid" 2>/dev/null; counter_pid=
  stalled_device "SET_REPORT not taken"
  gadget_remove
}

# --- the serial counter: QEMU's USB-serial adapter, ftdi_sio --------------------
# The host's simulator answers gate 1 ms, 11,000 counts; the serial correction
# (divisor 2) adds 6 counts.
SerialReading=ok,11006000,1,012af8
by_id() { ls /dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_* 2>/dev/null | head -n 1; }
link_there() { [ -n "$(by_id)" ]; }
link_gone() { [ -z "$(by_id)" ]; }
# Qt's lock files for the adapter's port, on one line.
lock_files() { echo $(ls /run/lock/LCK..ttyUSB* /tmp/LCK..ttyUSB* "$Runtime"/LCK..ttyUSB* 2>/dev/null); }

case_serial_read() {
  check "ftdi_sio gives the adapter a /dev/serial/by-id name ($(by_id))" wait_for 20 link_there
  local port
  port=$(by_id)
  "${AsReader[@]}" taravox_read -q --serial "$port" -n 3 >"$work/$case.csv" 2>"$work/$case.err"
  check "taravox_read --serial ends with status 0" [ $? -eq 0 ]
  check "3 rows, each the reading decoded with divisor 2 ($SerialReading): $(statuses "$work/$case.csv")" \
    all_rows_are "$work/$case.csv" "$SerialReading"
  # ftdi_sio sets 9600 baud on every open; 1200 comes from the program.
  local settings
  settings=$(host line-settings)
  check "the driver set the adapter to 1200 baud ($settings)" bash -c '[[ $1 == *"baud rates:"*" 1200"* ]]' _ "$settings"
  check "and only ever to 8N1" bash -c '[[ $1 == *"data: N,8,1" ]]' _ "$settings"
}

case_serial_replug() {
  local port
  port=$(by_id)
  reader_start --serial "$port" -t 18
  sleep 4
  check "QMP device_del pulls the adapter out" host serial-unplug
  check "its by-id name goes" wait_for 15 link_gone
  sleep 3
  check "QMP device_add puts it back" host serial-plug
  check "at the same by-id name" wait_for 15 test -e "$port"
  reader_end 17 "readings, no-reply rows, readings again" '^ (ok )+(no-reply )+(ok )+$'
  check "one warning as it goes ($(grep -c 'was disconnected' "$work/$case.err"))" \
    [ "$(grep -c 'was disconnected; reading again when it is back' "$work/$case.err")" -eq 1 ]
  check "one as it comes back ($(grep -c 'is back; reading again' "$work/$case.err"))" \
    [ "$(grep -c 'is back; reading again' "$work/$case.err")" -eq 1 ]
  check "nothing else on standard error" \
    [ "$(grep -v -c -e 'was disconnected; reading' -e 'is back; reading again' "$work/$case.err")" -eq 0 ]
  check "no spin: $reader_cpu s of CPU in 17 s" no_spin "$reader_cpu" 17
}

case_serial_signals() {
  local port signal pid status
  port=$(by_id)
  for signal in INT TERM; do
    "${AsReader[@]}" env --default-signal=INT,TERM taravox_read -q --serial "$port" \
      >"$work/$case-$signal.csv" 2>"$work/$case-$signal.err" &
    pid=$!
    wait_for 20 bash -c '[ "$(wc -l <"$1")" -ge 3 ]' _ "$work/$case-$signal.csv"
    check "SIG$signal: a lock file while the port is open ($(lock_files))" [ -n "$(lock_files)" ]
    kill -"$signal" "$pid"
    wait "$pid"
    status=$?
    check "SIG$signal: taravox_read ends with status 0 ($status)" [ $status -eq 0 ]
    check "SIG$signal: no lock file left ($(lock_files))" [ -z "$(lock_files)" ]
    check "SIG$signal: every row whole and a reading" all_rows_are "$work/$case-$signal.csv" "$SerialReading"
  done
}

case_rs232_marche() {
  local port
  port=$(by_id)
  local out log=$Runtime/$case.log
  # The window writes its own log, as the reader user.
  out=$("${AsReader[@]}" "$lib/xvfb-run.sh" --need xdotool -- "$lib/marche.sh" "$log" "$port" 2>&1)
  grep -q '^status 0$' <<<"$out" || { printf '%s\n' "$out" >"$work/$case.out"; show "$work/$case.out"; show "$log"; }
  check "MARCHE opens the port at 1200 8N1" grep -q '^taravox.serial: opened .* at 1200 8N1' "$log"
  check "the window shows 1 ms and 11 006 000 Hz, decoded with divisor 2" \
    bash -c 'grep -q "Label1 = 1 ms" "$1" && grep -q "Label4 = 11 006 000 Hz" "$1"' _ "$log"
  check "a lock file while it runs" grep -q '^locked$' <<<"$out"
  check "SIGTERM ends it with status 0 ($(grep status <<<"$out"))" grep -q '^status 0$' <<<"$out"
  check "and leaves no lock file" [ -z "$(lock_files)" ]
}

# --- the recorder as a service: taravox-read@.service under systemd ----------
# Each case configures its instances from the packaged example and leaves
# them enabled but stopped (so that the cases after it find the counter
# free), but for those whose next boot goes on with them.
Data=/var/lib/taravox
Unit=taravox-read@bench1
# What a case leaves for its continuation in the next boot, written out.
State=/var/lib/taravox-kernel-tier

# service_config <instance> [<usb counter>]: /etc/taravox/INSTANCE.conf made
# from the packaged example, as an admin would.
service_config() {
  local conf=/etc/taravox/$1.conf
  sed "s|/var/lib/taravox/bench1/|$Data/$1/|" /usr/share/doc/taravox/examples/bench1.conf >"$conf"
  [ -z "${2:-}" ] || echo "usb = $2" >>"$conf"
}
# service_start <instance> [<usb counter>]: configured, enabled and running
# (systemctl returns once the reader said it is ready).
service_start() {
  service_config "$@"
  systemctl enable --now "taravox-read@$1" >>"$work/$case.systemctl" 2>&1
}
service_stop() { systemctl stop 'taravox-read@*' >/dev/null 2>&1; }
# day_file <instance> [<day>]: the file of that day's rows (today's, UTC).
day_file() { echo "$Data/$1/${2:-$(date -u +%F)}.csv"; }
ok_rows() { awk -F, '$2 == "ok"' "$1" 2>/dev/null | wc -l; }
rows_reach() { [ "$(ok_rows "$1")" -ge "$2" ]; }   # rows_reach <file> <ok rows>
headers() { grep -c '^time,status,' "$1" 2>/dev/null; }
# Lines of a file that are neither the header nor a whole row.
RowPattern='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z,[a-z-]+,[0-9]*,[0-9]*,[0-9a-f]*$'
broken_lines() { grep -v -E -e "$RowPattern" -e '^time,status,frequency_hz,gate_ms,record$' "$1"; }
no_broken_lines() { [ -z "$(broken_lines "$1")" ]; }
main_pid() { systemctl show -P MainPID "$1"; }
status_shows() { systemctl status --no-pager -n 0 "$1" 2>/dev/null | grep -q "Status: \".*$2"; }
# The USB counter for a service: the gadget made if it is not, answered.
service_counter() { { [ -d "$Gadget" ] || gadget_make; } && counter_up && counter_start; }
# The reader's own lines in the journal from the unit's present run, at the
# priorities given (journalctl -p).
reader_journal() {   # reader_journal <unit> <priorities>
  journalctl --no-pager -q -o cat -t taravox_read -p "$2" \
    _SYSTEMD_INVOCATION_ID="$(systemctl show -P InvocationID "$1")"
}
journal_cursor() { journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }

case_service_late_plug() {
  # The unit resolves DeviceAllow=char-hidraw when it starts: on this boot
  # no HID device has been seen yet, and the counter comes afterwards.
  check "no HID driver loaded before the service starts (no hidraw in /proc/devices)" \
    bash -c '! grep -qw hidraw /proc/devices'
  service_start bench1
  check "systemctl enable --now $Unit: active ($(systemctl is-active $Unit))" systemctl is-active -q $Unit
  check "the unit loaded the HID driver before its start (hidraw in /proc/devices)" grep -qw hidraw /proc/devices
  sleep 3
  check "a counter plugged in after the service started" service_counter
  local file
  file=$(day_file bench1)
  wait_for 30 rows_reach "$file" 3
  check "is read: rows in $file ($(ok_rows "$file") ok)" rows_reach "$file" 3
  check "the ok rows are the reading" ok_rows_are "$file" "$UsbReading"
  check "by the user taravox ($(stat -c %U "$file" 2>/dev/null))" [ "$(stat -c %U "$file" 2>/dev/null)" = taravox ]
  check "systemctl status shows the reading" wait_for 20 status_shows $Unit "11 002 000 Hz"
  systemctl status --no-pager -n 0 $Unit | grep 'Status:' | sed 's/^ */    | /' >&3
  service_stop
}

case_service_watchdog() {
  service_counter
  service_start bench1
  local file pid cursor began
  file=$(day_file bench1)
  wait_for 30 rows_reach "$file" $(( $(ok_rows "$file") + 2 ))
  pid=$(main_pid $Unit) cursor=$(journal_cursor) began=$SECONDS
  kill -STOP "$pid"
  new_pid() { local p; p=$(main_pid $Unit); [ "$p" != 0 ] && [ "$p" != "$pid" ]; }
  wait_for 90 new_pid
  check "a reader stopped with SIGSTOP is restarted (pid $pid, then $(main_pid $Unit), after $((SECONDS - began)) s)" \
    new_pid
  check "the journal says the watchdog did it" \
    bash -c 'journalctl --no-pager -q -o cat -u "$1" --after-cursor="$2" | grep -q "Watchdog timeout"' _ $Unit "$cursor"
  journalctl --no-pager -q -o cat -u $Unit --after-cursor="$cursor" | head -n 4 | sed 's/^/    | /' >&3
  local before
  before=$(ok_rows "$file")
  check "and the new reader reads on" wait_for 30 rows_reach "$file" $((before + 2))
  check "into the same file, under one header ($(headers "$file"))" [ "$(headers "$file")" -eq 1 ]
  service_stop
}

case_service_replug() {
  # A run of the service that begins with the counter plugged in: the
  # reader's warnings in it are those of the unplug and the replug only.
  service_counter
  service_start bench1
  local file
  file=$(day_file bench1)
  wait_for 30 rows_reach "$file" $(( $(ok_rows "$file") + 2 ))
  gadget_unplug
  check "unbinding the gadget takes the node away" wait_for 10 node_gone
  sleep 4
  gadget_plug
  check "binding it again brings a node back" counter_up
  local before
  before=$(ok_rows "$file")
  check "the service reads it again" wait_for 30 rows_reach "$file" $((before + 2))
  two_warnings() { [ "$(reader_journal $Unit warning | wc -l)" -ge 2 ]; }
  wait_for 10 two_warnings
  sleep 1
  check "journalctl -p warning: one line as it goes, one as it comes back ($(reader_journal $Unit warning | wc -l))" \
    [ "$(reader_journal $Unit warning | wc -l)" -eq 2 ]
  check "both at priority 4, warning ($(reader_journal $Unit warning..warning | wc -l))" \
    [ "$(reader_journal $Unit warning..warning | wc -l)" -eq 2 ]
  reader_journal $Unit warning | sed 's/^/    | /' >&3
  service_stop
}

case_service_security() {
  local exposure
  exposure=$(systemd-analyze security --no-pager $Unit.service 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  check "systemd-analyze security $Unit: exposure ${exposure:-none}, at most 2.0" \
    awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }'
}

case_service_serial_late() {
  # A serial adapter that is not there when the instance starts: the reader
  # cannot open its port and ends, and the restarts pick the adapter up.
  local port file
  port=$(by_id)
  check "QMP device_del pulls the adapter out" host serial-unplug
  wait_for 15 link_gone
  service_config serial1
  echo "serial = $port" >>/etc/taravox/serial1.conf
  systemctl enable --now taravox-read@serial1 >>"$work/$case.systemctl" 2>&1
  sleep 6
  check "QMP device_add puts it back, after the service started" host serial-plug
  wait_for 15 test -e "$port"
  file=$(day_file serial1)
  wait_for 40 rows_reach "$file" 2
  check "the service reads it ($(ok_rows "$file") ok rows, $(systemctl show -P NRestarts taravox-read@serial1) restarts)" \
    rows_reach "$file" 2
  check "the ok rows are the reading, decoded with divisor 2" ok_rows_are "$file" "$SerialReading"
  systemctl disable -q --now taravox-read@serial1
}

case_service_reboot() {
  # The instance stays enabled and running into the shutdown; the next boot
  # goes on with it (service_reboot_after).
  service_counter
  service_start bench1
  local file
  file=$(day_file bench1)
  check "the instance reads before the reboot" wait_for 30 rows_reach "$file" $(( $(ok_rows "$file") + 3 ))
  mkdir -p "$State"
  echo "$file $(ok_rows "$file")" >"$State/reboot"
  sync
}

case_service_reboot_after() {
  [ -s "$State/reboot" ] || { say "NOTE $case: not run: the boot before did not prepare it"; return 0; }
  local file rows
  read -r file rows <"$State/reboot"
  rm -f "$State/reboot"
  # Nobody in this boot starts it: systemd did, at boot.
  check "the service is back at boot ($(systemctl is-active $Unit))" wait_for 60 systemctl is-active -q $Unit
  check "the counter plugged in again" service_counter
  wait_for 30 rows_reach "$file" $((rows + 2))
  check "it appends to the same file ($file: $rows ok rows before the reboot, $(ok_rows "$file") now)" \
    rows_reach "$file" $((rows + 2))
  check "with one header ($(headers "$file"))" [ "$(headers "$file")" -eq 1 ]
  check "every line a whole row" no_broken_lines "$file"
  # Running on, with the counter, into the power cut.
}

case_service_power_cut() {
  service_counter
  systemctl is-active -q $Unit || service_start bench1
  local file
  file=$(day_file bench1)
  wait_for 30 rows_reach "$file" $(( $(ok_rows "$file") + 8 ))
  # No sync: whatever the reader did not write out itself is lost.
  say "POWER-CUT cut=$(date -u +%s) cutfile=$file"
  sleep 120
}

case_service_power_cut_after() {
  local cut= file= word
  for word in $(</proc/cmdline); do
    case $word in
      taravox.cut=*) cut=${word#taravox.cut=} ;;
      taravox.cutfile=*) file=${word#taravox.cutfile=} ;;
    esac
  done
  [ -n "$cut" ] || { say "NOTE $case: not run: no power cut in the boot before"; return 0; }
  local cut_time bound last
  cut_time=$(date -u -d "@$cut" +%Y-%m-%dT%H:%M:%S.000Z)
  bound=$(date -u -d "@$((cut - 2))" +%Y-%m-%dT%H:%M:%S.000Z)
  after_cut() { [ "$(awk -F, -v c="$cut_time" '$1 > c' "$file" | grep -c .)" -ge 2 ]; }
  check "the service appends after the next boot" wait_for 60 after_cut
  last=$(awk -F, -v c="$cut_time" '$1 ~ /^[0-9]/ && $1 < c { t = $1 } END { print t }' "$file")
  check "rows up to 2 s before the cut: the last at ${last:-none}, the cut at $cut_time" \
    bash -c '[ -n "$1" ] && [[ ! $1 < $2 ]]' _ "$last" "$bound"
  check "one header ($(headers "$file"))" [ "$(headers "$file")" -eq 1 ]
  check "every line a whole row but for at most one torn by the cut ($(broken_lines "$file" | wc -l))" \
    [ "$(broken_lines "$file" | wc -l)" -le 1 ]
  broken_lines "$file" | sed 's/^/    | torn: /' >&3
  service_stop
}

# A gadget of its own on a UDC of its own: two_gadget <name> <serial> <udc>.
two_gadget() {
  gadget_build "/sys/kernel/config/usb_gadget/$1" "$2" && echo "$3" >"/sys/kernel/config/usb_gadget/$1/UDC"
}
two_gadget_remove() { gadget_teardown "/sys/kernel/config/usb_gadget/$1"; }
# The device side of a gadget's function: /dev/hidgN by its number.
gadget_device() { echo "/dev/hidg$(cut -d: -f2 "/sys/kernel/config/usb_gadget/$1/functions/hid.usb0/dev")"; }
# The port path the host side gives the device with that serial number.
port_of() {
  local d
  for d in /sys/bus/usb/devices/*; do
    [ "$(cat "$d/serial" 2>/dev/null)" = "$1" ] && { basename "$d"; return; }
  done
  return 1
}

case_service_two_counters() {
  service_stop
  gadget_remove
  two_udcs() {
    { ! grep -qw dummy_hcd /proc/modules || modprobe -r dummy_hcd; } && modprobe dummy_hcd num=2 &&
      modprobe libcomposite && { mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config; }
  }
  two_udcs
  check "dummy_hcd with two UDCs ($(echo $(ls /sys/class/udc)))" [ "$(ls /sys/class/udc | wc -l)" -eq 2 ]
  two_gadgets() { two_gadget one TX0001 dummy_udc.0 && two_gadget two TX0002 dummy_udc.1; }
  check "two gadget counters on two UDCs" two_gadgets || return 0
  for_two() { port_of TX0001 >/dev/null && port_of TX0002 >/dev/null && [ -c "$(gadget_device two)" ]; }
  wait_for 20 for_two && udevadm settle --timeout=10
  local one two pids=
  one=$(port_of TX0001) two=$(port_of TX0002)
  apart() { [ -n "$one" ] && [ -n "$two" ] && [ "$one" != "$two" ]; }
  check "each at a port path of its own ($one, $two)" apart
  "$lib/taravox_gadget_counter" --gate 1 --count 11000 "$(gadget_device one)" >/dev/null 2>&1 &
  pids+=" $!"
  "$lib/taravox_gadget_counter" --gate 1 --count 12000 "$(gadget_device two)" >/dev/null 2>&1 &
  pids+=" $!"
  local f1 f2 r1 r2
  f1=$(day_file bench1) f2=$(day_file bench2)
  r1=$(ok_rows "$f1") r2=$(ok_rows "$f2")
  service_start bench1 "$one"
  service_start bench2 "$two"
  both_read() { rows_reach "$f1" $((r1 + 3)) && rows_reach "$f2" $((r2 + 3)); }
  check "both instances read" wait_for 30 both_read
  # Each file's ok rows, all of its own counter.
  reads() { awk -F, -v f="$2" '$2 == "ok" { n++; if ($3 != f) bad = 1 } END { exit bad || !n }' "$1"; }
  check "bench1 ($one) reads its counter only, 11 002 000 Hz" reads "$f1" 11002000
  check "bench2 ($two) reads its own only, 12 002 000 Hz" reads "$f2" 12002000
  both_shown() { status_shows taravox-read@bench1 "11 002 000 Hz" && status_shows taravox-read@bench2 "12 002 000 Hz"; }
  check "systemctl status of each shows its reading" both_shown
  service_stop
  systemctl disable -q taravox-read@bench2
  kill $pids; wait $pids 2>/dev/null
  two_gadget_remove one
  two_gadget_remove two
  modprobe -r dummy_hcd
}

case_service_midnight() {
  systemctl is-active -q $Unit || service_start bench1
  local today tomorrow file next
  today=$(date -u +%F)
  tomorrow=$(date -u -d "$today + 1 day" +%F)
  file=$(day_file bench1 "$today") next=$(day_file bench1 "$tomorrow")
  wait_for 20 bash -c '[ "$(grep -c . "$1")" -ge 3 ]' _ "$file"
  date -u -s "$today 23:59:55" >/dev/null
  check "with the clock set to 23:59:55 UTC, the next rows go to $next" \
    wait_for 30 bash -c '[ "$(grep -c "^$2T" "$1")" -ge 2 ]' _ "$next" "$tomorrow"
  check "which begins with the header ($(head -n 1 "$next"))" \
    [ "$(head -n 1 "$next")" = time,status,frequency_hz,gate_ms,record ]
  only_day() { awk -F, -v d="$tomorrow" 'NR > 1 && substr($1, 1, 10) != d { bad = 1 } END { exit bad }' "$next"; }
  check "and holds that day's rows only" only_day
  check "the day's file ends with its last seconds ($(tail -n 1 "$file" | cut -d, -f1))" \
    bash -c '[[ $(tail -n 1 "$1") == "$2"T23:59:5* ]]' _ "$file" "$today"
  service_stop
}

# --- wake-ups: what polling the USB counter costs in being woken -------------------
# The USB window reading and the USB recorder, each beside the bare window
# with its one-second timer on one X server, counted by wakeups.sh: every
# thread's context switches a second, over a stretch after they settled.
# Counts, unlike times, do not grow with the emulated CPU's slowness. The
# window's poll wakes it four times at the least: its timer, the writer
# thread for the request, the kernel's end of the write, the reply (the
# write has its own thread because the kernel may hold it for 5 s); it then
# runs 3 a second above the bare window, whose tick and repaint it shares.
# The recorder's writer thread keeps the poll's cadence itself and sends
# each request just before the poll, which finds the reply waiting: its
# timer, the writer's moment and the end of the write, and the row file's
# thread, handed each row so that a stalled consumer never holds a poll: 4
# a second. The bounds are twice the window's and 1.5 times the recorder's.
# A thread that wakes while idle, a timer or a notifier left running, or
# polling in short steps all go far beyond.
WakeSettleSeconds=8 WakeSeconds=20
WindowWakeBound=6 RecorderWakeBound=6
# wakeups_beside_bare <name> <command...>: the rates in $work/$case-<name>.rates,
# the programs' standard error in $work/$case-<name>.err.
wakeups_beside_bare() {
  local name=$1
  shift
  "${AsReader[@]}" "$lib/xvfb-run.sh" -- "$lib/wakeups.sh" "$WakeSettleSeconds" "$WakeSeconds" \
    bare="$lib/taravox_bench_bare_window --tick" "$name=$*" >"$work/$case-$name.rates" 2>"$work/$case-$name.err"
  sed 's/^/NOTE   /' "$work/$case-$name.rates" >&3
  grep -v -e '^taravox.panel' "$work/$case-$name.err" | sort | uniq -c | sort -rn | head -n 5 | sed 's/^/NOTE   | /' >&3
}
rate_of() { awk -v p="$2" '$1 == p && $2 == "total" { print $3 }' "$1"; }
# at_most <a> <b> <bound>: a - b <= bound, decimals allowed.
at_most() { [[ $1 =~ ^[0-9.]+$ && $2 =~ ^[0-9.]+$ ]] && awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN { exit !(a - b <= c) }'; }

case_usb_wakeups() {
  [ -d "$Gadget" ] || gadget_make
  check "the counter is there" counter_up
  counter_start
  local rates=$work/$case-window.rates window bare
  wakeups_beside_bare window env LC_ALL=C.UTF-8 "QT_LOGGING_RULES=taravox.panel.debug=true;taravox.hid.debug=true" \
    taravox_usb
  check "taravox_usb read the counter meanwhile" grep -q "Label4 = 11 002 000 Hz" "$work/$case-window.err"
  window=$(rate_of "$rates" window) bare=$(rate_of "$rates" bare)
  check "taravox_usb reading: $window wake-ups/s, at most $WindowWakeBound more than the bare window's $bare" \
    at_most "$window" "$bare" "$WindowWakeBound"

  rates=$work/$case-recorder.rates
  wakeups_beside_bare recorder taravox_read -q -o "$Runtime/$case.csv"
  cp "$Runtime/$case.csv" "$work/$case.csv"
  check "taravox_read read the counter meanwhile: $(statuses "$work/$case.csv" | wc -w) rows" \
    all_rows_are "$work/$case.csv" "$UsbReading"
  local recorder
  recorder=$(rate_of "$rates" recorder) bare=$(rate_of "$rates" bare)
  check "taravox_read on USB: $recorder wake-ups/s, at most $RecorderWakeBound (the bare window beside it: $bare)" \
    at_most "$recorder" 0 "$RecorderWakeBound"
}

"case_$case"
