#!/usr/bin/env bash
# unit_security.sh <unit file> <work dir> <highest exposure>
# Rates the recorder's template unit as systemd would an instance of it, with
# `systemd-analyze security --offline=yes`, and fails when the exposure is
# above the bound (0.0 to 10.0): a sandboxing line dropped or loosened shows
# here, not on a user's machine.
set -euo pipefail
unit=$1 work=$2 bound=$3

if ! command -v systemd-analyze >/dev/null; then
  [ "${CI:-}" = true ] && { echo "FAIL: systemd-analyze is missing, and CI has systemd" >&2; exit 1; }
  echo "SKIP: no systemd-analyze here"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
# A template is rated through an instance of it.
instance=$work/$(basename "$unit" | sed 's/@\.service$/@bench1.service/')
cp "$unit" "$instance"
threshold=$(awk -v b="$bound" 'BEGIN { printf "%d", b * 10 }')
status=0
systemd-analyze security --offline=yes --threshold="$threshold" "$instance" >"$work/security.txt" 2>&1 || status=$?
overall=$(grep -o 'Overall exposure level for [^:]*: [0-9.]*' "$work/security.txt" | sed 's/.*: //')
if [ -z "$overall" ]; then
  cat "$work/security.txt" >&2
  echo "FAIL: systemd-analyze gave no overall exposure for $(basename "$instance")" >&2
  exit 1
fi
if [ $status -ne 0 ]; then
  grep '✗' "$work/security.txt" >&2 || true
  echo "FAIL: $(basename "$instance") is exposed $overall, above $bound" >&2
  exit 1
fi
echo "$(basename "$instance"): exposure $overall (at most $bound)"
