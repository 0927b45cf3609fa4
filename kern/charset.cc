// UTF-16 to UTF-8 for the names that file systems store in UTF-16.
#include <vesk/charset.h>

extern "C" uint8_t *vesk_utf16_to_utf8(uint8_t *dest, const uint16_t *src, size_t n)
{
  for (size_t i = 0; i < n; i++) {
    uint32_t code = src[i];
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 == n)
        break;  // a high surrogate at the end gives nothing
      uint32_t low = src[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) {
        *dest++ = '?';
        continue;  // the next unit is converted on its own
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i++;
      *dest++ = (uint8_t) (0xF0 | (code >> 18));
      *dest++ = (uint8_t) (0x80 | ((code >> 12) & 0x3F));
      *dest++ = (uint8_t) (0x80 | ((code >> 6) & 0x3F));
      *dest++ = (uint8_t) (0x80 | (code & 0x3F));
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      *dest++ = '?';
    } else if (code < 0x80) {
      *dest++ = (uint8_t) code;
    } else if (code < 0x800) {
      *dest++ = (uint8_t) (0xC0 | (code >> 6));
      *dest++ = (uint8_t) (0x80 | (code & 0x3F));
    } else {
      *dest++ = (uint8_t) (0xE0 | (code >> 12));
      *dest++ = (uint8_t) (0x80 | ((code >> 6) & 0x3F));
      *dest++ = (uint8_t) (0x80 | (code & 0x3F));
    }
  }
  return dest;
}
