// SquashFS cases the manifests cannot state: superblocks changed in one
// field, directories, inodes and block lists changed in images made by
// mksquashfs with uncompressed inodes and directories (squash-edge-*, see
// tests/fixtures/squashfs/make_images.py), and the other drivers leaving a
// SquashFS image alone.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include "../fixtures/fixture.h"
#include "../fixtures/image.h"
#include "hostdisk.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

struct device_closer {
  void operator()(vesk_device *d) const { vesk_device_close(d); }
};
using device_ptr = std::unique_ptr<vesk_device, device_closer>;

vesk_fs *squash4() { return (vesk_fs *) vesk_named_list_find((vesk_named_list_t) vesk_fs_list, "squash4"); }

int collect(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  (*(std::map<std::string, vesk_dir_entry_info> *) data)[name] = *info;
  return 0;
}

// Where the parts of an image made with uncompressed inodes and
// directories lie (each table is one metadata block here).
struct edge_layout {
  size_t inode_table, dir_table;
  size_t root;  // the root inode
  // Each root entry's inode by name.
  std::map<std::string, size_t> inode;
  size_t run;  // the root listing's first run header
};

edge_layout layout_of(const bytes &img)
{
  edge_layout l;
  l.inode_table = vesk_le64(&img[64]);
  l.dir_table = vesk_le64(&img[72]);
  uint64_t ref = vesk_le64(&img[32]);
  l.root = l.inode_table + 2 + (ref >> 16) + (ref & 0xFFFF);
  EXPECT_EQ(vesk_le16(&img[l.inode_table]) & 0x8000, 0x8000);
  EXPECT_EQ(vesk_le16(&img[l.root]), 1);  // a plain directory
  l.run = l.dir_table + 2 + vesk_le32(&img[l.root + 16]) + vesk_le16(&img[l.root + 26]);
  size_t end = l.run + vesk_le16(&img[l.root + 24]) - 3;
  for (size_t at = l.run; at < end;) {
    uint32_t count = vesk_le32(&img[at]) + 1;
    size_t block = vesk_le32(&img[at + 4]);
    at += 12;
    for (uint32_t i = 0; i < count; i++) {
      std::string name((const char *) &img[at + 8], vesk_le16(&img[at + 6]) + 1u);
      l.inode[name] = l.inode_table + 2 + block + vesk_le16(&img[at]);
      at += 8 + name.size();
    }
  }
  return l;
}

class Squash4Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_errno = 0;
    ASSERT_NE(squash4(), nullptr);
  }
  void TearDown() override
  {
    if (mem)
      vesk_memdisk_remove(mem);
    vesk_errno = 0;
  }
  void attach(const bytes &b)
  {
    if (mem)
      vesk_memdisk_remove(mem);
    mem = vesk_memdisk_add("sq", b.data(), b.size());
  }
  // Lists the path; the error code.
  int list(const std::string &path, std::map<std::string, vesk_dir_entry_info> *out = nullptr)
  {
    vesk_errno = 0;
    device_ptr dev(vesk_device_open("sq"));
    std::map<std::string, vesk_dir_entry_info> got;
    int err = squash4()->dir(dev.get(), path.c_str(), collect, out ? out : &got);
    return err;
  }
  // Opens and reads the whole file; the error code (0 when it read whole).
  int read(const std::string &path, std::string *content = nullptr)
  {
    vesk_errno = 0;
    vesk_file *f = vesk_file_open(("(sq)" + path).c_str(), 0);
    if (!f)
      return vesk_errno;
    std::string all;
    char buf[3000];
    vesk_ssize_t n;
    while ((n = vesk_file_read(f, buf, sizeof buf)) > 0)
      all.append(buf, (size_t) n);
    int err = n < 0 ? vesk_errno : 0;
    vesk_file_close(f);
    if (content)
      *content = all;
    return err;
  }
  vesk_memdisk *mem = nullptr;
};

TEST_F(Squash4Test, SuperblockFields)
{
  bytes img = vesk_fixture_bytes("squashfs/squash-edge-gzip.img.zst");
  struct {
    const char *what;
    std::function<void(bytes &)> change;
    int code;
    const char *message;
  } cases[] = {
      {"as made", [](bytes &) {}, 0, ""},
      {"magic", [](bytes &b) { b[0] ^= 1; }, 9, "not squash4"},
      {"block size 0", [](bytes &b) { vesk_put_le32(&b[12], 0); }, 9, "not squash4"},
      {"block size 3000", [](bytes &b) { vesk_put_le32(&b[12], 3000); }, 9, "not squash4"},
      // Above the format's largest block: it would size every buffer.
      {"block size 2 MiB", [](bytes &b) { vesk_put_le32(&b[12], 2 << 20); }, 9, "not squash4"},
      {"compression 2", [](bytes &b) { vesk_put_le16(&b[20], 2); }, 9, "unsupported compression 2"},
      {"compression 7", [](bytes &b) { vesk_put_le16(&b[20], 7); }, 9, "unsupported compression 7"},
      {"fragment table past the end", [](bytes &b) { vesk_put_le64(&b[80], 1 << 30); }, 9, "not a squash4"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes b = img;
    c.change(b);
    attach(b);
    device_ptr dev(vesk_device_open("sq"));
    int64_t t = 0;
    vesk_errno = 0;
    EXPECT_EQ(squash4()->mtime(dev.get(), &t), c.code);
    if (c.code) {
      EXPECT_STREQ(vesk_errmsg, c.message);
    } else {
      EXPECT_EQ(t, 1650000000);
    }
  }
}

TEST_F(Squash4Test, EdgeImagesReadAsMade)
{
  for (const char *name : {"gzip", "lzo", "xz"}) {
    SCOPED_TRACE(name);
    attach(vesk_fixture_bytes(std::string("squashfs/squash-edge-") + name + ".img.zst"));
    std::map<std::string, vesk_dir_entry_info> root, dir;
    EXPECT_EQ(list("/", &root), 0) << vesk_errmsg;
    EXPECT_EQ(root.count("."), 1u);
    EXPECT_EQ(root.count(".."), 0u);
    EXPECT_EQ(root.size(), 5u);
    EXPECT_EQ(list("/dir", &dir), 0) << vesk_errmsg;
    ASSERT_EQ(dir.count(".."), 1u);
    EXPECT_TRUE(dir[".."].is_dir);
    EXPECT_EQ(dir[".."].mtime, root["."].mtime);
    std::string x;
    EXPECT_EQ(read("/link", &x), 0) << vesk_errmsg;
    EXPECT_EQ(x, "x\n");
    EXPECT_EQ(read("/blocks", &x), 0) << vesk_errmsg;
    EXPECT_EQ(x.size(), 3u * 4096 + 100);
  }
}

// One field of an inode or a listing changed, and what listing "/" or
// reading a file then gives.
TEST_F(Squash4Test, DamagedStructures)
{
  bytes img = vesk_fixture_bytes("squashfs/squash-edge-lzo.img.zst");
  edge_layout l = layout_of(img);
  ASSERT_TRUE(l.inode.count("file") && l.inode.count("blocks") && l.inode.count("link"));
  size_t file = l.inode["file"], blocks = l.inode["blocks"], link = l.inode["link"];
  ASSERT_EQ(vesk_le16(&img[file]), 2);
  ASSERT_EQ(vesk_le16(&img[blocks]), 2);
  struct {
    const char *what;
    std::function<void(bytes &)> change;
    const char *path;  // listed when it ends in '/', else read
    int code;
    const char *message;
  } cases[] = {
      {"listing size 2", [&](bytes &b) { vesk_put_le16(&b[l.root + 24], 2); }, "/", 9,
       "squash4 directory listing of 2 bytes, at least 3"},
      {"run count wraps", [&](bytes &b) { vesk_put_le32(&b[l.run], 0xFFFFFFFF); }, "/", 9,
       "squash4 directory run of 4294967296 entries"},
      {"run longer than its listing", [&](bytes &b) { vesk_put_le32(&b[l.run], 1000); }, "/", 9,
       "squash4 directory run of 1001 entries runs past its listing"},
      {"root of another type", [&](bytes &b) { vesk_put_le16(&b[l.root], 2); }, "/", 9, "unexpected ino type 0x2"},
      {"inode table header length", [&](bytes &b) { vesk_put_le16(&b[l.inode_table], 0xFFFF); }, "/", 9,
       nullptr},
      {"fragment index past the count", [&](bytes &b) { vesk_put_le32(&b[file + 20], 5); }, "/file", 9,
       "squash4 fragment 5 of 1"},
      // The fragment holds 5000 bytes of this file: a size that reaches
      // beyond what the chunk decodes to must not read outside it.
      {"size past the fragment", [&](bytes &b) { vesk_put_le32(&b[file + 28], 4000 + 3000); }, "/file", 9,
       nullptr},
      {"stored block longer than a block",
       [&](bytes &b) { vesk_put_le32(&b[blocks + 32], (1u << 24) | 5000); }, "/blocks", 9,
       nullptr},
      {"compressed block longer than a block", [&](bytes &b) { vesk_put_le32(&b[blocks + 32], 5000); },
       "/blocks", 9, nullptr},
      {"symbolic link of 5000 bytes", [&](bytes &b) { vesk_put_le32(&b[link + 20], 5000); }, "/link", 9,
       "squash4 symbolic link of 5000 bytes, at most 4096"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes b = img;
    c.change(b);
    attach(b);
    std::string p = c.path;
    int err = p.back() == '/' ? list(p) : read(p);
    EXPECT_EQ(err, c.code) << vesk_errmsg;
    if (c.message) {
      EXPECT_STREQ(vesk_errmsg, c.message);
    }
  }
}

// Decoded chunks are kept across operations, but only ever given for the
// very bytes they were decoded from: a changed data block is decoded anew.
TEST_F(Squash4Test, ChangedChunkIsDecodedAgain)
{
  bytes img = vesk_fixture_bytes("squashfs/squash-edge-gzip.img.zst");
  edge_layout l = layout_of(img);
  size_t blocks = l.inode["blocks"];
  uint32_t start = vesk_le32(&img[blocks + 16]), first = vesk_le32(&img[blocks + 32]);
  ASSERT_EQ(first & (1u << 24), 0u) << "the first block is stored compressed";
  attach(img);
  std::string before, after;
  ASSERT_EQ(read("/blocks", &before), 0) << vesk_errmsg;
  img[start + first / 2] ^= 0x20;
  attach(img);
  int err = read("/blocks", &after);
  EXPECT_TRUE(err != 0 || after != before);
}

TEST_F(Squash4Test, OtherDriversLeaveItAlone)
{
  attach(vesk_fixture_bytes("squashfs/squash-edge-xz.img.zst"));
  device_ptr dev(vesk_device_open("sq"));
  ASSERT_TRUE(dev);
  EXPECT_EQ(vesk_fs_probe(dev.get()), squash4());
  for (vesk_fs *fs = vesk_fs_list; fs; fs = fs->next) {
    if (fs == squash4() || !fs->dir)
      continue;
    SCOPED_TRACE(fs->name);
    vesk_errno = 0;
    std::map<std::string, vesk_dir_entry_info> got;
    EXPECT_NE(fs->dir(dev.get(), "/", collect, &got), 0);
  }
  vesk_errno = 0;
}

}  // namespace
