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

VESK_END_DECLS

#endif
