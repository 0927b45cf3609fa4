// Module "crc64": the CRC-64 of the xz format as the digest "CRC64"
// (polynomial 0x42F0E1EBA9EA3693 of ECMA-182, reflected, all-ones start and
// final XOR), slicing-by-8 over compile-time tables.
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/crypto.h>

#include "crc_tables.h"

#include <cstring>

namespace {

constexpr auto tables = vesk::crc::make_tables<uint64_t>(0xC96C5795D7870F42ull);

// The context holds the finished CRC of everything written so far,
// least significant byte first on every host: the digest is read out of the
// same 8 bytes.
uint64_t load(const void *ctx)
{
  return vesk_le64(ctx);
}

void crc64_init(void *ctx)
{
  std::memset(ctx, 0, 8);
}

void crc64_write(void *ctx, const void *buf, size_t len)
{
  const auto *p = static_cast<const uint8_t *>(buf);
  uint64_t r = ~load(ctx);
  while (len && ((uintptr_t) p & 7)) {
    r = tables[0][(r ^ *p++) & 0xFF] ^ (r >> 8);
    len--;
  }
  while (len >= 8) {
    uint64_t v = vesk_le64(p) ^ r;
    r = tables[7][v & 0xFF] ^ tables[6][(v >> 8) & 0xFF] ^ tables[5][(v >> 16) & 0xFF]
        ^ tables[4][(v >> 24) & 0xFF] ^ tables[3][(v >> 32) & 0xFF] ^ tables[2][(v >> 40) & 0xFF]
        ^ tables[1][(v >> 48) & 0xFF] ^ tables[0][v >> 56];
    p += 8;
    len -= 8;
  }
  while (len--)
    r = tables[0][(r ^ *p++) & 0xFF] ^ (r >> 8);
  vesk_put_le64(ctx, ~r);
}

void crc64_final(void *) {}

unsigned char *crc64_read(void *ctx)
{
  // Stored little-endian already: the value's bytes are the digest.
  return static_cast<unsigned char *>(ctx);
}

const char *const no_oids[] = {nullptr};

}  // namespace

extern "C" {

struct vesk_md_spec _gcry_digest_spec_crc64 = {
    "CRC64", nullptr, 0, no_oids, 8, crc64_init, crc64_write, crc64_final, crc64_read, 8, 64, nullptr, nullptr,
};

void vesk_crc64_init(void) { vesk_md_register(&_gcry_digest_spec_crc64); }

void vesk_crc64_fini(void) { vesk_md_unregister(&_gcry_digest_spec_crc64); }

}
