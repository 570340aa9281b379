#!/usr/bin/env bash
# Runs the README's two commands in a fresh Debian 12 root entered with
# chroot, as root, the way a packager's build (sbuild, pbuilder, many CI
# images) runs a package's tests.
#
#   tools/test-in-chroot.sh [--mirror LINE]... [--jobs N] [--keep-log DIR] [--time-limit MINUTES]
#
# --mirror takes a sources.list line or a mirror's URL, as mmdebstrap does, and
# may be given more than once; without it Debian's own mirrors are used
# (bookworm, bookworm-updates, bookworm-security). --jobs N runs N tests at a
# time (tools/test.sh runs as many as there are cores).
#
# Needs root and mmdebstrap (tools/setup.sh installs it). The root is made
# with `mmdebstrap --variant=minbase bookworm`; the source tree is copied in
# (without .git and build folders); /proc, /sys, /dev, /dev/pts and /run are
# mounted only inside a mount namespace of this script's own, so they vanish
# with it, whatever happens; nothing of the host's is mounted into the root.
# The whole run is bounded in time (90 minutes unless told), and whatever it
# left running in the chroot is ended.
set -euo pipefail

usage() {
  echo "usage: $0 [--mirror LINE]... [--jobs N] [--keep-log DIR] [--time-limit MINUTES]" >&2
  exit 2
}

# In the private mount namespace: the mounts, the chroot, the two commands.
run_inside() {
  local root=$1 limit=$2 jobs=$3 status=0 proc
  source "$(dirname "$0")/chroot_filesystems.sh"
  mount_chroot_filesystems "$root"
  mount -t tmpfs -o nosuid,nodev,mode=0755 tmpfs "$root/run"
  timeout --kill-after=30 "${limit}m" \
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 CTEST_OUTPUT_ON_FAILURE=1 ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL} \
      /bin/sh -c 'cd /src && tools/run.sh && tools/test.sh ${1:+-j "$1"}' sh "$jobs" || status=$?
  # A daemon the run left behind would keep the namespace and its mounts.
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ]; then
      kill -KILL "${proc#/proc/}" 2>/dev/null || true
    fi
  done
  return "$status"
}

# Nothing is ever mounted below the scratch folder in this namespace; should
# anything be, the folder is left as it is rather than deleted through it.
remove_scratch() {
  local scratch=$1
  if grep -qF -- "$scratch" /proc/self/mountinfo; then
    echo "$0: left $scratch in place: something is mounted below it" >&2
    return 1
  fi
  case $scratch in
    /*/taravox-chroot.??????) rm -rf --one-file-system -- "$scratch" ;;
  esac
}

main() {
  local mirrors=() jobs="" keep_log="" limit=90
  while [ $# -gt 0 ]; do
    case $1 in
      --mirror) [ $# -ge 2 ] || usage; mirrors+=("$2"); shift 2 ;;
      --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
      --keep-log) [ $# -ge 2 ] || usage; keep_log=$2; shift 2 ;;
      --time-limit) [ $# -ge 2 ] || usage; limit=$2; shift 2 ;;
      *) usage ;;
    esac
  done
  [[ $limit =~ ^[1-9][0-9]*$ ]] || usage
  [[ -z $jobs || $jobs =~ ^[1-9][0-9]*$ ]] || usage
  if [ ${#mirrors[@]} -eq 0 ]; then
    mirrors=("deb http://deb.debian.org/debian bookworm main"
             "deb http://deb.debian.org/debian bookworm-updates main"
             "deb http://deb.debian.org/debian-security bookworm-security main")
  fi
  [ "$(id -u)" -eq 0 ] || { echo "$0: a chroot needs root" >&2; exit 1; }
  command -v mmdebstrap >/dev/null || { echo "$0: mmdebstrap is missing (tools/setup.sh installs it)" >&2; exit 1; }

  local source_tree scratch root log status=0
  source_tree=$(cd "$(dirname "$0")/.." && pwd)
  scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/taravox-chroot.XXXXXX")
  root=$scratch/root log=$scratch/chroot.log
  trap "remove_scratch '$scratch'" EXIT

  local started=$SECONDS
  echo "test-in-chroot: making a Debian 12 minbase root in $root"
  timeout --kill-after=30 15m unshare --mount --propagation private -- \
    mmdebstrap --quiet --variant=minbase --mode=root bookworm "$root" "${mirrors[@]}" </dev/null
  echo "test-in-chroot: root made in $((SECONDS - started)) s"

  mkdir "$root/src"
  tar --create --file=- --directory="$source_tree" --exclude=./.git --exclude='./build*' . \
    | tar --extract --file=- --directory="$root/src"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # mmdebstrap makes no /etc/hosts, so "localhost" would not resolve; the
  # roots of sbuild and pbuilder get the host's names.
  [ -e "$root/etc/hosts" ] ||
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
  # As in a packager's build root, no service a package installs is started
  # (it would share the host's network and ports).
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 0755 "$root/usr/sbin/policy-rc.d"

  echo "test-in-chroot: running tools/run.sh and tools/test.sh in the chroot (log: $log)"
  unshare --mount --propagation private -- "$0" --inside "$root" "$limit" "$jobs" 2>&1 | tee "$log" \
    || status=${PIPESTATUS[0]}
  if [ -n "$keep_log" ]; then
    mkdir -p "$keep_log" && cp "$log" "$keep_log/test-in-chroot.log"
  fi
  case $status in
    0) echo "test-in-chroot: passed in $((SECONDS - started)) s" ;;
    124|137) echo "test-in-chroot: stopped after its time limit of $limit minutes" ;;
    *) echo "test-in-chroot: failed (exit $status) after $((SECONDS - started)) s" ;;
  esac
  return "$status"
}

# Whole functions are read before anything runs: the script may change on
# disk while it runs.
if [ "${1:-}" = "--inside" ]; then
  shift; run_inside "$@"; exit
fi
main "$@"; exit
