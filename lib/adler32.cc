// Module "adler32": the Adler-32 checksum of RFC 1950 as the digest
// "ADLER32" (the lzop filter's block and header checksums).
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/crypto.h>

#include <cstring>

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

void adler32_write(void *ctx, const void *buf, size_t len)
{
  auto *c = static_cast<uint8_t *>(ctx);
  const auto *p = static_cast<const uint8_t *>(buf);
  uint32_t a = vesk_le16(c + ctx_a), b = vesk_le16(c + ctx_b);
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
