#!/usr/bin/env bash
# How the cost of `ls -l` on SquashFS grows with the directory: one
# directory of 5,000 files and one of 50,000 (mksquashfs, names and
# contents as bench/ls_long.sh makes them), one `ls -l` of each through
# vesk-shell, counted in instructions by callgrind, in one run. The long
# listing opens every entry by its full path, and each lookup goes through
# the directory's index (one entry per metadata block of the listing,
# searched by halves) and reads at most the stretch of the listing between
# two of its entries: ten times the entries should cost about ten times
# the instructions. Prints both totals, the cost per entry and the ratio;
# the listings must name every file. Run by hand, not in CI:
#   bash bench/squashfs_ls_growth.sh [BUILD_DIR]
# BUILD_DIR (default build-bench) is made as a Release build of vesk-shell
# when it has none. VESK_BENCH_COUNTS="5000 50000" sets the two sizes;
# VESK_BENCH_KEEP=DIR keeps the images and callgrind's files (N.out) in
# DIR. Tools: squashfs-tools, valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
read -r -a counts <<<"${VESK_BENCH_COUNTS:-5000 50000}"
if [ "${#counts[@]}" -ne 2 ]; then
  echo "squashfs_ls_growth: VESK_BENCH_COUNTS needs two sizes" >&2
  exit 2
fi
if [ ! -x "$build/vesk-shell" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$build" -j3 --target vesk-shell >/dev/null
fi
for tool in mksquashfs valgrind; do
  command -v "$tool" >/dev/null || { echo "squashfs_ls_growth: $tool is missing" >&2; exit 1; }
done
if [ -n "${VESK_BENCH_KEEP:-}" ]; then
  work=$VESK_BENCH_KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

status=0
declare -A total
for n in "${counts[@]}"; do
  rm -rf "$work/src$n"
  mkdir -p "$work/src$n/big"
  /usr/bin/python3 - "$work/src$n/big" "$n" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    path = os.path.join(d, "F%07d.TXT" % i)
    with open(path, "w") as f:
        f.write("%d\n" % i)
    os.utime(path, (1700000000, 1700000000))
PY
  mksquashfs "$work/src$n" "$work/$n.img" -noappend -quiet -no-progress -all-root \
    -mkfs-time 1700000000 >/dev/null
  rm -rf "$work/src$n"
  valgrind --tool=callgrind --callgrind-out-file="$work/$n.out" --log-file="$work/$n.valgrind" \
    "$build/vesk-shell" -d hd0="$work/$n.img" -c 'ls -l (hd0)/big/' >"$work/$n.ls" 2>"$work/$n.err"
  total[$n]=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$work/$n.out")
  if [ -s "$work/$n.err" ]; then
    echo "squashfs_ls_growth: the listing of $n files printed errors:" >&2
    head -5 "$work/$n.err" >&2
    status=1
  fi
  if [ "$(grep -c 'F[0-9]*\.TXT' "$work/$n.ls")" -ne "$n" ]; then
    echo "squashfs_ls_growth: the listing of $n files names $(grep -c . "$work/$n.ls")" >&2
    status=1
  fi
done
small=${counts[0]} large=${counts[1]}
printf 'ls -l of one SquashFS directory, instructions (callgrind):\n'
for n in "$small" "$large"; do
  printf '  %7d entries: %13d (%d an entry)\n' "$n" "${total[$n]}" $((total[$n] / n))
done
awk -v a="${total[$small]}" -v b="${total[$large]}" -v s="$small" -v l="$large" \
  'BEGIN { printf "  %gx the entries: %.2fx the instructions\n", l / s, b / a }'
exit $status
