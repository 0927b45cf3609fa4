/* The byte-order helpers over one known byte pattern. Plain C with no
   library, so the same checks run in the test binary and in a freestanding
   program built for a big-endian host (byteorder_be.c). */
#ifndef VESK_TESTS_BYTEORDER_CHECK_H
#define VESK_TESTS_BYTEORDER_CHECK_H

#include <vesk/byteorder.h>

/* 0 when every helper is right, else the number of the first wrong check. */
static inline int vesk_byteorder_check(void)
{
  /* A leading byte puts every multi-byte field at an odd address. */
  static const uint8_t pattern[9] = {0xee, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const uint8_t *p = pattern + 1;
  uint8_t out[9];
  int i;
  if (vesk_le16(p) != 0x0201u)
    return 1;
  if (vesk_le32(p) != 0x04030201ul)
    return 2;
  if (vesk_le64(p) != 0x0807060504030201ull)
    return 3;
  if (vesk_be16(p) != 0x0102u)
    return 4;
  if (vesk_be32(p) != 0x01020304ul)
    return 5;
  if (vesk_be64(p) != 0x0102030405060708ull)
    return 6;
  /* Each store writes the pattern back, and nothing beside it. */
  for (i = 0; i < 9; i++)
    out[i] = 0xee;
  vesk_put_le16(out + 1, 0x0201u);
  if (out[1] != 1 || out[2] != 2 || out[0] != 0xee || out[3] != 0xee)
    return 7;
  vesk_put_le32(out + 1, 0x04030201ul);
  vesk_put_le64(out + 1, 0x0807060504030201ull);
  for (i = 1; i < 9; i++)
    if (out[i] != i)
      return 8;
  for (i = 0; i < 9; i++)
    out[i] = 0xee;
  vesk_put_be16(out + 1, 0x0102u);
  if (out[1] != 1 || out[2] != 2 || out[3] != 0xee)
    return 9;
  vesk_put_be32(out + 1, 0x01020304ul);
  if (out[4] != 4 || out[5] != 0xee)
    return 10;
  vesk_put_be64(out + 1, 0x0102030405060708ull);
  for (i = 1; i < 9; i++)
    if (out[i] != i)
      return 11;
  return out[0] == 0xee ? 0 : 12;
}

#endif
