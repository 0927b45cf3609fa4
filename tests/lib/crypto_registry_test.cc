#include <gtest/gtest.h>

#include <vesk/crypto.h>
#include <vesk/err.h>
#include <vesk/mm.h>

#include <cstring>
#include <string>

namespace {

std::string hex(const void *p, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    unsigned char b = static_cast<const unsigned char *>(p)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string digest_of(const vesk_md_spec *md, const std::string &in)
{
  unsigned char out[64];
  vesk_crypto_hash(md, out, in.data(), in.size());
  return hex(out, md->mdlen);
}

// The descriptions other modules link directly work without registration,
// and a context streamed in pieces gives the one-shot result.
TEST(CryptoDescriptions, DirectDigests)
{
  EXPECT_EQ(digest_of(&_gcry_digest_spec_crc32, "123456789"), "cbf43926");
  EXPECT_EQ(digest_of(&_gcry_digest_spec_md5, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(digest_of(&_gcry_digest_spec_sha1, "abc"),
            "a9993e364706816aba3e25717850c26c9cd0d89d");

  const vesk_md_spec *crc = &_gcry_digest_spec_crc32;
  void *ctx = vesk_zalloc(crc->contextsize);
  ASSERT_NE(ctx, nullptr);
  crc->init(ctx);
  crc->write(ctx, "1234", 4);
  crc->write(ctx, "", 0);
  crc->write(ctx, "56789", 5);
  crc->final(ctx);
  EXPECT_EQ(hex(crc->read(ctx), 4), "cbf43926");
  // Initialised again at the same place: starts afresh.
  crc->init(ctx);
  crc->write(ctx, "123456789", 9);
  crc->final(ctx);
  EXPECT_EQ(hex(crc->read(ctx), 4), "cbf43926");
  vesk_free(ctx);
}

}  // namespace
