// Adler-32 and CRC-64 as registered digests, and CRC-32C on each of its
// paths: the published check values, running values, agreement with
// zlib's Adler-32 and liblzma's CRC-64 on odd lengths and alignments, and
// CRC-32C's three streams against a bitwise reference wherever the way
// the buffer is cut changes; XXH64 of many blocks side by side against
// the library's own digest of each.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <vesk/checksum.h>
#include <vesk/crypto.h>
#include <vesk/err.h>

#include "../../lib/adler32.h"
#include "../../lib/crc32c.h"
#include "../../lib/xxhash64.h"
#include "crc64_check.h"
#include "../fixtures/image.h"

#include <xxhash.h>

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

// A plain bitwise CRC-32C, independent of every path: the register
// (not inverted) after the bytes, and the finished value from the start.
uint32_t crc32c_bitwise_reg(uint32_t r, const unsigned char *p, size_t n)
{
  while (n--) {
    r ^= *p++;
    for (int k = 0; k < 8; k++)
      r = (r & 1) ? (r >> 1) ^ 0x82F63B78u : r >> 1;
  }
  return r;
}

uint32_t crc32c_bitwise(const unsigned char *p, size_t n)
{
  return ~crc32c_bitwise_reg(~0u, p, n);
}

// Every way that computes CRC-32C here: the portable tables, and where
// the processor has the instruction, its three streams joined by
// carry-less multiply (where the processor has that too) and by tables.
struct crc32c_path {
  const char *name;
  uint32_t (*update)(uint32_t, const uint8_t *, size_t);
};

std::vector<crc32c_path> crc32c_paths()
{
  std::vector<crc32c_path> paths = {{"portable", vesk::crc32c::update_portable}};
  if (vesk::crc32c::hardware_available()) {
    paths.push_back({"hardware", vesk::crc32c::update_hardware});
    paths.push_back({"hardware, tables join", vesk::crc32c::update_hardware_tables});
  }
  if (vesk::crc32c::clmul_available())
    paths.push_back({"hardware, multiply joins", vesk::crc32c::update_hardware_clmul});
  return paths;
}

TEST_F(Checksum, Crc32cVectorsOnEveryPath)
{
  for (auto &c : crc32c_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vesk_getcrc32c(0, c.data.data(), (int32_t) c.data.size()), c.want);
    for (auto &path : crc32c_paths())
      EXPECT_EQ(~path.update(~0u, c.data.data(), c.data.size()), c.want) << path.name;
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
  for (auto &path : crc32c_paths())
    for (size_t start = 0; start < 16; start++)
      for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 63u, 64u, 1000u, 4096u}) {
        const unsigned char *p = data.data() + start;
        EXPECT_EQ(~path.update(~0u, p, len), crc32c_bitwise(p, len)) << path.name << " " << start << "+" << len;
      }
}

// The hardware path cuts buffers of 192 bytes and more into three streams
// of 4096, 1024, 256 or 64 bytes each, as many rounds of each as fit from
// the largest down, and sums the rest in one chain: the lengths around
// each of those steps, with odd tails and from every start within a word,
// from a running value that is not the initial one.
TEST_F(Checksum, Crc32cStreamsAgreeWithBitwiseAtEveryStep)
{
  auto data = random_bytes(50000, 13);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 24; n++)
    lengths.push_back(n);
  for (size_t step : {192u, 2 * 192u, 768u, 3 * 768u, 3072u, 4 * 3072u - 8, 12288u, 3 * 12288u})
    for (size_t n : {step - 1, step, step + 1, step + 7, step + 8, step + 191})
      lengths.push_back(n);
  // A directory block less its tail, a superblock's covered part, a
  // Btrfs node less its checksum; a round at every rung and a 7-byte tail.
  for (size_t n : {4084u, 1020u, 16352u, 12288u + 3072u + 768u + 192u + 7u})
    lengths.push_back(n);
  const uint32_t running = 0x9E3779B9u;
  for (auto &path : crc32c_paths())
    for (size_t start = 0; start < 8; start++)
      for (size_t len : lengths) {
        ASSERT_LE(start + len, data.size());
        const unsigned char *p = data.data() + start;
        EXPECT_EQ(path.update(running, p, len), crc32c_bitwise_reg(running, p, len))
            << path.name << " " << start << "+" << len;
      }
  // Equal streams whose values cancel when joined wrongly: the same 64
  // bytes three times over, and all zeros from a running value of zero.
  std::vector<unsigned char> same(3 * 64);
  for (size_t i = 0; i < same.size(); i++)
    same[i] = (unsigned char) (i % 64 * 5 + 1);
  std::vector<unsigned char> zeros(3 * 4096 + 3 * 64);
  for (auto &path : crc32c_paths()) {
    EXPECT_EQ(path.update(~0u, same.data(), same.size()), crc32c_bitwise_reg(~0u, same.data(), same.size()))
        << path.name;
    EXPECT_EQ(path.update(0, zeros.data(), zeros.size()), 0u) << path.name;
    EXPECT_EQ(path.update(1, zeros.data(), zeros.size()), crc32c_bitwise_reg(1, zeros.data(), zeros.size()))
        << path.name;
  }
}

// Blocks go eight side by side, then four, then one at a time: counts
// around each of those, block lengths in whole stripes of 32 bytes (a
// sector) and not (the portable digest then), from any start.
TEST_F(Checksum, Xxhash64BlocksAgreeWithTheLibrary)
{
  auto data = random_bytes(24 * 4096 + 64, 17);
  struct path {
    const char *name;
    void (*blocks)(const uint8_t *, size_t, size_t, uint64_t *);
  };
  std::vector<path> paths = {{"selected", vesk::xxhash64::blocks},
                             {"portable", vesk::xxhash64::blocks_portable}};
  if (vesk::xxhash64::avx2_available())
    paths.push_back({"avx2", vesk::xxhash64::blocks_avx2});
  for (auto &p : paths)
    for (size_t start : {0u, 1u, 8u})
      for (size_t len : {32u, 64u, 100u, 512u, 4064u, 4096u})
        for (size_t count : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 13u, 16u, 19u, 24u}) {
          if (start + len * count > data.size())
            continue;
          std::vector<uint64_t> out(count + 1, 0x5a5a5a5a5a5a5a5aull);
          p.blocks(data.data() + start, len, count, out.data());
          for (size_t i = 0; i < count; i++)
            EXPECT_EQ(out[i], XXH64(data.data() + start + i * len, len, 0))
                << p.name << " " << start << "+" << len << " block " << i << " of " << count;
          EXPECT_EQ(out[count], 0x5a5a5a5a5a5a5a5aull) << p.name << ": written past the last block";
        }
  EXPECT_EQ(vesk::xxhash64::digest(data.data(), 4096), XXH64(data.data(), 4096, 0));
}

}  // namespace
