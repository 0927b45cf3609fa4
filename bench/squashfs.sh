#!/usr/bin/env bash
# Reads every file of a 500 MiB SquashFS image (a part of /usr, made here
# on first use and kept outside the tree) through the libraries (read-all,
# one thread), against `unsquashfs -processors 1` writing the same files
# to /dev/shm; once for an xz image and once for a gzip image. Run by
# hand, not in CI:
#   bash bench/squashfs.sh [BUILD_DIR]
# PIN=CPU runs both sides on that one processor (a busy machine
# preempts a one-thread reader more than a reader with helper threads).
# Needs squashfs-tools and farm-bench; use a release build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF >/dev/null
cmake --build "$build" -j3 --target read-all >/dev/null
work=${TMPDIR:-/tmp}/vesk-bench-squashfs
mkdir -p "$work"
if [ ! -d "$work/tree" ]; then
  echo "making the 500 MiB tree..."
  mkdir -p "$work/tree.part"
  (tar --sort=name -cf - -C / usr 2>/dev/null || true) | head -c 500M \
    | (tar -xf - -C "$work/tree.part" 2>/dev/null || true)
  # read-all follows symbolic links and unsquashfs writes them as links:
  # without them both read the same bytes.
  find "$work/tree.part" -type l -delete
  mv "$work/tree.part" "$work/tree"
fi
for comp in xz gzip; do
  img="$work/$comp.sqfs"
  if [ ! -s "$img" ]; then
    mksquashfs "$work/tree" "$img" -comp "$comp" -noappend -quiet -no-progress -processors 3 >/dev/null
  fi
  echo "== $comp: $("$build/read-all" "$img")"
  farm-bench -n 5 --timeout 900 ${PIN:+--pin "$PIN"} \
    --vs "unsquashfs -q -n -f -processors 1 -d /dev/shm/vesk-bench-unsquashfs $img" \
    -- "$build/read-all" "$img"
done
rm -rf /dev/shm/vesk-bench-unsquashfs
