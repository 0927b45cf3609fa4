// Module "adler32": the Adler-32 checksum of RFC 1950 as the digest
// "ADLER32" (the lzop filter's block and header checksums).
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/crypto.h>

#include "../kern/portable.h"
#include "adler32.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define VESK_ADLER32_SSSE3 1
#endif

namespace {

constexpr uint32_t base = 65521;
// The most bytes whose sums still fit 32 bits before they must be reduced.
constexpr size_t nmax = 5552;

// Context: the sums a and b (u16 each), then the 4 digest bytes.
constexpr size_t ctx_a = 0;
constexpr size_t ctx_b = 2;
constexpr size_t ctx_digest = 4;
constexpr size_t ctx_size = 8;

void adler32_init(void *ctx)
{
  auto *c = static_cast<uint8_t *>(ctx);
  std::memset(c, 0, ctx_size);
  vesk_put_le16(c + ctx_a, 1);
}

}  // namespace

namespace vesk::adler32 {

// The sums over len bytes, byte by byte.
void update_portable(uint32_t &a, uint32_t &b, const uint8_t *p, size_t len)
{
  while (len) {
    size_t n = len < nmax ? len : nmax;
    len -= n;
    while (n--) {
      a += *p++;
      b += a;
    }
    a %= base;
    b %= base;
  }
}

#ifdef VESK_ADLER32_SSSE3
bool ssse3_available() { return __builtin_cpu_supports("ssse3"); }

// 32 bytes a step: a gains the bytes' sum, b the sums of a before each
// step (times 32) and each byte weighted by 32 down to 1, as multiply-adds;
// at most nmax bytes between reductions, as byte by byte.
__attribute__((target("ssse3"))) void update_ssse3(uint32_t &a, uint32_t &b, const uint8_t *p, size_t len)
{
  constexpr size_t step = 32;
  size_t steps = len / step;
  const __m128i tap1 = _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i tap2 = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi16(1);
  while (steps) {
    size_t n = nmax / step < steps ? nmax / step : steps;
    steps -= n;
    __m128i prev = _mm_set_epi32(0, 0, 0, (int) (a * n));
    __m128i vb = _mm_set_epi32(0, 0, 0, (int) b);
    __m128i va = zero;
    do {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
      prev = _mm_add_epi32(prev, va);
      va = _mm_add_epi32(va, _mm_sad_epu8(lo, zero));
      vb = _mm_add_epi32(vb, _mm_madd_epi16(_mm_maddubs_epi16(lo, tap1), ones));
      va = _mm_add_epi32(va, _mm_sad_epu8(hi, zero));
      vb = _mm_add_epi32(vb, _mm_madd_epi16(_mm_maddubs_epi16(hi, tap2), ones));
      p += step;
    } while (--n);
    vb = _mm_add_epi32(vb, _mm_slli_epi32(prev, 5));
    va = _mm_add_epi32(va, _mm_shuffle_epi32(va, _MM_SHUFFLE(2, 3, 0, 1)));
    va = _mm_add_epi32(va, _mm_shuffle_epi32(va, _MM_SHUFFLE(1, 0, 3, 2)));
    vb = _mm_add_epi32(vb, _mm_shuffle_epi32(vb, _MM_SHUFFLE(2, 3, 0, 1)));
    vb = _mm_add_epi32(vb, _mm_shuffle_epi32(vb, _MM_SHUFFLE(1, 0, 3, 2)));
    a = (a + (uint32_t) _mm_cvtsi128_si32(va)) % base;
    b = (uint32_t) _mm_cvtsi128_si32(vb) % base;
  }
  update_portable(a, b, p, len % step);
}
#else
bool ssse3_available() { return false; }

void update_ssse3(uint32_t &a, uint32_t &b, const uint8_t *p, size_t len) { update_portable(a, b, p, len); }
#endif

bool ssse3_selected()
{
  static const bool selected = ssse3_available() && !vesk::portable_only();
  return selected;
}

void update(uint32_t &a, uint32_t &b, const uint8_t *p, size_t len)
{
  using update_fn = void (*)(uint32_t &, uint32_t &, const uint8_t *, size_t);
  static const update_fn chosen = ssse3_selected() ? update_ssse3 : update_portable;
  chosen(a, b, p, len);
}

}  // namespace vesk::adler32

namespace {

using namespace vesk::adler32;

void adler32_write(void *ctx, const void *buf, size_t len)
{
  auto *c = static_cast<uint8_t *>(ctx);
  uint32_t a = vesk_le16(c + ctx_a), b = vesk_le16(c + ctx_b);
  update(a, b, static_cast<const uint8_t *>(buf), len);
  vesk_put_le16(c + ctx_a, (uint16_t) a);
  vesk_put_le16(c + ctx_b, (uint16_t) b);
}

void adler32_final(void *) {}

unsigned char *adler32_read(void *ctx)
{
  auto *c = static_cast<uint8_t *>(ctx);
  vesk_put_be32(c + ctx_digest, (uint32_t) vesk_le16(c + ctx_b) << 16 | vesk_le16(c + ctx_a));
  return c + ctx_digest;
}

const char *const no_oids[] = {nullptr};

struct vesk_md_spec spec_adler32 = {
    "ADLER32", nullptr, 0, no_oids, 4, adler32_init, adler32_write, adler32_final, adler32_read,
    ctx_size, 64, "adler32", nullptr,
};

}  // namespace

extern "C" {

void vesk_adler32_init(void) { vesk_md_register(&spec_adler32); }

void vesk_adler32_fini(void) { vesk_md_unregister(&spec_adler32); }

}
