#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every test; then lists every skipped test with its reason and counts
# the tests one by one (a ctest entry runs a group of them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
cmake -S . -B build-test -DVESK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-test -j"$(nproc)"
cd build-test
status=0
# Whole outputs in the report: a group of tests names each one's result there.
ctest -j"$(nproc)" --output-on-failure --output-junit ctest-junit.xml \
  --test-output-size-passed 8000000 --test-output-size-failed 8000000 || status=$?
ctest --show-only=json-v1 >ctest-tests.json
/usr/bin/python3 "$root/scripts/ctest_summary.py" ctest-junit.xml native ctest-tests.json || status=1
exit $status
