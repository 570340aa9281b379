#!/usr/bin/env bash
# The tests on emulated USB counters where new namespaces are refused, as in
# a container without CAP_SYS_ADMIN whose runtime refuses user namespaces.
# Such a test says why in one line and is skipped; one that needs no private
# /run/udev passes there as anywhere.
#
# The container is played by without_namespaces: what a container runtime's
# default profile refuses (new namespaces, CAP_SYS_ADMIN), refused.
#
#   udev_runtime_container.sh <usb_counter> <usb_descriptor> <without_namespaces>
set -euo pipefail
without_namespaces=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$without_namespaces" sh -c '! unshare --mount --propagation unchanged true 2>/dev/null &&
  ! unshare --user --mount --propagation unchanged true 2>/dev/null' \
  || fail "the stand-in container still lets a namespace be made"

status=0
output=$("$without_namespaces" env QT_QPA_PLATFORM=offscreen "$1" 2>&1) || status=$?
echo "$output"
[ "$status" -eq 77 ] || fail "usb_counter ended with $status, not as skipped (77)"
[ "$(printf '%s\n' "$output" | wc -l)" -eq 1 ] || fail "usb_counter said more than one line"
[[ $output == "SKIP: usb_counter: "*"new namespaces are refused here ("*"CAP_SYS_ADMIN, or user namespaces allowed, would let it run" ]] \
  || fail "usb_counter's line does not say why and what would let it run"

"$without_namespaces" env QT_QPA_PLATFORM=offscreen "$2" >/dev/null || fail "usb_descriptor fails in the container"
echo "ok: skipped with one line; usb_descriptor passes"
