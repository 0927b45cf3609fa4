#!/usr/bin/env bash
# Reads one 1 GiB file from a ZFS pool made by zfs-fuse through
# `vesk-shell cat`, from a dataset without compression and from one with
# gzip, against the same file read from an ext4 image in the same run
# (farm-bench pairs the runs and prints the median ratio); and lists a
# two-device stripe of 101 files with `ls -l` (a mount for every file) with
# one device missing, against the listing with both. Run by hand as root,
# not in CI:
#   bash bench/zfs_read.sh [BUILD_DIR] [RUNS]
# Needs zfs-fuse (its daemon is started when none runs, and stopped
# again), e2fsprogs and farm-bench. Use an optimised build (no sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-5}
if [ ! -x "$build/vesk-shell" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target vesk-shell >/dev/null
fi
work=$(mktemp -d)
pool=vbench
daemon=""
cleanup() {
  zpool export "$pool" 2>/dev/null || true
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! zpool list >/dev/null 2>&1; then
  zfs-fuse --no-daemon >/dev/null 2>&1 &
  daemon=$!
  for _ in $(seq 50); do zpool list >/dev/null 2>&1 && break; sleep 0.2; done
fi

# Text that gzip shrinks by about a quarter; the same bytes everywhere.
mkdir "$work/src"
{ head -c $((768 * 1024 * 1024)) /dev/urandom | base64 -w 100 || true; } \
  | head -c $((1024 * 1024 * 1024)) > "$work/src/big"
want=$(sha256sum < "$work/src/big")

truncate -s 2600M "$work/zfs.img"
zpool create -f -m "/$pool" -O compression=off "$pool" "$work/zfs.img"
zfs create -o compression=gzip "$pool/gzip"
cp "$work/src/big" "/$pool/big"
cp "$work/src/big" "/$pool/gzip/big"
sync
sleep 5
zpool export "$pool"

truncate -s 1200M "$work/ext4.img"
mke2fs -q -F -t ext4 -d "$work/src" "$work/ext4.img"
rm "$work/src/big"

check() {  # the bytes vesk reads are the file's
  [ "$("$build/vesk-shell" -d hd0="$1" -c "cat $2" | sha256sum)" = "$want" ] \
    || { echo "wrong bytes from $1 $2" >&2; exit 1; }
}
check "$work/zfs.img" '(hd0)/@/big'
check "$work/zfs.img" '(hd0)/gzip@/big'
check "$work/ext4.img" '(hd0)/big'

ext4="$build/vesk-shell -d hd0=$work/ext4.img -c 'cat (hd0)/big'"
echo "== ZFS, no compression, against ext4"
farm-bench -n "$runs" --timeout 900 --vs "sh -c \"exec $ext4 >/dev/null\"" -- \
  sh -c "exec $build/vesk-shell -d hd0=$work/zfs.img -c 'cat (hd0)/@/big' >/dev/null"
echo "== ZFS, gzip, against ext4"
farm-bench -n "$runs" --timeout 900 --vs "sh -c \"exec $ext4 >/dev/null\"" -- \
  sh -c "exec $build/vesk-shell -d hd0=$work/zfs.img -c 'cat (hd0)/gzip@/big' >/dev/null"

# The stripe: every file spans both devices.
truncate -s 64M "$work/s0.img" "$work/s1.img"
zpool create -f -m "/$pool" -O compression=off "$pool" "$work/s0.img" "$work/s1.img"
for i in $(seq 101); do head -c 150000 /dev/urandom > "/$pool/f$i"; done
sync
sleep 5
zpool export "$pool"
both="$build/vesk-shell -d hd0=$work/s0.img -d hd1=$work/s1.img -c 'ls -l (hd0)/@/'"
echo "== ZFS long listing, a stripe device missing, against both devices"
farm-bench -n "$runs" --timeout 300 --vs "sh -c \"exec $both >/dev/null\"" -- \
  sh -c "exec $build/vesk-shell -d hd0=$work/s0.img -c 'ls -l (hd0)/@/' >/dev/null"
