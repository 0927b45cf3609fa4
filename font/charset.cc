// Conversions between UTF-8 and UCS-4. The decoder never fails: each
// malformed or overlong sequence becomes one "?".
#include <vesk/charset.h>
#include <vesk/mm.h>

#include <cstdint>
#include <cstring>

namespace {

// Written in place of any code point the encoder refuses and of any byte sequence the decoder
// rejects.
constexpr uint32_t replacement = '?';

bool surrogate(uint32_t code)
{
  return code >= 0xD800 && code <= 0xDFFF;
}

// The largest value four bytes can carry.
constexpr uint32_t four_byte_max = 0x1FFFFF;

// Advances over one consumed byte; an all-ones size never runs out.
void consume(const uint8_t **p, size_t *size)
{
  (*p)++;
  // A size of SIZE_MAX means the input is bounded only by its NUL, which the callers stop at.
  if (*size != SIZE_MAX)
    (*size)--;
}

}  // namespace

extern "C" {

vesk_ssize_t vesk_encode_utf8_character(uint8_t *dest, uint8_t *destend, uint32_t code)
{
  // Returns the bytes written, -2 when they do not fit before destend, or -1 for a code that
  // cannot be encoded; for example, 0x20AC becomes E2 82 AC.
  if (dest >= destend)
    return -2;
  size_t room = (size_t) (destend - dest);
  if (code < 0x80) {
    dest[0] = (uint8_t) code;
    return 1;
  }
  if (code < 0x800) {
    if (room < 2)
      return -2;
    dest[0] = (uint8_t) (0xC0 | code >> 6);
    dest[1] = (uint8_t) (0x80 | (code & 0x3F));
    return 2;
  }
  if (surrogate(code) || code > four_byte_max)
    return -1;
  if (code <= 0xFFFF) {
    if (room < 3)
      return -2;
    dest[0] = (uint8_t) (0xE0 | code >> 12);
    dest[1] = (uint8_t) (0x80 | (code >> 6 & 0x3F));
    dest[2] = (uint8_t) (0x80 | (code & 0x3F));
    return 3;
  }
  if (room < 4)
    return -2;
  dest[0] = (uint8_t) (0xF0 | code >> 18);
  dest[1] = (uint8_t) (0x80 | (code >> 12 & 0x3F));
  dest[2] = (uint8_t) (0x80 | (code >> 6 & 0x3F));
  dest[3] = (uint8_t) (0x80 | (code & 0x3F));
  return 4;
}

size_t vesk_ucs4_to_utf8(const uint32_t *src, size_t count, uint8_t *dest, size_t destsize)
{
  if (destsize == 0)
    return 0;
  // end stops one byte short so the terminating NUL always fits; with destsize 4 and "é€", é takes
  // two bytes, € finds one byte of room, and the result is 2.
  uint8_t *p = dest, *end = dest + destsize - 1;
  for (size_t i = 0; i < count && p < end; i++) {
    vesk_ssize_t n = vesk_encode_utf8_character(p, end, src[i]);
    if (n == -2)
      break;
    // The loop's p < end test leaves room for this single byte.
    if (n == -1) {
      *p++ = replacement;
      continue;
    }
    p += n;
  }
  *p = 0;
  return (size_t) (p - dest);
}

size_t vesk_get_num_of_utf8_bytes(const uint32_t *src, size_t count)
{
  size_t total = 0;
  for (size_t i = 0; i < count; i++) {
    uint32_t c = src[i];
    // Mirrors what vesk_ucs4_to_utf8 writes, counting refused codes as their one "?" byte, so a
    // buffer of this size plus one never truncates.
    if (c < 0x80 || surrogate(c) || c > four_byte_max)
      total += 1;
    else if (c < 0x800)
      total += 2;
    else if (c <= 0xFFFF)
      total += 3;
    else
      total += 4;
  }
  return total;
}

char *vesk_ucs4_to_utf8_alloc(const uint32_t *src, size_t count)
{
  size_t size = vesk_get_num_of_utf8_bytes(src, count) + 1;
  auto *out = (uint8_t *) vesk_malloc(size);
  if (!out)
    return nullptr;
  vesk_ucs4_to_utf8(src, count, out, size);
  return (char *) out;
}

int vesk_utf8_process(uint8_t byte, uint32_t *code, int *count)
{
  // count holds the continuation bytes still owed and code the bits so far; after a 0 return count
  // is 0, so the next byte starts afresh.
  if (*count) {
    if ((byte & 0xC0) != 0x80) {
      *count = 0;
      return 0;
    }
    *code = *code << 6 | (byte & 0x3F);
    (*count)--;
    // Too small for the length of its sequence: an overlong form.
    if ((*count == 1 && *code <= 0x1F) || (*count == 2 && *code <= 0x0F)) {
      *code = 0;
      *count = 0;
      // E0 9F leaves 0x1F with one byte to come, which could only make a value below 0x800; E0 A0
      // gives 0x20 and is kept.
      return 0;
    }
    return 1;
  }
  if (byte < 0x80) {
    *code = byte;
    return 1;
  }
  if ((byte & 0xE0) == 0xC0) {
    *count = 1;
    *code = byte & 0x1F;
    if (*code <= 1) {  // C0 and C1 only ever begin overlong forms
      *code = 0;
      *count = 0;
      return 0;
    }
    return 1;
  }
  if ((byte & 0xF0) == 0xE0) {
    *count = 2;
    *code = byte & 0x0F;
    return 1;
  }
  if ((byte & 0xF8) == 0xF0) {
    *count = 3;
    *code = byte & 0x07;
    return 1;
  }
  // Continuation bytes with no open sequence, and leads from F8 up, fall through to here.
  return 0;
}

int vesk_is_valid_utf8(const uint8_t *src, size_t srcsize)
{
  uint32_t code = 0;
  int count = 0;
  while (srcsize) {
    if (srcsize != SIZE_MAX)
      srcsize--;
    if (!vesk_utf8_process(*src++, &code, &count))
      return 0;
    if (count == 0) {
      // A NUL outside a sequence ends the text as valid.
      if (code == 0)
        return 1;
      if (code > 0x10FFFF)
        return 0;
    }
  }
  return 1;
}

size_t vesk_utf8_to_ucs4(uint32_t *dest, size_t destsize, const uint8_t *src, size_t srcsize,
                         const uint8_t **srcend)
{
  const uint8_t *p = src;
  size_t stored = 0;
  uint32_t code = 0;
  int count = 0;
  if (srcend)
    *srcend = src;
  while (srcsize && stored < destsize) {
    bool was_open = count != 0;
    if (!vesk_utf8_process(*p, &code, &count)) {
      // The byte that broke an open sequence is read again as the start
      // of the next character.
      code = replacement;
      count = 0;
      // A lead that cannot begin a sequence is skipped; C3 41 gives "?" and then 'A'.
      if (!was_open)
        consume(&p, &srcsize);
    } else {
      consume(&p, &srcsize);
      if (count)
        continue;
      // The NUL ends decoding and is not stored.
      if (code == 0)
        break;
    }
    dest[stored++] = code;
  }
  if (srcend)
    *srcend = p;
  return stored;
}

vesk_ssize_t vesk_utf8_to_ucs4_alloc(const char *text, uint32_t **out, uint32_t **outend)
{
  size_t size = std::strlen(text);
  // One code point per byte at most.
  *out = (uint32_t *) vesk_calloc(size ? size : 1, sizeof(uint32_t));
  if (!*out)
    return -1;
  // SIZE_MAX lets the text's NUL end the decoding.
  size_t n = vesk_utf8_to_ucs4(*out, size, (const uint8_t *) text, SIZE_MAX, nullptr);
  if (outend)
    *outend = *out + n;
  return (vesk_ssize_t) n;
}

}  // extern "C"
