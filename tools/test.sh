#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite.
#
#   tools/test.sh [--asan] [ctest arguments...]
#
# --asan builds and runs the same suite with AddressSanitizer and
# UndefinedBehaviorSanitizer (preset asan, build-asan/): any invalid memory
# access, undefined behaviour or leak fails the test it happens in.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--asan" ]; then
  shift
  tools/setup.sh
  cmake --preset asan >/dev/null
  cmake --build --preset asan
  ctest --preset asan -j "$(nproc)" "$@"
  exit
fi
tools/build.sh
ctest --preset default -j "$(nproc)" "$@"
