# Shared by the read benchmarks (sourced, not run): builds vesk-shell and
# times a vesk command beside its peer in the same run.
#
#   compare LABEL 'VESK COMMAND' 'PEER COMMAND' [REPEAT]
#
# runs the two commands in turn, RUNS times each (default 5), standard
# output to /dev/null, each under /usr/bin/time; prints one row: the median
# wall and CPU (user + system) seconds of each side, the ratio of the
# medians (wall and CPU), and the median peak RSS of the vesk side (the
# median CPU seconds of each side are left in compare_cpu, "VESK PEER", for
# a caller that builds a row of its own from them). The
# commands are shell text (redirections allowed). With REPEAT, each run
# runs its command that many times and the figures are per command (for
# commands shorter than the clock's 10 ms). PIN=CPU runs both on that
# processor (taskset): on a shared machine one pinned processor keeps the
# two sides comparable.
#
# Needs GNU time (/usr/bin/time), taskset (util-linux) when PIN is set, awk.

bench_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RUNS=${RUNS:-5}

# vesk_shell BUILD_DIR: makes (if needed) and names a release vesk-shell.
vesk_shell() {
  local build=$1
  if [ ! -x "$build/vesk-shell" ]; then
    cmake -S "$bench_src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF >/dev/null
    cmake --build "$build" -j3 --target vesk-shell >/dev/null
  fi
  realpath "$build/vesk-shell"
}

# One run of shell text $1, $2 times (default 1): prints "wall cpu
# peak_kib", the times per command.
time_once() {
  local out repeat=${2:-1} text=$1
  out=$(mktemp)
  local pin=()
  [ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")
  [ "$repeat" -gt 1 ] && text="for _ in \$(seq $repeat); do $1; done"
  "${pin[@]}" /usr/bin/time -f '%e %U %S %M' -o "$out" bash -c "$text" >/dev/null
  awk -v r="$repeat" '{ printf "%.4f %.4f %d\n", $1 / r, ($2 + $3) / r, $4 }' "$out"
  rm -f "$out"
}

median() {  # numbers on stdin
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

compare_header() {
  printf '%-34s %9s %9s %9s %9s %7s %7s %9s\n' "row" "vesk wall" "vesk cpu" "peer wall" "peer cpu" \
    "wall x" "cpu x" "vesk RSS"
}

compare() {
  local label=$1 mine=$2 peer=$3 repeat=${4:-1}
  local a b
  a=$(mktemp)
  b=$(mktemp)
  time_once "$mine" >/dev/null  # warm up: images in the page cache
  time_once "$peer" >/dev/null
  for _ in $(seq "$RUNS"); do
    time_once "$mine" "$repeat" >>"$a"
    time_once "$peer" "$repeat" >>"$b"
  done
  local aw ac am bw bc
  aw=$(cut -d' ' -f1 "$a" | median)
  ac=$(cut -d' ' -f2 "$a" | median)
  am=$(cut -d' ' -f3 "$a" | median)
  bw=$(cut -d' ' -f1 "$b" | median)
  bc=$(cut -d' ' -f2 "$b" | median)
  awk -v l="$label" -v aw="$aw" -v ac="$ac" -v am="$am" -v bw="$bw" -v bc="$bc" 'BEGIN {
    wr = (bw > 0) ? aw / bw : 0
    cr = (bc > 0) ? ac / bc : 0
    printf "%-34s %8.4fs %8.4fs %8.4fs %8.4fs %6.2fx %6.2fx %6.1f MiB\n", l, aw, ac, bw, bc, wr, cr,
      am / 1024 }'
  compare_cpu="$ac $bc"
  rm -f "$a" "$b"
}
