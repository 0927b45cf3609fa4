#!/bin/bash
# Remakes the seeds of probe_fuzz from every fixture image: for each, the
# non-zero sectors that the target's walk reads first, up to 128 KiB, cut
# to the fewest that show the same devices, file systems and root
# listings (fuzz/probe_seeds.cc). Needs a normal build with its fixtures
# decompressed: fuzz/make_probe_seeds.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
src=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$build" --target probe-seeds fixtures
out=$src/fuzz/corpus/probe_fuzz
mkdir -p "$out"
images=()
while IFS= read -r img; do
  case $img in
    */partmaps/gpt4k.img) images+=("$img:12") ;;  # a disk of 4096-byte sectors
    *) images+=("$img") ;;
  esac
done < <(find "$build/fixtures" -name '*.img' | sort)
"$build/probe-seeds" "$out" 128 "${images[@]}" 2>/dev/null
