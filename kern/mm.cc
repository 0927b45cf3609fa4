// Allocators that report failure through the error state.
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "mm_internal.h"

#include <cstdint>
#include <cstdlib>

extern "C" {

// The one call from the allocators up into another layer: owners release
// cipher handles with vesk_free (the interface has no close for them), and
// the cipher library's state behind a handle (its key schedule among it)
// must be closed and wiped with it. lib/gcry.cc installs the observer once
// it records a handle; it answers in constant time (two hash look-ups), so
// every vesk_free stays cheap however many handles are in use.
void (*vesk_mm_release_observer)(void *block) = nullptr;

// Blocks come from the C library's allocator as it gives them. The buffers
// that the host's copy from its page cache lands in, where a block 16 bytes
// past a cache line (where malloc puts large ones) can cost several times
// more, are aligned by whoever makes them (the disk core's cache blocks, a
// file's read-ahead window): asking the allocator for an alignment carves
// and frees on every call, which every small-file open and every listing
// would pay.
void *vesk_malloc(size_t size)
{
  void *p = std::malloc(size);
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
  void *p = std::calloc(count, size);
  if (!p)
    vesk_error(vesk_err_nomem, "out of memory");
  return p;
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
  return p;
}

void vesk_free(void *block)
{
  if (block && vesk_mm_release_observer)
    vesk_mm_release_observer(block);
  std::free(block);
}

}
