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
# - memory: `ls` of a folder of 2,000,000 files (peak RSS, GNU time).
# - listings: short `ls` of a folder of a 50,000-member tar (instructions,
#   callgrind, when valgrind is there) and `ls -l` of a 500,000-member tar
#   (time and peak RSS), against OLD_SHELL.
# The archives are written by Python's tarfile (GNU format) and kept in
# VESK_BENCH_DIR (default $TMPDIR/vesk-bench-archive) for the next run
# (about 4 GiB). Run by hand, not in CI:
#   OLD_SHELL=/path/to/old/vesk-shell bash bench/archive_lookup.sh [BUILD_DIR] [PART...]
# RUNS and PIN as in bench/compare.sh.
set -euo pipefail
. "$(dirname "$0")/compare.sh"
shell=$(vesk_shell "${1:-$bench_src/build-bench}")
shift $(($# > 0 ? 1 : 0))
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(first cap memory listings)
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
  esac
done
