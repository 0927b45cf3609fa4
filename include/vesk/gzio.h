/* Deflate decompression: the in-memory decompressors that file-system drivers
   use on compressed extents and blocks, and the start-up of the gzip file
   filter (module "gzio"), which makes files compressed with gzip open as
   their decompressed contents. */
#ifndef VESK_GZIO_H
#define VESK_GZIO_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Inflates part of the zlib stream of in_size bytes at `in`: the first
   `off` decompressed bytes are decoded and dropped, then up to out_size
   bytes are stored in `out`; the stream may go on past them. Returns the
   number stored (less than out_size only when the stream ends first) or -1
   with the error state set. The Adler-32 trailer is compared when the
   decoding reaches the end of the stream. */
VESK_EXPORT vesk_ssize_t vesk_zlib_decompress(const void *in, uint64_t in_size, vesk_off_t off, void *out,
                                              uint64_t out_size);
/* The same for a raw deflate stream without header. */
VESK_EXPORT vesk_ssize_t vesk_deflate_decompress(const void *in, uint64_t in_size, vesk_off_t off, void *out,
                                                 uint64_t out_size);

/* Inflates the whole zlib stream at `in` into `out`, which has room for
   `room` bytes: for chunks whose decoded size the format bounds (a
   compressed block, extent or chunk decoded at once). Returns the number
   of bytes the stream decodes to, its Adler-32 compared; a stream that has
   not ended when the room is full, or whose input ends first, is damaged:
   -1 with error 26 (vesk_err_decompress). */
VESK_EXPORT vesk_ssize_t vesk_zlib_decompress_whole(const void *in, uint64_t in_size, void *out, uint64_t room);
/* The same for a raw deflate stream without header. */
VESK_EXPORT vesk_ssize_t vesk_deflate_decompress_whole(const void *in, uint64_t in_size, void *out,
                                                       uint64_t room);

VESK_EXPORT void vesk_gzio_init(void);
VESK_EXPORT void vesk_gzio_fini(void);

VESK_END_DECLS

#endif
