// A loop check for walks along on-disk links (sibling chains, hash chains,
// extension and extent chains): fed the address of every link in walk
// order, it reports the first address that closes a loop. It keeps one
// saved address whose distance from the walk's head doubles (Brent's
// method), so a loop of length n entered after m links is found within
// m + 2n steps, at no cost in memory.
#ifndef VESK_FS_CHAIN_GUARD_H
#define VESK_FS_CHAIN_GUARD_H 1

#include <cstdint>

namespace vesk_fs_internal {

struct chain_guard {
  uint64_t saved = 0;
  uint64_t steps = 0;  // since `saved` was taken
  uint64_t window = 1;
  bool started = false;

  // False when `address` repeats the saved one: the chain loops.
  bool next(uint64_t address)
  {
    if (started && address == saved)
      return false;
    if (!started || steps == window) {
      saved = address;
      window <<= 1;
      steps = 0;
      started = true;
    }
    steps++;
    return true;
  }
};

}  // namespace vesk_fs_internal

#endif
