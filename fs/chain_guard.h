// The loop check for walks along on-disk links (sibling chains, hash
// chains, leaf chains, extension and continuation chains, child links of
// a tree): fed the address of every link in walk order, it refuses an
// address that closes a loop. It keeps one saved address whose distance
// from the walk's head doubles (Brent's method), so a loop of n links
// entered after m others is found within 2 max(m + 2, n) + n links, at no
// cost in memory.
//
// An optional cap bounds the links of one walk as well, for chains whose
// length the format limits (or whose every link costs a read): a chain
// longer than the cap is refused as a loop is, and over_cap() tells the
// two apart for the message.
//
//   chain_guard guard;              // loops only
//   chain_guard guard(max_links);   // loops, and at most max_links links
//   for (uint64_t b = first; b; b = next_of(b))
//     if (!guard.next(b))
//       return guard.over_cap() ? vesk_corrupt_value("links", guard.taken, max_links, ...)
//                               : vesk_corrupt("... loops at %llu", b);
//
// A guard in zeroed memory has no cap, but its saved address is taken
// only once: give it chain_guard{} (or chain_guard(cap)) before a walk.
#ifndef VESK_FS_CHAIN_GUARD_H
#define VESK_FS_CHAIN_GUARD_H 1

#include <cstdint>

namespace vesk_fs_internal {

struct chain_guard {
  uint64_t saved = 0;
  uint64_t steps = 0;  // since `saved` was taken
  uint64_t window = 1;
  uint64_t taken = 0;  // links fed so far
  uint64_t cap = 0;    // most links a walk may take; 0: no cap
  bool started = false;

  chain_guard() = default;
  explicit chain_guard(uint64_t max_links) : cap(max_links) {}

  // False when `address` repeats the saved one (the chain loops), or when
  // it would be link cap + 1.
  bool next(uint64_t address)
  {
    taken++;
    if (over_cap())
      return false;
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

  // After next() refused: the cap, not a loop, ended the walk.
  bool over_cap() const { return cap != 0 && taken > cap; }
};

}  // namespace vesk_fs_internal

#endif
