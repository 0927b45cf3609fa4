#!/usr/bin/env bash
# Builds the benchmarks (release, no sanitizers) and compares the
# specialised 32-bit blits of a 1920x1080 surface with memcpy.
#   bash bench/blit.sh [benchmark options]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON -DVESK_TESTS=OFF >/dev/null
cmake --build build-bench -j3 --target blit-bench
./build-bench/blit-bench --benchmark_min_time=1 "$@"
