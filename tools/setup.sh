#!/usr/bin/env bash
# Installs what building, running and testing the read-out needs on Debian 12.
# Idempotent: it asks apt only for packages that are not installed yet, and it
# fetches nothing but Debian packages.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-serialport-dev libgl-dev
  # the reader's plot as SVG
  qt6-svg-dev
  libudev-dev libumockdev-dev umockdev
  # the reader's readiness, status and watchdog as a systemd service
  libsystemd-dev
  # the service's unit: its sandbox rated (systemd-analyze), its user made by
  # the package (systemd-sysusers); installing it starts nothing in a container
  systemd
  # fonts that stand in for Arial and for the big bold read-out digits
  fonts-liberation fonts-dejavu-core
  # headless runs of the real programs: X server, menu clicks, screenshots
  xvfb xauth xdotool x11-utils imagemagick
  # a window manager, to check the framed window's size
  openbox
  # Wayland: a compositor to run the windows under, and Qt's client for it
  weston qt6-wayland
  # benchmarks: the first painted frame of a window, seen from the X server
  libxcb-damage0-dev
  # the Debian package: dependency lookup and the launcher/metainfo validators
  dpkg-dev file desktop-file-utils appstream
  # trying the reader's completion as bash runs it
  bash-completion
  # fuzzing (tools/fuzz.sh): clang with the libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  # the real servers the reader's monitoring outputs are tested against
  # (the tests start their own on loopback)
  prometheus prometheus-node-exporter influxdb curl
  # the suite in a fresh Debian root entered with chroot (tools/test-in-chroot.sh)
  # and the kernel tier (tools/test.sh --kernel): a Debian root for a QEMU guest,
  # its ext4 image, and the host's end of its sockets
  qemu-system-x86 mmdebstrap e2fsprogs socat
  # the Wayland compositor matrix: kiosks, tiling, GNOME's and KDE's, each
  # nested on Xvfb; a private D-Bus session bus for mutter and KWin; screenshots
  # of cage's headless output, and its accessibility bus (busctl is
  # systemd's) to choose a menu item where no seat can click one
  cage sway mutter kwin-wayland dbus-daemon dbus-bin util-linux grim at-spi2-core
  # the reader's --mqtt: libmosquitto, and a real broker, its clients and
  # openssl (a CA and a server certificate) for the tests. Where services
  # run, Debian starts a broker of its own on port 1883; the tests start
  # theirs on free loopback ports and leave that one alone.
  libmosquitto-dev mosquitto mosquitto-clients openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
