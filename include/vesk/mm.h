/* Allocation that reports failure through the error state ("out of
   memory", code 3) instead of ending the program. */
#ifndef VESK_MM_H
#define VESK_MM_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

VESK_EXPORT void *vesk_malloc(size_t size);
VESK_EXPORT void *vesk_zalloc(size_t size);
VESK_EXPORT void *vesk_calloc(size_t count, size_t size);
VESK_EXPORT void *vesk_realloc(void *block, size_t size);
VESK_EXPORT void vesk_free(void *block);

VESK_END_DECLS

/* Hosted C++ only: freestanding module code has no standard library. */
#if defined(__cplusplus) && __STDC_HOSTED__
#include <memory>
/* Owner of a block from vesk_malloc and friends. */
struct vesk_free_deleter {
  void operator()(void *p) const { vesk_free(p); }
};
template <typename T>
using vesk_unique_ptr = std::unique_ptr<T, vesk_free_deleter>;
#endif

#endif
