#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite.
#
#   tools/test.sh [--asan] [ctest arguments...]
#   tools/test.sh --kernel [build dir]
#
# --asan builds and runs the same suite with AddressSanitizer and
# UndefinedBehaviorSanitizer (preset asan, build-asan/): any invalid memory
# access, undefined behaviour or leak fails the test it happens in.
# --kernel builds the default folder and runs the kernel tier instead: the
# installed package on Debian's own kernel under QEMU, with Linux's USB HID
# and USB-serial drivers (tools/kernel_tier/run.sh; needs root).
# Under CI (CI=true) the ci presets build the same folders with warnings as
# errors.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
kernel=
if [ "${1:-}" = "--kernel" ]; then
  shift
  kernel=1
elif [ "${1:-}" = "--asan" ]; then
  shift
  preset=asan
fi
if [ "${CI:-}" = "true" ]; then
  preset=$([ "$preset" = asan ] && echo ci-asan || echo ci)
fi
tools/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
if [ -n "$kernel" ]; then
  exec tools/kernel_tier/run.sh "${1:-build}"
fi
ctest --preset "$preset" -j "$(nproc)" "$@"
