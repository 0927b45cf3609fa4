// An independent model of RAID6 arithmetic for the tests: GF(2^8) with the
// polynomial 0x11D, multiplied bit by bit (no tables, unlike the rebuild
// code it checks).
#ifndef VESK_TESTS_GF256_MODEL_H
#define VESK_TESTS_GF256_MODEL_H

#include <cstdint>

inline uint8_t gf_mul(uint8_t a, uint8_t b)
{
  uint8_t r = 0;
  while (b) {
    if (b & 1)
      r ^= a;
    a = (uint8_t) ((a << 1) ^ ((a & 0x80) ? 0x1d : 0));
    b >>= 1;
  }
  return r;
}

// The Q coefficient of rank k: the generator 2 to the power k.
inline uint8_t gf_pow2(unsigned k)
{
  uint8_t r = 1;
  while (k--)
    r = gf_mul(r, 2);
  return r;
}

#endif
