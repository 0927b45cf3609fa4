// The lzop file filter on files made by lzop and by a small writer over
// python3-lzo (tests/fixtures/filters): byte-exact in any read order;
// headers it must leave alone, in both layouts; damaged blocks; the block
// size bound; how many blocks a read decodes, and that each byte of a file
// read in order is read once.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/crypto.h>
#include <vesk/err.h>
#include <vesk/file.h>

#include "../fixtures/filters.h"
#include "../fixtures/sha256.h"
#include "memfs.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using memfs::bytes;

std::string sha256(const bytes &b)
{
  vesk_test_sha256 s;
  s.update(b.data(), b.size());
  return s.hex();
}

bytes fixture(const std::string &name)
{
  auto v = vesk_filter_file(name);
  return bytes(v.begin(), v.end());
}

// Offset of the first block: the fixed header (34 bytes, or 27 in the
// narrow layout of versions before 0x0940), the name and the header
// checksum.
size_t first_block(const bytes &x)
{
  size_t fixed = vesk_be16(&x[9]) >= 0x0940 ? 34 : 27;
  return fixed + x[fixed - 1] + 4;
}

class Lzop : public memfs::Fixture {
protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    memfs::Fixture::SetUp();
    vesk_gcry_init_all();  // "crc32"
  }

  bytes read_all(vesk_file *f)
  {
    bytes all, piece(70001);
    vesk_ssize_t n;
    while ((n = vesk_file_read(f, piece.data(), piece.size())) > 0)
      all.insert(all.end(), piece.begin(), piece.begin() + n);
    EXPECT_EQ(n, 0) << vesk_errmsg;
    return all;
  }
};

TEST_F(Lzop, EveryFixtureThroughTheFilter)
{
  auto list = vesk_filter_fixtures(".lzo");
  ASSERT_GE(list.size(), 15u);
  for (auto &fx : list) {
    SCOPED_TRACE(fx.name);
    bytes packed = fixture(fx.name);
    if (fx.kind == "refused") {
      EXPECT_EQ(open_error(fx.name, packed), fx.message);
      continue;
    }
    vesk_file *f = open_as(fx.name, packed);
    ASSERT_NE(f, nullptr);
    bytes out;
    if (fx.kind == "raw") {
      EXPECT_STREQ(f->fs->name, "testmem");
      EXPECT_EQ(f->offset, 0u);
      EXPECT_EQ(read_at(f, 0, out, packed.size()), (int64_t) packed.size());
      EXPECT_TRUE(out == packed);
    } else if (fx.kind == "fails") {
      EXPECT_STREQ(f->fs->name, "lzopio");
      EXPECT_EQ(f->size, fx.size);
      EXPECT_EQ(read_at(f, 0, out, fx.size), -1);
      EXPECT_EQ(vesk_errno, vesk_err_decompress);
      EXPECT_EQ(fx.message, vesk_errmsg);
      vesk_errno = 0;
    } else {
      EXPECT_STREQ(f->fs->name, "lzopio");
      EXPECT_EQ(f->size, fx.size);
      EXPECT_EQ(f->slow_seek, 1);
      bytes whole = read_all(f);
      EXPECT_EQ(whole.size(), fx.size);
      EXPECT_EQ(sha256(whole), fx.sha256);
      for (uint64_t off = whole.size(); off > 0;) {
        uint64_t len = std::min<uint64_t>(off, 100000);
        off -= len;
        ASSERT_EQ(read_at(f, off, out, len), (int64_t) len) << off << ": " << vesk_errmsg;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + (ptrdiff_t) off)) << off;
      }
    }
    EXPECT_EQ(vesk_errno, 0) << vesk_errmsg;
    vesk_file_close(f);
  }
}

// Sequential reads decode each block once; a byte of the third block and
// then one of the first walk from the first block again, skipping the
// data of the blocks they do not need.
TEST_F(Lzop, ReadsTouchOnlyTheBlocksTheyNeed)
{
  bytes packed = fixture("big.lzo");
  vesk_file *f = open_as("big.lzo", packed);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->size, 600000u);
  auto &reads = memfs::current().reads;
  // Inner reads big enough to be a block's data.
  auto data_reads = [&] {
    return std::count_if(reads.begin(), reads.end(), [](auto &r) { return r.second > 16; });
  };
  reads.clear();
  bytes out;
  for (uint64_t off = 0; off < 600000; off += 1000)
    ASSERT_EQ(read_at(f, off, out, 1000), 1000);
  EXPECT_EQ(data_reads(), 3);
  // The third block is the current one now: the first, the third (the
  // second's data skipped) and the first again.
  reads.clear();
  ASSERT_EQ(read_at(f, 5, out, 1), 1);
  ASSERT_EQ(read_at(f, 2 * 262144 + 5, out, 1), 1);
  ASSERT_EQ(read_at(f, 5, out, 1), 1);
  EXPECT_EQ(data_reads(), 3);
  vesk_file_close(f);
}

// Each block's data are read with the next block's header after them, on
// to the next 4 KiB of the file: a file read in order is read once, in one
// inner read per block or fewer, never a small read of its own for a
// header (through a disk, that would read the 32 KiB of the sector cache
// around it) and each read but the last ending on a 4 KiB boundary (so the
// next begins on one, and the disk core reads it straight, with no cache
// block at its ends). Blocks stored and compressed, some smaller than what
// is read ahead; then windows across the blocks in no order read the same
// bytes.
TEST_F(Lzop, ReadsInOrderReadEachByteOnce)
{
  bytes packed = fixture("mixed-blocks.lzo");
  vesk_file *f = open_as("mixed-blocks.lzo", packed);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->size, 23200u);
  size_t blocks = 0;
  for (size_t at = first_block(packed); vesk_be32(&packed[at]) != 0; blocks++) {
    uint32_t usize = vesk_be32(&packed[at]), csize = vesk_be32(&packed[at + 4]);
    at += 8 + 4 + (csize < usize ? 4 : 0) + csize;  // both checksums
  }
  ASSERT_EQ(blocks, 7u);
  auto &reads = memfs::current().reads;
  reads.clear();
  bytes whole = read_all(f);
  ASSERT_EQ(whole.size(), 23200u);
  ASSERT_FALSE(reads.empty());
  EXPECT_LE(reads.size(), blocks);
  EXPECT_GT(reads.front().first, first_block(packed));
  for (size_t i = 0; i < reads.size(); i++) {
    SCOPED_TRACE(i);
    uint64_t end = reads[i].first + reads[i].second;
    EXPECT_GT(reads[i].second, 16u);
    if (i + 1 < reads.size()) {
      EXPECT_EQ(reads[i + 1].first, end);
      EXPECT_EQ(end % 4096, 0u);
    } else {
      EXPECT_EQ(end, packed.size());
    }
  }

  bytes out;
  for (uint64_t off : {22000ul, 100ul, 15800ul, 6001ul, 23199ul, 16000ul, 0ul, 21000ul, 15699ul, 5999ul}) {
    SCOPED_TRACE(off);
    uint64_t len = std::min<uint64_t>(1300, whole.size() - off);
    ASSERT_EQ(read_at(f, off, out, len), (int64_t) len) << vesk_errmsg;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + (ptrdiff_t) off));
  }
  vesk_file_close(f);
}

// The walk over the block headers at open reads the file in aligned
// windows of 32 KiB (a disk reads those straight, filling no cache block
// for a header), and a header inside a window read already costs no read:
// three stored blocks of 20,000 bytes (the block of a file lzop made, three
// times) have their headers at about 0, 20 and 40 KB, so two windows.
TEST_F(Lzop, WalkAtOpenReadsAlignedWindows)
{
  bytes noise = fixture("noise.lzo");
  size_t b = first_block(noise);
  bytes x(noise.begin(), noise.begin() + (ptrdiff_t) b);
  for (int i = 0; i < 3; i++)
    x.insert(x.end(), noise.begin() + (ptrdiff_t) b, noise.end() - 4);
  x.insert(x.end(), 4, 0);
  ASSERT_GT(b + 2 * (noise.size() - 4 - b), 32768u);
  vesk_file *f = open_as("three.lzo", x);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, 60000u);
  auto &reads = memfs::current().reads;
  auto first = std::find(reads.begin(), reads.end(), std::pair<uint64_t, size_t>(0, 32768));
  ASSERT_NE(first, reads.end());
  // Then the first block's header again, for the first read.
  std::vector<std::pair<uint64_t, size_t>> walk(first, reads.end()),
      want = {{0, 32768}, {36864, x.size() - 36864}, {b, 16}};
  EXPECT_EQ(walk, want);
  vesk_file_close(f);
}

TEST_F(Lzop, DamagedBlocksFail)
{
  bytes text = fixture("text.lzo");
  size_t b = first_block(text);
  uint32_t usize = vesk_be32(&text[b]), csize = vesk_be32(&text[b + 4]);
  ASSERT_LT(csize, usize);
  struct {
    const char *what;
    std::function<void(bytes &)> change;
    bool opens;  // else the walk at open fails, and so does the open
  } cases[] = {
      {"uncompressed checksum", [&](bytes &x) { x[b + 8] ^= 1; }, true},
      {"one byte short of its size", [&](bytes &x) { vesk_put_be32(&x[b], usize + 1); }, true},
      {"compressed size above the uncompressed", [&](bytes &x) { vesk_put_be32(&x[b + 4], usize + 1); }, false},
      // lzop never writes blocks above 64 MiB: sizes beyond are refused
      // before they size a buffer.
      {"64 MiB and one byte",
       [&](bytes &x) {
         vesk_put_be32(&x[b], (64u << 20) + 1);
         vesk_put_be32(&x[b + 4], (64u << 20) + 1);
       },
       false},
      {"a byte after the end marker", [&](bytes &x) { x.push_back(1); }, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes x = text;
    c.change(x);
    if (!c.opens) {
      EXPECT_EQ(open_error("d.lzo", x), "lzop file corrupted");
      continue;
    }
    vesk_file *f = open_as("d.lzo", x);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->fs->name, "lzopio");
    bytes out;
    EXPECT_EQ(read_at(f, 0, out, 10), -1);
    EXPECT_EQ(vesk_errno, vesk_err_decompress);
    EXPECT_STREQ(vesk_errmsg, "lzop file corrupted");
    // Nor does a later read inside the block serve what was left of it.
    vesk_errno = 0;
    EXPECT_EQ(read_at(f, 1500, out, 10), -1);
    EXPECT_STREQ(vesk_errmsg, "lzop file corrupted");
    vesk_errno = 0;
    vesk_file_close(f);
  }
}

// After the end marker, zeros to the end of the file (padding to a block,
// as tape and dd leave it) read as lzop -d reads them, whatever their
// length (one byte, to a block, across the 32 KiB windows the walk at open
// reads, each read once); a non-zero byte anywhere among them is damage,
// and another lzop file right after the end marker makes a multi-part
// file, which is not read (lzop -d warns of both, and reads every part).
TEST_F(Lzop, WhatFollowsTheEndMarker)
{
  const bytes packed = fixture("big.lzo");
  vesk_file *f = open_as("big.lzo", packed);
  ASSERT_NE(f, nullptr);
  const bytes whole = read_all(f);
  ASSERT_EQ(whole.size(), 600000u);
  vesk_file_close(f);
  auto padded = [&](size_t n) {
    bytes x = packed;
    x.resize(x.size() + n);
    return x;
  };
  auto &reads = memfs::current().reads;
  for (size_t n : {1ul, 7ul, 511ul, 512ul, 10240 - packed.size() % 10240, 40000ul, 100000ul}) {
    SCOPED_TRACE(n);
    bytes x = padded(n);
    reads.clear();
    f = open_as("p.lzo", x);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->fs->name, "lzopio");
    EXPECT_EQ(f->size, 600000u);
    uint64_t padding_read = 0;
    for (auto &r : reads)
      if (r.first >= packed.size())
        padding_read += r.second;
    EXPECT_LE(padding_read, n);
    EXPECT_TRUE(read_all(f) == whole);
    bytes out;
    for (uint64_t off : {599999ul, 300000ul, 5ul}) {
      ASSERT_EQ(read_at(f, off, out, 1000), (int64_t) std::min<uint64_t>(1000, 600000 - off)) << vesk_errmsg;
      EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + (ptrdiff_t) off));
    }
    vesk_file_close(f);
  }

  auto with_byte = [&](size_t n, size_t at) {
    bytes x = padded(n);
    x[packed.size() + at] = 1;
    return x;
  };
  const bytes other = fixture("text.lzo");
  auto then = [](bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct {
    const char *what;
    bytes content;
    const char *message;
  } cases[] = {
      {"a non-zero byte first", with_byte(512, 0), "lzop file corrupted"},
      {"a non-zero byte in the next window", with_byte(100000, 40000), "lzop file corrupted"},
      {"a non-zero byte last", with_byte(100000, 99999), "lzop file corrupted"},
      {"another lzop file", then(packed, other), "multi-part lzop file not supported"},
      {"another lzop file, then zeros", then(then(packed, other), bytes(512)),
       "multi-part lzop file not supported"},
      {"zeros, then another lzop file", then(padded(100), other), "lzop file corrupted"},
      {"the start of the magic", then(packed, bytes(other.begin(), other.begin() + 5)), "lzop file corrupted"},
  };
  for (auto &c : cases)
    EXPECT_EQ(open_error("t.lzo", c.content), c.message) << c.what;
}

// The magic makes an lzop file: cut anywhere after it (in a header of
// either layout, or with a block list that has no end marker), the file
// does not open; less than the magic is the file as it is.
TEST_F(Lzop, CutFilesDoNotOpen)
{
  for (const char *name : {"big.lzo", "narrow-0900-big.lzo"}) {
    SCOPED_TRACE(name);
    bytes x = fixture(name);
    size_t b = first_block(x);
    for (size_t cut : {9ul, 20ul, b - 1, b, b + 3, b + 12, b + 5000, x.size() / 2, x.size() - 5, x.size() - 1}) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(open_error("cut.lzo", bytes(x.begin(), x.begin() + (ptrdiff_t) cut)), "lzop file corrupted");
    }
  }
  bytes head = fixture("big.lzo");
  head.resize(8);
  vesk_file *f = open_as("head.lzo", head);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->fs->name, "testmem");
  vesk_file_close(f);
}

// Every byte the header checksum covers (versions, method, level, flags,
// mode, time, name length and name; bytes 9-42 of a file lzop made from
// a file called named.txt, or 9-35 of that file in the narrow layout) and
// the checksum itself: a changed one is damage. So is a changed version
// that moves the header to the other layout.
TEST_F(Lzop, HeadersThatFailTheirChecksumDoNotOpen)
{
  for (const char *name : {"named.lzo", "narrow-0930.lzo"}) {
    SCOPED_TRACE(name);
    bytes x = fixture(name);
    size_t b = first_block(x);
    ASSERT_EQ(x[b - 14], 9u);  // "named.txt"
    for (size_t at = 9; at < b; at++)
      for (uint8_t bit : {0x01, 0x80}) {
        bytes c = x;
        c[at] ^= bit;
        EXPECT_EQ(open_error("h.lzo", c), "lzop file corrupted") << at << "^" << (int) bit;
      }
  }
}

TEST_F(Lzop, ChecksumsSkippedWithoutTheirDigest)
{
  // A wrong header checksum and a wrong block checksum (both Adler-32):
  // without "ADLER32" neither is compared.
  bytes x = fixture("text.lzo");
  size_t b = first_block(x);
  x[b - 1] ^= 1;
  x[b + 8] ^= 1;
  vesk_adler32_fini();
  vesk_file *f = open_as("a.lzo", x);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->fs->name, "lzopio");
  bytes out;
  EXPECT_EQ(read_at(f, 0, out, 64000), 64000) << vesk_errmsg;
  vesk_file_close(f);
  vesk_adler32_init();
  EXPECT_EQ(open_error("a.lzo", x), "lzop file corrupted");
}

}  // namespace
