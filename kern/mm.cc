// Allocators that report failure through the error state.
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "mm_internal.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Blocks of a page or more start on a 64-byte boundary (a cache line):
// they are what the disk core and the drivers read into, and the host
// kernel's copy from its page cache into a buffer that starts 8 or 16
// bytes past a boundary (where malloc puts large blocks) runs several
// times slower on some processors than into an aligned one. Smaller
// blocks keep malloc's own alignment and cost.
constexpr size_t aligned_from = 4096;
constexpr size_t block_alignment = 64;

bool aligned(const void *p) { return ((uintptr_t) p & (block_alignment - 1)) == 0; }

void *allocate(size_t size)
{
  if (size < aligned_from)
    return std::malloc(size);
  // aligned_alloc wants a multiple of the alignment.
  if (size > SIZE_MAX - (block_alignment - 1))
    return nullptr;
  return std::aligned_alloc(block_alignment, (size + block_alignment - 1) & ~(block_alignment - 1));
}

}  // namespace

extern "C" {

// The one call from the allocators up into another layer: owners release
// cipher handles with vesk_free (the interface has no close for them), and
// the cipher library's state behind a handle (its key schedule among it)
// must be closed and wiped with it. lib/gcry.cc installs the observer once
// it records a handle; it answers in constant time (two hash look-ups), so
// every vesk_free stays cheap however many handles are in use.
void (*vesk_mm_release_observer)(void *block) = nullptr;

void *vesk_malloc(size_t size)
{
  void *p = allocate(size);
  if (!p)
    vesk_error(vesk_err_nomem, "out of memory");
  return p;
}

void *vesk_zalloc(size_t size)
{
  void *p = vesk_malloc(size);
  if (p)
    vesk_memset(p, 0, size);
  return p;
}

void *vesk_calloc(size_t count, size_t size)
{
  if (size && count > SIZE_MAX / size) {
    vesk_error(vesk_err_nomem, "out of memory");
    return nullptr;
  }
  if (count * size < aligned_from) {
    void *p = std::calloc(count, size);
    if (!p)
      vesk_error(vesk_err_nomem, "out of memory");
    return p;
  }
  return vesk_zalloc(count * size);
}

void *vesk_realloc(void *block, size_t size)
{
  // A size of 0 still yields a block: realloc would free the old one and
  // return null, which callers would take for a failure with the block kept.
  void *p = std::realloc(block, size ? size : 1);
  if (!p) {
    vesk_error(vesk_err_nomem, "out of memory");
    return nullptr;
  }
  // realloc keeps only malloc's alignment: a block that grew to a page or
  // more, or moved, is moved again to a boundary. Failing that it stays
  // where it is, slower to read into but whole.
  if (size >= aligned_from && !aligned(p)) {
    if (void *q = allocate(size)) {
      vesk_memcpy(q, p, size);
      std::free(p);
      p = q;
    }
  }
  return p;
}

void vesk_free(void *block)
{
  if (block && vesk_mm_release_observer)
    vesk_mm_release_observer(block);
  std::free(block);
}

}
