// ISO 9660: reads that cross extents, name and date rules, and hostile
// directory records and SUSP entries, on copies of the xorriso images with
// one field changed.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include "../fixtures/image.h"
#include "hostdisk.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// The contents the image script writes: a line per 32 bytes.
std::string pattern(const std::string &tag, size_t size)
{
  std::string out;
  char line[40];
  for (int i = 0; out.size() < size; i++) {
    snprintf(line, sizeof(line), "%-20s %010d\n", tag.c_str(), i);
    out += line;
  }
  return out.substr(0, size);
}

struct listing_entry {
  std::string name;
  bool is_dir;
  bool has_mtime;
  int64_t mtime;
};

class IsoImage : public ::testing::Test {
 public:
  void load(const std::string &name)
  {
    vesk_test_start_modules();
    vesk_errno = 0;
    img = vesk_fixture_bytes("iso9660/" + name + ".img.zst");
  }
  void TearDown() override { detach(); }

  void attach()
  {
    detach();
    static int count;
    disk_name = "iso" + std::to_string(count++);
    disk = vesk_memdisk_add(disk_name.c_str(), img.data(), img.size());
    dev = vesk_device_open(disk_name.c_str());
    ASSERT_NE(dev, nullptr);
    fs = (vesk_fs *) vesk_named_list_find((vesk_named_list_t) vesk_fs_list, "iso9660");
    vesk_errno = 0;
  }
  void detach()
  {
    if (dev)
      vesk_device_close(dev);
    if (disk)
      vesk_memdisk_remove(disk);
    dev = nullptr;
    disk = nullptr;
    vesk_errno = 0;
  }

  int list(const char *path, std::vector<listing_entry> *out)
  {
    vesk_errno = 0;
    return fs->dir(
        dev, path,
        [](const char *name, const vesk_dir_entry_info *info, void *data) {
          ((std::vector<listing_entry> *) data)
              ->push_back({name, (bool) info->is_dir, (bool) info->has_mtime, info->mtime});
          return 0;
        },
        out);
  }

  // Reads count bytes at pos of a file; its bytes, or "error N: msg".
  std::string read(const std::string &path, uint64_t pos = 0, size_t count = 1 << 20)
  {
    vesk_errno = 0;
    vesk_file *f = vesk_file_open(("(" + disk_name + ")" + path).c_str(), 0);
    if (!f)
      return "error " + std::to_string(vesk_errno) + ": " + vesk_errmsg;
    std::string out(count, '\0');
    vesk_ssize_t r = vesk_file_seek(f, pos) == (vesk_off_t) -1 ? -1 : vesk_file_read(f, out.data(), count);
    if (r < 0)
      out = "error " + std::to_string(vesk_errno) + ": " + vesk_errmsg;
    else
      out.resize((size_t) r);
    vesk_file_close(f);
    return out;
  }

  // Byte offset in the image of the directory record named `raw` (the
  // on-disk ISO name) in the directory whose record is at `dir_rec`.
  uint64_t record(uint64_t dir_rec, const std::string &raw)
  {
    for (uint64_t o : records(dir_rec))
      if (std::string((char *) &img[o + 33], img[o + 32]) == raw)
        return o;
    ADD_FAILURE() << "no record " << raw;
    return 0;
  }
  std::vector<uint64_t> records(uint64_t dir_rec)
  {
    std::vector<uint64_t> out;
    uint64_t start = (uint64_t) vesk_le32(&img[dir_rec + 2]) * 2048;
    uint64_t end = start + vesk_le32(&img[dir_rec + 10]);
    for (uint64_t o = start; o < end;) {
      if (img[o] == 0) {
        o = (o / 2048 + 1) * 2048;
        continue;
      }
      out.push_back(o);
      o += img[o];
    }
    return out;
  }
  uint64_t root() { return 16 * 2048 + 156; }
  uint64_t system_use(uint64_t rec) { return rec + 34 + 2 * (img[rec + 32] / 2); }
  // Offset of the first SUSP entry `sig` in the record's own area, or 0.
  uint64_t susp(uint64_t rec, const char *sig)
  {
    for (uint64_t e = system_use(rec); e + 4 <= rec + img[rec] && img[e + 2];
         e += img[e + 2])
      if (img[e] == sig[0] && img[e + 1] == sig[1])
        return e;
    return 0;
  }
  // The root record whose Rock Ridge name begins with `name`.
  uint64_t rr_record(const std::string &name)
  {
    for (uint64_t o : records(root())) {
      uint64_t nm = susp(o, "NM");
      if (nm && std::string((char *) &img[nm + 5], img[nm + 2] - 5).compare(0, name.size(), name) == 0)
        return o;
    }
    ADD_FAILURE() << "no Rock Ridge record " << name;
    return 0;
  }

  std::vector<uint8_t> img;
  std::string disk_name;
  vesk_memdisk *disk = nullptr;
  vesk_device *dev = nullptr;
  vesk_fs *fs = nullptr;
};

// The image script joined s2048.bin and s1.bin into one file of two extents
// that lie apart on the disk.
TEST_F(IsoImage, ReadCrossesExtents)
{
  load("iso9660-multi-extent");
  attach();
  std::string whole = pattern("s2048", 2048) + pattern("s1", 1);
  EXPECT_EQ(read("/sizes/s2047.bin"), whole);
  EXPECT_EQ(read("/sizes/s2047.bin", 2040, 20), whole.substr(2040));
  EXPECT_EQ(read("/sizes/s2047.bin", 2049, 5), "");
}

// xorriso's HFS+ hybrid whose root ends fewer bytes before its last block
// ends than a record's fixed part: the listing ends at the zeros there.
TEST_F(IsoImage, DirectoryEndingNearItsBlockEnd)
{
  load("iso9660-hfsplus-hybrid");
  attach();
  const uint64_t last = records(root()).back();
  ASSERT_LT(2048 - (last + img[last]) % 2048, 33u);
  std::vector<listing_entry> got;
  EXPECT_EQ(list("/", &got), 0) << vesk_errmsg;
  EXPECT_EQ(got.size(), 18u);
  EXPECT_EQ(read("/sub/inner"), "inner\n");
}

TEST_F(IsoImage, PlainNamesIgnoreCaseRockRidgeNamesDoNot)
{
  load("iso9660-plain");
  attach();
  for (const char *path : {"/readme.txt", "/README.TXT", "/Sizes/S1.Bin", "/MAKEFILE"})
    EXPECT_NE(read(path).substr(0, 5), "error") << path;
  load("iso9660-rockridge");
  attach();
  EXPECT_EQ(read("/readme.txt"), "plain ISO 9660 names\n");
  EXPECT_EQ(read("/README.TXT"), "error 5: file `/README.TXT' not found");
}

// Recording dates carry their offset from UTC in 15-minute units; a hidden
// directory (flags 0x03) is still a directory.
TEST_F(IsoImage, RecordDatesAndFlags)
{
  load("iso9660-plain");
  uint64_t readme = record(root(), "README.TXT;1");
  uint64_t sizes = record(root(), "SIZES");
  attach();
  std::vector<listing_entry> before;
  ASSERT_EQ(list("/", &before), 0);
  img[readme + 18 + 6] = (uint8_t) (img[readme + 18 + 6] - 4);  // one hour further west
  img[sizes + 25] = 0x03;
  attach();
  std::vector<listing_entry> after;
  ASSERT_EQ(list("/", &after), 0) << vesk_errmsg;
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < after.size(); i++) {
    SCOPED_TRACE(after[i].name);
    EXPECT_TRUE(after[i].has_mtime);
    EXPECT_EQ(after[i].mtime - before[i].mtime, after[i].name == "readme.txt" ? 3600 : 0);
    EXPECT_EQ(after[i].is_dir, before[i].is_dir);
  }
  EXPECT_EQ(read("/sizes/s1.bin"), "s");
}

// xorriso moved d8 (the ninth level) to /rr_moved: listed in its place
// through the CL entry, its ".." is d7 through the PL entry, and the moved
// copy and /rr_moved (both marked RE) are not listed.
TEST_F(IsoImage, RelocatedDirectoriesStayInPlace)
{
  load("iso9660-rr-deep");
  attach();
  const std::string d7 = "/d1/d2/d3/d4/d5/d6/d7";
  std::vector<listing_entry> parent, moved, root;
  ASSERT_EQ(list(d7.c_str(), &parent), 0) << vesk_errmsg;
  ASSERT_EQ(list((d7 + "/d8").c_str(), &moved), 0) << vesk_errmsg;
  ASSERT_EQ(list("/", &root), 0) << vesk_errmsg;
  auto find = [](const std::vector<listing_entry> &l, const std::string &n) {
    for (auto &e : l)
      if (e.name == n)
        return e;
    return listing_entry{"", false, false, 0};
  };
  EXPECT_TRUE(find(parent, "d8").is_dir);
  ASSERT_TRUE(find(moved, "..").has_mtime);
  EXPECT_EQ(find(moved, "..").mtime, find(parent, ".").mtime);
  EXPECT_EQ(find(moved, ".").mtime, find(parent, "d8").mtime);
  for (auto &e : root)
    EXPECT_TRUE(e.name == "." || e.name == ".." || e.name == "d1") << e.name;
  EXPECT_EQ(read(d7 + "/d8/../d8/side/../../f7.txt"), "level 7\n");
  EXPECT_EQ(read("/rr_moved/d8/f8.txt"), "error 5: file `/rr_moved/d8/f8.txt' not found");
}

// A CL entry must lead to the "." record of a directory: a record whose
// one-byte name is not 0 there is refused.
TEST_F(IsoImage, RelocationLinkToAnotherRecordIsRefused)
{
  load("iso9660-rr-deep");
  uint64_t dir = root();
  for (const char *name : {"D1", "D2", "D3", "D4", "D5", "D6", "D7"})
    dir = record(dir, name);
  uint64_t cl = susp(record(dir, "D8"), "CL");
  ASSERT_NE(cl, 0u);
  uint32_t block = vesk_le32(&img[cl + 4]);
  ASSERT_EQ(img[(uint64_t) block * 2048 + 33], 0);
  img[(uint64_t) block * 2048 + 33] = 1;
  attach();
  std::vector<listing_entry> got;
  EXPECT_EQ(list("/d1/d2/d3/d4/d5/d6/d7", &got), vesk_err_fs_invalid);
  EXPECT_EQ(vesk_errmsg,
            "Rock Ridge link to block " + std::to_string(block) + " names no directory");
}

TEST_F(IsoImage, VolumeModificationDate)
{
  struct row {
    const char *date;
    int code;
    const char *message;
    int64_t seconds;
  } rows[] = {
      {"2021030405060708\x04", 0, "", 1614834367 - 3600},
      {"2021130405060708\x00", 10, "incorrect date", 0},
      {nullptr, 10, "empty date", 0},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.message);
    load("iso9660-plain");
    if (r.date)
      memcpy(&img[16 * 2048 + 830], r.date, 17);
    else
      memset(&img[16 * 2048 + 830], 0, 16);
    attach();
    int64_t t = 0;
    EXPECT_EQ(fs->mtime(dev, &t), r.code);
    if (r.code) {
      EXPECT_STREQ(vesk_errmsg, r.message);
    } else {
      EXPECT_EQ(t, r.seconds);
    }
    char *uuid = nullptr;
    vesk_errno = 0;
    int u = fs->uuid(dev, &uuid);
    if (r.date) {
      EXPECT_EQ(u, 0);
      EXPECT_EQ(std::string(uuid ? uuid : ""), std::string(r.date, 4) + "-" + std::string(r.date + 4, 2)
                                                   + "-" + std::string(r.date + 6, 2) + "-"
                                                   + std::string(r.date + 8, 2) + "-"
                                                   + std::string(r.date + 10, 2) + "-"
                                                   + std::string(r.date + 12, 2) + "-"
                                                   + std::string(r.date + 14, 2));
    } else {
      EXPECT_EQ(u, 10);
      EXPECT_EQ(uuid, nullptr);
      EXPECT_STREQ(vesk_errmsg, "no creation date in filesystem to generate UUID");
    }
    vesk_free(uuid);
  }
}

// Corrupt records and SUSP entries end the listing with error 9: never a
// read past an area, never an endless walk.
TEST_F(IsoImage, HostileRecordsAreRefused)
{
  struct row {
    const char *name;
    std::function<void(IsoImage *)> patch;
    std::string message;
  } rows[] = {
      {"extents continue past the directory",
       [](IsoImage *t) {
         uint64_t last = t->records(t->root()).back();
         t->img[last + 25] |= 0x80;
       },
       "file extents continue past the directory"},
      {"record shorter than its name",
       [](IsoImage *t) {
         uint64_t rec = t->rr_record("readme.txt");
         t->img[rec] = (uint8_t) (33 + t->img[rec + 32] - 1);
       },
       "directory record of "},
      {"SUSP entry longer than its area",
       [](IsoImage *t) { t->img[t->susp(t->rr_record("link-short"), "NM") + 2] = 255; },
       "SUSP entry of length 255 reaches past its area"},
      {"SUSP entry shorter than its header",
       [](IsoImage *t) { t->img[t->susp(t->rr_record("link-short"), "NM") + 2] = 3; },
       "SUSP entry of length 3 reaches past its area"},
      {"link component longer than its entry",
       [](IsoImage *t) { t->img[t->susp(t->rr_record("link-short"), "SL") + 6] = 200; },
       "symbolic link component reaches past its entry"},
      {"continuation area that leads back to itself",
       [](IsoImage *t) {
         uint64_t rec = 0;
         auto recs = t->records(t->root());
         for (size_t i = 2; i < recs.size(); i++)
           if (t->susp(recs[i], "CE"))
             rec = recs[i];
         ASSERT_NE(rec, 0u);
         uint64_t ce = t->susp(rec, "CE");
         uint64_t area = t->system_use(rec);
         vesk_put_le32(&t->img[ce + 4], (uint32_t) (area / 2048));
         vesk_put_be32(&t->img[ce + 8], (uint32_t) (area / 2048));
         vesk_put_le32(&t->img[ce + 12], (uint32_t) (area % 2048));
         vesk_put_le32(&t->img[ce + 20], (uint32_t) (rec + t->img[rec] - area));
       },
       "continuation area loop at block "},
      {"continuation area of absurd length",
       [](IsoImage *t) {
         auto recs = t->records(t->root());
         for (size_t i = 2; i < recs.size(); i++)  // not "." (the volume's own entries)
           if (uint64_t ce = t->susp(recs[i], "CE"))
             vesk_put_le32(&t->img[ce + 20], 0xFFFFFFF0);
       },
       "continuation area of 4294967280 bytes"},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    load("iso9660-rockridge");
    r.patch(this);
    attach();
    std::vector<listing_entry> got;
    EXPECT_EQ(list("/", &got), vesk_err_fs_invalid);
    EXPECT_EQ(std::string(vesk_errmsg).substr(0, r.message.size()), r.message);
  }
}

}  // namespace
