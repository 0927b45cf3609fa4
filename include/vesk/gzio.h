/* Deflate decompression: the in-memory decompressors that file-system drivers
   use on compressed extents and blocks, and the start-up of the gzip file
   filter (module "gzio"), which makes files compressed with gzip open as
   their decompressed contents. */
#ifndef VESK_GZIO_H
#define VESK_GZIO_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Inflates the zlib stream of in_size bytes at `in`: the first `off`
   decompressed bytes are decoded and dropped, then up to out_size bytes are
   stored in `out`. Returns the number stored (less than out_size only when
   the stream ends first) or -1 with the error state set. The Adler-32
   trailer is not examined. */
VESK_EXPORT vesk_ssize_t vesk_zlib_decompress(const void *in, uint64_t in_size, vesk_off_t off, void *out,
                                              uint64_t out_size);
/* The same for a raw deflate stream without header. */
VESK_EXPORT vesk_ssize_t vesk_deflate_decompress(const void *in, uint64_t in_size, vesk_off_t off, void *out,
                                                 uint64_t out_size);

VESK_EXPORT void vesk_gzio_init(void);
VESK_EXPORT void vesk_gzio_fini(void);

VESK_END_DECLS

#endif
