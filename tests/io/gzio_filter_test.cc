// The gzip file filter through the file layer: files made by gzip, Python
// and pigz open as their contents (compared with what zlib decodes); raw
// opens, other data and refused headers stay as they are; reads in every
// order; damaged trailers and data. The files are served by a small
// in-memory file system so that each case can change a byte or fail a read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/gzio.h>

#include "../fixtures/fixture.h"
#include "memfs.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using memfs::bytes;

bytes read_fixture(const std::string &name)
{
  return vesk_fixture_bytes("deflate/" + name);
}

bytes gunzip(const bytes &gz)
{
  z_stream zs{};
  inflateInit2(&zs, 16 + 15);
  bytes out(1 << 20);
  zs.next_in = const_cast<uint8_t *>(gz.data());
  zs.avail_in = (uInt)gz.size();
  zs.next_out = out.data();
  zs.avail_out = (uInt)out.size();
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// The gzip filter alone over memfs (no other filter may take the files).
class GzioFilter : public memfs::Fixture {
protected:
  void SetUp() override
  {
    memfs::Fixture::SetUp();
    vesk_gzio_init();
  }
  void TearDown() override
  {
    vesk_gzio_fini();
    memfs::Fixture::TearDown();
  }

  vesk_file *open(const std::string &name, const bytes &content, unsigned type = 0)
  {
    return open_as(name, content, type);
  }

  // Reads the whole file as cat does, in pieces, until a read fails or
  // returns nothing; *failed says which.
  static bytes read_through(vesk_file *f, bool *failed)
  {
    bytes all, piece(7001);
    vesk_ssize_t n;
    while ((n = vesk_file_read(f, piece.data(), piece.size())) > 0)
      all.insert(all.end(), piece.begin(), piece.begin() + n);
    *failed = n < 0;
    return all;
  }
};

TEST_F(GzioFilter, ToolMadeFilesOpenDecompressed)
{
  for (const char *name : {"text-1.gz", "text-5.gz", "text-9.gz", "text-name.gz", "text-extra.gz",
                           "text-comment.gz", "text-all.gz", "text-magic9e.gz", "text-python.gz", "random-1.gz",
                           "text-hcrc.gz"}) {
    SCOPED_TRACE(name);
    bytes gz = read_fixture(name);
    bytes plain_magic = gz;
    plain_magic[1] = 0x8b;  // zlib knows the common magic only
    bytes expected = gunzip(plain_magic);
    vesk_file *f = open(name, gz);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->fs->name, "gzio");
    EXPECT_STREQ(f->name, ("(memfs)/" + std::string(name)).c_str());
    EXPECT_EQ(f->size, expected.size());
    EXPECT_EQ(f->slow_seek, 1);
    EXPECT_EQ(vesk_errno, 0);
    // Odd-sized sequential reads that straddle every window boundary.
    bytes all, piece(7001);
    vesk_ssize_t n;
    while ((n = vesk_file_read(f, piece.data(), piece.size())) > 0)
      all.insert(all.end(), piece.begin(), piece.begin() + n);
    EXPECT_EQ(n, 0) << vesk_errmsg;
    EXPECT_TRUE(all == expected);
    EXPECT_EQ(vesk_file_close(f), 0);
  }
}

TEST_F(GzioFilter, OtherFilesStayAsTheyAre)
{
  bytes gz = read_fixture("text-6.gz");
  auto patched = [&](size_t at, uint8_t v) {
    bytes b = gz;
    b[at] = v;
    return b;
  };
  struct Case {
    const char *name;
    bytes content;
    unsigned type;
  } cases[] = {
      {"raw open of a gzip file", gz, vesk_file_raw},
      {"raw open of a gzip file with a reserved flag", patched(3, 0x20), vesk_file_raw},
      {"method 7", patched(2, 7), 0},
      {"other magic", patched(1, 0x8c), 0},
      {"plain text", bytes{'h', 'e', 'l', 'l', 'o', '\n'}, 0},
      {"magic and no method", bytes(gz.begin(), gz.begin() + 2), 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    vesk_file *f = open("f", c.content, c.type);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->fs->name, "testmem");
    EXPECT_EQ(f->size, c.content.size());
    EXPECT_EQ(f->offset, 0u);
    EXPECT_EQ(vesk_errno, 0);
    bytes out;
    EXPECT_EQ(read_at(f, 0, out, c.content.size()), (int64_t)c.content.size());
    EXPECT_TRUE(out == c.content);
    vesk_file_close(f);
  }
}

TEST_F(GzioFilter, ReadsInAnyOrder)
{
  bytes gz = read_fixture("text-6.gz");
  bytes expected = gunzip(gz);
  const uint64_t n = expected.size();
  ASSERT_GT(n, 32768u + 30000u);
  vesk_file *f = open("t.gz", gz);
  ASSERT_NE(f, nullptr);
  auto check = [&](uint64_t off, size_t len) {
    bytes out;
    ASSERT_EQ(read_at(f, off, out, len), (int64_t)std::min<uint64_t>(len, n - off))
        << off << "+" << len << ": " << vesk_errmsg;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + (ptrdiff_t)off)) << off << "+" << len;
  };
  // Backwards, one window and a bit at a time: every step restarts.
  for (uint64_t off = n - n % 33000; off + 33000 > 33000; off -= 33000)
    check(off, 33000);
  // Seeks back and forth, inside the window, behind it and ahead.
  for (auto [off, len] : std::vector<std::pair<uint64_t, size_t>>{
           {40000, 100}, {39990, 20}, {8000, 10}, {n - 1, 1}, {n - 40000, 40000}, {60000, 1}, {32767, 3}, {0, n}})
    check(off, len);
  // The last window is partial: a read from inside the window before it
  // to the end wraps round the window.
  check(n - 1, 1);
  check(n - 32768, 32768);
  vesk_file_close(f);
}

// The magic and method make a gzip file: one cut before its trailer does
// not open (as its compressed bytes or otherwise).
TEST_F(GzioFilter, FilesCutInTheirHeaderDoNotOpen)
{
  bytes gz = read_fixture("text-name.gz");
  ASSERT_EQ(gz[3], 0x08);
  const bytes cases[] = {
      bytes(gz.begin(), gz.begin() + 3),   // magic and method
      bytes(gz.begin(), gz.begin() + 9),   // less than the fixed header
      bytes(gz.begin(), gz.begin() + 10),  // the name's first byte gone
      bytes(gz.begin(), gz.begin() + 14),  // inside the name
      bytes{0x1f, 0x8b, 8, 0x04, 0, 0, 0, 0, 0, 3, 0x40, 0, 1, 2},  // extra field past the end
      bytes(gz.begin(), gz.begin() + 24),  // the name, then less than a trailer
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.size());
    memfs::current().files["/cut.gz"] = c;
    EXPECT_EQ(vesk_file_open("(memfs)/cut.gz", 0), nullptr);
    EXPECT_EQ(vesk_errno, vesk_err_decompress);
    EXPECT_STREQ(vesk_errmsg, "premature end of compressed");
    vesk_errno = 0;
  }
}

// Cut anywhere past its header, a file (whose "size" is then four bytes of
// deflate data) fails to read; what it gave before is the start of its
// data, and decoding never ran on past the end of what was left.
TEST_F(GzioFilter, CutShortFilesFail)
{
  bytes gz = read_fixture("text-6.gz");
  bytes expected = gunzip(gz);
  for (size_t cut : {19ul, 20ul, 100ul, 4000ul, gz.size() / 2, gz.size() - 9, gz.size() - 4, gz.size() - 1}) {
    SCOPED_TRACE(cut);
    vesk_file *f = open("cut.gz", bytes(gz.begin(), gz.begin() + (ptrdiff_t)cut));
    ASSERT_NE(f, nullptr);
    ASSERT_STREQ(f->fs->name, "gzio");
    bool failed;
    bytes all = read_through(f, &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(vesk_errno, vesk_err_decompress);
    // The trailer's place holds deflate data: the size it claims is more
    // than what is left gives, or less.
    std::string msg = vesk_errmsg;
    EXPECT_TRUE(msg == "premature end of compressed" ||
                msg == "uncompressed data longer than the trailer says (" + std::to_string(f->size) +
                           " bytes, the size modulo 4 GiB)")
        << msg;
    vesk_errno = 0;
    ASSERT_LT(all.size(), expected.size());
    EXPECT_TRUE(std::equal(all.begin(), all.end(), expected.begin()));
    vesk_file_close(f);
  }
}

// A trailer that disagrees with the data: the CRC-32 is compared whenever
// the data reach the trailer's size, and data that go on past it, or end
// before it, fail; reads that stop short of the disagreement still work.
TEST_F(GzioFilter, TrailerThatDisagreesWithTheData)
{
  bytes gz = read_fixture("text-6.gz");
  bytes expected = gunzip(gz);
  const uint32_t n = (uint32_t)expected.size();
  const uint32_t crc = (uint32_t)crc32(0, expected.data(), n);
  auto with_trailer = [&](uint32_t c, uint32_t size) {
    bytes b = gz;
    std::memcpy(&b[b.size() - 8], &c, 4);
    std::memcpy(&b[b.size() - 4], &size, 4);
    return b;
  };
  bytes out;

  // A wrong CRC: the read that completes the data fails, every time.
  vesk_file *f = open("crc.gz", with_trailer(crc ^ 0x01020304, n));
  ASSERT_NE(f, nullptr);
  char msg[64];
  snprintf(msg, sizeof msg, "checksum mismatch %08x/%08x", crc ^ 0x01020304, crc);
  EXPECT_EQ(read_at(f, 0, out, 1000), 1000);
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(read_at(f, 0, out, n), -1);
    EXPECT_EQ(vesk_errno, vesk_err_decompress);
    EXPECT_STREQ(vesk_errmsg, msg);
    vesk_errno = 0;
  }
  vesk_file_close(f);

  // The trailer claims more than there is: reads up to the real end work,
  // one that passes it fails.
  f = open("long.gz", with_trailer(crc, n + 100));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, n + 100);
  EXPECT_EQ(read_at(f, 0, out, n), (int64_t)n);
  EXPECT_TRUE(out == expected);
  EXPECT_EQ(read_at(f, n - 10, out, 20), -1);
  EXPECT_STREQ(vesk_errmsg, "premature end of compressed");
  vesk_errno = 0;
  vesk_file_close(f);

  // The trailer claims less, by a window's worth or by a byte: the data
  // go on past its size. Reads short of it work.
  for (uint32_t size : {n - 32768, n - 1}) {
    SCOPED_TRACE(size);
    f = open("short.gz", with_trailer(crc, size));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_at(f, 0, out, size - 1), (int64_t)size - 1);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
    EXPECT_EQ(read_at(f, 0, out, n), -1);
    EXPECT_EQ(vesk_errno, vesk_err_decompress);
    EXPECT_EQ(std::string(vesk_errmsg), "uncompressed data longer than the trailer says (" + std::to_string(size) +
                                            " bytes, the size modulo 4 GiB)");
    vesk_errno = 0;
    vesk_file_close(f);
  }

  // A trailer of size 0 is checked at open, since nothing reads an empty
  // file: with data, the open fails (the data of a file followed by zeros,
  // or of exactly 4 GiB); with an empty stream, the file opens empty.
  memfs::current().files["/zero.gz"] = with_trailer(0, 0);
  EXPECT_EQ(vesk_file_open("(memfs)/zero.gz", 0), nullptr);
  EXPECT_STREQ(vesk_errmsg, "uncompressed data longer than the trailer says (0 bytes, the size modulo 4 GiB)");
  vesk_errno = 0;
  bytes empty = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  f = open("empty.gz", empty);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->fs->name, "gzio");
  EXPECT_EQ(f->size, 0u);
  vesk_file_close(f);
}

// One changed bit anywhere (header fields the filter ignores aside) makes
// the read of the whole file fail: it never reads as other data. (Changed
// data may decode to other bytes before the check at the end catches them,
// as with any streaming decoder: a read that stops before cannot tell.)
TEST_F(GzioFilter, ChangedBitsNeverReadAsData)
{
  bytes gz = read_fixture("text-6.gz");
  bytes expected = gunzip(gz);
  int failures = 0;
  for (size_t at = 0; at < gz.size(); at += at < 16 || at + 16 > gz.size() ? 1 : 29) {
    for (uint8_t bit : {0x01, 0x10, 0x80}) {
      bytes b = gz;
      b[at] ^= bit;
      memfs::current().files["/x.gz"] = b;
      vesk_file *f = vesk_file_open("(memfs)/x.gz", 0);
      if (!f) {
        failures++;
        vesk_errno = 0;
        continue;
      }
      bytes out;
      if (std::strcmp(f->fs->name, "gzio") != 0) {
        EXPECT_LT(at, 4u) << at << "^" << (int)bit;  // no longer a gzip header
      } else if (read_at(f, 0, out, f->size) < 0) {
        failures++;
        EXPECT_EQ(vesk_errno, vesk_err_decompress) << at << "^" << (int)bit << ": " << vesk_errmsg;
      } else {
        // The time, the extra flags, the system byte, the text flag and
        // the bits after the last code are not checked.
        EXPECT_TRUE(out == expected) << at << "^" << (int)bit;
      }
      vesk_errno = 0;
      vesk_file_close(f);
    }
  }
  EXPECT_GT(failures, 1000);
}

// The header's own checks: a reserved flag bit is an error, and the header
// CRC16 (flag 0x02: the low 16 bits of the CRC-32 of the header bytes
// before it) is compared, whatever header byte changed. The files are
// Python's (every optional field) and zlib's deflateSetHeader (a name).
TEST_F(GzioFilter, HeadersThatFailTheirChecksDoNotOpen)
{
  const bytes gz = read_fixture("text-6.gz"), hcrc = read_fixture("text-hcrc.gz");
  for (uint8_t flag : {0x20, 0x40, 0x80, 0xE2}) {
    bytes b = gz;
    b[3] |= flag;
    memfs::current().files["/r.gz"] = b;
    EXPECT_EQ(vesk_file_open("(memfs)/r.gz", 0), nullptr) << (int)flag;
    char msg[64];
    snprintf(msg, sizeof msg, "unsupported gzip format (reserved flags 0x%02x)", flag & 0xE0);
    EXPECT_STREQ(vesk_errmsg, msg);
    vesk_errno = 0;
  }
  // Every byte of the header (the CRC16 included): a changed one fails
  // the comparison, or (the magic, the method) leaves a file that is not
  // gzip.
  ASSERT_EQ(hcrc[3], 0x02);
  for (size_t at = 0; at < 12; at++) {
    SCOPED_TRACE(at);
    bytes b = hcrc;
    b[at] ^= 0x01;
    memfs::current().files["/h.gz"] = b;
    vesk_file *f = vesk_file_open("(memfs)/h.gz", 0);
    if (at < 3) {
      ASSERT_NE(f, nullptr);
      EXPECT_STREQ(f->fs->name, "testmem");
      vesk_file_close(f);
      continue;
    }
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(vesk_errno, vesk_err_decompress);
    std::string msg = vesk_errmsg;
    EXPECT_TRUE(msg.starts_with("gzip header checksum mismatch")) << msg;
    vesk_errno = 0;
  }
}

// Members one after another (`cat a.gz b.gz`, pigz, log rotation) are not
// read: the trailer at the end is the last member's. Whatever their sizes,
// the read fails, and says why where it can.
TEST_F(GzioFilter, ConcatenatedMembersAreRefused)
{
  bytes text = read_fixture("text-6.gz"), text1 = read_fixture("text-1.gz"), random = read_fixture("random-1.gz");
  struct {
    const char *what;
    bytes first, second;
    const char *message;
  } cases[] = {
      {"the same data twice", text1, text, "concatenated gzip members are not supported"},
      {"a shorter member first", random, text, "concatenated gzip members are not supported"},
      {"a longer member first", text, random, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes both = c.first;
    both.insert(both.end(), c.second.begin(), c.second.end());
    bytes expected = gunzip(c.first);
    vesk_file *f = open("both.gz", both);
    ASSERT_NE(f, nullptr);
    bool failed;
    bytes all = read_through(f, &failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(vesk_errno, vesk_err_decompress);
    if (c.message) {
      EXPECT_STREQ(vesk_errmsg, c.message);
    }
    vesk_errno = 0;
    EXPECT_TRUE(std::equal(all.begin(), all.end(), expected.begin()));
    vesk_file_close(f);
  }
}

TEST_F(GzioFilter, ReadFailureOfTheInnerFileIsReported)
{
  bytes gz = read_fixture("text-6.gz");
  vesk_file *f = open("t.gz", gz);
  ASSERT_NE(f, nullptr);
  memfs::current().fail_from = 5000;
  bytes out;
  EXPECT_EQ(read_at(f, 0, out, 60000), -1);
  EXPECT_EQ(vesk_errno, vesk_err_read_failed);
  EXPECT_STREQ(vesk_errmsg, "injected read failure");
  vesk_errno = 0;
  // Once the inner file reads again, so does the wrapper.
  memfs::current().fail_from = UINT64_MAX;
  EXPECT_EQ(read_at(f, 0, out, 60000), 60000);
  vesk_file_close(f);
}

TEST_F(GzioFilter, PendingErrorStopsTheRead)
{
  vesk_file *f = open("t.gz", read_fixture("text-6.gz"));
  ASSERT_NE(f, nullptr);
  vesk_error(vesk_err_range, "earlier");
  char buf[10];
  EXPECT_EQ(vesk_file_read(f, buf, sizeof buf), -1);
  EXPECT_STREQ(vesk_errmsg, "earlier");
  vesk_errno = 0;
  vesk_file_close(f);
}

}  // namespace
