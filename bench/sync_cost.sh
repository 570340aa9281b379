#!/usr/bin/env bash
# What the row file's fdatasync after each row costs, in CPU and in what
# the disk is sent, against leaving the rows to the kernel's writeback: rows
# at 1 s on an ext4 file system of its own (a loop device over an image on
# a private tmpfs, in a mount namespace of its own), so that the device's
# counts are the run's alone. Prints the figures a row and an hour at 1 s
# and at 10 s.
#
#   bench/sync_cost.sh [--rows N] [--build-dir DIR]     (needs root for the loop device)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build-bench
rows=60
while [ $# -gt 0 ]; do
  case "$1" in
    --rows) rows=$2; shift 2 ;;
    --build-dir) build=$(realpath -m "$2"); shift 2 ;;
    *) echo "sync_cost.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ "${1:-}" != "--inside" ] && [ -z "${TARAVOX_SYNC_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "sync_cost.sh: needs root (a loop device)" >&2; exit 1; }
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARAVOX_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target taravox_bench_sync >/dev/null
  export TARAVOX_SYNC_INSIDE=1 TARAVOX_SYNC_ROWS=$rows TARAVOX_SYNC_BIN=$build/bin/taravox_bench_sync
  exec unshare --mount --propagation private "$0"
fi

# In the private mount namespace: nothing mounted here is seen outside, and
# the tmpfs goes with the namespace.
scratch=$(mktemp -d /tmp/taravox-sync.XXXXXX)
mount -t tmpfs -o size=256m tmpfs "$scratch"
loop=
cleanup() {
  umount "$scratch/mnt" 2>/dev/null || true
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  umount "$scratch" 2>/dev/null || true
  # Removed only once nothing is mounted below it.
  grep -q " $scratch" /proc/self/mountinfo || rmdir "$scratch"
}
trap cleanup EXIT
truncate -s 128M "$scratch/disk.img"
mkfs.ext4 -q "$scratch/disk.img"
loop=$(losetup --find --show "$scratch/disk.img")
mkdir "$scratch/mnt"
mount "$loop" "$scratch/mnt"
dev=$(basename "$loop")

sync_line=$("$TARAVOX_SYNC_BIN" --file "$scratch/mnt/sync.csv" --device "$dev" --rows "$TARAVOX_SYNC_ROWS")
nosync_line=$("$TARAVOX_SYNC_BIN" --file "$scratch/mnt/nosync.csv" --device "$dev" --rows "$TARAVOX_SYNC_ROWS" --no-sync)
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
echo "| rows written | CPU a row | disk a row | disk an hour at 1 s | at 10 s |"
echo "|---|---|---|---|---|"
for line in "$sync_line" "$nosync_line"; do
  kib=$(field kib_per_row "$line")
  awk -v what="${line%% *}" -v cpu="$(field cpu_us_per_row "$line")" -v kib="$kib" \
    'BEGIN { printf "| %s | %s µs | %s KiB | %.1f MiB | %.2f MiB |\n", what, cpu, kib, kib * 3600 / 1024, kib * 360 / 1024 }'
done
echo "($TARAVOX_SYNC_ROWS rows at 1 s each; the no-sync row also leaves up to 30 s of rows in memory only)"
