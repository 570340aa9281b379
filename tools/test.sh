#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite.
#
#   tools/test.sh [--asan] [ctest arguments...]
#
# --asan builds and runs the same suite with AddressSanitizer and
# UndefinedBehaviorSanitizer (preset asan, build-asan/): any invalid memory
# access, undefined behaviour or leak fails the test it happens in.
# Under CI (CI=true) the ci presets build the same folders with warnings as
# errors.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
if [ "${1:-}" = "--asan" ]; then
  shift
  preset=asan
fi
if [ "${CI:-}" = "true" ]; then
  preset=$([ "$preset" = asan ] && echo ci-asan || echo ci)
fi
tools/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)" "$@"
