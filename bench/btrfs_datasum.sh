#!/usr/bin/env bash
# The cost of Btrfs data checksums: `vesk-shell cat` of a 1 GiB file of
# random bytes, written through the kernel (loop mount) to a volume with
# CRC-32C and one with xxHash64 checksums, beside `cat IMAGE > /dev/null`
# (the whole image once through the page cache). Every sector read is
# checked against the checksum tree. Target: at most 1.3x cat IMAGE.
# With SLOW=1 also SHA-256 and BLAKE2b volumes (their digests cost what
# they cost). Run by hand as root, not in CI:
#   bash bench/btrfs_datasum.sh [BUILD_DIR]
# RUNS=N runs each side N times (median; default 5); PIN=CPU pins both
# sides to one processor. Needs mkfs.btrfs (btrfs-progs), losetup, mount,
# GNU time. Use a release build (made when missing).
set -euo pipefail
. "$(dirname "$0")/compare.sh"
shell=$(vesk_shell "${1:-$bench_src/build-bench}")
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
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/big"
types=(crc32c xxhash)
[ -n "${SLOW:-}" ] && types+=(sha256 blake2)
for t in "${types[@]}"; do
  img=$work/$t.img
  truncate -s 1300M "$img"
  mkfs.btrfs -q -f --csum "$t" "$img" >/dev/null
  loop=$(losetup --find --show "$img")
  mount "$loop" "$work/mnt"
  cp "$work/big" "$work/mnt/big"
  umount "$work/mnt"
  losetup -d "$loop"
  loop=""
  "$shell" -d hd0="$img" -c "cat (hd0)/big" | cmp -s - "$work/big" \
    || { echo "wrong bytes from $img" >&2; exit 1; }
done
rm "$work/big"
compare_header
for t in "${types[@]}"; do
  img=$work/$t.img
  compare "1 GiB $t vs cat IMAGE" "'$shell' -d hd0='$img' -c 'cat (hd0)/big'" "cat '$img'"
done
