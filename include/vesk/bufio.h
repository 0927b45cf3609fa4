/* The buffered reader: wraps an open file so that many small reads reach
   it as few reads of whole aligned blocks. Applied only by callers that
   ask for it. */
#ifndef VESK_BUFIO_H
#define VESK_BUFIO_H 1

#include <vesk/types.h>
#include <vesk/file.h>

VESK_BEGIN_DECLS

/* size: the wanted block size (0 = 8192, at most 1 MiB, rounded up to a
   power of two, at most the inner size). Null when memory runs out; the
   inner file then stays open and the caller's. */
VESK_EXPORT struct vesk_file *vesk_bufio_open(struct vesk_file *file, uint64_t size);
/* vesk_file_open, then vesk_bufio_open; null (with the error) when either
   fails. */
VESK_EXPORT struct vesk_file *vesk_buffile_open(const char *name, unsigned type, uint64_t size);

VESK_END_DECLS

#endif
