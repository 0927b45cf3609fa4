#!/usr/bin/env bash
# The cost of Btrfs data checksums: CPU time of `vesk-shell cat` of a 512
# MiB file of random bytes, written through the kernel (loop mount) to a
# 700 MiB volume of each checksum type (CRC-32C, xxHash64, SHA-256,
# BLAKE2b), beside `cat IMAGE > /dev/null` (the whole image once through
# the page cache: 700 MiB copied, where vesk-shell copies 512 MiB and
# checks each 4 KiB sector against the checksum tree). For SHA-256 and
# BLAKE2b it also prints vesk-shell beside the floor of such a read: the
# digest of 512 MiB already in memory, sector by sector, by libgcrypt's
# own one-shot call (bench/digest_sectors.cc, which also times the calls
# through vesk's registry: the same within a few per cent), plus `cat
# IMAGE`. Then the same file read through a loopback disk over an
# ext4 image kept in a CRC-32C volume (`loopback l (hd0)/inner.ext4`, `cat
# (l)/big`) beside `cat IMAGE`. With OLD_SHELL=/path/to/vesk-shell each
# row is measured for the older build too, in the same run, and the two
# builds are timed against each other. Both sides run once before they
# are timed, so both read from the page cache; each timed run runs its
# command 4 times (the figures are per command), above the clock's 10 ms
# steps. CPU time (user + system) is the figure to read: on a shared
# machine wall time follows the other loads.
#
# Targets: CRC-32C at most 1.15x and xxHash64 at most 1.3x cat IMAGE;
# SHA-256 and BLAKE2b at most the digest's own cost plus cat IMAGE.
#
# Figures, CPU seconds per read (RUNS=5 PIN=5, OLD_SHELL = a build of the
# commit before data were checked in batches and pieces; an 8-core AMD
# EPYC (Zen 3) guest shared with other builds; one run):
#            new     old     cat IMAGE  new/cat  old/cat  floor   new/floor  old/floor
#   crc32c   0.0950  0.0925  0.0875     1.09x    1.12x
#   xxhash   0.0925  0.1225  0.0775     1.19x    1.48x
#   sha256   0.4875  0.5075  0.1025     4.76x    4.95x    0.4780  1.02x      1.06x
#   blake2   0.7975  0.8400  0.0950     8.39x    8.62x    0.7790  1.02x      1.08x
# (old/cat against its own row's cat; floor = the library's digest of 512
# MiB, 0.376 s for SHA-256 and 0.684 s for BLAKE2b, plus cat IMAGE). The
# two builds against each other in that run: crc32c 0.97x, xxhash 0.80x,
# sha256 0.98x, blake2 0.98x; loopback ext4 in crc32c 1.04x cat, 1.00x
# old. An earlier run under more load: crc32c 1.14x cat (old 1.08x; 1.00x
# each other), xxhash 1.11x (1.43x), sha256 1.04x (1.05x) and blake2 1.01x
# (1.01x) of the floor. Rows of one type differ by up to 0.06x from run
# to run: read the build-against-build rows for a change. Where the time
# goes for CRC-32C and xxHash64 (perf): the kernel's copy into the
# caller's buffer and its page cache look-ups some 45%, the checksums some
# 20% (CRC-32C about 20 GB/s with the instruction on three streams, XXH64
# about 12 GB/s with eight sectors side by side where one at a time ran at
# 8 GB/s), the rest the read calls and start-up; `cat IMAGE` copies 700
# MiB to vesk's 512.
#
# Run by hand as root, not in CI:
#   bash bench/btrfs_datasum.sh [BUILD_DIR]
# RUNS=N runs each side N times (median; default 5); PIN=CPU pins both
# sides to one processor. Needs mkfs.btrfs (btrfs-progs), mke2fs,
# losetup, mount, GNU time, and libbenchmark-dev for the bench build's
# configuration (VESK_BENCH). Use a release build (made when missing).
set -euo pipefail
. "$(dirname "$0")/compare.sh"
build=${1:-$bench_src/build-bench}
shell=$(vesk_shell "$build")
if [ ! -x "$build/digest-sectors" ]; then
  cmake -S "$bench_src" -B "$build" -DVESK_BENCH=ON >/dev/null
  cmake --build "$build" -j3 --target digest-sectors >/dev/null
fi
digests=$(realpath "$build/digest-sectors")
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

# floor_row LABEL VESK_CPU FLOOR_CPU: a row of CPU times against the floor.
floor_row() {
  awk -v l="$1" -v a="$2" -v b="$3" 'BEGIN {
    printf "%-34s %9s %8.4fs %9s %8.4fs %7s %6.2fx\n", l, "-", a, "-", b, "-", (b > 0) ? a / b : 0 }'
}

pin=()
[ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")
compare_header
for t in "${types[@]}"; do
  img=$work/$t.img
  read_big="-d hd0='$img' -c 'cat (hd0)/big'"
  compare "512 MiB $t vs cat IMAGE" "'$shell' $read_big" "cat '$img'" 4
  read -r new_cpu cat_cpu <<<"$compare_cpu"
  if [ -n "$old" ]; then
    compare "512 MiB $t OLD vs cat IMAGE" "'$old' $read_big" "cat '$img'" 4
    read -r old_cpu _ <<<"$compare_cpu"
    compare "512 MiB $t vs OLD" "'$shell' $read_big" "'$old' $read_big" 4
  fi
  case $t in
    sha256) digest=SHA256 ;;
    blake2) digest=BLAKE2B_256 ;;
    *) continue ;;
  esac
  floor=$("${pin[@]}" "$digests" "$digest" 512 | awk -v c="$cat_cpu" '/^library/ { print $2 + c }')
  floor_row "512 MiB $t vs digest + cat IMAGE" "$new_cpu" "$floor"
  [ -n "$old" ] && floor_row "512 MiB $t OLD vs digest + cat" "$old_cpu" "$floor"
done
compare "loopback ext4 in crc32c vs cat" "'$shell' $through_loop" "cat '$work/loop.img'" 4
if [ -n "$old" ]; then
  compare "loopback ext4 in crc32c vs OLD" "'$shell' $through_loop" "'$old' $through_loop" 4
fi
