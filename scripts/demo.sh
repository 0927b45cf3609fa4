#!/usr/bin/env bash
# Sets up, builds and runs the host tool on the bundled demo: a small GPT
# disk whose first partition holds an ext4 file system.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vesk-shell
image=build/demo/gpt-ext4-demo.img
mkdir -p build/demo
zstd -qdcf tests/fixtures/ext/gpt-ext4-demo.img.zst > "$image"
set -x
./build/vesk-shell -d hd0="$image" \
  -c 'ls -l (hd0,gpt1)/' \
  -c 'ls -l (hd0,gpt1)/etc/' \
  -c 'cat (hd0,gpt1)/etc/hostname' \
  -c 'cat (hd0,gpt1)/readme'
