#!/usr/bin/env bash
# Unlock time of a LUKS2 key slot (PBKDF2-SHA256 at the iteration count
# cryptsetup picks for this machine) with cryptomount, beside
# `cryptsetup open --test-passphrase` on the same image in the same run.
# Target: no slower than cryptsetup.
#
# Usage: bench/luks2_unlock.sh [BUILD_DIR]   (default: build-release, made
#        with CMAKE_BUILD_TYPE=Release when missing)
# Needs cryptsetup (cryptsetup-bin). No root and no device-mapper.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-release}
if [ ! -x "$build/vesk-shell" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target vesk-shell >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=$work/bench.img
pass="bench passphrase"
truncate -s 32M "$img"
printf '%s' "$pass" > "$work/pass"
cryptsetup --batch-mode luksFormat --type luks2 --pbkdf pbkdf2 --hash sha256 \
  --key-file "$work/pass" "$img"
iters=$(cryptsetup luksDump "$img" | awk '/PBKDF:/ {k=1} k && /Iterations:/ {print $2; exit}')
uuid=$(cryptsetup luksUUID "$img" | tr -d '-')

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

t0=$(now)
cryptsetup open --test-passphrase --key-file "$work/pass" "$img"
t1=$(now)
out=$(printf '%s\n' "$pass" | "$build/vesk-shell" -d hd0="$img" -c "cryptomount -u $uuid")
t2=$(now)
case "$out" in
  *'Slot "0" opened'*) ;;
  *) echo "cryptomount did not unlock the volume:"; echo "$out"; exit 1 ;;
esac

cs=$(elapsed "$t0" "$t1")
ours=$(elapsed "$t1" "$t2")
echo "PBKDF2-SHA256 iterations: $iters"
printf 'cryptsetup --test-passphrase: %.3f s\n' "$cs"
printf 'cryptomount:                  %.3f s\n' "$ours"
awk -v a="$ours" -v b="$cs" 'BEGIN { printf "ratio (cryptomount / cryptsetup): %.2f\n", a / b }'
