// Names and labels stored as UTF-16 (either byte order) or Latin-1, as
// UTF-8 text. UTF-16 goes through the exported converter
// vesk_utf16_to_utf8, so every driver shows a name alike:
// - a surrogate pair gives the 4-byte sequence of its code point;
// - an unpaired surrogate gives '?': a low one on its own, a high one
//   followed by any other unit (which is then converted on its own);
// - a high surrogate as the last unit gives nothing.
// A UTF-16 unit gives at most 3 bytes (a pair 4 bytes for its 2 units), a
// Latin-1 byte at most 2: utf8_room_utf16 and utf8_room_latin1 are the
// worst case, to which the terminating NUL adds one.
//
// text_end::at_nul ends the text at the first 0 unit or byte, for fields
// padded with zeros; text_end::whole converts all of it (a 0 unit then
// gives a NUL byte, which ends the C text as well, after the bytes before).
#ifndef VESK_FS_TEXT_H
#define VESK_FS_TEXT_H 1

#include <vesk/byteorder.h>
#include <vesk/charset.h>
#include <vesk/err.h>
#include <vesk/mm.h>

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(hidden)

namespace vesk_fs_internal {

enum class utf16_order { little, big };
enum class text_end { whole, at_nul };

constexpr size_t utf8_room_utf16(size_t units) { return 3 * units; }
constexpr size_t utf8_room_latin1(size_t bytes) { return 2 * bytes; }

// The units (or bytes) text_end lets through.
inline size_t utf16_units(const uint8_t *raw, size_t units, text_end end)
{
  if (end == text_end::at_nul)
    for (size_t i = 0; i < units; i++)
      if (raw[2 * i] == 0 && raw[2 * i + 1] == 0)
        return i;
  return units;
}

// Converts `units` units stored at raw (2 * units bytes) into dest, which
// holds utf8_room_utf16(units) + 1 bytes; writes the NUL and returns where.
inline char *utf16_to_utf8(char *dest, const uint8_t *raw, size_t units, utf16_order order,
                           text_end end = text_end::whole)
{
  units = utf16_units(raw, units, end);
  auto *out = (uint8_t *) dest;
  uint16_t host[128];
  for (size_t done = 0; done < units;) {
    size_t n = units - done < 128 ? units - done : 128;
    for (size_t i = 0; i < n; i++) {
      const uint8_t *p = raw + 2 * (done + i);
      host[i] = order == utf16_order::big ? vesk_be16(p) : vesk_le16(p);
    }
    // A pair split between two pieces would come out as two '?'; its high
    // half waits for the next piece.
    if (done + n < units && host[n - 1] >= 0xD800 && host[n - 1] <= 0xDBFF)
      n--;
    out = vesk_utf16_to_utf8(out, host, n);
    done += n;
  }
  *out = '\0';
  return (char *) out;
}

// Room for a text of n pieces of at most `most` bytes each, and its NUL;
// null with "out of memory".
inline char *text_room(size_t n, size_t most)
{
  if (n > (SIZE_MAX - 1) / most) {
    vesk_error(vesk_err_nomem, "out of memory");
    return nullptr;
  }
  return (char *) vesk_malloc(n * most + 1);
}

// The same as a new text, or null with "out of memory".
inline char *utf16_text(const uint8_t *raw, size_t units, utf16_order order,
                        text_end end = text_end::whole)
{
  units = utf16_units(raw, units, end);
  char *text = text_room(units, utf8_room_utf16(1));
  if (text)
    utf16_to_utf8(text, raw, units, order);
  return text;
}

// Latin-1 bytes into dest, which holds utf8_room_latin1(n) + 1 bytes;
// writes the NUL and returns where.
inline char *latin1_to_utf8(char *dest, const uint8_t *src, size_t n,
                            text_end end = text_end::whole)
{
  for (size_t i = 0; i < n; i++) {
    uint8_t b = src[i];
    if (b == 0 && end == text_end::at_nul)
      break;
    if (b < 0x80) {
      *dest++ = (char) b;
    } else {
      *dest++ = (char) (0xC0 | (b >> 6));
      *dest++ = (char) (0x80 | (b & 0x3F));
    }
  }
  *dest = '\0';
  return dest;
}

inline char *latin1_text(const uint8_t *src, size_t n, text_end end = text_end::whole)
{
  char *text = text_room(n, utf8_room_latin1(1));
  if (text)
    latin1_to_utf8(text, src, n, end);
  return text;
}

// UTF-8 text (up to its NUL) as UTF-16 units in host order, for names
// compared the way a format stores them: into dest, which holds `room`
// units. Returns the number of units, or room + 1 when they do not fit. A
// malformed sequence gives one '?', as vesk_utf8_to_ucs4 (of the modules
// library) decodes it.
inline size_t utf8_to_utf16(uint16_t *dest, size_t room, const char *text)
{
  size_t n = 0;
  for (const auto *p = (const uint8_t *) text; *p;) {
    uint32_t code;
    if (!vesk_utf8_to_ucs4(&code, 1, p, SIZE_MAX, &p))
      break;
    size_t units = code >= 0x10000 ? 2 : 1;
    if (units > room - n)
      return room + 1;
    if (units == 2) {
      code -= 0x10000;
      dest[n++] = (uint16_t) (0xD800 | (code >> 10));
      dest[n++] = (uint16_t) (0xDC00 | (code & 0x3FF));
    } else {
      dest[n++] = (uint16_t) code;
    }
  }
  return n;
}

}  // namespace vesk_fs_internal

#pragma GCC visibility pop

#endif
