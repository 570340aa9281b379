#!/usr/bin/env bash
# deb_roundtrip.sh <build dir> <work dir>
# Builds the Debian package from the build folder, installs it with dpkg as a
# user would, checks and starts what it installed, then purges it and checks
# that nothing of it is left; its maintainer scripts with udev running, not
# running and failing. All of it in throwaway roots, never on the machine that
# runs the test: each root sees this machine's /usr, /etc and /var read-only,
# under an overlay whose writes go to a tmpfs, inside a mount namespace of the
# test's own. The package's dependencies are those installed here; whatever
# dpkg and the scripts write stays in the root and goes with the namespace.
# Nothing of this machine's package database, locks or udev is touched, so a
# busy apt or an installed taravox changes nothing.
#
# Needs root (a mount namespace, overlays, chroot). Without root the test is
# skipped (exit 77), except in CI, which runs as root and must run it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/chroot_filesystems.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# What this machine has of the package: its state in dpkg's database and
# which of its paths exist.
host_state() {
  dpkg-query -W -f='${db:Status-Status}\n' taravox 2>/dev/null || echo not-known
  while read -r p; do
    if [ -e "$p" ]; then echo "$p"; fi
  done <"$1"
}

# --- In the namespace: one throwaway root, one install and purge ------------

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# Installed, or half installed, or removed with its configuration kept.
installed_in_root() {
  local state
  state=$(in_root dpkg-query -W -f='${db:Status-Status}' taravox 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != not-installed ]
}

# The root: this machine's /usr, /etc and /var, each bound read-only as the
# lower layer of an overlay whose upper layer is on the case's tmpfs; fresh
# kernel file systems, /tmp and /run of its own.
make_root() {
  local top=$1 dir
  mount -t tmpfs -o mode=0755 tmpfs "$top"
  mkdir "$top/lower" "$top/upper" "$top/overlay-work" "$root"
  mkdir "$root"/{proc,sys,dev,tmp,run,root}
  for dir in usr etc var; do
    mkdir "$top/lower/$dir" "$top/upper/$dir" "$top/overlay-work/$dir" "$root/$dir"
    mount --bind "/$dir" "$top/lower/$dir"
    mount -o remount,bind,ro "$top/lower/$dir"
    mount -t overlay overlay \
      -o "lowerdir=$top/lower/$dir,upperdir=$top/upper/$dir,workdir=$top/overlay-work/$dir" "$root/$dir"
  done
  for dir in bin sbin lib lib32 lib64; do
    if [ -L "/$dir" ]; then ln -s "usr/$dir" "$root/$dir"; fi
  done
  mount_chroot_filesystems "$root"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  mkdir -m 700 "$root/tmp/run"
}

# udevadm as the maintainer scripts find it first on their PATH: it notes
# each call in the root's /tmp and answers with the case's status.
udevadm_in_root() {
  mkdir -p "$root/usr/local/sbin"
  printf '#!/bin/sh\necho "$*" >>/tmp/udevadm.calls\nexit %s\n' "$1" >"$root/usr/local/sbin/udevadm"
  chmod 755 "$root/usr/local/sbin/udevadm"
}

udevadm_calls() { cat "$root/tmp/udevadm.calls" 2>/dev/null || true; }

# What udev is told after the rule came or went: reload, then a change event
# for every hidraw node so that a counter plugged in gets or loses access. A
# udev that does not answer the reload is not asked for the events.
expect_udev_told() {
  local when=$1 calls expected
  calls=$(udevadm_calls)
  expected="control --reload-rules"
  [ "$udevadm_status" -eq 0 ] && expected+=$'\n'"trigger --subsystem-match=hidraw --action=change"
  [ "$calls" = "$expected" ] || fail "$name: after $when udevadm was called with:"$'\n'"${calls:-nothing}"$'\n'"not:"$'\n'"$expected"
}

# Each window program runs until timeout stops it (status 124) rather than
# crashing or quitting by itself; the reader makes one row (a no-counter
# row: there is none here) and its plot, drawn again by taravox_plot.
run_programs() {
  local program rc
  for program in taravox_rs232 taravox_usb; do
    rc=0
    in_root env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/run TMPDIR=/tmp/run \
      timeout 4 "/usr/bin/$program" >"$work/$program.log" 2>&1 || rc=$?
    [ $rc -eq 124 ] || { cat "$work/$program.log" >&2; fail "/usr/bin/$program ended by itself with status $rc"; }
    echo "$name: /usr/bin/$program ran until stopped"
  done
  rc=0
  in_root env XDG_RUNTIME_DIR=/tmp/run TMPDIR=/tmp/run timeout 20 /usr/bin/taravox_read -n 1 --plot /tmp/run/plot.png \
    >"$work/taravox_read.csv" 2>"$work/taravox_read.log" || rc=$?
  if [ $rc -ne 0 ] || ! file -b "$root/tmp/run/plot.png" | grep -q '^PNG image data'; then
    cat "$work/taravox_read.log" >&2
    fail "/usr/bin/taravox_read -n 1 --plot ended with status $rc, plot: $(file -b "$root/tmp/run/plot.png" 2>&1)"
  fi
  grep -q '^time,status,frequency_hz,gate_ms,record$' "$work/taravox_read.csv" || fail "/usr/bin/taravox_read wrote no CSV header"
  echo "$name: /usr/bin/taravox_read made a row and a plot"
  cp "$work/taravox_read.csv" "$root/tmp/run/rows.csv"
  rc=0
  in_root env XDG_RUNTIME_DIR=/tmp/run TMPDIR=/tmp/run timeout 20 taravox_plot -o /tmp/run/again.svg /tmp/run/rows.csv \
    2>"$work/taravox_plot.log" || rc=$?
  if [ $rc -ne 0 ] || ! grep -q '<svg' "$root/tmp/run/again.svg"; then
    cat "$work/taravox_plot.log" >&2
    fail "taravox_plot -o again.svg ended with status $rc"
  fi
  echo "$name: taravox_plot drew the reader's rows"
}

# Installs, checks, maybe runs, purges and checks again, in a fresh root.
case_inside() {
  name=$1 udev=$2 udevadm_status=$3 programs=$4 deb=$5 work=$6 paths_file=$7
  local top=$work/$name host_before
  root=$top/root
  host_before=$(host_state "$paths_file")
  mkdir "$top"
  make_root "$top"
  [ "$udev" = running ] && mkdir "$root/run/udev"
  udevadm_in_root "$udevadm_status"
  if installed_in_root; then
    echo "$name: taravox is installed on this machine; purged in the root first"
    in_root dpkg --purge taravox >/dev/null
  fi
  : >"$root/tmp/udevadm.calls"
  mapfile -t paths <"$paths_file"
  mapfile -t before < <(for p in "${paths[@]}"; do [ -e "$root$p" ] && echo "$p"; done)

  cp "$deb" "$root/tmp/taravox.deb"
  in_root dpkg -i /tmp/taravox.deb >"$work/dpkg-install.log" 2>&1 ||
    { cat "$work/dpkg-install.log" >&2; fail "$name: dpkg -i $(basename "$deb")"; }
  installed_in_root || fail "$name: taravox is not installed after dpkg -i"
  in_root dpkg -L taravox >"$work/dpkg-L.txt"
  # Installed there and not here: this machine's database and files are as they were.
  [ "$(host_state "$paths_file")" = "$host_before" ] || fail "$name: this machine's taravox changed at the install in the root"
  if [ "$udev" = running ]; then
    expect_udev_told "the install"
  else
    [ -z "$(udevadm_calls)" ] || fail "$name: udevadm was called where udev does not run: $(udevadm_calls)"
  fi
  "$here/check_installed.sh" "$root/usr" || fail "$name: the installed files"
  [ -f "$root/usr/lib/udev/rules.d/70-taravox.rules" ] || fail "$name: no /usr/lib/udev/rules.d/70-taravox.rules"
  # The recorder's service: a unit systemd accepts, run as the package's
  # user, with its configuration's folder, and nothing started.
  in_root getent passwd taravox >/dev/null || fail "$name: the package made no user taravox"
  [ -d "$root/etc/taravox" ] || fail "$name: the package made no /etc/taravox"
  local unit=/usr/lib/systemd/system/taravox-read@.service
  [ -f "$root$unit" ] || fail "$name: no $unit"
  cp "$root$unit" "$root/tmp/taravox-read@bench1.service"
  in_root systemd-analyze verify --man=no /tmp/taravox-read@bench1.service >"$top/verify.log" 2>&1 ||
    { cat "$top/verify.log" >&2; fail "$name: systemd-analyze verify rejects an instance of $unit"; }
  [ "$programs" = run ] && run_programs

  : >"$root/tmp/udevadm.calls"
  in_root dpkg --purge taravox >"$work/dpkg-purge.log" 2>&1 ||
    { cat "$work/dpkg-purge.log" >&2; fail "$name: dpkg --purge taravox"; }
  ! in_root dpkg -L taravox >/dev/null 2>&1 || fail "$name: dpkg still knows taravox after the purge"
  if [ "$udev" = running ]; then
    expect_udev_told "the purge"
  else
    [ -z "$(udevadm_calls)" ] || fail "$name: udevadm was called where udev does not run: $(udevadm_calls)"
  fi
  local left=0 p
  while read -r p; do
    if [ -e "$root$p" ] && [ ! -d "$root$p" ]; then echo "left behind: $p" >&2; left=1; fi
  done <"$work/dpkg-L.txt"
  for p in "${paths[@]}"; do
    if [ -e "$root$p" ] && ! printf '%s\n' "${before[@]}" | grep -qxF -- "$p"; then
      echo "left behind: $p" >&2
      left=1
    fi
  done
  [ $left -eq 0 ] || fail "$name: the purge left files behind"
  [ ! -e "$root/etc/taravox" ] || fail "$name: the purge left /etc/taravox"
  echo "ok: $name: installed, checked and purged"
}

if [ "${1:-}" = --case ]; then
  shift
  case_inside "$@"
  exit
fi

# --- Outside: build the package, look at it, check it in each root ---------

[ $# -eq 2 ] || { echo "usage: $0 <build dir> <work dir>" >&2; exit 2; }
build=$1 work=$2
skip() {
  [ "${CI:-}" = true ] && fail "$1, and CI gives it"
  echo "SKIP: $1; $2"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the package's throwaway roots need root (a mount namespace, overlays, chroot); this runs as $(id -un)" \
  "run the tests as root to include it"
unshare --mount --propagation private true 2>/dev/null ||
  skip "the package's throwaway roots need a private mount namespace, which is refused here (in a chroot whose root is no mount point, or without CAP_SYS_ADMIN)" \
    "run it outside"
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || true
grep -qw overlay /proc/filesystems || skip "the package's throwaway roots need overlayfs, which this kernel lacks" \
  "a kernel with overlayfs would let it run"

# Whatever a killed run left is only folders: every mount of it was in a
# namespace that ended with it. Removed only when nothing is mounted there.
if [ -e "$work" ]; then
  [ -z "$(mounts_below "$(readlink -f "$work")")" ] || fail "something is mounted below $work; not removing it"
  rm -rf -- "$work"
fi
mkdir -p "$work"
work=$(readlink -f "$work")

# 1. Build the package. cpack stages the install and writes the package under
#    its own folder; the build folder is only read.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack could not build the package"
fi
debs=("$work"/cpack/taravox_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one taravox_*.deb in $work/cpack, found: ${debs[*]}"
deb=$(realpath "${debs[0]}")
echo "built $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = taravox ] || fail "package name is '$(field Package)'"
[ "$(field Section)" = electronics ] || fail "section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no maintainer"
# The dependencies come from the programs' libraries: Qt and the C library.
depends=$(field Depends)
for lib in libc6 libqt6widgets6 libqt6serialport6 libqt6svg6; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# The windows run natively on Wayland with Qt's plugin for it, and without it through XWayland.
[ "$(field Recommends)" = qt6-wayland ] || fail "Recommends is '$(field Recommends)'"
# The package's history names this version.
dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards '*/changelog.Debian.gz' | gzip -dc | head -1 |
  grep -q "^taravox ($(field Version)) " || fail "the changelog's top entry is not $(field Version)"

# The metainfo, launchers and icons as one tree, the way software centres read it.
dpkg-deb -x "$deb" "$work/unpacked"
appstreamcli validate-tree --no-net "$work/unpacked" >"$work/validate-tree.log" 2>&1 ||
  { cat "$work/validate-tree.log" >&2; fail "appstreamcli validate-tree on the package's files"; }
# What the package owns.
(cd "$work/unpacked" && find . -mindepth 1 | sed 's|^\.||' | sort) >"$work/paths.txt"


# 2. The install and the purge, once for each state udev may be in.
#        case               udev         udevadm's status   the programs
cases=("without-udev        not-running  0                  run"
       "with-udev           running      0                  -"
       "udev-not-answering  running      1                  -")
# The roots see this machine's /usr, so something else that installs or
# removes taravox here meanwhile changes what they see: a case it disturbed is
# run again, up to three times, and says so.
for row in "${cases[@]}"; do
  read -r name udev udevadm_status programs <<<"$row"
  for attempt in 1 2 3; do
    state=$(host_state "$work/paths.txt") status=0
    unshare --mount --propagation private -- "$0" --case "$name" "$udev" "$udevadm_status" "$programs" \
      "$deb" "$work" "$work/paths.txt" || status=1
    # The namespace, and every mount in it, ended with the process.
    [ -z "$(mounts_below "$work/$name")" ] || fail "$name: a mount of the throwaway root shows outside it"
    rmdir -- "$work/$name"
    [ $status -eq 0 ] && break
    [ "$(host_state "$work/paths.txt")" = "$state" ] && exit 1
    echo "$name: taravox was installed or removed on this machine meanwhile, by something else; once more"
  done
  [ $status -eq 0 ] || fail "$name: taravox kept changing on this machine"
done
echo "installed, checked, ran and purged $(basename "$deb") in throwaway roots; this machine's packages untouched"
