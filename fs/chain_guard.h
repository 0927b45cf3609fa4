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

#include "../kern/corrupt.h"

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

  // After next() refused for a loop: how many links the loop has (the
  // address refused came back after exactly that many).
  uint64_t loop_length() const { return steps; }
};

// Where a chain first comes back to a link it passed, known before a
// reader that follows the same chain gets there: the reader never hands
// out the same link twice (a file's cluster read again, a directory's
// entries listed again), and needs no memory per link to be sure.
//
// The scout walks the chain ahead of the reader with a chain_guard. A
// chain whose first repeat is link j (the head is link 0) is refused by
// the guard by link 3j + 3, so a scout that has gone that far has seen
// every loop closing at or before j. When the guard refuses, the scout
// takes the loop's length from it and walks from the head once more with
// two cursors that many links apart, which meet where the loop begins:
// repeat is then exactly the first link that repeats an earlier one.
//
// The reader, before it takes link `index`:
//   if (int r = scout.repeats(index, next_of))
//     return r < 0 ? <the error next_of set>
//                  : chain_loops_back(scout, "cluster chain", "cluster");
// where next_of(address, &following) gives 1 and the link after `address`,
// 0 where the chain ends (or is not to be followed further: the reader
// meets that itself), -1 on a failure (error state set). The chain must
// read the same while the scout lives. A reader asks only at a link that
// could repeat one (not at one above every link before it, say): the
// first that does is such a link.
struct chain_scout {
  uint64_t head = 0;
  uint64_t at = 0;       // the address of link `reached`
  uint64_t reached = 0;  // the last link fed to the guard
  chain_guard guard;
  bool ended = false;            // no loop: the chain ends at link `reached`
  uint64_t repeat = UINT64_MAX;  // the first link that repeats an earlier one
  uint64_t repeat_address = 0;   // its address

  chain_scout() = default;
  explicit chain_scout(uint64_t head_address) : head(head_address), at(head_address)
  {
    guard.next(head_address);
  }

  // Whether link `index` repeats a link before it: 1 when it does (or a
  // link before it did), 0 when not, -1 when next_of failed.
  template <typename NextOf>
  int repeats(uint64_t index, NextOf &&next_of)
  {
    if (ahead_of(index, next_of) < 0)
      return -1;
    return index >= repeat ? 1 : 0;
  }

  // Walks on until every loop closing at or before link `index` is
  // known; 0, or -1 when next_of failed.
  template <typename NextOf>
  int ahead_of(uint64_t index, NextOf &&next_of)
  {
    const uint64_t goal = index > (UINT64_MAX - 3) / 3 ? UINT64_MAX : 3 * index + 3;
    while (!ended && repeat == UINT64_MAX && reached < goal) {
      uint64_t following;
      int r = next_of(at, &following);
      if (r <= 0) {
        ended = r == 0;
        return r;
      }
      at = following;
      reached++;
      if (!guard.next(at))
        return find_repeat(next_of);
    }
    return 0;
  }

 private:
  // The loop is guard.loop_length() links long: a cursor that many links
  // ahead of another from the head meets it at the loop's first link.
  // Should the chain read otherwise now (it must not), the link the guard
  // refused stands: it did repeat the guard's saved one.
  template <typename NextOf>
  int find_repeat(NextOf &next_of)
  {
    repeat = reached;
    repeat_address = at;
    const uint64_t length = guard.loop_length();
    uint64_t lead = head, trail = head;
    for (uint64_t i = 0; i < length; i++) {
      int r = next_of(lead, &lead);
      if (r <= 0)
        return r;
    }
    for (uint64_t begins = 0;; begins++) {
      if (lead == trail) {
        repeat = begins + length;
        repeat_address = trail;
        return 0;
      }
      if (begins + length >= reached)
        return 0;
      int r = next_of(lead, &lead);
      if (r > 0)
        r = next_of(trail, &trail);
      if (r <= 0)
        return r;
    }
  }
};

// A scout made at the first link that asks (a reader whose chain climbs
// never does), from the head it is asked for; one made for another head
// is made anew, and reset() forgets it (when the chain may read otherwise
// now: after a write).
struct lazy_scout {
  chain_scout scout;
  bool made = false;

  void reset() { made = false; }

  // chain_scout::repeats, of the chain from `head`.
  template <typename NextOf>
  int repeats(uint64_t head, uint64_t index, NextOf &&next_of)
  {
    if (!made || scout.head != head) {
      scout = chain_scout(head);
      made = true;
    }
    return scout.repeats(index, next_of);
  }
};

// The refusal of a chain the scout found coming back, in the funnel:
// "<chain> loops back to <unit> <address> after <count> <unit>s", the
// count being the links before the one that repeats ("cluster chain loops
// back to cluster 4 after 3 clusters").
inline int chain_loops_back(const chain_scout &scout, const char *chain, const char *unit)
{
  return vesk_corrupt("%s loops back to %s %llu after %llu %s%s", chain, unit,
                      (unsigned long long) scout.repeat_address,
                      (unsigned long long) scout.repeat, unit, scout.repeat == 1 ? "" : "s");
}

}  // namespace vesk_fs_internal

#endif
