// Adler-32 and CRC-64 as registered digests, and CRC-32C on both of its
// paths: the published check values, running values, and agreement with
// zlib's Adler-32 and liblzma's CRC-64 on odd lengths and alignments.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <vesk/checksum.h>
#include <vesk/crypto.h>
#include <vesk/err.h>

#include "../../lib/adler32.h"
#include "../../lib/crc32c.h"
#include "crc64_check.h"
#include "../fixtures/image.h"

#include <random>
#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char *p, size_t n)
{
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string digest(const char *name, const std::string &data)
{
  const vesk_md_spec *spec = vesk_crypto_lookup_md_by_name(name);
  EXPECT_NE(spec, nullptr) << name;
  if (!spec)
    return "";
  unsigned char out[VESK_CRYPTO_MAX_MDLEN];
  vesk_crypto_hash(spec, out, data.data(), data.size());
  return hex(out, spec->mdlen);
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed)
{
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto &b : v)
    b = (unsigned char) rng();
  return v;
}

class Checksum : public ::testing::Test {
protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_errno = 0;
  }
};

TEST_F(Checksum, RegisteredDigestsGiveTheCheckValues)
{
  struct {
    const char *name, *data, *want;
  } cases[] = {
      {"ADLER32", "123456789", "091e01de"}, {"adler32", "abc", "024d0127"},
      {"Adler32", "", "00000001"},          {"CRC64", "123456789", "fa3919dfbbc95d99"},
      {"crc64", "abc", "2776271a4a09d82c"}, {"CRC64", "", "0000000000000000"},
  };
  for (auto &c : cases)
    EXPECT_EQ(digest(c.name, c.data), c.want) << c.name << " of \"" << c.data << "\"";
  const vesk_md_spec *adler = vesk_crypto_lookup_md_by_name("ADLER32");
  const vesk_md_spec *crc64 = vesk_crypto_lookup_md_by_name("CRC64");
  ASSERT_TRUE(adler && crc64);
  EXPECT_EQ(adler->mdlen, 4u);
  EXPECT_EQ(adler->contextsize, 8u);
  EXPECT_STREQ(adler->modname, "adler32");
  EXPECT_EQ(crc64->mdlen, 8u);
  EXPECT_EQ(crc64->contextsize, 8u);
}

// The checks that the big-endian program runs too (byteorder_be.c).
TEST_F(Checksum, Crc64InTwoPiecesGivesKnownValues)
{
  EXPECT_EQ(vesk_crc64_check(), 0);
}

// Written in pieces of every size, at every alignment, the digests match
// one write and the independent implementations.
TEST_F(Checksum, PiecesAgreeWithZlibAndLiblzma)
{
  const vesk_md_spec *adler = vesk_crypto_lookup_md_by_name("ADLER32");
  const vesk_md_spec *crc64 = vesk_crypto_lookup_md_by_name("CRC64");
  ASSERT_TRUE(adler && crc64);
  // Long runs of 0xFF reach the largest sums between reductions.
  auto data = random_bytes(100000, 7);
  std::fill(data.begin() + 20000, data.begin() + 60000, 0xFF);
  unsigned char actx[8], cctx[8];
  for (size_t piece : {1u, 3u, 8u, 13u, 5551u, 5552u, 5553u, 65536u}) {
    adler->init(actx);
    crc64->init(cctx);
    for (size_t at = 0; at < data.size(); at += piece) {
      size_t n = std::min(piece, data.size() - at);
      adler->write(actx, data.data() + at, n);
      crc64->write(cctx, data.data() + at, n);
    }
    adler->final(actx);
    crc64->final(cctx);
    uint32_t za = (uint32_t) adler32(1, data.data(), (uInt) data.size());
    const unsigned char *a = adler->read(actx);
    EXPECT_EQ((uint32_t) a[0] << 24 | a[1] << 16 | a[2] << 8 | a[3], za) << piece;
    uint64_t lc = lzma_crc64(data.data(), data.size(), 0);
    uint64_t c = 0;
    const unsigned char *cr = crc64->read(cctx);
    for (int i = 7; i >= 0; i--)
      c = c << 8 | cr[i];
    EXPECT_EQ(c, lc) << piece;
  }
}

TEST_F(Checksum, Adler32PathsAgreeWithZlib)
{
  auto data = random_bytes(20000, 5);
  std::fill(data.begin() + 5000, data.begin() + 16000, 0xFF);
  for (size_t start : {0u, 1u, 7u})
    for (size_t len : {0u, 1u, 31u, 32u, 33u, 5552u, 5600u, 19000u}) {
      uint32_t want = (uint32_t) adler32(1, data.data() + start, (uInt) len);
      uint32_t a = 1, b = 0;
      vesk::adler32::update_portable(a, b, data.data() + start, len);
      EXPECT_EQ(b << 16 | a, want) << start << "+" << len;
      if (vesk::adler32::ssse3_available()) {
        a = 1, b = 0;
        vesk::adler32::update_ssse3(a, b, data.data() + start, len);
        EXPECT_EQ(b << 16 | a, want) << start << "+" << len;
      }
    }
}

struct crc32c_case {
  const char *what;
  std::vector<unsigned char> data;
  uint32_t want;
};

std::vector<crc32c_case> crc32c_cases()
{
  std::vector<unsigned char> up(32), down(32);
  for (int i = 0; i < 32; i++) {
    up[i] = (unsigned char) i;
    down[i] = (unsigned char) (31 - i);
  }
  // The SCSI read command PDU of the iSCSI examples.
  std::vector<unsigned char> pdu = {
      0x01, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0x04, 0,
      0, 0, 0, 0x14, 0, 0, 0, 0x18, 0x28, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0};
  std::string digits = "123456789", abc = "abc";
  return {
      {"32 zeros", std::vector<unsigned char>(32, 0), 0x8A9136AA},
      {"32 ones", std::vector<unsigned char>(32, 0xFF), 0x62A8AB43},
      {"ascending", up, 0x46DD794E},
      {"descending", down, 0x113FDB5C},
      {"read PDU", pdu, 0xD9963A56},
      {"digits", {digits.begin(), digits.end()}, 0xE3069283},
      {"abc", {abc.begin(), abc.end()}, 0x364B3FB7},
      {"empty", {}, 0},
  };
}

// A plain bitwise CRC-32C, independent of both paths.
uint32_t crc32c_bitwise(const unsigned char *p, size_t n)
{
  uint32_t r = ~0u;
  while (n--) {
    r ^= *p++;
    for (int k = 0; k < 8; k++)
      r = (r & 1) ? (r >> 1) ^ 0x82F63B78u : r >> 1;
  }
  return ~r;
}

TEST_F(Checksum, Crc32cVectorsOnBothPaths)
{
  for (auto &c : crc32c_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vesk_getcrc32c(0, c.data.data(), (int32_t) c.data.size()), c.want);
    EXPECT_EQ(~vesk::crc32c::update_portable(~0u, c.data.data(), c.data.size()), c.want);
    if (vesk::crc32c::hardware_available()) {
      EXPECT_EQ(~vesk::crc32c::update_hardware(~0u, c.data.data(), c.data.size()), c.want);
    }
  }
  // The running value: 1 to 4, then 5 to 9.
  uint32_t part = vesk_getcrc32c(0, "1234", 4);
  EXPECT_EQ(vesk_getcrc32c(part, "56789", 5), 0xE3069283u);
  // Sizes of 0 or less leave the value alone.
  EXPECT_EQ(vesk_getcrc32c(0x12345678, "abc", 0), 0x12345678u);
  EXPECT_EQ(vesk_getcrc32c(0x12345678, "abc", -5), 0x12345678u);
  // What a directory entry's name key is built from.
  EXPECT_EQ(vesk_getcrc32c(1, "abc", 3), ~vesk::crc32c::update_portable(~1u, (const uint8_t *) "abc", 3));
}

TEST_F(Checksum, Crc32cPathsAgreeAtEveryAlignment)
{
  auto data = random_bytes(4096 + 64, 11);
  for (size_t start = 0; start < 16; start++)
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 63u, 64u, 1000u, 4096u}) {
      const unsigned char *p = data.data() + start;
      uint32_t want = crc32c_bitwise(p, len);
      EXPECT_EQ(~vesk::crc32c::update_portable(~0u, p, len), want) << start << "+" << len;
      if (vesk::crc32c::hardware_available()) {
        EXPECT_EQ(~vesk::crc32c::update_hardware(~0u, p, len), want) << start << "+" << len;
      }
    }
}

}  // namespace
