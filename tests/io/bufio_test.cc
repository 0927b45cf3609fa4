// The buffered reader over the in-memory file system: which inner reads a
// pattern of reads causes, and the bytes it returns.
#include <gtest/gtest.h>

#include <vesk/bufio.h>
#include <vesk/err.h>
#include <vesk/file.h>

#include "memfs.h"

#include <string>
#include <vector>

namespace {

using memfs::bytes;
using read_list = std::vector<std::pair<uint64_t, size_t>>;

// Byte i is i*7 + i/251 cut to eight bits, so byte 251 is 1758 & 0xff = 0xde; the i/251 term keeps
// 256-byte stretches from repeating, so a block served from the wrong offset fails the
// comparisons.
bytes counting(size_t n)
{
  bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = (uint8_t) (i * 7 + i / 251);
  return b;
}

class Bufio : public memfs::Fixture {
protected:
  // /NAME opened and wrapped with block size `size`.
  vesk_file *wrap(const std::string &name, const bytes &content, uint64_t size)
  {
    // Clearing the read log after the open leaves only the inner reads that the test's own reads
    // cause.
    memfs::current().files["/" + name] = content;
    vesk_file *f = vesk_buffile_open(("(memfs)/" + name).c_str(), 0, size);
    EXPECT_NE(f, nullptr) << vesk_errmsg;
    if (f) {
      // The returned file must be the wrapper, not the inner memfs file.
      EXPECT_STREQ(f->fs->name, "bufio");
    }
    memfs::current().reads.clear();
    return f;
  }
  read_list &reads() { return memfs::current().reads; }
};

TEST_F(Bufio, InnerReadsAreWholeAlignedBlocks)
{
  bytes data = counting(1 << 20);
  vesk_file *f = wrap("big", data, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, data.size());
  bytes out;
  // Two small sequential reads: one block.
  EXPECT_EQ(read_at(f, 0, out, 16), 16);
  EXPECT_EQ(read_at(f, 16, out, 16), 16);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 16));
  // Block size 0 gives 8192 on a 1 MiB file, and the second read is served from that buffer.
  EXPECT_EQ(reads(), (read_list{{0, 8192}}));
  vesk_file_close(f);
}

TEST_F(Bufio, LargeReadGoesStraightToTheCaller)
{
  bytes data = counting(1 << 20);
  vesk_file *f = wrap("big", data, 8192);
  ASSERT_NE(f, nullptr);
  bytes out;
  EXPECT_EQ(read_at(f, 100, out, 20000), 20000);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 100));
  // 100 + 16284 = 16384, so the first inner read goes straight into the caller's memory up to a
  // block boundary; the last 3716 bytes fall in block [16384, 24576), which is read whole into the
  // buffer.
  EXPECT_EQ(reads(), (read_list{{100, 16284}, {16384, 8192}}));
  // The rest of that last block comes from the buffer.
  reads().clear();
  // 20100 + 4000 = 24100 lies inside that buffered block, so no inner read happens.
  EXPECT_EQ(read_at(f, 20100, out, 4000), 4000);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 20100));
  EXPECT_TRUE(reads().empty());
  vesk_file_close(f);
}

TEST_F(Bufio, BlockSizes)
{
  struct {
    uint64_t asked;
    size_t file_size;
    size_t block;
  } cases[] = {
      {0, 1 << 20, 8192}, {5000, 1 << 20, 8192}, {3 << 20, 4 << 20, 1 << 20}, {0, 3000, 4096}, {1, 100, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.asked) + " over " + std::to_string(c.file_size));
    bytes data = counting(c.file_size);
    vesk_file *f = wrap("f", data, c.asked);
    ASSERT_NE(f, nullptr);
    bytes out;
    EXPECT_EQ(read_at(f, 0, out, 1), 1);
    ASSERT_EQ(reads().size(), 1u);
    EXPECT_EQ(reads()[0].first, 0u);
    EXPECT_EQ(reads()[0].second, std::min(c.block, c.file_size));
    // Every byte, in reads that straddle the blocks.
    bytes all;
    // A stride of 777 divides none of these block sizes, so many reads cross a block boundary.
    for (uint64_t off = 0; off < data.size(); off += 777) {
      size_t n = (size_t) std::min<uint64_t>(777, data.size() - off);
      ASSERT_EQ(read_at(f, off, out, n), (int64_t) n);
      all.insert(all.end(), out.begin(), out.end());
    }
    EXPECT_TRUE(all == data);
    vesk_file_close(f);
  }
}

TEST_F(Bufio, EmptyFileAndUnknownSize)
{
  vesk_file *f = wrap("empty", bytes{}, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, 0u);
  char c;
  EXPECT_EQ(vesk_file_read(f, &c, 1), 0);
  vesk_file_close(f);

  // The inner size becomes known later: the wrapper reports it at its
  // next read.
  bytes data = counting(50000);
  memfs::current().files["/late"] = data;
  memfs::current().size_unknown = true;
  vesk_file *inner = vesk_file_open("(memfs)/late", 0);
  ASSERT_NE(inner, nullptr);
  f = vesk_bufio_open(inner, 0);
  ASSERT_NE(f, nullptr);
  // An unknown size shows as all ones.
  EXPECT_EQ(f->size, ~0ull);
  inner->size = data.size();
  bytes out;
  // Only 10 bytes remain past 49990, and that read makes the wrapper pick up the new inner size.
  EXPECT_EQ(read_at(f, 49990, out, 100), 10);
  EXPECT_EQ(f->size, data.size());
  vesk_file_close(f);
}

TEST_F(Bufio, NameThatDoesNotOpen)
{
  EXPECT_EQ(vesk_buffile_open("(memfs)/missing", 0, 0), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_not_found);
  EXPECT_STREQ(vesk_errmsg, "file `/missing' not found");
}

}  // namespace
