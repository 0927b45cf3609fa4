#!/usr/bin/env bash
# Builds the benchmarks (release, no sanitizers) and inflates a ~100 MiB gzip
# file, a tar of /usr made here on first use and kept outside the tree.
#   bash bench/run.sh [FILE.gz]
set -euo pipefail
cd "$(dirname "$0")/.."
gz=${1:-${TMPDIR:-/tmp}/vesk-bench-usr.tar.gz}
if [ ! -s "$gz" ]; then
  echo "making $gz (a tar of /usr, about 100 MiB compressed)..."
  # tar stops on a broken pipe once head has its share.
  (tar --sort=name -cf - -C / usr 2>/dev/null || true) | head -c 270M | gzip -6 >"$gz.part"
  mv "$gz.part" "$gz"
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF >/dev/null
cmake --build build-bench -j4 --target inflate-bench
./build-bench/inflate-bench "$gz" --benchmark_min_time=3
