#!/usr/bin/env bash
# The cost of Btrfs data checksums: `vesk-shell cat` of a 512 MiB file of
# random bytes, written through the kernel (loop mount) to a 700 MiB
# volume of each checksum type (CRC-32C, xxHash64, SHA-256, BLAKE2b),
# beside `cat IMAGE > /dev/null` (the whole image once through the page
# cache); then the same file read through a loopback disk over an ext4
# image kept in a CRC-32C volume (`loopback l (hd0)/inner.ext4`, `cat
# (l)/big`), beside `cat IMAGE` of the Btrfs image and, with
# OLD_SHELL=/path/to/vesk-shell, beside an older build. Every sector read
# is checked against the checksum tree. Both sides run once before they
# are timed, so both read from the page cache; each timed run runs its
# command 4 times (the figures are per command), above the clock's
# 10 ms steps. Targets: CRC-32C and xxHash64 at most 1.3x cat IMAGE in CPU
# time; SHA-256 and BLAKE2b cost what their library's digest costs. Run
# by hand as root, not in CI:
#   bash bench/btrfs_datasum.sh [BUILD_DIR]
# RUNS=N runs each side N times (median; default 5); PIN=CPU pins both
# sides to one processor. Needs mkfs.btrfs (btrfs-progs), mke2fs,
# losetup, mount, GNU time. Use a release build (made when missing).
set -euo pipefail
. "$(dirname "$0")/compare.sh"
shell=$(vesk_shell "${1:-$bench_src/build-bench}")
old=${OLD_SHELL:-}
[ "$(id -u)" = 0 ] || { echo "run as root: the images are written through a loop mount" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench-datasum.XXXXXX")
loop=""
cleanup() {
  mountpoint -q "$work/mnt" && umount "$work/mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/mnt"
head -c $((512 * 1024 * 1024)) /dev/urandom > "$work/big"

# volume TYPE IMAGE FILE...: a 700 MiB volume with those files, written by
# the kernel.
volume() {
  local t=$1 img=$2
  shift 2
  truncate -s 700M "$img"
  mkfs.btrfs -q -f --csum "$t" "$img" >/dev/null
  loop=$(losetup --find --show "$img")
  mount "$loop" "$work/mnt"
  cp "$@" "$work/mnt/"
  umount "$work/mnt"
  losetup -d "$loop"
  loop=""
}

types=(crc32c xxhash sha256 blake2)
for t in "${types[@]}"; do
  volume "$t" "$work/$t.img" "$work/big"
  "$shell" -d hd0="$work/$t.img" -c "cat (hd0)/big" | cmp -s - "$work/big" \
    || { echo "wrong bytes from $work/$t.img" >&2; exit 1; }
done
mkdir "$work/src"
ln "$work/big" "$work/src/big"
truncate -s 600M "$work/inner.ext4"
mke2fs -q -F -t ext4 -d "$work/src" "$work/inner.ext4"
rm -r "$work/src"
volume crc32c "$work/loop.img" "$work/inner.ext4"
rm "$work/inner.ext4"
through_loop="-d hd0='$work/loop.img' -c 'loopback l (hd0)/inner.ext4' -c 'cat (l)/big'"
eval "'$shell' $through_loop" | cmp -s - "$work/big" \
  || { echo "wrong bytes through the loopback" >&2; exit 1; }
rm "$work/big"

compare_header
for t in "${types[@]}"; do
  img=$work/$t.img
  compare "512 MiB $t vs cat IMAGE" "'$shell' -d hd0='$img' -c 'cat (hd0)/big'" "cat '$img'" 4
done
compare "loopback ext4 in crc32c vs cat" "'$shell' $through_loop" "cat '$work/loop.img'" 4
if [ -n "$old" ]; then
  compare "loopback ext4 in crc32c vs OLD" "'$shell' $through_loop" "'$old' $through_loop" 4
fi
