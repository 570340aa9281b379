#!/usr/bin/env bash
# The kernel tier: boots Debian 12's own kernel under QEMU and runs the
# installed package there on Linux's own drivers: the USB counter as a real
# HID gadget on dummy_hcd (usbhid, hidraw, systemd-udevd and the package's
# rule), the serial counter behind QEMU's USB-serial adapter (ftdi_sio),
# answered by taravox_serial_sim on this side of the adapter's chardev.
#
#   tools/kernel_tier/run.sh [build dir]
#
# The guest's root is made once with mmdebstrap from the mirrors apt uses
# here and kept in ~/.cache/taravox/kernel-tier, keyed by its package list;
# each run unpacks it, installs the package built from the build dir, and
# boots it from a fresh ext4 image, again after a reboot and after a power
# cut (QEMU killed) when the guest's cases ask for it. The guest's cases
# report over a virtio serial port, and ask this side for what only it can
# do (pull the adapter out and put it back, read QEMU's trace of the line
# settings).
#
# Needs root (mmdebstrap, chroot, an image with root-owned files) and the
# packages tools/setup.sh installs. A machine that cannot run it says so in
# one line and exits 0.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
build=$(realpath "${1:-$source/build}")

TotalSeconds=${TARAVOX_KERNEL_TIER_TIMEOUT:-1800}   # the whole run, image build included
BootSeconds=240                                     # from QEMU's start to the guest's first word
QuietSeconds=240                                    # the longest the guest may stay silent
MostBoots=4                                         # the guest reboots (and is cut off) in between

# Not --foreground: the time-out reaches every process of the run (tar, mkfs,
# QEMU), and this script then cleans up after them (removing an unpacked
# root can take a minute on a busy machine).
if [ -z "${TARAVOX_KERNEL_TIER_BOUNDED:-}" ]; then
  export TARAVOX_KERNEL_TIER_BOUNDED=1
  exec timeout --kill-after=120 "$TotalSeconds" "$0" "$@"
fi

# Descriptors left open by whatever started the run would push those that
# mmdebstrap hands to apt's hooks (`cat >&N`) past 9, which /bin/sh (dash)
# cannot name: "Bad fd number". The run needs none of them, and mmdebstrap
# does not get the lock's either.
for fd in /proc/$$/fd/*; do
  fd=${fd##*/}
  if [ "$fd" -gt 2 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
done

started=$SECONDS
cannot() {
  echo "kernel tier: not run: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || cannot "it needs root (mmdebstrap, chroot and a root-owned guest image)"
for tool in qemu-system-x86_64 mmdebstrap mkfs.ext4 socat cpack; do
  command -v "$tool" >/dev/null || cannot "$tool is missing (tools/setup.sh installs it)"
done
built() { find "$build" -name "$1" -type f -perm -u+x | head -n 1; }
# The wake-ups are counted beside the bare window, which no everyday build makes.
cmake --build "$build" --target taravox_bench_bare_window >/dev/null ||
  { echo "kernel tier: FAIL: cannot build taravox_bench_bare_window in $build" >&2; exit 1; }
for program in taravox_read taravox_usb taravox_rs232 taravox_serial_sim taravox_gadget_counter \
  taravox_bench_bare_window; do
  [ -n "$(built $program)" ] || { echo "kernel tier: FAIL: $build has no $program; build it first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/taravox-kernel-tier.XXXXXX")
qemu_pid= sim_pid= tier_pid= step_pid=
passed=0 failed=0 summed=
# The run's own output, also for a cleanup that interrupts a step whose
# output goes to a log.
exec 5>&1 6>&2
cleanup() {
  local status=$?
  exec 1>&5 2>&6
  # A run cut short still ends with the closing line, its failure counted.
  [ -n "$summed" ] || echo "kernel tier: $passed passed, $((failed + 1)) failed (cut short, status $status)"
  for pid in $step_pid $tier_pid $qemu_pid $sim_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $step_pid $tier_pid $qemu_pid $sim_pid; do wait "$pid" 2>/dev/null || true; done
  # QEMU is disowned, so wait cannot see it end; its image goes only after it.
  if [ -n "$qemu_pid" ]; then
    for _ in $(seq 20); do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 0.5; done
    if kill -0 "$qemu_pid" 2>/dev/null; then kill -KILL "$qemu_pid" 2>/dev/null || true; fi
  fi
  if [ -n "${KEEP_KERNEL_TIER:-}" ]; then
    echo "kernel tier: kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log() { echo "kernel tier: $*"; }
# step <command...>: waited for in the background, so that a time-out or
# Ctrl-C reaches this script at once, and the cleanup stops the command.
step() {
  "$@" &
  step_pid=$!
  local status=0
  wait $step_pid || status=$?
  step_pid=
  return $status
}

# --- the package ------------------------------------------------------------
step cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "kernel tier: FAIL: cpack could not build the package" >&2; exit 1; }
deb=$(ls "$work"/cpack/taravox_*.deb)
# What the package needs, first alternatives, without versions: installed in
# the cached root so that installing the package there needs no network.
mapfile -t depends < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' |
  grep . | sort -u)

# --- the guest's root, cached -----------------------------------------------
guest_packages=(
  systemd systemd-sysv udev kmod linux-image-amd64 initramfs-tools
  # the window programs under an X server: taravox_rs232 is started from its menu
  xvfb xauth xdotool
  "${depends[@]}"
)
# The mirrors apt uses on this machine: the files apt reads itself.
mirrors=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && grep -q '^[^#]*deb' "$f" && mirrors+=("$f")
done
recipe=$(printf '%s\n' "recipe 1" "${guest_packages[@]}"; cat "${mirrors[@]}" 2>/dev/null)
key=$(sha256sum <<<"$recipe" | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/taravox/kernel-tier
root_tar=$cache/root-$key.tar
mkdir -p "$cache"
# One maker of the root at a time; a second run waits and then finds it made.
exec 9>"$cache/lock"
flock -w 900 9 || { echo "kernel tier: FAIL: another run has been making the guest root for 15 min" >&2; exit 1; }
if [ -f "$root_tar" ]; then
  log "guest root cached ($root_tar)"
else
  log "making the guest root with mmdebstrap (cached afterwards in $cache)"
  include=$(IFS=,; echo "${guest_packages[*]}")
  partial=$cache/partial-$key.tar   # mmdebstrap makes a tarball of a name ending in .tar
  if ! step timeout 900 mmdebstrap --variant=minbase --include="$include" \
      --customize-hook='chroot "$1" useradd --create-home --groups plugdev,dialout --shell /bin/bash reader' \
      --customize-hook='echo taravox-guest >"$1/etc/hostname"' \
      bookworm "$partial" "${mirrors[@]}" >"$work/mmdebstrap.log" 2>&1 9>&-; then
    tail -n 30 "$work/mmdebstrap.log" >&2
    rm -f "$partial"
    echo "kernel tier: FAIL: mmdebstrap could not make the guest root" >&2
    exit 1
  fi
  mv "$partial" "$root_tar"
fi
# Roots of other package lists (another branch's build, or an older one) are
# kept while they are in use, so that runs of two builds on one machine do
# not make each other's again; one unused for two days goes.
touch "$root_tar"
find "$cache" -name 'root-*.tar' ! -name "root-$key.tar" -mtime +1 -delete

exec 9>&-

# --- this run's image ---------------------------------------------------------
root=$work/root
mkdir "$root"
step tar -C "$root" --numeric-owner -xf "$root_tar"
cp "$deb" "$root/tmp/taravox.deb"
step chroot "$root" dpkg -i /tmp/taravox.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; echo "kernel tier: FAIL: the package does not install in the guest root" >&2; exit 1; }
rm "$root/tmp/taravox.deb"
lib=$root/usr/local/lib/taravox-kernel-tier
mkdir -p "$lib"
install -m 755 "$(built taravox_gadget_counter)" "$(built taravox_bench_bare_window)" "$here/guest/cases.sh" \
  "$here/guest/marche.sh" "$here/guest/wakeups.sh" "$source/tests/common/xvfb-run.sh" "$lib/"
install -m 644 "$here/guest/taravox-kernel-tier.service" "$root/etc/systemd/system/"
ln -s ../taravox-kernel-tier.service "$root/etc/systemd/system/multi-user.target.wants/"
# Nothing else of the guest's waits for a login or a network.
rm -f "$root/etc/systemd/system/getty.target.wants/"* 2>/dev/null || true
cp "$root"/boot/vmlinuz-* "$work/vmlinuz"
cp "$root"/boot/initrd.img-* "$work/initrd.img"
size_mb=$(( $(du -sm "$root" | cut -f1) + 384 ))
step mkfs.ext4 -q -F -L taravox -d "$root" "$work/root.ext4" "${size_mb}M" >"$work/mkfs.log" 2>&1 ||
  { cat "$work/mkfs.log" >&2; echo "kernel tier: FAIL: mkfs.ext4 -d could not make the guest image" >&2; exit 1; }
step rm -rf "$root"
log "guest image ready after $((SECONDS - started)) s"

# --- KVM or TCG -----------------------------------------------------------------
append="console=ttyS0 root=/dev/vda rw panic=-1 systemd.show_status=0"
# TARAVOX_KERNEL_TIER_CASES=a,b runs only those of the guest's cases.
[ -n "${TARAVOX_KERNEL_TIER_CASES:-}" ] && append+=" taravox.cases=$TARAVOX_KERNEL_TIER_CASES"
# A nested /dev/kvm can take QEMU and then hang the kernel early: it counts
# only when a kernel gets as far as its first process there, within 20 s.
accel=tcg
if [ -w /dev/kvm ]; then
  step timeout 20 qemu-system-x86_64 -accel kvm -m 512 -display none -no-reboot -serial "file:$work/kvm-probe.log" \
    -kernel "$work/vmlinuz" -append "console=ttyS0 panic=-1 rdinit=/bin/true init=/bin/true" \
    >/dev/null 2>&1 || true
  grep -q -e 'Run /bin/true' -e 'Kernel panic' "$work/kvm-probe.log" 2>/dev/null && accel=kvm
fi
if [ $accel = kvm ]; then
  log "accelerator: KVM"
else
  log "accelerator: TCG (no usable KVM here: $( [ -e /dev/kvm ] && echo 'the kernel did not start under it' || echo 'no /dev/kvm'))"
fi

# --- the serial counter on this side of the adapter ---------------------------
# Gate 1 ms, 11,000 counts: 11 MHz, where the serial correction adds 6 counts.
"$(built taravox_serial_sim)" --gate 1 --count 11000 -q >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 50); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
pty=$(head -n 1 "$work/sim.out")
[ -c "$pty" ] || { cat "$work/sim.log" >&2; echo "kernel tier: FAIL: the serial simulator made no terminal" >&2; exit 1; }

# On port 1 each time: QEMU names the adapter's serial number after its port,
# and udev the by-id link after that.
adapter='usb-serial,chardev=counter,id=adapter,bus=xhci.0,port=1'
# boot_guest <kernel command line>: QEMU on this run's image, in the
# background, its console in console-N.log for boot N.
boots=0
boot_guest() {
  boots=$((boots + 1))
  rm -f "$work/tier.sock" "$work/qmp.sock"
  qemu-system-x86_64 -accel $accel -m 1536 -smp 2 -display none -no-reboot \
    -kernel "$work/vmlinuz" -initrd "$work/initrd.img" -append "$1" \
    -drive "file=$work/root.ext4,format=raw,if=virtio" \
    -serial "file:$work/console-$boots.log" \
    -qmp "unix:$work/qmp.sock,server=on,wait=off" \
    -device virtio-serial -chardev "socket,id=tier,path=$work/tier.sock,server=on,wait=off" \
    -device virtserialport,chardev=tier,name=taravox.tier \
    -device qemu-xhci,id=xhci \
    -chardev "serial,id=counter,path=$pty" -device "$adapter" \
    -trace 'usb_serial_set_*' -D "$work/qemu-trace.log" \
    >>"$work/qemu.log" 2>&1 &
  qemu_pid=$!
  # Out of the job table, so that bash does not report a QEMU killed for a
  # power cut as "Killed"; end_guest waits for it by its pid.
  disown "$qemu_pid"
  boot_started=$SECONDS
  for _ in $(seq 100); do [ -S "$work/tier.sock" ] && break; sleep 0.1; done
  coproc TIER { exec socat - "UNIX-CONNECT:$work/tier.sock"; }
  tier_pid=$TIER_PID
  exec 7<&"${TIER[0]}" 8>&"${TIER[1]}"
}

# qmp <command>: its answer, after the greeting and the capabilities' one;
# fails on an error. Everything QMP says is kept in qmp.log.
qmp() {
  local answer
  answer=$(printf '{"execute":"qmp_capabilities"}\n%s\n' "$1" |
    timeout 10 socat -t 2 - "UNIX-CONNECT:$work/qmp.sock" 2>&1) || true
  printf '%s\n%s\n' "> $1" "$answer" >>"$work/qmp.log"
  answer=$(sed -n '3,$p' <<<"$answer")
  [[ $answer == *'"return"'* && $answer != *'"error"'* ]] || { echo "${answer//$'\n'/ }"; return 1; }
}

# The settings the driver gave the adapter, from QEMU's trace: each baud
# rate in order, and each distinct data setting as parity,bits,stop bits.
line_settings() {
  local bauds data
  bauds=$(sed -n 's/.*usb_serial_set_baud .* baud rate \([0-9]*\).*/\1/p' "$work/qemu-trace.log" | tr '\n' ' ')
  data=$(sed -n 's/.*usb_serial_set_data .* parity \(.\), data bits \([0-9]*\), stop bits \([0-9]*\).*/\1,\2,\3/p' \
    "$work/qemu-trace.log" | sort -u | tr '\n' ' ')
  echo "baud rates: ${bauds% }; data: ${data% }"
}

# What the guest asks this side to do; each answer is "DONE <status> [text]".
serve() {
  case $1 in
    serial-unplug) qmp '{"execute":"device_del","arguments":{"id":"adapter"}}' ;;
    serial-plug) qmp '{"execute":"device_add","arguments":{"driver":"usb-serial","chardev":"counter","id":"adapter","bus":"xhci.0","port":"1"}}' ;;
    line-settings) line_settings ;;
    *) echo "unknown request"; return 1 ;;
  esac
}

# converse: the guest's lines until it ends this boot. Sets next_boot to
# what comes next: "end", "reboot" (the guest shuts down by itself) or
# "power-cut" (QEMU is killed at once, whatever the guest had not written
# out of its page cache is lost); next_words to the words the guest passes
# to its next boot's command line (as taravox.WORD).
converse() {
  local first=1 wait_for line
  next_boot=end next_words=
  while :; do
    wait_for=$QuietSeconds
    [ $first = 1 ] && wait_for=$BootSeconds
    if ! IFS= read -r -t "$wait_for" line <&7; then
      if [ $first = 1 ]; then
        echo "kernel tier: FAIL: boot $boots: the guest said nothing within $wait_for s of QEMU's start; its console:" >&2
      else
        echo "kernel tier: FAIL: boot $boots: the guest fell silent for $wait_for s; its console:" >&2
      fi
      tail -n 40 "$work/console-$boots.log" >&2 || true
      failed=$((failed + 1))
      kill -KILL "$qemu_pid" 2>/dev/null || true
      return
    fi
    if [ $first = 1 ]; then
      first=0
      log "boot $boots: guest up after $((SECONDS - boot_started)) s"
    fi
    case $line in
      "PASS "*) passed=$((passed + 1)); echo "  $line" ;;
      "FAIL "*) failed=$((failed + 1)); echo "  $line" ;;
      "DO "*)
        local status=0 answer
        answer=$(serve "${line#DO }") || status=$?
        echo "DONE $status $answer" >&8 ;;
      END) return ;;
      "REBOOT"*) next_boot=reboot next_words=${line#REBOOT}; return ;;
      "POWER-CUT"*)
        # At once, before the guest can write anything more out.
        kill -KILL "$qemu_pid" 2>/dev/null || true
        next_boot=power-cut next_words=${line#POWER-CUT}; return ;;
      *) echo "    $line" ;;
    esac
  done
}

# end_guest: waits for QEMU to end (the guest powers off after its last case
# of a boot, or was cut off), and for the guest's port's reader.
end_guest() {
  exec 7<&- 8>&-
  kill "$tier_pid" 2>/dev/null || true
  wait "$tier_pid" 2>/dev/null || true
  for _ in $(seq 120); do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 0.5; done
  if kill -0 "$qemu_pid" 2>/dev/null; then
    echo "kernel tier: FAIL: boot $boots: the guest did not power off within 60 s" >&2
    failed=$((failed + 1))
    kill -KILL "$qemu_pid" 2>/dev/null || true
  fi
  qemu_pid= tier_pid=
}

# The same image booted again, as often as the guest asks (a reboot, a
# power cut), each boot told its number and what the one before passed on.
words=
while :; do
  boot_guest "$append taravox.boot=$((boots + 1))$words"
  converse
  end_guest
  [ "$next_boot" = end ] && break
  if [ $boots -ge $MostBoots ]; then
    echo "kernel tier: FAIL: the guest asks for a boot after $MostBoots" >&2
    failed=$((failed + 1))
    break
  fi
  log "boot $boots ends in a $next_boot"
  for word in $next_words; do words+=" taravox.$word"; done
done
log "took $((SECONDS - started)) s ($accel, $boots boots)"
echo "kernel tier: $passed passed, $failed failed"
summed=1
[ $failed -eq 0 ] && [ $passed -gt 0 ]
