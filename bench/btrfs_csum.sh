#!/usr/bin/env bash
# The cost of Btrfs metadata checksums: `ls -l` of a directory of 50,000
# files through vesk-shell on volumes made by mkfs.btrfs --rootdir with
# each checksum type (crc32c, xxhash, sha256, blake2), against a reference
# build (a build of the tree before the checksums, or any other) in the same
# run: the two run in turn, RUNS times each, and the medians of their wall
# and CPU times are compared (bench/compare.sh). The long listing mounts
# the volume once per entry, so each node of the upper tree levels is read
# by every mount. The script checks that both builds list the same lines.
#
# With CALLGRIND=1 it also counts the instructions of each build listing
# the 5,000-file volumes under valgrind's callgrind (glibc's memcpy kept on
# its vector loop, so that a copy is not counted byte by byte): a figure
# that the machine's load does not blur.
#
#   bash bench/btrfs_csum.sh REF_BUILD_DIR [BUILD_DIR] [TYPE...]
#
# A reference build of an older commit:
#   git worktree add ../ref COMMIT && cmake -S ../ref -B ../ref/build \
#     -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF && \
#     cmake --build ../ref/build --target vesk-shell
# The images are kept in ${VESK_BENCH_DIR:-/tmp/vesk-bench-btrfs-csum}
# for the next run. Needs mkfs.btrfs (btrfs-progs), GNU time, awk, and for
# CALLGRIND valgrind. Run by hand, not in CI; PIN=CPU runs both builds on
# one processor (see bench/compare.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/compare.sh
[ $# -ge 1 ] || { echo "usage: $0 REF_BUILD_DIR [BUILD_DIR] [TYPE...]" >&2; exit 2; }
ref=$(realpath "$1/vesk-shell")
[ -x "$ref" ] || { echo "no vesk-shell in $1" >&2; exit 2; }
mine=$(vesk_shell "${2:-build-bench}")
shift $(($# < 2 ? $# : 2))
types=(crc32c xxhash sha256 blake2)
[ $# -gt 0 ] && types=("$@")
store=${VESK_BENCH_DIR:-${TMPDIR:-/tmp}/vesk-bench-btrfs-csum}
mkdir -p "$store"

make_source() {  # N: $store/src-N/big with N files
  local n=$1 dir=$store/src-$1
  [ -f "$dir.done" ] && return
  rm -rf "$dir"
  mkdir -p "$dir/big"
  /usr/bin/python3 - "$dir/big" "$n" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, "F%07d.TXT" % i), "w") as f:
        f.write("%d\n" % i)
EOF
  touch "$dir.done"
}

image() {  # TYPE N: the image's path, made when missing
  local img=$store/$1-$2.img
  if [ ! -f "$img" ]; then
    make_source "$2"
    echo "making $img ..." >&2
    rm -f "$img.tmp"
    truncate -s 1G "$img.tmp"
    mkfs.btrfs -q -f --csum "$1" -r "$store/src-$2" "$img.tmp" >/dev/null
    mv "$img.tmp" "$img"
  fi
  echo "$img"
}

status=0
compare_header
for t in "${types[@]}"; do
  img=$(image "$t" 50000)
  cmd="-d hd0='$img' -c 'ls -l (hd0)/big/'"
  if ! cmp -s <(eval "'$mine' $cmd") <(eval "'$ref' $cmd"); then
    echo "$t: the two builds list /big differently" >&2
    status=1
  fi
  compare "ls -l 50,000 $t (ref = peer)" "'$mine' $cmd" "'$ref' $cmd"
done

if [ -n "${CALLGRIND:-}" ]; then
  echo
  printf '%-34s %15s %15s %7s\n' "instructions, 5,000 files" "this build" "reference" "x"
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  count() {  # VESK-SHELL IMAGE: instructions of ls -l
    GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=4294967295 \
      valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" -d hd0="$2" \
      -c 'ls -l (hd0)/big/' 2>"$out" >/dev/null
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out"
  }
  for t in "${types[@]}"; do
    img=$(image "$t" 5000)
    a=$(count "$mine" "$img")
    b=$(count "$ref" "$img")
    awk -v l="ls -l 5,000 $t" -v a="$a" -v b="$b" \
      'BEGIN { printf "%-34s %15d %15d %6.3fx\n", l, a, b, a / b }'
  done
fi
exit $status
