/* Character-set conversion shared by the file-system drivers. */
#ifndef VESK_CHARSET_H
#define VESK_CHARSET_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Converts n UTF-16 units in host order to UTF-8 at dest, adds no
   terminator and returns the end of the output: at most 3 bytes per unit.
   A surrogate pair gives its 4-byte sequence; a lone low surrogate, or a
   high one followed by another unit, gives '?'; a high surrogate as the last
   unit gives nothing. */
VESK_EXPORT uint8_t *vesk_utf16_to_utf8(uint8_t *dest, const uint16_t *src, size_t n);

/* UTF-8 and UCS-4 (arrays of 32-bit code points), from the modules
   library. Malformed UTF-8 never fails a conversion: each malformed
   sequence becomes one "?". A source size of SIZE_MAX means: up to the
   first NUL byte. */

/* Writes code's UTF-8 form between dest and destend: the number of bytes
   (1 to 4), -1 for a surrogate or a value above 0x1FFFFF (nothing
   written), -2 when the room is too small. */
VESK_EXPORT vesk_ssize_t vesk_encode_utf8_character(uint8_t *dest, uint8_t *destend,
                                                    uint32_t code);
/* Encodes count code points into destsize bytes, always ending with a NUL;
   returns the bytes before the NUL. What cannot be encoded becomes "?". */
VESK_EXPORT size_t vesk_ucs4_to_utf8(const uint32_t *src, size_t count, uint8_t *dest,
                                     size_t destsize);
VESK_EXPORT size_t vesk_get_num_of_utf8_bytes(const uint32_t *src, size_t count);
VESK_EXPORT char *vesk_ucs4_to_utf8_alloc(const uint32_t *src, size_t count);
/* 1 when valid (encoded surrogates and a truncated last sequence pass);
   a value above U+10FFFF or a stray byte fails. */
VESK_EXPORT int vesk_is_valid_utf8(const uint8_t *src, size_t srcsize);
/* Decodes at most destsize code points, up to the end of the source or its
   first NUL; *srcend (when given) receives the position after the last
   byte consumed. Returns the number stored. */
VESK_EXPORT size_t vesk_utf8_to_ucs4(uint32_t *dest, size_t destsize, const uint8_t *src,
                                     size_t srcsize, const uint8_t **srcend);
/* Decodes a NUL-terminated string into a new array; returns the number of
   code points, or -1 (with *out null) when memory runs out. */
VESK_EXPORT vesk_ssize_t vesk_utf8_to_ucs4_alloc(const char *text, uint32_t **out,
                                                 uint32_t **outend);
/* One step of the decoder: feeds a byte to the state (code being built,
   continuation bytes still expected); 1 accepted, 0 rejected. */
VESK_EXPORT int vesk_utf8_process(uint8_t byte, uint32_t *code, int *count);

VESK_END_DECLS

#endif
