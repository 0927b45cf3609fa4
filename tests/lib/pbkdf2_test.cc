/*
 * Tests PBKDF2 and AF_merge against tables loaded from the crypto vectors, and checks that bad
 * arguments are refused without touching the output buffer. The Kdf fixture starts the
 * libgcrypt-backed registry once for the whole suite and stops it at the end. as_foreign wraps a
 * registry digest in a copy whose four slots forward to the original, so each known answer is also
 * computed through PBKDF2's general path.
 */
#include <gtest/gtest.h>

#include <vesk/crypto.h>
#include <vesk/err.h>

#include "crypto_vectors.h"

#include <cstring>
#include <string>

namespace {

using crypto_vectors::bytes;
using crypto_vectors::hex;
using crypto_vectors::unhex;

class Kdf : public ::testing::Test {
protected:
  static void SetUpTestSuite() { vesk_gcry_init_all(); }
  static void TearDownTestSuite() { vesk_gcry_fini_all(); }
};

// A description that is not one of the library's own (a module's or a host
// program's digest): the same steps through its slots, so PBKDF2 takes its
// general path.
struct foreign_digest {
  const vesk_md_spec *inner;
  vesk_md_spec spec;
};
// This single shared instance is read by the forwarding functions, and each call to as_foreign
// overwrites it.
foreign_digest foreign;

void foreign_init(void *c) { foreign.inner->init(c); }
void foreign_write(void *c, const void *p, size_t n) { foreign.inner->write(c, p, n); }
void foreign_final(void *c) { foreign.inner->final(c); }
unsigned char *foreign_read(void *c) { return foreign.inner->read(c); }

const vesk_md_spec *as_foreign(const vesk_md_spec *inner)
{
  foreign.inner = inner;
  // Copying the whole spec keeps mdlen and the other fields, so only the four function slots
  // differ from the original.
  foreign.spec = *inner;
  foreign.spec.init = foreign_init;
  foreign.spec.write = foreign_write;
  foreign.spec.final = foreign_final;
  foreign.spec.read = foreign_read;
  return &foreign.spec;
}

TEST_F(Kdf, Pbkdf2KnownAnswers)
{
  // Row fields: c[1] digest name, c[2] password hex, c[3] salt hex, c[4] iteration count, c[5]
  // expected output hex.
  auto cases = crypto_vectors::load("pbkdf2");
  ASSERT_GE(cases.size(), 10u);
  for (auto &c : cases) {
    const vesk_md_spec *md = vesk_crypto_lookup_md_by_name(c[1].c_str());
    ASSERT_NE(md, nullptr) << c[1];
    bytes pw = unhex(c[2]), salt = unhex(c[3]), expect = unhex(c[5]);
    unsigned iterations = (unsigned) std::stoul(c[4]);
    // Each vector runs twice, once with the registry's spec and once with the forwarding copy, and
    // both must give the same bytes.
    for (const vesk_md_spec *spec : {md, as_foreign(md)}) {
      bytes out(expect.size());
      ASSERT_EQ(vesk_crypto_pbkdf2(spec, pw.data(), pw.size(), salt.data(), salt.size(),
                                   iterations, out.data(), out.size()),
                vesk_cipher_ok);
      EXPECT_EQ(hex(out), c[5]) << c[1] << " " << c[4] << (spec == md ? "" : " (general path)");
    }
  }
}

TEST_F(Kdf, Pbkdf2RefusesBadArguments)
{
  const vesk_md_spec *sha1 = vesk_crypto_lookup_md_by_name("SHA1");
  // These are SHA1 copies with mdlen set to 0 and to 65, and both values are refused.
  vesk_md_spec empty = *sha1, huge = *sha1;
  empty.mdlen = 0;
  huge.mdlen = 65;
  const uint8_t pw[] = "pw";
  struct {
    const vesk_md_spec *md;
    unsigned iterations;
    size_t outlen;
  } cases[] = {{sha1, 0, 20}, {sha1, 1, 0}, {&empty, 1, 20}, {&huge, 1, 20},
               {sha1, 1, (size_t) 1 << 32}};
  for (auto &c : cases) {
    uint8_t out[20];
    std::memset(out, 0x5a, sizeof out);
    EXPECT_EQ(vesk_crypto_pbkdf2(c.md, pw, 2, pw, 2, c.iterations, out, c.outlen),
              vesk_cipher_bad_arg);
    for (uint8_t b : out)
      ASSERT_EQ(b, 0x5a);
  }
}

TEST_F(Kdf, AfMergeMatchesReference)
{
  auto cases = crypto_vectors::load("af");
  ASSERT_GE(cases.size(), 5u);
  for (auto &c : cases) {
    const vesk_md_spec *md = vesk_crypto_lookup_md_by_name(c[1].c_str());
    ASSERT_NE(md, nullptr);
    // Row fields: c[2] block size, c[3] stripe count, c[4] source of bs*stripes bytes, c[5]
    // expected merged block.
    size_t bs = std::stoul(c[2]), stripes = std::stoul(c[3]);
    bytes src = unhex(c[4]);
    ASSERT_EQ(src.size(), bs * stripes);
    bytes dst(bs);
    ASSERT_EQ(AF_merge(md, src.data(), dst.data(), bs, stripes), vesk_cipher_ok);
    EXPECT_EQ(hex(dst), c[5]) << c[1] << " " << bs << "x" << stripes;
    // With a single stripe the merged block equals the source.
    if (stripes == 1) {
      EXPECT_EQ(dst, src);
    }
  }
}

TEST_F(Kdf, AfMergeRefusesBadArguments)
{
  const vesk_md_spec *sha1 = vesk_crypto_lookup_md_by_name("SHA1");
  vesk_md_spec empty = *sha1, huge = *sha1;
  empty.mdlen = 0;
  huge.mdlen = 65;
  uint8_t src[32] = {1}, dst[16];
  std::memset(dst, 0x5a, sizeof dst);
  EXPECT_EQ(AF_merge(sha1, src, dst, 16, 0), vesk_cipher_bad_arg);
  EXPECT_EQ(AF_merge(&empty, src, dst, 16, 2), vesk_cipher_bad_arg);
  EXPECT_EQ(AF_merge(&huge, src, dst, 16, 2), vesk_cipher_bad_arg);
  // Sizes of 2^40 by 2^40 give a product of 2^80, beyond any 64-bit size, and the call is refused
  // even though src is only 32 bytes.
  EXPECT_EQ(AF_merge(sha1, src, dst, (size_t) 1 << 40, (size_t) 1 << 40), vesk_cipher_bad_arg);
  for (uint8_t b : dst)
    ASSERT_EQ(b, 0x5a);
}

}  // namespace
