#!/bin/sh
# A replay program (the command given, with its emulator if any) must fail
# over an empty corpus folder and over a missing one, saying why: a replay
# over nothing would pass whatever its target does.
#   sh fuzz/replay_needs_inputs.sh [EMULATOR ...] REPLAY-PROGRAM
set -u
dir=$(mktemp -d) || exit 2
trap 'rmdir "$dir"' EXIT
for corpus in "$dir" "$dir/missing"; do
  out=$("$@" "$corpus" 2>&1)
  status=$?
  echo "$out"
  if [ "$status" -ne 1 ]; then
    echo "replay over $corpus exited with $status, not 1"
    exit 1
  fi
  case $out in
  *"holds no input"* | *"no such corpus folder"*) ;;
  *)
    echo "replay over $corpus did not say why it failed"
    exit 1
    ;;
  esac
done
