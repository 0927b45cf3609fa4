#!/usr/bin/env bash
# `ls -l` of one directory of 50,000 files (and of 5,000, to show the cost
# per entry) on ext4, XFS and FAT32 through vesk-shell, against the short
# `ls` of the same directory, which reads it once without opening any
# entry. The long listing opens every entry by its full path, so each name
# lookup must stay cheap: ext4 and XFS go through the directory's hash
# index, FAT resumes where the previous lookup ended. The script checks
# that the long listing names every file once with its size.
#
# The images are made by the real tools: mke2fs -d and then e2fsck -fD
# (e2fsprogs; the hash index), mkfs.xfs -p with a prototype file
# (xfsprogs), mkfs.fat and mcopy (dosfstools, mtools; 8.3 names, as a FAT
# directory holds at most 65,536 slots). Making them takes several minutes
# (mke2fs -d and mcopy add names one by one); they are kept in
# ${VESK_BENCH_DIR:-/tmp/vesk-bench-ls} for the next run. Run by hand, not
# in CI:
#   bash bench/ls_long.sh [BUILD_DIR] [RUNS]
# Use an optimised build (no sanitizers) for meaningful numbers.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-3}
if [ ! -x "$build/vesk-shell" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target vesk-shell >/dev/null
fi
store=${VESK_BENCH_DIR:-${TMPDIR:-/tmp}/vesk-bench-ls}
mkdir -p "$store"
export MTOOLS_SKIP_CHECK=1

make_images() {  # COUNT: images holding /big with COUNT files
  local n=$1 dir="$store/$1"
  [ -f "$dir/done" ] && return
  rm -rf "$dir"
  mkdir -p "$dir/src/big"
  /usr/bin/python3 - "$dir" "$n" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
proto = ["/dummy", "0 0", "d--755 0 0", "big d--755 0 0"]
for i in range(n):
    name = "F%07d.TXT" % i
    path = os.path.join(d, "src", "big", name)
    with open(path, "w") as f:
        f.write("%d\n" % i)
    proto.append("%s ---644 0 0 %s" % (name, path))
proto += ["$", "$", ""]
with open(os.path.join(d, "proto"), "w") as f:
    f.write("\n".join(proto))
EOF
  echo "making the images of $n files in $dir ..." >&2
  truncate -s 400M "$dir/ext4.img"
  mke2fs -q -F -t ext4 -b 1024 -N $((n + 10000)) -d "$dir/src" "$dir/ext4.img"
  e2fsck -fyD "$dir/ext4.img" >/dev/null 2>&1 || [ $? -le 1 ]
  truncate -s 1G "$dir/xfs.img"
  mkfs.xfs -q -f -p "$dir/proto" "$dir/xfs.img"
  mkfs.fat -C -F 32 "$dir/fat32.img" $((256 * 1024)) >/dev/null
  mmd -i "$dir/fat32.img" ::/BIG
  mcopy -i "$dir/fat32.img" "$dir/src/big/"* ::/BIG/
  touch "$dir/done"
}

best() {  # best wall time in seconds of "$@" over $runs runs; output in $out
  local b=""
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > "$out"
    t1=$(date +%s.%N)
    b=$(awk -v a="$t0" -v z="$t1" -v b="$b" 'BEGIN { t = z - a; if (b == "" || t < b) b = t; printf "%.3f", b }')
  done
  echo "$b"
}

out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%-6s %7s  %12s  %12s  %14s\n' fs files "ls" "ls -l" "ls -l per file"
status=0
for n in 5000 50000; do
  make_images "$n"
  for fs in ext4 xfs fat32; do
    img="$store/$n/$fs.img"
    short=$(best "$build/vesk-shell" -d hd0="$img" -c "ls (hd0)/big/")
    long=$(best "$build/vesk-shell" -d hd0="$img" -c "ls -l (hd0)/big/")
    # Every file once, with its size ("%d\n" of its number).
    if ! awk -v n="$n" '
        NF == 3 { name = toupper($3); i = substr(name, 2, 7) + 0;
                  if (name in seen || $1 != length(i "") + 1) bad++; seen[name] = 1; files++ }
        END { exit !(files == n && !bad) }' "$out"; then
      echo "$fs: the long listing of $n files is wrong" >&2
      status=1
    fi
    per=$(awk -v t="$long" -v n="$n" 'BEGIN { printf "%.1f us", t / n * 1e6 }')
    printf '%-6s %7d  %11ss  %11ss  %14s\n' "$fs" "$n" "$short" "$long" "$per"
    if [ "$n" = 50000 ] && awk -v t="$long" 'BEGIN { exit !(t > 5) }'; then
      echo "$fs: ls -l of $n files took more than 5 s" >&2
      status=1
    fi
  done
done
exit $status
