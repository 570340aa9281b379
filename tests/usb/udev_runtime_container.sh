#!/usr/bin/env bash
# The tests on emulated USB counters where new namespaces are refused, as in
# a container without CAP_SYS_ADMIN whose runtime refuses user namespaces.
# Such a test says why in one line and is skipped; one that needs no private
# /run/udev passes there as anywhere.
#
#   udev_runtime_container.sh <usb_counter> <usb_descriptor>
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Two stand-ins: CAP_SYS_ADMIN dropped where user namespaces are refused
# already (in a chroot, say), else a user namespace that maps the caller to
# itself and may make no more of them, CAP_SYS_ADMIN dropped there.
without_sys_admin() {
  setpriv --bounding-set -sys_admin --inh-caps -sys_admin -- "$@"
}
in_user_namespace() {
  unshare --user --map-user="$(id -u)" --map-group="$(id -g)" -- sh -c '
    echo 0 >/proc/sys/user/max_user_namespaces &&
      exec setpriv --bounding-set -sys_admin --inh-caps -sys_admin -- "$@"' sh "$@"
}
refuses_namespaces() {
  "$@" sh -c '! unshare --mount true 2>/dev/null && ! unshare --user --mount true 2>/dev/null' 2>/dev/null
}

in_container=""
for candidate in without_sys_admin in_user_namespace; do
  if refuses_namespaces "$candidate"; then
    in_container=$candidate
    break
  fi
done
if [ -z "$in_container" ]; then
  [ "${CI:-}" = true ] && fail "nothing here stands in for a container that refuses namespaces"
  echo "SKIP: nothing here stands in for a container that refuses namespaces (setpriv, or unshare --user)"
  exit 77
fi

status=0
output=$("$in_container" env QT_QPA_PLATFORM=offscreen "$1" 2>&1) || status=$?
echo "$output"
[ "$status" -eq 77 ] || fail "usb_counter ended with $status, not as skipped (77)"
[ "$(printf '%s\n' "$output" | wc -l)" -eq 1 ] || fail "usb_counter said more than one line"
[[ $output == "SKIP: usb_counter: "*"new namespaces are refused here ("*"CAP_SYS_ADMIN, or user namespaces allowed, would let it run" ]] \
  || fail "usb_counter's line does not say why and what would let it run"

"$in_container" env QT_QPA_PLATFORM=offscreen "$2" >/dev/null || fail "usb_descriptor fails in the container"
echo "ok ($in_container): skipped with one line; usb_descriptor passes"
