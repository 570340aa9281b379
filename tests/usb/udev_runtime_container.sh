#!/usr/bin/env bash
# The tests on emulated USB counters where new namespaces are refused, as in
# a container without CAP_SYS_ADMIN whose runtime refuses user namespaces:
# here a user namespace that maps the caller to itself, may make no further
# user namespaces, and has CAP_SYS_ADMIN dropped from its bounding set. Such
# a test says why in one line and is skipped; one that needs no private
# /run/udev passes there as anywhere.
#
#   udev_runtime_container.sh <usb_counter> <usb_descriptor>
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

in_container() {
  unshare --user --map-user="$(id -u)" --map-group="$(id -g)" -- sh -c '
    echo 0 >/proc/sys/user/max_user_namespaces &&
      exec setpriv --bounding-set -sys_admin --inh-caps -sys_admin -- "$@"' sh "$@"
}

if ! in_container true; then
  [ "${CI:-}" = true ] && fail "no user namespace to stand in for a container, and CI's machine has them"
  echo "SKIP: no user namespace here to stand in for a container"
  exit 77
fi
in_container sh -c '! unshare --mount true 2>/dev/null && ! unshare --user --mount true 2>/dev/null' \
  || fail "the stand-in container still lets a namespace be made"

status=0
output=$(in_container env QT_QPA_PLATFORM=offscreen "$1" 2>&1) || status=$?
echo "$output"
[ "$status" -eq 77 ] || fail "usb_counter ended with $status, not as skipped (77)"
[ "$(printf '%s\n' "$output" | wc -l)" -eq 1 ] || fail "usb_counter said more than one line"
[[ $output == "SKIP: usb_counter: "*"new namespaces are refused here ("*"CAP_SYS_ADMIN, or user namespaces allowed, would let it run" ]] \
  || fail "usb_counter's line does not say why and what would let it run"

in_container env QT_QPA_PLATFORM=offscreen "$2" >/dev/null || fail "usb_descriptor fails in the container"
echo "ok: skipped with one line; usb_descriptor passes"
