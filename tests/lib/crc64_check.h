/* The "CRC64" digest over input written in pieces, against known values.
   Plain C with no library, so the same checks run in the test binary and in
   the freestanding program built for a big-endian host
   (tests/include/byteorder_be.c): a context kept in host order between two
   writes shows only there. */
#ifndef VESK_TESTS_CRC64_CHECK_H
#define VESK_TESTS_CRC64_CHECK_H

#include <vesk/checksum.h>

/* Writes `len` bytes in two pieces cut at `cut` and compares the digest. */
static inline int vesk_crc64_matches(const unsigned char *data, size_t len, size_t cut,
                                     const unsigned char *want)
{
  const struct vesk_md_spec *md = &_gcry_digest_spec_crc64;
  unsigned long long ctx[2];
  const unsigned char *got;
  size_t i;
  md->init(ctx);
  md->write(ctx, data, cut);
  md->write(ctx, data + cut, len - cut);
  md->final(ctx);
  got = md->read(ctx);
  for (i = 0; i < 8; i++)
    if (got[i] != want[i])
      return 0;
  return 1;
}

/* 0 when every check holds, else the number of the first wrong one (from
   20 on, after the byte-order helpers' numbers). */
static inline int vesk_crc64_check(void)
{
  /* The check value of "123456789", least significant byte first. */
  static const unsigned char nine_want[8] = {0xfa, 0x39, 0x19, 0xdf, 0xbb, 0xc9, 0x5d, 0x99};
  /* 100 bytes (i * 31 + 7), long enough for the 8-byte slices. */
  static const unsigned char long_want[8] = {0x7d, 0x4e, 0xda, 0xed, 0xae, 0x20, 0x94, 0xe3};
  unsigned char data[100];
  size_t cut;
  for (cut = 0; cut < 100; cut++)
    data[cut] = (unsigned char) (cut * 31 + 7);
  for (cut = 0; cut <= 9; cut++)
    if (!vesk_crc64_matches((const unsigned char *) "123456789", 9, cut, nine_want))
      return 20 + (int) cut;
  for (cut = 0; cut <= 100; cut += 3)
    if (!vesk_crc64_matches(data, 100, cut, long_want))
      return 30;
  return 0;
}

#endif
