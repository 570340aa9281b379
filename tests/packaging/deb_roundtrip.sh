#!/usr/bin/env bash
# deb_roundtrip.sh <build dir> <work dir>
# Builds the Debian package from the build folder, installs it with apt as a
# user would, checks and starts what it installed, then purges it and checks
# that nothing of it is left.
#
# Installing needs root. Without root the test is skipped (exit 77), except in
# CI, which runs as root and must run it. The package is purged on every way
# out, also when a check fails.
set -euo pipefail
build=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: installing the package needs root, and CI runs as root; this runs as $(id -un)" >&2
    exit 1
  fi
  echo "SKIP: installing the package needs root (apt-get); run the tests as root to include it"
  exit 77
fi

export DEBIAN_FRONTEND=noninteractive
rm -rf "$work"
mkdir -p "$work/run"
chmod 700 "$work/run"

# One package system per machine: a second build folder running this test at
# the same time waits here instead of installing over this run. A chroot's
# fresh /run has no lock folder until something makes one.
mkdir -p /run/lock
exec 9>/run/lock/taravox-package-test.lock
flock -w 240 9 || { echo "FAIL: another run of this test holds the package lock" >&2; exit 1; }

# Installed, or half installed, or removed with its configuration kept.
installed() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' taravox 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != not-installed ]
}
# The package makes a system user for its service and, as Debian's packages
# do, keeps it on purge; this machine had none, so the test takes it away.
had_user=$(getent passwd taravox >/dev/null && echo yes || echo no)
cleanup() {
  if installed; then
    echo "cleaning up: purging taravox"
    apt-get purge -y -qq taravox >/dev/null 2>&1 || dpkg --purge taravox || true
  fi
  if [ "$had_user" = no ] && getent passwd taravox >/dev/null; then
    userdel taravox 2>/dev/null || true
    if getent group taravox >/dev/null; then groupdel taravox 2>/dev/null || true; fi
  fi
}
trap cleanup EXIT
if installed; then
  echo "taravox is already installed (by hand or by an interrupted run); purging it first"
  apt-get purge -y -qq taravox >/dev/null
fi

# 1. Build the package. cpack stages the install and writes the package under
#    its own folder; the build folder is only read.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
debs=("$work"/cpack/taravox_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: expected one taravox_*.deb in $work/cpack, found: ${debs[*]}" >&2
  exit 1
fi
deb=$(realpath "${debs[0]}")
echo "built $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = taravox ] || { echo "FAIL: package name is '$(field Package)'" >&2; exit 1; }
[ "$(field Section)" = electronics ] || { echo "FAIL: section is '$(field Section)'" >&2; exit 1; }
[ -n "$(field Maintainer)" ] || { echo "FAIL: no maintainer" >&2; exit 1; }
# The dependencies come from the programs' libraries: Qt and the C library.
depends=$(field Depends)
for lib in libc6 libqt6widgets6 libqt6serialport6 libqt6svg6; do
  grep -q "\b$lib\b" <<<"$depends" || { echo "FAIL: Depends lacks $lib: $depends" >&2; exit 1; }
done
# The windows run natively on Wayland with Qt's plugin for it, and without it through XWayland.
[ "$(field Recommends)" = qt6-wayland ] || { echo "FAIL: Recommends is '$(field Recommends)'" >&2; exit 1; }
# The package's history names this version.
dpkg-deb --fsys-tarfile "$deb" | tar -xO --wildcards '*/changelog.Debian.gz' | gzip -dc | head -1 |
  grep -q "^taravox ($(field Version)) " || { echo "FAIL: the changelog's top entry is not $(field Version)" >&2; exit 1; }

# The metainfo, launchers and icons as one tree, the way software centres read it.
dpkg-deb -x "$deb" "$work/root"
appstreamcli validate-tree --no-net "$work/root" >"$work/validate-tree.log" 2>&1 ||
  { cat "$work/validate-tree.log" >&2; echo "FAIL: appstreamcli validate-tree on the package's files" >&2; exit 1; }

# What the package owns and what of it was on the machine before.
mapfile -t paths < <(cd "$work/root" && find . -mindepth 1 | sed 's|^\.||' | sort)
mapfile -t before < <(for p in "${paths[@]}"; do [ -e "$p" ] && echo "$p"; done)

# 2. Install it with apt, as a user would.
if ! apt-get install -y -qq "$deb" >"$work/apt-install.log" 2>&1; then
  cat "$work/apt-install.log" >&2
  echo "FAIL: apt-get install $deb" >&2
  exit 1
fi
installed || { echo "FAIL: taravox is not installed after apt-get install" >&2; exit 1; }
dpkg -L taravox >"$work/dpkg-L.txt"
"$here/check_installed.sh" /usr
[ -f /usr/lib/udev/rules.d/70-taravox.rules ] ||
  { echo "FAIL: no /usr/lib/udev/rules.d/70-taravox.rules" >&2; exit 1; }

# The recorder's service: a unit systemd accepts, run as the package's user,
# with its configuration's folder and nothing started.
getent passwd taravox >/dev/null || { echo "FAIL: the package made no user taravox" >&2; exit 1; }
[ -d /etc/taravox ] || { echo "FAIL: the package made no /etc/taravox" >&2; exit 1; }
unit=/usr/lib/systemd/system/taravox-read@.service
[ -f "$unit" ] || { echo "FAIL: no $unit" >&2; exit 1; }
cp "$unit" "$work/taravox-read@bench1.service"
if ! systemd-analyze verify --man=no "$work/taravox-read@bench1.service" >"$work/verify.log" 2>&1; then
  cat "$work/verify.log" >&2
  echo "FAIL: systemd-analyze verify rejects an instance of $unit" >&2
  exit 1
fi
echo "$unit verified"

# 3. Start each installed window program without a display; it must still be
#    running when timeout stops it (status 124), not have crashed or quit by itself.
for program in taravox_rs232 taravox_usb; do
  rc=0
  env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/run" \
    timeout 4 "/usr/bin/$program" >"$work/$program.log" 2>&1 || rc=$?
  if [ $rc -ne 124 ]; then
    cat "$work/$program.log" >&2
    echo "FAIL: /usr/bin/$program ended by itself with status $rc" >&2
    exit 1
  fi
  echo "/usr/bin/$program ran until stopped"
done

# The reader ends by itself after one poll (this machine has no counter, so a
# no-counter row) and draws its plot with taravox_plot beside it, with no display.
rc=0
env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/run" \
  timeout 20 /usr/bin/taravox_read -n 1 --plot "$work/run/plot.png" >"$work/taravox_read.csv" \
  2>"$work/taravox_read.log" || rc=$?
if [ $rc -ne 0 ] || ! file -b "$work/run/plot.png" | grep -q '^PNG image data'; then
  cat "$work/taravox_read.log" >&2
  echo "FAIL: /usr/bin/taravox_read -n 1 --plot ended with status $rc, plot: $(file -b "$work/run/plot.png" 2>&1)" >&2
  exit 1
fi
grep -q '^time,status,frequency_hz,gate_ms,record$' "$work/taravox_read.csv" ||
  { echo "FAIL: /usr/bin/taravox_read wrote no CSV header" >&2; exit 1; }
echo "/usr/bin/taravox_read made a row and a plot"

# The same rows drawn again by the user command, from the PATH.
rc=0
env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/run" PATH=/usr/bin:/bin \
  timeout 20 taravox_plot -o "$work/run/again.svg" "$work/taravox_read.csv" 2>"$work/taravox_plot.log" || rc=$?
if [ $rc -ne 0 ] || ! grep -q '<svg' "$work/run/again.svg"; then
  cat "$work/taravox_plot.log" >&2
  echo "FAIL: taravox_plot -o again.svg ended with status $rc" >&2
  exit 1
fi
echo "taravox_plot drew the reader's rows"

# 4. Purge it; every file it brought and every folder it made must be gone.
if ! apt-get purge -y -qq taravox >"$work/apt-purge.log" 2>&1; then
  cat "$work/apt-purge.log" >&2
  echo "FAIL: apt-get purge taravox" >&2
  exit 1
fi
if dpkg -L taravox >/dev/null 2>&1; then
  echo "FAIL: dpkg still knows taravox after the purge" >&2
  exit 1
fi
left=0
while read -r p; do
  if [ -e "$p" ] && [ ! -d "$p" ]; then echo "left behind: $p" >&2; left=1; fi
done <"$work/dpkg-L.txt"
for p in "${paths[@]}"; do
  if [ -e "$p" ] && ! printf '%s\n' "${before[@]}" | grep -qxF -- "$p"; then
    echo "left behind: $p" >&2
    left=1
  fi
done
[ $left -eq 0 ] || { echo "FAIL: the purge left files behind" >&2; exit 1; }
[ ! -e /etc/taravox ] || { echo "FAIL: the purge left /etc/taravox" >&2; exit 1; }
echo "installed, checked, ran and purged $(basename "$deb")"
