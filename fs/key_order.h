// Keys in a tree node rise strictly from entry to entry. Every search in
// a node relies on it, whether it halves the entries (Btrfs) or stops at
// the first key above the one sought (ReiserFS, the XFS block map): in a
// node out of order a search goes past entries the node holds, to another
// child or to none, and what it answers is another entry's or nothing (a
// file read as a hole, a directory entry listed without its inode). Such
// a node is damage, refused where the node is read (or read from another
// copy where the format keeps one), never searched:
//
//   const size_t i = first_key_out_of_order(count, [&](size_t j) {
//     return compare(key_of(j - 1), key_of(j)) < 0;
//   });
//   if (i < count)
//     return vesk_corrupt("... key %zu ... does not follow ...", i, ...);
//
// A driver that keeps nodes it has checked checks each once, as it reads
// it, not at every search.
#ifndef VESK_FS_KEY_ORDER_H
#define VESK_FS_KEY_ORDER_H 1

#include <cstddef>

namespace vesk_fs_internal {

// The first entry i (from 1) whose key does not rise above the one before
// it (rises(i) false), or count when every key rises.
template <typename Rises>
size_t first_key_out_of_order(size_t count, Rises &&rises)
{
  for (size_t i = 1; i < count; i++)
    if (!rises(i))
      return i;
  return count;
}

}  // namespace vesk_fs_internal

#endif
