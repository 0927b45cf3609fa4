#!/usr/bin/env bash
# What archive lookups and listings cost through vesk-shell, against GNU
# tar on the same archive and against an older vesk-shell (OLD_SHELL, a
# release build of the revision to compare with), in the same run:
# - first: `cat` of the first member of a 1 GiB tar of 14,618 files of
#   widely spread sizes (the whole archive is read to know which copy of
#   the name stands), against `tar -xOf` of the member, which reads to the
#   end too. Target: at most 1.5x tar's CPU.
# - cap: `ls -l` of a 2,000-file folder at the end of a tar of N more
#   names before it (VESK_BENCH_CAP, default "2000000 2100000"): user time
#   at each N, which must grow with N and no faster.
# - past: `cat` of a member after more names than the notes' table holds
#   (2,100,000 names before a 2,000-file folder, VESK_BENCH_PAST), against
#   `tar -xOf` of it (both read the archive to its end), and four `cat`s
#   of members there and at the start in one vesk-shell process against
#   the one: the later lookups go where the notes say (about 1x).
# - memory: `ls` of a folder of 2,000,000 files (peak RSS, GNU time).
# - listings: short `ls` of a folder of a 50,000-member tar (instructions,
#   callgrind, when valgrind is there) and `ls -l` of a 500,000-member tar
#   (time and peak RSS), against OLD_SHELL.
# - links: `ls -l` of a newc archive of N files in N/2 groups of two names
#   (VESK_BENCH_LINKS, default "20000 200000"; GNU cpio stores each
#   group's data with its last name, and ls -l opens the other too),
#   against `cpio -itv`, `bsdtar -tvf`, vesk-shell's `ls -l` of a newc
#   archive of N files without links, and OLD_SHELL at the first N (a
#   build that reads such a name's data from the archive's start takes
#   minutes at the second); then vesk-shell's CPU per name at each N,
#   which must stay about the same (10x the names, about 10x the cost).
# The tar archives are written by Python's tarfile (GNU format), the newc
# ones by GNU cpio from a tree, and kept in VESK_BENCH_DIR (default
# $TMPDIR/vesk-bench-archive) for the next run (about 4 GiB). Run by hand,
# not in CI:
#   OLD_SHELL=/path/to/old/vesk-shell bash bench/archive_lookup.sh [BUILD_DIR] [PART...]
# RUNS and PIN as in bench/compare.sh.
set -euo pipefail
. "$(dirname "$0")/compare.sh"
shell=$(vesk_shell "${1:-$bench_src/build-bench}")
shift $(($# > 0 ? 1 : 0))
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(first cap past memory listings links)
work=${VESK_BENCH_DIR:-${TMPDIR:-/tmp}/vesk-bench-archive}
mkdir -p "$work"
old=${OLD_SHELL:-}

make_tar() {  # KIND: $work/KIND.tar (see the kinds below)
  [ -s "$work/$1.tar" ] && return
  /usr/bin/python3 - "$1" "$work/$1.tar.tmp" <<'PY'
import io, random, sys, tarfile
kind, out = sys.argv[1], sys.argv[2]
data = {}
def add(tf, name, size):
    ti = tarfile.TarInfo(name)
    ti.size, ti.mtime, ti.mode = size, 1600000000, 0o644
    if size and size not in data:
        data.clear()
        data[size] = bytes([65 + size % 26]) * size
    tf.addfile(ti, io.BytesIO(data[size]) if size else None)
with tarfile.open(out, "w", format=tarfile.GNU_FORMAT) as tf:
    if kind == "gib":  # about 1 GiB in 14,618 files
        r = random.Random(1)
        sizes = [int(r.lognormvariate(9, 2.2)) for _ in range(14618)]
        scale = (1 << 30) / sum(sizes)
        for i, s in enumerate(sizes):
            add(tf, "d%02d/file-%05d" % (i % 50, i), int(s * scale))
    elif kind.startswith("flat"):  # N empty files in /big, N/10 in /small
        n = int(kind[4:])
        for i in range(n // 10):
            add(tf, "small/entry-%07d" % i, 1)
        for i in range(n):
            add(tf, "big/entry-%07d" % i, 1)
    elif kind.startswith("tail"):  # N names, then a 2,000-file folder
        n = int(kind[4:])
        for i in range(n):
            add(tf, "pre/%03d/entry-%07d" % (i % 1000, i), 0)
        for i in range(2000):
            add(tf, "end/entry-%04d" % i, 10)
PY
  mv "$work/$1.tar.tmp" "$work/$1.tar"
}

make_newc() {  # KIND N: $work/KIND-N.cpio, /big of N files ("I\n" each), by GNU cpio
  local kind=$1 n=$2 src="$work/$1-$2.src"
  [ -s "$work/$kind-$n.cpio" ] && return
  rm -rf "$src"
  mkdir -p "$src/big"
  /usr/bin/python3 - "$kind" "$n" "$src/big" <<'PY'
import os, sys
kind, n, big = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for i in range(n // 2 if kind == "linked" else n):
    first = os.path.join(big, "F%07d.TXT" % i)
    with open(first, "w") as f:
        f.write("%d\n" % i)
    if kind == "linked":  # a second name of the same file
        os.link(first, os.path.join(big, "G%07d.TXT" % i))
PY
  (cd "$src" && find big | cpio -o --quiet -H newc) >"$work/$kind-$n.cpio.tmp"
  rm -rf "$src"
  mv "$work/$kind-$n.cpio.tmp" "$work/$kind-$n.cpio"
}

cpu_median() {  # SHELL TEXT: the median CPU seconds of RUNS runs
  for _ in $(seq "$RUNS"); do time_once "$1" | cut -d' ' -f2; done | median
}

run() {  # SHELL TAR COMMAND: vesk-shell with the tar as hd0
  "$1" -d hd0="$2" -c "$3"
}

peak() {  # SHELL TAR COMMAND: "user-seconds peak-MiB"
  /usr/bin/time -f '%U %M' -o "$work/time" "$1" -d hd0="$2" -c "$3" >/dev/null
  awk '{ printf "%.2f s user %7.1f MiB\n", $1, $2 / 1024 }' "$work/time"
}

for part in "${parts[@]}"; do
  case $part in
  first)
    make_tar gib
    run "$shell" "$work/gib.tar" 'cat (hd0)/d00/file-00000' | cmp -s - <(tar -xOf "$work/gib.tar" d00/file-00000) \
      || { echo "vesk-shell reads the first member wrong" >&2; exit 1; }
    compare_header
    compare "first member vs tar -xOf" "'$shell' -d hd0='$work/gib.tar' -c 'cat (hd0)/d00/file-00000'" \
      "tar -xOf '$work/gib.tar' d00/file-00000"
    [ -n "$old" ] && compare "first member vs old vesk-shell" \
      "'$shell' -d hd0='$work/gib.tar' -c 'cat (hd0)/d00/file-00000'" \
      "'$old' -d hd0='$work/gib.tar' -c 'cat (hd0)/d00/file-00000'"
    ;;
  cap)
    for n in ${VESK_BENCH_CAP:-2000000 2100000}; do
      make_tar "tail$n"
      lines=$(run "$shell" "$work/tail$n.tar" 'ls -l (hd0)/end' | grep -c '^10 ')
      [ "$lines" = 2000 ] || { echo "ls -l lists $lines files of 10 bytes, not 2000" >&2; exit 1; }
      echo "ls -l of /end after $n names: $(peak "$shell" "$work/tail$n.tar" 'ls -l (hd0)/end')"
    done
    ;;
  past)
    n=${VESK_BENCH_PAST:-2100000}
    make_tar "tail$n"
    a="$work/tail$n.tar"
    four='cat (hd0)/end/entry-1999; cat (hd0)/end/entry-0000; cat (hd0)/pre/000/entry-0000000; cat (hd0)/end/entry-1000'
    run "$shell" "$a" 'cat (hd0)/end/entry-1999' | cmp -s - <(tar -xOf "$a" end/entry-1999) \
      || { echo "vesk-shell reads end/entry-1999 wrong" >&2; exit 1; }
    [ "$(run "$shell" "$a" "$four" | wc -c)" = 30 ] || { echo "the four cats read wrong" >&2; exit 1; }
    compare_header
    compare "cat past $n names vs tar -xOf" "'$shell' -d hd0='$a' -c 'cat (hd0)/end/entry-1999'" \
      "tar -xOf '$a' end/entry-1999"
    compare "four cats vs one, past $n names" "'$shell' -d hd0='$a' -c '$four'" \
      "'$shell' -d hd0='$a' -c 'cat (hd0)/end/entry-1999'"
    [ -n "$old" ] && compare "cat past $n names vs old vesk-shell" \
      "'$shell' -d hd0='$a' -c 'cat (hd0)/end/entry-1999'" "'$old' -d hd0='$a' -c 'cat (hd0)/end/entry-1999'"
    ;;
  memory)
    make_tar flat2000000
    echo "ls of 2,000,000 files: $(peak "$shell" "$work/flat2000000.tar" 'ls (hd0)/big')"
    echo "ls -l of 2,000,000 files: $(peak "$shell" "$work/flat2000000.tar" 'ls -l (hd0)/big')"
    ;;
  listings)
    make_tar flat50000
    make_tar flat500000
    for s in "$shell" ${old:+"$old"}; do
      echo "== $s"
      if command -v valgrind >/dev/null; then
        valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$s" -d hd0="$work/flat50000.tar" \
          -c 'ls (hd0)/small' >/dev/null 2>"$work/cg.err"
        echo "ls of /small (5,000 of 55,000 members): $(sed -n 's/.*Collected : //p' "$work/cg.err") instructions"
      fi
      echo "ls -l of /big (500,000 of 550,000 members): $(peak "$s" "$work/flat500000.tar" 'ls -l (hd0)/big')"
    done
    ;;
  links)
    read -r -a counts <<<"${VESK_BENCH_LINKS:-20000 200000}"
    compare_header
    for n in "${counts[@]}"; do
      make_newc linked "$n"
      make_newc plain "$n"
      a="$work/linked-$n.cpio"
      # Every name listed once, with the size of its file's data.
      run "$shell" "$a" 'ls -l (hd0)/big' | awk -v n="$n" '
          NF >= 2 { i = substr($NF, 2, 7) + 0; if ($1 != length(i "") + 1 || $NF in seen) bad++
                    seen[$NF] = 1; files++ }
          END { exit !(files == n && !bad) }' \
        || { echo "ls -l of $n linked names is wrong" >&2; exit 1; }
      older=$old
      [ "$n" = "${counts[0]}" ] || older=""
      if [ -n "$older" ] && ! cmp -s <(run "$shell" "$a" 'ls -l (hd0)/big') <(run "$older" "$a" 'ls -l (hd0)/big'); then
        echo "ls -l of $n linked names differs from the old vesk-shell's" >&2
        exit 1
      fi
      mine="'$shell' -d hd0='$a' -c 'ls -l (hd0)/big'"
      compare "ls -l $n linked vs cpio -itv" "$mine" "cpio -itv --quiet <'$a'"
      compare "ls -l $n linked vs bsdtar -tvf" "$mine" "bsdtar -tvf '$a'"
      compare "ls -l $n linked vs $n unlinked" "$mine" \
        "'$shell' -d hd0='$work/plain-$n.cpio' -c 'ls -l (hd0)/big'"
      [ -n "$older" ] && compare "ls -l $n linked vs old vesk-shell" "$mine" \
        "'$older' -d hd0='$a' -c 'ls -l (hd0)/big'"
    done
    # The CPU per name, and (callgrind, when valgrind is there) the
    # instructions per name, which a busy machine does not blur.
    first_per="" first_ins=""
    for n in "${counts[@]}"; do
      cpu=$(cpu_median "'$shell' -d hd0='$work/linked-$n.cpio' -c 'ls -l (hd0)/big'")
      per=$(awk -v c="$cpu" -v n="$n" 'BEGIN { printf "%.3f", c / n * 1e6 }')
      [ -n "$first_per" ] || first_per=$per
      echo "ls -l of $n linked names: $cpu s CPU, $per us a name," \
        "$(awk -v a="$per" -v b="$first_per" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }') that at ${counts[0]}"
      command -v valgrind >/dev/null || continue
      for kind in linked plain; do
        valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$shell" -d hd0="$work/$kind-$n.cpio" \
          -c 'ls -l (hd0)/big' >/dev/null 2>"$work/cg.err"
        ins=$(sed -n 's/.*Collected : //p' "$work/cg.err")
        per=$(awk -v i="$ins" -v n="$n" 'BEGIN { printf "%.0f", i / n }')
        [ "$kind" = plain ] || [ -n "$first_ins" ] || first_ins=$per
        echo "  $kind: $ins instructions, $per a name$( [ "$kind" = linked ] &&
          awk -v a="$per" -v b="$first_ins" 'BEGIN { printf ", %.2fx that at the first count", a / b }')"
      done
    done
    ;;
  esac
done
