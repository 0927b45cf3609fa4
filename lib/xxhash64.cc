// XXH64 over many blocks of one length, as file systems check their data
// sectors. One digest runs four 64-bit lanes, each a chain of two
// multiplies per 8 bytes; the processor's scalar multiplier (one a cycle)
// is the limit, some 4 bytes a cycle whatever the number of blocks. AVX2
// holds a block's four lanes in one vector register and builds each 64-bit
// product from three 32-bit ones (VPMULUDQ, two a cycle), so eight blocks
// side by side, their chains independent, run about half as fast again.
// Only the lanes' rounds run there: the rest of the digest (joining the
// lanes, the tail under 32 bytes, the final mix) is the library's own
// code, so the lanes' rounds over whole 32-byte stripes are all that the
// vector path has to match.
#include "xxhash64.h"

#include "../kern/portable.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define VESK_XXH64_AVX2 1
#endif

namespace vesk::xxhash64 {

namespace {

constexpr uint64_t prime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t prime2 = 0xC2B2AE3D27D4EB4Full;
constexpr size_t stripe = 32;

#ifdef VESK_XXH64_AVX2
#define VESK_AVX2_TARGET __attribute__((target("avx2")))

// x * c modulo 2^64 in each lane, from the halves of c: xl*cl + (xh*cl +
// xl*ch) << 32.
VESK_AVX2_TARGET inline __m256i multiply(__m256i x, __m256i cl, __m256i ch)
{
  __m256i low = _mm256_mul_epu32(x, cl);
  __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), cl),
                                   _mm256_mul_epu32(x, ch));
  return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

// The digest of each of N blocks of len bytes (a multiple of the stripe,
// at least one stripe) from p.
template <size_t N>
VESK_AVX2_TARGET void blocks_side_by_side(const uint8_t *p, size_t len, uint64_t *out)
{
  const __m256i p1l = _mm256_set1_epi64x((long long) (prime1 & 0xffffffff));
  const __m256i p1h = _mm256_set1_epi64x((long long) (prime1 >> 32));
  const __m256i p2l = _mm256_set1_epi64x((long long) (prime2 & 0xffffffff));
  const __m256i p2h = _mm256_set1_epi64x((long long) (prime2 >> 32));
  __m256i acc[N];
  // The lanes' starting values for seed 0, lane 1 lowest.
  for (size_t b = 0; b < N; b++)
    acc[b] = _mm256_set_epi64x((long long) (0 - prime1), 0, (long long) prime2,
                               (long long) (prime1 + prime2));
  for (size_t at = 0; at < len; at += stripe) {
    for (size_t b = 0; b < N; b++) {
      __m256i in = _mm256_loadu_si256((const __m256i *) (p + b * len + at));
      __m256i a = _mm256_add_epi64(acc[b], multiply(in, p2l, p2h));
      a = _mm256_or_si256(_mm256_slli_epi64(a, 31), _mm256_srli_epi64(a, 33));
      acc[b] = multiply(a, p1l, p1h);
    }
  }
  for (size_t b = 0; b < N; b++) {
    alignas(32) uint64_t lane[4];
    _mm256_store_si256((__m256i *) lane, acc[b]);
    // The library's own ending from the lanes.
    uint64_t h = XXH_rotl64(lane[0], 1) + XXH_rotl64(lane[1], 7) + XXH_rotl64(lane[2], 12)
                 + XXH_rotl64(lane[3], 18);
    for (uint64_t v : lane)
      h = XXH64_mergeRound(h, v);
    h += len;
    out[b] = XXH64_finalize(h, nullptr, 0, XXH_aligned);
  }
}

bool avx2_instructions()
{
  return __builtin_cpu_supports("avx2");
}
#endif

}  // namespace

uint64_t digest(const uint8_t *p, size_t len)
{
  return XXH64(p, len, 0);
}

void blocks_portable(const uint8_t *p, size_t len, size_t count, uint64_t *out)
{
  for (size_t i = 0; i < count; i++, p += len)
    out[i] = XXH64(p, len, 0);
}

#ifdef VESK_XXH64_AVX2
VESK_AVX2_TARGET void blocks_avx2(const uint8_t *p, size_t len, size_t count, uint64_t *out)
{
  if (len == 0 || len % stripe) {
    blocks_portable(p, len, count, out);
    return;
  }
  size_t i = 0;
  for (; count - i >= 8; i += 8)
    blocks_side_by_side<8>(p + i * len, len, out + i);
  for (; count - i >= 4; i += 4)
    blocks_side_by_side<4>(p + i * len, len, out + i);
  blocks_portable(p + i * len, len, count - i, out + i);
}

bool avx2_available()
{
  static const bool available = avx2_instructions();
  return available;
}
#else
void blocks_avx2(const uint8_t *p, size_t len, size_t count, uint64_t *out)
{
  blocks_portable(p, len, count, out);
}

bool avx2_available()
{
  return false;
}
#endif

bool avx2_selected()
{
  static const bool selected = avx2_available() && !portable_only();
  return selected;
}

void blocks(const uint8_t *p, size_t len, size_t count, uint64_t *out)
{
  if (avx2_selected())
    blocks_avx2(p, len, count, out);
  else
    blocks_portable(p, len, count, out);
}

}  // namespace vesk::xxhash64
