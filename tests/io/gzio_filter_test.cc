// The gzip file filter through the file layer: files made by gzip, Python
// and pigz open as their contents (compared with what zlib decodes); raw
// opens, other data and refused headers stay as they are; reads in every
// order; damaged trailers and data; zero padding after the member, and
// other bytes after it; what the open reads. The files are served by a
// small in-memory file system so that each case can change a byte, see the
// inner reads or fail a read.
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

// A member of 16 MiB and 40,000 bytes (zeros, with a numbered line every 4
// KiB), made by zlib: the top byte of its trailer's size is not zero, so
// its trailer is the file's last eight bytes, and nothing of it is decoded
// at open.
struct big_member {
  bytes plain, gz;
};

const big_member &big()
{
  static const big_member b = [] {
    big_member m;
    m.plain.resize((16u << 20) + 40000);
    for (size_t at = 0; at + 64 < m.plain.size(); at += 4096)
      snprintf(reinterpret_cast<char *>(&m.plain[at]), 64, "line at %zu\n", at);
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
    m.gz.resize(deflateBound(&zs, (uLong)m.plain.size()));
    zs.next_in = m.plain.data();
    zs.avail_in = (uInt)m.plain.size();
    zs.next_out = m.gz.data();
    zs.avail_out = (uInt)m.gz.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    m.gz.resize(zs.total_out);
    deflateEnd(&zs);
    EXPECT_EQ(m.gz.back(), 1);
    return m;
  }();
  return b;
}

bytes then(bytes b, const bytes &more)
{
  b.insert(b.end(), more.begin(), more.end());
  return b;
}

bytes zeros(size_t n) { return bytes(n, 0); }

// Whether the filter decodes a file at open to find where its member
// ends: when the file's last byte is zero and its last eight bytes could
// be those of a member followed by zeros (their size at most 1032 / 256
// times the compressed bytes before them: deflate's largest ratio, over a
// size shifted down by a zero byte or more). `header` is the member's
// header length.
bool decoded_at_open(const bytes &gz, size_t header)
{
  const size_t n = gz.size();
  const uint64_t claimed = gz[n - 4] | gz[n - 3] << 8 | gz[n - 2] << 16 | (uint64_t)gz[n - 1] << 24;
  return gz[n - 1] == 0 && claimed * 256 <= 1032 * (uint64_t)(n - 8 - header);
}

bytes text(const char *s) { return bytes(s, s + std::strlen(s)); }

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

  // What cat makes of a gzip file: what it read before it stopped, the
  // message that stopped it ("" when none), whether the open failed, and
  // the size the open file gave.
  struct outcome {
    bytes data;
    std::string error;
    bool at_open = false;
    uint64_t size = 0;
  };

  outcome cat(const std::string &name, const bytes &content)
  {
    outcome o;
    memfs::current().files["/" + name] = content;
    vesk_file *f = vesk_file_open(("(memfs)/" + name).c_str(), 0);
    if (!f) {
      o.at_open = true;
      o.error = vesk_errmsg;
      EXPECT_EQ(vesk_errno, vesk_err_decompress);
      vesk_errno = 0;
      return o;
    }
    EXPECT_STREQ(f->fs->name, "gzio");
    o.size = f->size;
    bool failed;
    o.data = read_through(f, &failed);
    if (failed) {
      o.error = vesk_errmsg;
      EXPECT_EQ(vesk_errno, vesk_err_decompress);
    }
    vesk_errno = 0;
    vesk_file_close(f);
    return o;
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

// Reads in any order give the bytes of the data, in a file that ends with
// its member and in one padded with zeros (whose open decoded it whole).
TEST_F(GzioFilter, ReadsInAnyOrder)
{
  for (size_t padding : {0, 512}) {
    SCOPED_TRACE(padding);
    bytes gz = read_fixture("text-6.gz");
    bytes expected = gunzip(gz);
    const uint64_t n = expected.size();
    ASSERT_GT(n, 32768u + 30000u);
    vesk_file *f = open("t.gz", then(gz, zeros(padding)));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, n);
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

// Cut anywhere past its header, a file fails: at open when it is decoded
// there (its last byte zero, and the "trailer" not beyond doubt: the pass
// that finds where the member ends runs out of data), else in the read
// that reaches the cut (the "trailer" is then deflate data, whose size is
// more than what is left gives, or less). What it gave before is the
// start of its data, and decoding never ran on past the end of what was
// left.
TEST_F(GzioFilter, CutShortFilesFail)
{
  bytes gz = read_fixture("text-6.gz");
  bytes expected = gunzip(gz);
  int at_open = 0, at_read = 0;
  std::vector<size_t> cuts = {19, 20, 100, 4000, gz.size() / 2, gz.size() - 9, gz.size() - 4, gz.size() - 1};
  for (size_t cut = 200; cut < gz.size(); cut += 397)
    cuts.push_back(cut);
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    const bytes cut_file(gz.begin(), gz.begin() + (ptrdiff_t)cut);
    outcome o = cat("cut.gz", cut_file);
    EXPECT_EQ(o.at_open, cut >= 18 && decoded_at_open(cut_file, 10));
    (o.at_open ? at_open : at_read)++;
    EXPECT_TRUE(o.error == "premature end of compressed" ||
                o.error == "uncompressed data longer than the trailer says (" + std::to_string(o.size) +
                               " bytes, the size modulo 4 GiB)")
        << o.error;
    ASSERT_LT(o.data.size(), expected.size());
    EXPECT_TRUE(std::equal(o.data.begin(), o.data.end(), expected.begin()));
  }
  // Most cut files end in bytes beyond doubt as a trailer (or a last byte
  // other than zero), and fail in the read.
  EXPECT_GT(at_read, at_open);
}

// A trailer that disagrees with the data. When the file is decoded at open
// (its last byte, the top byte of the size, is zero, and the size claimed
// is small enough for a member followed by zeros), the pass compares the
// trailer with the data and the open fails. Else the CRC-32 is compared
// whenever the data reach the trailer's size, and data that go on past
// it, or end before it, fail; reads that stop short of the disagreement
// still work.
TEST_F(GzioFilter, TrailerThatDisagreesWithTheData)
{
  auto with_trailer = [](bytes b, uint32_t c, uint32_t size) {
    for (int i = 0; i < 4; i++) {
      b[b.size() - 8 + i] = (uint8_t)(c >> 8 * i);
      b[b.size() - 4 + i] = (uint8_t)(size >> 8 * i);
    }
    return b;
  };
  auto crc_message = [](uint32_t stored, uint32_t real) {
    char msg[64];
    snprintf(msg, sizeof msg, "checksum mismatch %08x/%08x", stored, real);
    return std::string(msg);
  };
  auto longer = [](uint32_t size) {
    return "uncompressed data longer than the trailer says (" + std::to_string(size) +
           " bytes, the size modulo 4 GiB)";
  };

  // Files whose last byte is zero. text-6.gz holds 4.8 times its
  // compressed bytes: a size from 4.03 times them up cannot be a padded
  // member's, and is read lazily.
  {
    bytes gz = read_fixture("text-6.gz");
    bytes expected = gunzip(gz);
    const uint32_t n = (uint32_t)expected.size();
    const uint32_t crc = (uint32_t)crc32(0, expected.data(), n);
    ASSERT_GT(n * 256ull, 1032ull * (gz.size() - 18));
    struct {
      uint32_t crc, size;
      std::string message;
      bool at_open;
    } cases[] = {
        {crc ^ 0x01020304, n, crc_message(crc ^ 0x01020304, crc), false},
        {crc, n + 100, "premature end of compressed", false},
        {crc, n - 32768, longer(n - 32768), true},
        {crc, n - 1, longer(n - 1), false},
        // A size of 0: the data of a file followed by zeros, or of 4 GiB.
        {0, 0, longer(0), true},
    };
    for (auto &c : cases) {
      SCOPED_TRACE(c.message);
      outcome o = cat("t.gz", with_trailer(gz, c.crc, c.size));
      EXPECT_EQ(o.error, c.message);
      EXPECT_EQ(o.at_open, c.at_open);
      // Padded: decoded at open.
      EXPECT_EQ(open_error("t.gz", then(with_trailer(gz, c.crc, c.size), zeros(100))), c.message);
    }
    // An empty stream opens empty, with zeros after it or not.
    bytes empty = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t padding : {0, 1, 9, 600}) {
      vesk_file *f = open("empty.gz", then(empty, zeros(padding)));
      ASSERT_NE(f, nullptr);
      EXPECT_STREQ(f->fs->name, "gzio");
      EXPECT_EQ(f->size, 0u);
      vesk_file_close(f);
    }
  }

  // In the read that meets it.
  const bytes &gz = big().gz, &expected = big().plain;
  const uint32_t n = (uint32_t)expected.size();
  const uint32_t crc = (uint32_t)crc32(0, expected.data(), n);
  bytes out;

  // A wrong CRC: the read that completes the data fails, every time.
  vesk_file *f = open("crc.gz", with_trailer(gz, crc ^ 0x01020304, n));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_at(f, 0, out, 1000), 1000);
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(read_at(f, n - 1000, out, 1000), -1);
    EXPECT_EQ(vesk_errno, vesk_err_decompress);
    EXPECT_EQ(vesk_errmsg, crc_message(crc ^ 0x01020304, crc));
    vesk_errno = 0;
  }
  vesk_file_close(f);

  // The trailer claims more than there is: reads up to the real end work,
  // one that passes it fails.
  f = open("long.gz", with_trailer(gz, crc, n + 100));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->size, n + 100);
  EXPECT_EQ(read_at(f, n - 1000, out, 1000), 1000);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.end() - 1000));
  EXPECT_EQ(read_at(f, n - 10, out, 20), -1);
  EXPECT_STREQ(vesk_errmsg, "premature end of compressed");
  vesk_errno = 0;
  vesk_file_close(f);

  // The trailer claims less, by a window's worth or by a byte: the data
  // go on past its size. Reads short of it work.
  for (uint32_t size : {n - 32768, n - 1}) {
    SCOPED_TRACE(size);
    f = open("short.gz", with_trailer(gz, crc, size));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_at(f, size - 1001, out, 1000), 1000);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + size - 1001));
    EXPECT_EQ(read_at(f, size - 1000, out, 1000), -1);
    EXPECT_EQ(vesk_errno, vesk_err_decompress);
    EXPECT_EQ(vesk_errmsg, longer(size));
    vesk_errno = 0;
    vesk_file_close(f);
  }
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
// the file fails (at open when its last byte is zero, else in the read
// that reaches the end of the first member), and says why.
TEST_F(GzioFilter, ConcatenatedMembersAreRefused)
{
  bytes text = read_fixture("text-6.gz"), text1 = read_fixture("text-1.gz"), random = read_fixture("random-1.gz");
  struct {
    const char *what;
    bytes first, second;
    bool at_open;
  } cases[] = {
      {"the same data twice", text1, text, true},
      {"a shorter member first", random, text, true},
      {"a longer member first", text, random, true},
      {"then a large member", text, big().gz, false},
      {"then zeros", text, then(random, zeros(512)), true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    outcome o = cat("both.gz", then(c.first, c.second));
    EXPECT_EQ(o.error, "concatenated gzip members are not supported");
    EXPECT_EQ(o.at_open, c.at_open);
    bytes expected = gunzip(c.first);
    EXPECT_LE(o.data.size(), expected.size());
    EXPECT_TRUE(std::equal(o.data.begin(), o.data.end(), expected.begin()));
  }
}

// Zero bytes after the member (padding to a block, as tape and dd leave
// it) read as gzip -dc and gzip -t read them: the file is its member's
// data, of the size its trailer gives, whatever the padding's length
// (from one byte, which leaves a "trailer" that is not, to more than an
// input piece), for members of a window or less (served from what the
// pass at open left), of more, with optional header fields, and empty.
TEST_F(GzioFilter, ZeroPaddingReadsAsTheMember)
{
  for (const char *name : {"text-6.gz", "random-1.gz", "text-all.gz", "empty"}) {
    bytes gz = std::strcmp(name, "empty") == 0
                   ? bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}
                   : read_fixture(name);
    bytes expected = gunzip(gz);
    for (size_t padding : {1ul, 3ul, 7ul, 8ul, 9ul, 511ul, 512ul, 10240 - gz.size() % 10240, 40000ul}) {
      SCOPED_TRACE(std::string(name) + " + " + std::to_string(padding));
      vesk_file *f = open("p.gz", then(gz, zeros(padding)));
      ASSERT_NE(f, nullptr);
      EXPECT_STREQ(f->fs->name, "gzio");
      EXPECT_EQ(f->size, expected.size());
      bool failed;
      bytes all = read_through(f, &failed);
      EXPECT_FALSE(failed) << vesk_errmsg;
      EXPECT_TRUE(all == expected);
      // Again from the middle, and the last byte.
      bytes out;
      if (expected.size() > 2) {
        uint64_t mid = expected.size() / 2;
        EXPECT_EQ(read_at(f, mid, out, expected.size()), (int64_t)(expected.size() - mid));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + (ptrdiff_t)mid));
        EXPECT_EQ(read_at(f, expected.size() - 1, out, 1), 1);
        EXPECT_EQ(out[0], expected.back());
      }
      EXPECT_EQ(vesk_errno, 0) << vesk_errmsg;
      vesk_file_close(f);
    }
  }
}

// Anything but zeros after the member fails, saying that the member is
// whole and other bytes follow it (gzip -dc reads the member and warns of
// trailing garbage, status 2): at open when the file's last byte is zero,
// else in the read that reaches the end of the member, having read its
// data. So do a trailer-like tail whose size is less than the member's
// (the data then go on past it) and one that claims more.
TEST_F(GzioFilter, OtherBytesAfterTheMemberFail)
{
  const bytes gz = read_fixture("text-6.gz"), other = read_fixture("text-1.gz");
  const bytes expected = gunzip(gz);
  auto follow = [](uint64_t end) {
    return "the gzip member ends at offset " + std::to_string(end) + ", and other bytes follow it";
  };
  struct {
    const char *what;
    bytes content;
    bool at_open;
  } cases[] = {
      {"other bytes", then(gz, text("garbage\n")), false},
      {"other bytes, then zeros", then(then(gz, text("garbage\n")), zeros(512)), true},
      {"zeros, then other bytes", then(then(gz, zeros(100)), text("x")), false},
      {"zeros, then another member", then(then(gz, zeros(100)), other), true},
      {"one byte deep in the zeros", then(then(then(gz, zeros(20000)), text("\x01")), zeros(20000)), true},
      {"a tail that claims more", then(gz, bytes{1, 2, 3, 4, 5, 6, 7, 8}), false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    outcome o = cat("t.gz", c.content);
    EXPECT_EQ(o.error, follow(gz.size()));
    EXPECT_EQ(o.at_open, c.at_open);
    EXPECT_TRUE(c.at_open ? o.data.empty() : o.data.size() > expected.size() / 2);
    EXPECT_TRUE(std::equal(o.data.begin(), o.data.end(), expected.begin()));
  }
  // A tail whose size (16 MiB) is less than the member's: the data go on
  // past it, to the member's own trailer.
  const bytes &large = big().gz;
  outcome o = cat("t.gz", then(large, bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(o.error, follow(large.size()));
  EXPECT_EQ(o.size, 16u << 20);
  EXPECT_GT(o.data.size(), 16u << 19);
  EXPECT_TRUE(std::equal(o.data.begin(), o.data.end(), big().plain.begin()));
}

// A file whose last byte is not zero (a size of 16 MiB or more) has its
// trailer there, and so has one whose last byte is zero but whose last
// eight bytes claim more than a member followed by zeros could: the open
// reads the header and the trailer, and no data (text-6.gz: 4.8 times its
// compressed size). Any other is decoded once at open (random-1.gz, which
// compresses not at all; files padded with zeros), each byte read once but
// the last piece the decoder took (padding is checked in pieces of its
// own); a member of a window or less then reads from what that pass left,
// with no inner read, and a larger one reads its member again, not the
// padding.
TEST_F(GzioFilter, OpenDecodesOnlyWhereTheEndIsInDoubt)
{
  auto &reads = memfs::current().reads;
  auto read_bytes = [&] {
    uint64_t sum = 0;
    for (auto &r : reads)
      sum += r.second;
    return sum;
  };
  struct {
    const char *what;
    bytes gz;
    size_t padding;
    bool at_open;
  } cases[] = {
      {"16 MiB and more", big().gz, 0, false},
      {"text-6.gz", read_fixture("text-6.gz"), 0, false},
      {"random-1.gz", read_fixture("random-1.gz"), 0, true},
      {"text-6.gz, padded", read_fixture("text-6.gz"), 40000, true},
      {"random-1.gz, padded", read_fixture("random-1.gz"), 40000, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    const bytes expected = c.gz.size() == big().gz.size() ? big().plain : gunzip(c.gz);
    const bytes file = then(c.gz, zeros(c.padding));
    ASSERT_EQ(decoded_at_open(file, 10), c.at_open);
    reads.clear();
    vesk_file *f = open("p.gz", file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, expected.size());
    if (c.at_open) {
      EXPECT_LE(read_bytes(), file.size() + 8192 + 64);
    } else {
      EXPECT_LT(read_bytes(), 64u);
    }
    if (c.gz.size() == big().gz.size()) {
      vesk_file_close(f);
      continue;
    }
    reads.clear();
    bool failed;
    EXPECT_TRUE(read_through(f, &failed) == expected);
    EXPECT_FALSE(failed);
    if (c.at_open && expected.size() <= 32768) {
      EXPECT_EQ(read_bytes(), 0u);
    } else {
      EXPECT_LE(read_bytes(), c.gz.size());
    }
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
