// Checksums of the pool format: Fletcher-2, Fletcher-4 and SHA-256, each
// as four 64-bit words read from and stored in the byte order of the
// structure that keeps them.
#include <vesk/byteorder.h>
#include <vesk/str.h>
#include <vesk/zfs.h>

#include "zfs.h"

namespace {

using vesk::zfs::get32;
using vesk::zfs::get64;

// Picks the byte order per call, so one helper serves both orders of the structure that keeps the
// checksum.
void put64(void *p, uint64_t v, int little)
{
  if (little)
    vesk_put_le64(p, v);
  else
    vesk_put_be64(p, v);
}

// Every checksum ends here, so the four words of out are always written in the caller's byte
// order, whichever algorithm made them.
void store(vesk_zfs_cksum_t *out, uint64_t a, uint64_t b, uint64_t c, uint64_t d, int little)
{
  put64(&out->word[0], a, little);
  put64(&out->word[1], b, little);
  put64(&out->word[2], c, little);
  put64(&out->word[3], d, little);
}

// One constant for each of the 64 rounds in SHA256Transform, added into t1 at round i.
constexpr uint32_t sha_k[64] = {
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Macros rather than helpers: the checksums run over every label and
// block a mount reads, and stay quick in unoptimised builds too.
#define ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))
// Builds the word from single bytes, so the block pointer needs no alignment and the host's byte
// order does not matter.
#define LOAD_BE32(p) ((uint32_t) (p)[0] << 24 | (uint32_t) (p)[1] << 16 | (uint32_t) (p)[2] << 8 | (p)[3])
#define LOAD_LE32(p) ((uint32_t) (p)[3] << 24 | (uint32_t) (p)[2] << 16 | (uint32_t) (p)[1] << 8 | (p)[0])

}  // namespace

namespace vesk::zfs {

// The byte order is chosen at run time by the structure being read, not by the host.
uint64_t get64(const void *p, int little)
{
  return little ? vesk_le64(p) : vesk_be64(p);
}

uint32_t get32(const void *p, int little)
{
  return little ? vesk_le32(p) : vesk_be32(p);
}

uint16_t get16(const void *p, int little)
{
  return little ? vesk_le16(p) : vesk_be16(p);
}

}  // namespace vesk::zfs

// The compression function of SHA-256 over one 64-byte block.
extern "C" void SHA256Transform(uint32_t *h, const uint8_t *block)
  __attribute__((visibility("hidden")));
// Expands the 16 big-endian input words to 64, runs 64 rounds on copies of the eight state words,
// then adds the results back into h. Calling it again with the same h chains the blocks.
extern "C" void SHA256Transform(uint32_t *h, const uint8_t *block)
{
  uint32_t w[64];
  for (int i = 0; i < 16; i++)
    w[i] = LOAD_BE32(block + 4 * i);
  // Each later word mixes four earlier ones (i-16, i-15, i-7, i-2), so it needs all 16 loaded
  // first.
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = ROTR(w[i - 15], 7) ^ ROTR(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ROTR(w[i - 2], 17) ^ ROTR(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = k + (ROTR(e, 6) ^ ROTR(e, 11) ^ ROTR(e, 25)) + ((e & f) ^ (~e & g)) + sha_k[i]
                  + w[i];
    uint32_t t2 = (ROTR(a, 2) ^ ROTR(a, 13) ^ ROTR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The eight working words shift down one place each round; only e and a take new values.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding rather than assigning is what carries the state from one block to the next.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

extern "C" {

// Sums two interleaved 64-bit lanes over 16-byte steps, with wraparound modulo 2^64. Bytes past
// the last whole step are not summed: for size 40, two steps run and the last 8 bytes are left
// out.
void fletcher_2(const void *buf, uint64_t size, int little_endian, vesk_zfs_cksum_t *out)
{
  const auto *p = (const uint8_t *) buf;
  uint64_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
  for (uint64_t at = 0; at + 16 <= size; at += 16) {
    a0 += get64(p + at, little_endian);
    a1 += get64(p + at + 8, little_endian);
    b0 += a0;
    b1 += a1;
  }
  store(out, a0, a1, b0, b1, little_endian);
}

void fletcher_4(const void *buf, uint64_t size, int little_endian, vesk_zfs_cksum_t *out)
{
  const auto *p = (const uint8_t *) buf;
  // Size is rounded down to a multiple of 4, so size 10 sums 8 bytes and the last 2 are left out.
  const uint8_t *end = p + (size & ~(uint64_t) 3);
  uint64_t a = 0, b = 0, c = 0, d = 0;
  // The byte order is tested once, outside the loop, rather than once per word.
  if (little_endian) {
    for (; p < end; p += 4) {
      a += LOAD_LE32(p);
      b += a;
      c += b;
      d += c;
    }
  } else {
    for (; p < end; p += 4) {
      a += LOAD_BE32(p);
      b += a;
      c += b;
      d += c;
    }
  }
  store(out, a, b, c, d, little_endian);
}

void zio_checksum_SHA256(const void *buf, uint64_t size, int little_endian, vesk_zfs_cksum_t *out)
{
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto *p = (const uint8_t *) buf;
  uint64_t at = 0;
  // Whole 64-byte blocks are hashed straight from buf; only the remainder is copied.
  for (; at + 64 <= size; at += 64)
    SHA256Transform(h, p + at);
  // The remainder (under 64 bytes), the 0x80 marker and the 8-byte bit length can need two blocks.
  uint8_t pad[128] = {};
  size_t rest = (size_t) (size - at);
  if (rest)
    vesk_memcpy(pad, p + at, rest);
  pad[rest] = 0x80;
  // One block holds the data, the marker and the length only when rest is at most 55. For size
  // 100, rest is 36, one block is used and 800 bits go in pad[56..63]. For rest 60, two blocks are
  // used and the length goes in pad[120..127].
  size_t blocks = rest < 56 ? 1 : 2;
  vesk_put_be64(pad + 64 * blocks - 8, size << 3);
  for (size_t i = 0; i < blocks; i++)
    SHA256Transform(h, pad + 64 * i);
  // Each pair of state words packs into one 64-bit word with the even one in the high half, then
  // is stored in the requested order.
  store(out, (uint64_t) h[0] << 32 | h[1], (uint64_t) h[2] << 32 | h[3],
        (uint64_t) h[4] << 32 | h[5], (uint64_t) h[6] << 32 | h[7], little_endian);
}

}
