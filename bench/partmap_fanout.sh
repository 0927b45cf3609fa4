#!/usr/bin/env bash
# Lists the devices of the hostile fan-out seed
# (fuzz/corpus/partmap_fuzz/hostile-nested-fanout.img: 41 chained MBR
# sectors, every slot a nested table pointing at the next) through
# `vesk-shell -c ls`: the walk gives up after 65,536 partitions, and each
# must be named and printed as it is found. Prints the best wall time of
# several runs, the peak memory, and the goal (under one second). Run by
# hand, not in CI:
#   bash bench/partmap_fanout.sh [BUILD_DIR] [RUNS]
# Use an optimised build (no sanitizers) for meaningful numbers.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-5}
if [ ! -x "$build/vesk-shell" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target vesk-shell >/dev/null
fi
seed=fuzz/corpus/partmap_fuzz/hostile-nested-fanout.img
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

best=""
for _ in $(seq "$runs"); do
  /usr/bin/time -f '%e %M' -o "$work/time" \
    "$build/vesk-shell" -d hd0="$seed" -c ls > "$work/out" 2>/dev/null
  read -r t mem < "$work/time"
  best=$(awk -v t="$t" -v b="$best" 'BEGIN { if (b == "" || t < b) b = t; printf "%.2f", b }')
done
names=$(tr ' ' '\n' < "$work/out" | grep -c '^(hd0')
echo "devices listed: $names (the disk and 65,536 partitions)"
echo "vesk-shell -c ls: ${best}s best of $runs, peak memory ${mem} KiB"
awk -v b="$best" 'BEGIN { printf "goal: under 1 s (%s)\n", b < 1 ? "met" : "NOT met" }'
