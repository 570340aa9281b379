#!/usr/bin/env bash
# install_tree.sh <build dir> <work dir>
# Installs the build into a private folder with `cmake --install --prefix`, as
# someone installing from source would, and checks what landed there.
set -euo pipefail
build=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
if ! cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi
"$here/check_installed.sh" "$work/prefix"
# Nothing may escape the prefix: every installed path lies under it.
outside=$(grep -E '^-- (Installing|Up-to-date): ' "$work/install.log" | grep -Fv " $work/prefix/" || true)
if [ -n "$outside" ]; then
  echo "FAIL: the install wrote outside its prefix:"$'\n'"$outside" >&2
  exit 1
fi
echo "install tree under $work/prefix checked"
