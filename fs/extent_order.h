// Extent records in file order: each begins where the one before it
// ends, or after it. A search by halves, or a scan that takes the last
// record beginning at or before a block, relies on it: a list out of
// order or overlapping is damage, to be refused whichever block is
// sought, never read as whichever record a search meets first (the blocks
// of a record out of place would read as a hole).
//
//   const extent_disorder d = find_extent_disorder(count, [&](size_t i, uint64_t *offset,
//                                                              uint64_t *length) { ... });
//   if (d.index < count)
//     return vesk_corrupt("... extent at file block %llu begins before the one before it "
//                         "ends, at %llu", d.offset, d.end);
#ifndef VESK_FS_EXTENT_ORDER_H
#define VESK_FS_EXTENT_ORDER_H 1

#include <cstddef>
#include <cstdint>

namespace vesk_fs_internal {

struct extent_disorder {
  size_t index;     // the first record that begins too early; the count when none does
  uint64_t offset;  // its first file block
  uint64_t end;     // the file block the record before it ends at
};

// span(i, &offset, &length) gives record i's first file block and its
// length in blocks.
template <typename Span>
extent_disorder find_extent_disorder(size_t count, Span &&span)
{
  uint64_t end = 0;
  for (size_t i = 0; i < count; i++) {
    uint64_t offset = 0, length = 0;
    span(i, &offset, &length);
    if (i > 0 && offset < end)
      return {i, offset, end};
    end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
  }
  return {count, 0, end};
}

}  // namespace vesk_fs_internal

#endif
