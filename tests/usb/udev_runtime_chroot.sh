#!/usr/bin/env bash
# The USB emulator's private /run/udev inside a chroot, as a packager's build
# enters one: the chroot's root is no mount point, and the mount it lives on
# is shared, as / is on a systemd host, so that any mount the emulator let
# through would show outside. The window's test runs in the chroot, once for
# each kind of /run a chroot may have; afterwards nothing the emulator
# mounted may be seen outside it, and the chroot's own /run must be as it was.
#
#   udev_runtime_chroot.sh <usb_counter> <source dir> <scratch dir>
#
# Everything is mounted inside a mount namespace of this script's own, on a
# tmpfs of its own: the host's mounts are never touched, its folders are seen
# read-only, and nothing is ever deleted but the empty scratch folder.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

bind_read_only() {
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mount -o remount,bind,ro "$2"
}

# One case: a fresh chroot on a shared mount, its /run as the case says.
run_case() {
  local name=$1 run_kind=$2 udev_dir=$3
  local top=$scratch/$name root=$scratch/$name/root dir
  mkdir "$top"
  mount --bind "$top" "$top"
  mount --make-shared "$top"
  mkdir -p "$root"/{proc,sys,dev,tmp,run}
  for dir in usr etc; do bind_read_only "/$dir" "$root/$dir"; done
  for dir in bin sbin lib lib64; do ln -s "usr/$dir" "$root/$dir"; done
  mount_chroot_filesystems "$root"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  [ "$run_kind" = mounted ] && mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  [ "$udev_dir" = yes ] && mkdir "$root/run/udev"
  # The build folder last, at its own path, over whatever was mounted above:
  # a checkout under /tmp or /run would otherwise lie below the chroot's own
  # /tmp or /run, and hidden by it.
  bind_read_only "$build" "$root$build"
  local before_mounts before_run
  before_mounts=$(mounts_below "$root/run")
  before_run=$(ls -A "$root/run")

  local log=$scratch/$name.log
  if ! chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp TMPDIR=/tmp XDG_RUNTIME_DIR=/tmp \
      QT_QPA_PLATFORM=offscreen "$test_binary" >"$log" 2>&1; then
    cat "$log" >&2
    fail "$name: the window's test fails in the chroot"
  fi
  if grep -q "no private /run/udev" "$log"; then
    cat "$log" >&2
    fail "$name: no private /run/udev in the chroot"
  fi
  [ "$(mounts_below "$root/run")" = "$before_mounts" ] || fail "$name: a mount of the emulator shows outside it"
  [ "$(ls -A "$root/run")" = "$before_run" ] || fail "$name: the emulator left files in the chroot's /run"
  umount --recursive "$top"
  echo "ok: $name"
}

inside() {
  test_binary=$1 scratch=$3
  build=$(dirname "$(dirname "$test_binary")")
  source "$2/tools/chroot_filesystems.sh"
  mount -t tmpfs -o mode=0700 tmpfs "$scratch"
  trap 'umount --recursive --lazy "$scratch"' EXIT

  #        case                   /run of the chroot   /run/udev there
  run_case run-mounted            mounted              no
  run_case run-mounted-with-udev  mounted              yes
  run_case run-plain              plain                no
  run_case run-plain-with-udev    plain                yes
}

if [ "${1:-}" = "--inside" ]; then
  shift
  inside "$@"; exit
fi

[ $# -eq 3 ] || { echo "usage: $0 <usb_counter> <source dir> <scratch dir>" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  [ "${CI:-}" = true ] && fail "a chroot and its mounts need root, and CI runs as root; this runs as $(id -un)"
  echo "SKIP: a chroot and its mounts need root; run the tests as root to include it"
  exit 77
fi
if ! unshare --mount --propagation unchanged true 2>/dev/null; then
  [ "${CI:-}" = true ] && fail "a chroot's mounts need a mount namespace, and CI's machine gives one"
  echo "SKIP: a chroot's mounts need a mount namespace, and new namespaces are refused here; CAP_SYS_ADMIN would let it run"
  exit 77
fi
# Already inside a chroot, this script could not keep its own mounts in:
# making them private needs the root to be a mount.
if ! mountpoint -q /; then
  [ "${CI:-}" = true ] && fail "CI runs on a root that is a mount point; this one is not"
  echo "SKIP: this already runs in a chroot whose root is no mount point, so its own mounts could not be kept in; run it outside"
  exit 77
fi
mkdir -p "$3"
scratch=$(mktemp -d "$(readlink -f "$3")/chroot.XXXXXX")
status=0
unshare --mount --propagation private -- "$0" --inside "$(readlink -f "$1")" "$(readlink -f "$2")" "$scratch" || status=$?
# The namespace, and every mount in it, ended with the process.
if [ -n "$(findmnt --list --noheadings --output TARGET | grep -F -- "$scratch")" ]; then
  fail "a mount below $scratch shows outside the test's namespace"
fi
rmdir -- "$scratch"
exit "$status"
