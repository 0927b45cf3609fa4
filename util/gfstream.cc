// gfstream COUNT: writes COUNT pseudo-random bytes to standard output, the
// successive 128-bit values of a doubling sequence in GF(2^128) seeded from
// the time of day, for use as test data.
#include "gfstream.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr size_t chunk_size = 8388608;
unsigned char chunk[chunk_size];

void put_le64(unsigned char *p, uint64_t v)
{
  for (int i = 0; i < 8; i++)
    p[i] = (unsigned char) (v >> (8 * i));
}

}  // namespace

void gfstream_write(uint64_t count, uint64_t high, uint64_t low, int fd)
{
  uint64_t h = high, l = low;
  while (count > 0) {
    for (size_t at = 0; at < chunk_size; at += 16) {
      put_le64(chunk + at, l);
      put_le64(chunk + at + 8, h);
      // Multiply by x modulo x^128 + x^7 + x^2 + x + 1.
      uint64_t carry_l = l >> 63, carry_h = h >> 63;
      l <<= 1;
      h = h << 1 | carry_l;
      if (carry_h)
        l ^= 0x87;
    }
    size_t n = count < chunk_size ? (size_t) count : chunk_size;
    // Write errors are not reported: the data is only test input.
    for (size_t done = 0; done < n;) {
      ssize_t w = write(fd, chunk + done, n - done);
      if (w <= 0) {
        if (w < 0 && errno == EINTR)
          continue;
        return;
      }
      done += (size_t) w;
    }
    count -= n;
  }
}

bool gfstream_parse_count(const char *text, uint64_t *count)
{
  // Digits only (decimal, 0x hexadecimal or 0 octal): a sign would turn -1
  // into 2^64 - 1 bytes, and a word that is no number is a mistake.
  if (!text || !std::isdigit((unsigned char) text[0]))
    return false;
  char *end;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0')
    return false;
  *count = v;
  return true;
}
