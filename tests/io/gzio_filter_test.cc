// The gzip file filter through the file layer: files made by gzip, Python
// and pigz open as their contents (compared with what zlib decodes); raw
// opens, other data and refused headers stay as they are; reads in every
// order; damaged trailers and data. The files are served by a small
// in-memory file system so that each case can change a byte or fail a read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/gzio.h>

#include "../fixtures/fixture.h"
#include "hostdisk.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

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

// The in-memory file system: files by path on the disk "gzt"; reads that
// reach fail_from fail.
std::map<std::string, bytes> files;
uint64_t fail_from = UINT64_MAX;

int mem_dir(vesk_device *device, const char *, vesk_fs_dir_hook_t, void *)
{
  if (!device->disk || std::strcmp(device->disk->name, "gzt") != 0)
    return vesk_error(vesk_err_fs_invalid, "not a test disk");
  return 0;
}

int mem_open(vesk_file *file, const char *path)
{
  auto it = files.find(path);
  if (it == files.end())
    return vesk_error(vesk_err_not_found, "file `%s' not found", path);
  file->data = &it->second;
  file->size = it->second.size();
  return 0;
}

vesk_ssize_t mem_read(vesk_file *file, char *buf, size_t len)
{
  if (file->offset + len > fail_from)
    return vesk_error(vesk_err_read_failed, "injected read failure"), -1;
  auto *data = static_cast<bytes *>(file->data);
  std::memcpy(buf, data->data() + file->offset, len);
  return (vesk_ssize_t)len;
}

int mem_close(vesk_file *) { return 0; }

vesk_fs memfs = {nullptr, nullptr, "testmem", mem_dir, mem_open, mem_read, mem_close,
                 nullptr, nullptr, nullptr,   nullptr, 0,        0};

class GzioFilter : public ::testing::Test {
protected:
  void SetUp() override
  {
    vesk_errno = 0;
    disk = vesk_memdisk_add("gzt", 4096);
    vesk_fs_register(&memfs);
    vesk_gzio_init();
  }
  void TearDown() override
  {
    vesk_gzio_fini();
    vesk_fs_unregister(&memfs);
    vesk_memdisk_remove(disk);
    files.clear();
    fail_from = UINT64_MAX;
    vesk_errno = 0;
  }

  vesk_file *open(const std::string &name, const bytes &content, unsigned type = 0)
  {
    files["/" + name] = content;
    vesk_file *f = vesk_file_open(("(gzt)/" + name).c_str(), type);
    EXPECT_NE(f, nullptr) << vesk_errmsg;
    return f;
  }

  // Reads [off, off + len) through the file layer; -1 on failure.
  static int64_t read_at(vesk_file *f, uint64_t off, bytes &out, size_t len)
  {
    out.assign(len, 0);
    if (vesk_file_seek(f, off) == (vesk_off_t)-1)
      return -1;
    int64_t n = vesk_file_read(f, out.data(), len);
    out.resize(n > 0 ? (size_t)n : 0);
    return n;
  }

  vesk_memdisk *disk;
};

TEST_F(GzioFilter, ToolMadeFilesOpenDecompressed)
{
  for (const char *name : {"text-1.gz", "text-5.gz", "text-9.gz", "text-name.gz", "text-extra.gz",
                           "text-comment.gz", "text-all.gz", "text-magic9e.gz", "text-python.gz", "random-1.gz"}) {
    SCOPED_TRACE(name);
    bytes gz = read_fixture(name);
    bytes plain_magic = gz;
    plain_magic[1] = 0x8b;  // zlib knows the common magic only
    bytes expected = gunzip(plain_magic);
    vesk_file *f = open(name, gz);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->fs->name, "gzio");
    EXPECT_STREQ(f->name, ("(gzt)/" + std::string(name)).c_str());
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
      {"header checksum flag", read_fixture("text-hcrc.gz"), 0},
      {"reserved flag", patched(3, 0x20), 0},
      {"method 7", patched(2, 7), 0},
      {"other magic", patched(1, 0x8c), 0},
      {"plain text", bytes{'h', 'e', 'l', 'l', 'o', '\n'}, 0},
      {"header only", bytes(gz.begin(), gz.begin() + 9), 0},
      {"name without end", bytes{0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b'}, 0},
      {"extra field past the end", bytes{0x1f, 0x8b, 8, 0x04, 0, 0, 0, 0, 0, 3, 0x40, 0, 1, 2}, 0},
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

TEST_F(GzioFilter, DamagedTrailerAndData)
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

  // The trailer claims less: reads stop there, and since no window ends
  // there, no checksum is compared.
  f = open("short.gz", with_trailer(crc, 40000));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_at(f, 0, out, n), 40000);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
  EXPECT_EQ(vesk_errno, 0);
  vesk_file_close(f);

  // Damaged data fail to decode or to match the checksum, again when read
  // once more.
  bytes bad = gz;
  for (size_t i = 3000; i < 3040; i++)
    bad[i] ^= 0x5a;
  f = open("bad.gz", bad);
  ASSERT_NE(f, nullptr);
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(read_at(f, 0, out, n), -1);
    EXPECT_EQ(vesk_errno, vesk_err_decompress) << vesk_errmsg;
    vesk_errno = 0;
  }
  vesk_file_close(f);
}

TEST_F(GzioFilter, ReadFailureOfTheInnerFileIsReported)
{
  bytes gz = read_fixture("text-6.gz");
  vesk_file *f = open("t.gz", gz);
  ASSERT_NE(f, nullptr);
  fail_from = 5000;
  bytes out;
  EXPECT_EQ(read_at(f, 0, out, 60000), -1);
  EXPECT_EQ(vesk_errno, vesk_err_read_failed);
  EXPECT_STREQ(vesk_errmsg, "injected read failure");
  vesk_errno = 0;
  // Once the inner file reads again, so does the wrapper.
  fail_from = UINT64_MAX;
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
