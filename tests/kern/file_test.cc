// The file layer: names, block lists over a memory disk, reads and seeks,
// and the filter slots.
#include <gtest/gtest.h>

#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "hostdisk.h"

#include <string>
#include <vector>

namespace {

// Every byte tells its sector: sector s holds (s & 0xff) and (s >> 8).
class FileTest : public ::testing::Test {
 protected:
  // Each test gets a new 1000-sector memory disk named "bl". TearDown removes it, together with
  // "root".
  void SetUp() override
  {
    vesk_errno = 0;
    std::vector<unsigned char> bytes(1000 * 512);
    for (size_t i = 0; i < bytes.size(); i++)
      bytes[i] = (unsigned char) (i % 2 ? (i / 512) >> 8 : (i / 512) & 0xff);
    md = vesk_memdisk_add("bl", bytes.data(), bytes.size());
  }
  void TearDown() override
  {
    vesk_memdisk_remove(md);
    vesk_env_unset("root");
    vesk_errno = 0;
  }
  // Rebuilds the sector number from a sector's first two bytes, e.g. {44, 1} gives 300.
  static unsigned sector_of(const unsigned char *p) { return p[0] | p[1] << 8; }

  vesk_memdisk *md;
};

TEST_F(FileTest, BlockListNames)
{
  // Sizes follow from runs of 512-byte sectors. "0+10,20+5" is 15 sectors, or 7680 bytes. "+10"
  // starts at sector 0. "990+" runs to the disk's end, 10 sectors. Text after a space is ignored.
  // "0x10" is read as hex, sector 16. 995+10 passes sector 1000 and fails.
  struct {
    const char *name;
    int code;
    const char *msg;
    uint64_t size;
    unsigned first_sector;
  } cases[] = {
    {"(bl)0+10,20+5", 0, nullptr, 7680, 0},
    {"(bl)+10", 0, nullptr, 5120, 0},
    {"(bl)990+", 0, nullptr, 5120, 990},
    {"(bl)7+1 trailing words", 0, nullptr, 512, 7},
    {"(bl)0x10+1", 0, nullptr, 512, 16},
    {"(bl)995+10", 7, "beyond the total sectors", 0, 0},
    {"(bl)0+0", 7, "invalid file name `0+0'", 0, 0},
    {"(bl)x+1", 7, "invalid file name `x+1'", 0, 0},
    {"(bl)5", 7, "invalid file name `5'", 0, 0},
    {"(bl)1+2x", 7, "invalid file name `1+2x'", 0, 0},
    {"(bl", 7, "missing `)' symbol", 0, 0},
    {"(nodisk)0+1", 12, nullptr, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    vesk_errno = 0;
    vesk_file *f = vesk_file_open(c.name, 0);
    if (c.code) {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(vesk_errno, c.code);
      if (c.msg) {
        EXPECT_STREQ(vesk_errmsg, c.msg);
      }
      continue;
    }
    ASSERT_NE(f, nullptr) << vesk_errmsg;
    EXPECT_EQ(f->size, c.size);
    // The file keeps its name exactly as given, device prefix included.
    EXPECT_STREQ(f->name, c.name);
    EXPECT_STREQ(f->fs->name, "blocklist");
    unsigned char buf[2];
    ASSERT_EQ(vesk_file_read(f, buf, 2), 2);
    EXPECT_EQ(sector_of(buf), c.first_sector);
    vesk_file_close(f);
  }
}

TEST_F(FileTest, BlockListReadCrossesRuns)
{
  vesk_file *f = vesk_file_open("(bl)0+10,20+5", 0);
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> buf(7680);
  // Two reads: 6000 bytes (5120 from the first run, 880 from the second),
  // then the rest.
  ASSERT_EQ(vesk_file_read(f, buf.data(), 6000), 6000);
  // Only 7680 - 6000 = 1680 bytes remain, however many are asked for.
  ASSERT_EQ(vesk_file_read(f, buf.data() + 6000, 5000), 1680);
  // At the end, a read returns 0 rather than an error.
  EXPECT_EQ(vesk_file_read(f, buf.data(), 10), 0);
  for (unsigned s = 0; s < 15; s++)
    EXPECT_EQ(sector_of(&buf[s * 512]), s < 10 ? s : s + 10) << s;
  // A read starting inside the second run, at an odd offset.
  ASSERT_EQ(vesk_file_seek(f, 5120 + 512 + 1), 7680);
  unsigned char b[4];
  ASSERT_EQ(vesk_file_read(f, b, 4), 4);
  EXPECT_EQ(b[0], 0);   // sector 21, odd offset: its high byte
  EXPECT_EQ(b[1], 21);  // even offset: its low byte
  vesk_file_close(f);
}

TEST_F(FileTest, RootVariableAndSeek)
{
  // Without a "(device)" prefix the name is taken on the device named by "root".
  EXPECT_EQ(vesk_file_open("0+1", 0), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_device_unusable);
  EXPECT_STREQ(vesk_errmsg, "variable `root' isn't set");
  vesk_errno = 0;
  vesk_env_set("root", "bl");
  vesk_file *f = vesk_file_open("3+2", 0);
  ASSERT_NE(f, nullptr) << vesk_errmsg;
  // The file is two sectors, 1024 bytes. Seeking to exactly its size is allowed; one byte past it
  // fails and leaves the offset where it was.
  EXPECT_EQ(vesk_file_seek(f, 1024), 0);
  EXPECT_EQ(vesk_file_seek(f, 1025), (vesk_off_t) -1);
  EXPECT_EQ(vesk_errno, vesk_err_range);
  EXPECT_STREQ(vesk_errmsg, "attempt to seek outside of the file");
  EXPECT_EQ(f->offset, 1024u);
  vesk_errno = 0;
  vesk_file_close(f);

  // A pending error makes the open fail.
  vesk_error(vesk_err_not_found, "earlier");
  // Open fails at once while an earlier error is still pending, and it keeps that error's message.
  EXPECT_EQ(vesk_file_open("(bl)0+1", 0), nullptr);
  EXPECT_STREQ(vesk_errmsg, "earlier");
}

TEST_F(FileTest, RelativePathOnHostDiskIsNotABlockList)
{
  vesk_memdisk *host = vesk_memdisk_add("host", 4096);
  // On this disk, "0+1" after the device is not read as a block list, so the open reports no file
  // system.
  EXPECT_EQ(vesk_file_open("(host)0+1", 0), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_no_fs);
  vesk_memdisk_remove(host);
}

// A driver that records the length it was asked for.
size_t asked;
vesk_ssize_t record_read(vesk_file *, char *, size_t len)
{
  asked = len;
  return 0;
}

TEST(FileRead, UnknownSizeCapsTheLength)
{
  vesk_fs fake = {};
  fake.name = "fake";
  fake.read = record_read;
  vesk_file f = {};
  f.fs = &fake;
  // With an unknown size, a SIZE_MAX request reaches the driver capped at INT64_MAX.
  f.size = UINT64_MAX;
  char buf[1];
  EXPECT_EQ(vesk_file_read(&f, buf, SIZE_MAX), 0);
  EXPECT_EQ(asked, (size_t) INT64_MAX);
  // An offset already past the size makes the read fail with -1 before any driver call.
  f.offset = 10;
  f.size = 5;
  EXPECT_EQ(vesk_file_read(&f, buf, 1), -1);
  EXPECT_STREQ(vesk_errmsg, "attempt to read past the end of file");
  vesk_errno = 0;
}

// Filter slots: a wrapper, a pass-through, a failure.
unsigned seen_type;
int wrapper_closed;
int wrapper_close(vesk_file *file)
{
  wrapper_closed++;
  vesk_file_close((vesk_file *) file->data);
  file->device = nullptr;
  return 0;
}
vesk_fs wrapper_fs = {nullptr, nullptr, "wrap", nullptr, nullptr, nullptr, wrapper_close,
                      nullptr, nullptr, nullptr, nullptr, 0, 0};
// Files opened raw pass through unchanged. Otherwise it returns a wrapper that shares the device
// and size and holds the inner file in data, which wrapper_close closes.
vesk_file *wrapping_filter(vesk_file *file, unsigned type)
{
  seen_type = type;
  if (type & vesk_file_raw)
    return file;
  auto *w = (vesk_file *) vesk_zalloc(sizeof(vesk_file));
  w->device = file->device;
  w->fs = &wrapper_fs;
  w->data = file;
  w->size = file->size;
  // The layer clears this error, so the open still succeeds with errno 0.
  vesk_error(vesk_err_decompress, "left over");  // the layer clears it
  return w;
}
vesk_file *failing_filter(vesk_file *, unsigned)
{
  vesk_error(vesk_err_nomem, "out of memory");
  return nullptr;
}

TEST_F(FileTest, FilterSlots)
{
  vesk_file_filters[0] = wrapping_filter;
  vesk_file *f = vesk_file_open("(bl)0+1", 7);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(seen_type, 7u);
  EXPECT_STREQ(f->fs->name, "wrap");
  EXPECT_STREQ(f->name, "(bl)0+1");
  EXPECT_EQ(vesk_errno, 0);
  vesk_file_close(f);
  EXPECT_EQ(wrapper_closed, 1);

  f = vesk_file_open("(bl)0+1", 7 | vesk_file_raw);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->fs->name, "blocklist");
  vesk_file_close(f);

  // Slot 0 wraps first, then slot 3 fails. The layer closes the wrapper it passed to slot 3 and
  // returns the slot's error.
  vesk_file_filters[3] = failing_filter;
  EXPECT_EQ(vesk_file_open("(bl)0+1", 0), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_nomem);
  EXPECT_EQ(wrapper_closed, 2);  // the wrapper handed to the failing slot was closed
  // The slots are global; emptying them keeps later opens unfiltered.
  vesk_file_filters[0] = nullptr;
  vesk_file_filters[3] = nullptr;
}

}  // namespace
