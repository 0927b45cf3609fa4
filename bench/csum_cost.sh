# Shared by the benchmarks of what metadata checksums cost a long listing
# (sourced, not run): the tree of one large directory, the instructions of
# one `ls -l` of it through vesk-shell counted by callgrind (valgrind), and
# the report of two counts with the check that both listings are whole and
# the same.
#
#   csum_cost_setup TOOL...      the work folder ($work: VESK_BENCH_KEEP,
#                                or a temporary one), the tools checked
#   csum_cost_tree ENTRIES       $work/src/big: ENTRIES entries (every 50th
#                                a directory, every 50th offset by 25 a
#                                symbolic link, the rest files of 0 to 9,000
#                                bytes), all times fixed; $work/proto, the
#                                same tree as an mkfs.xfs prototype file
#   csum_cost_count RUN SHELL IMAGE
#                                instructions of `ls -l (hd0)/big/` by the
#                                vesk-shell SHELL on IMAGE; its output in
#                                $work/RUN.ls, its errors in $work/RUN.err,
#                                callgrind's file in $work/RUN.out
#   csum_cost_report TITLE ENTRIES LABEL_A RUN_A COUNT_A LABEL_B RUN_B COUNT_B
#                                both counts and B over A; fails when a
#                                listing printed errors, is short, or they
#                                differ (VESK_BENCH_ANNOTATE=1 adds
#                                callgrind_annotate's top functions)
#
# VESK_BENCH_KEEP=DIR keeps the images and callgrind's files in DIR for a
# closer look (callgrind_annotate --inclusive=yes --tree=caller DIR/RUN.out).

csum_cost_setup() {
  for tool in valgrind callgrind_annotate "$@"; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 1; }
  done
  if [ -n "${VESK_BENCH_KEEP:-}" ]; then
    work=$VESK_BENCH_KEEP
    rm -rf "$work/src"
    mkdir -p "$work"
  else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
  fi
}

csum_cost_tree() {
  mkdir -p "$work/src/big"
  /usr/bin/python3 - "$work" "$1" <<'EOF'
import os, sys
work, n = sys.argv[1], int(sys.argv[2])
d = os.path.join(work, "src", "big")
proto = ["/dummy", "0 0", "d--755 0 0", "big d--755 0 0"]
for i in range(n):
    name = "entry%05d" % i
    path = os.path.join(d, name)
    if i % 50 == 0:
        os.mkdir(path)
        proto += ["%s d--755 0 0" % name, "$"]
    elif i % 50 == 25:
        os.symlink("entry%05d" % (i - 1), path)
        proto.append("%s l--777 0 0 entry%05d" % (name, i - 1))
    else:
        with open(path, "wb") as f:
            f.write(bytes((i * 7 + k) & 0xFF for k in range((i * 37) % 9000)))
        proto.append("%s ---644 0 0 %s" % (name, path))
    os.utime(path, (1700000000 + i, 1700000000 + i), follow_symlinks=False)
os.utime(d, (1700000000, 1700000000))
with open(os.path.join(work, "proto"), "w") as f:
    f.write("\n".join(proto + ["$", "$"]) + "\n")
EOF
}

csum_cost_count() {
  valgrind --tool=callgrind --callgrind-out-file="$work/$1.out" --log-file="$work/$1.valgrind" \
    "$2" -d hd0="$3" -c 'ls -l (hd0)/big/' >"$work/$1.ls" 2>"$work/$1.err"
  sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$work/$1.out"
}

csum_cost_report() {
  local title=$1 entries=$2 label_a=$3 run_a=$4 a=$5 label_b=$6 run_b=$7 b=$8 status=0 run
  for run in "$run_a" "$run_b"; do
    if [ -s "$work/$run.err" ]; then
      echo "$0: the listing of $run printed errors:" >&2
      head -5 "$work/$run.err" >&2
      status=1
    fi
  done
  if [ "$(grep -c . "$work/$run_b.ls")" -lt "$entries" ]; then
    echo "$0: the listing has $(grep -c . "$work/$run_b.ls") lines, not $entries" >&2
    status=1
  fi
  if ! cmp -s "$work/$run_a.ls" "$work/$run_b.ls"; then
    echo "$0: the two listings differ" >&2
    status=1
  fi
  printf '%s of %d entries, instructions (callgrind):\n' "$title" "$entries"
  printf '  %-22s %14d\n' "$label_a:" "$a" "$label_b:" "$b"
  awk -v b="$b" -v a="$a" 'BEGIN { printf "  ratio: %.3fx\n", b / a }'
  if [ "${VESK_BENCH_ANNOTATE:-0}" != 0 ]; then
    callgrind_annotate "$work/$run_b.out" 2>/dev/null | head -40
    callgrind_annotate "$work/$run_a.out" 2>/dev/null | head -40
  fi
  return $status
}
