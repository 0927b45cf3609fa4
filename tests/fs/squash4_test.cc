// SquashFS cases the manifests cannot state: superblocks changed in one
// field, directories, inodes, block lists and directory indexes changed in
// images made by mksquashfs with uncompressed inodes and directories
// (squash-edge-*, squash-index; see tests/fixtures/squashfs/make_images.py),
// and decoded blocks shared between files read side by side.
#include "image_test.h"

#include <vesk/byteorder.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

using bytes = std::vector<unsigned char>;
using entry_map = std::map<std::string, vesk_dir_entry_info>;

int collect_info(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  (*(entry_map *) data)[name] = *info;
  return 0;
}

std::string format(const char *fmt, auto... args)
{
  char text[300];
  snprintf(text, sizeof text, fmt, args...);
  return text;
}

// Where the parts of an image made with uncompressed inodes and
// directories lie. Each table's data is read as the driver reads it:
// blocks of a 2-byte header and up to 8 KiB.
struct layout {
  size_t inode_table, dir_table;
  size_t root;                         // the root inode
  std::map<std::string, size_t> inode;  // each root entry's inode, by name
  size_t run;                          // the root listing's first run header
  uint32_t run_offset;                 // its offset in the listing's block
  uint32_t listing_end;                // where the listing ends, alike

  // The byte of a metadata stream at `offset` of the data from the block
  // at `table + block` on.
  static size_t at(size_t table, size_t block, size_t offset)
  {
    return table + block + 2 * (offset / 8192 + 1) + offset;
  }
};

layout layout_of(const bytes &img)
{
  layout l;
  l.inode_table = vesk_le64(&img[64]);
  l.dir_table = vesk_le64(&img[72]);
  uint64_t ref = vesk_le64(&img[32]);
  l.root = l.inode_table + 2 + (ref >> 16) + (ref & 0xFFFF);
  EXPECT_EQ(vesk_le16(&img[l.inode_table]) & 0x8000, 0x8000);
  EXPECT_EQ(vesk_le16(&img[l.root]), 1);  // a plain directory
  l.run_offset = vesk_le16(&img[l.root + 26]);
  l.listing_end = l.run_offset + vesk_le16(&img[l.root + 24]) - 3;
  l.run = l.dir_table + 2 + vesk_le32(&img[l.root + 16]) + l.run_offset;
  size_t end = l.run + (l.listing_end - l.run_offset);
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

// The index of /wide in squash-index: each entry's place in the image.
struct index_entry {
  size_t at;  // of the entry (offset, block, name size, name)
  uint32_t offset, block;
  std::string name;
};

std::vector<index_entry> index_of(const bytes &img, size_t inode)
{
  EXPECT_EQ(vesk_le16(&img[inode]), 8);  // an extended directory
  std::vector<index_entry> out;
  size_t at = inode + 40;
  for (unsigned i = 0; i < vesk_le16(&img[inode + 32]); i++) {
    index_entry e{at, vesk_le32(&img[at]), vesk_le32(&img[at + 4]),
                  std::string((const char *) &img[at + 12], vesk_le32(&img[at + 8]) + 1u)};
    at += 12 + e.name.size();
    out.push_back(e);
  }
  return out;
}

class Squash4Test : public DriverImageTest {
 protected:
  Squash4Test() : DriverImageTest("squash4") {}

  entry_map entries(const std::string &path, int *err)
  {
    vesk_errno = 0;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    entry_map got;
    *err = fs()->dir(dev.get(), path.c_str(), collect_info, &got);
    return got;
  }
  // The error message of a listing, or "" when it lists.
  std::string list_error(const std::string &path)
  {
    int err;
    entries(path, &err);
    return err ? vesk_errmsg : "";
  }
};

TEST_F(Squash4Test, SuperblockFields)
{
  bytes img = vesk_image_bytes("squashfs/squash-edge-gzip.img.zst");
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
      {"fragment table past the end", [](bytes &b) { vesk_put_le64(&b[80], 1 << 30); }, 9,
       "not a squash4: attempt to read or write outside of disk `mx'"},
      // All ones: no fragment table (squashfs-tools-ng), nothing to read.
      {"no fragment table", [](bytes &b) { vesk_put_le64(&b[80], ~0ull); }, 0, ""},
      // The time needs the superblock alone.
      {"root inode past the table", [](bytes &b) { vesk_put_le64(&b[32], 1ull << 40); }, 0, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes b = img;
    c.change(b);
    attach(b);
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    int64_t t = 0;
    vesk_errno = 0;
    EXPECT_EQ(fs()->mtime(dev.get(), &t), c.code);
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
    attach(vesk_image_bytes(std::string("squashfs/squash-edge-") + name + ".img.zst"));
    int err;
    entry_map root = entries("/", &err), dir;
    EXPECT_EQ(err, 0) << vesk_errmsg;
    EXPECT_EQ(root.count("."), 1u);
    EXPECT_EQ(root.count(".."), 0u);
    EXPECT_EQ(root.size(), 5u);
    dir = entries("/dir", &err);
    EXPECT_EQ(err, 0) << vesk_errmsg;
    ASSERT_EQ(dir.count(".."), 1u);
    EXPECT_TRUE(dir[".."].is_dir);
    EXPECT_EQ(dir[".."].mtime, root["."].mtime);
    EXPECT_EQ(read_all("/link"), "x\n");
    EXPECT_EQ(read_all("/blocks").size(), 3u * 4096 + 100);
  }
}

// One field of an inode, a listing, a block list or a metadata block
// changed, and what listing "/" or reading a file then gives: each bound
// of the walks over listings, metadata streams and chunks.
TEST_F(Squash4Test, DamagedStructures)
{
  bytes img = vesk_image_bytes("squashfs/squash-edge-lzo.img.zst");
  layout l = layout_of(img);
  ASSERT_TRUE(l.inode.count("file") && l.inode.count("blocks") && l.inode.count("link"));
  size_t file = l.inode["file"], blocks = l.inode["blocks"], link = l.inode["link"];
  ASSERT_EQ(vesk_le16(&img[file]), 2);
  ASSERT_EQ(vesk_le16(&img[blocks]), 2);
  ASSERT_EQ(vesk_le32(&img[l.run]), 3u) << "the root's four entries in one run";
  // What the edge images hold where the rows below point.
  const uint32_t entries_from = l.run_offset + 12;
  const uint32_t room = (l.listing_end - entries_from + 8) / 9;
  const uint32_t blocks_at = vesk_le32(&img[blocks + 16]);
  const uint32_t inode_bytes = vesk_le16(&img[l.inode_table]) & 0x7FFF;
  auto run_message = [&](uint64_t n) {
    return format("squash4 directory run at %u: entries %llu, limit %u", l.run_offset,
                  (unsigned long long) n, room);
  };
  struct {
    const char *what;
    std::function<void(bytes &)> change;
    const char *path;  // listed when it ends in '/', else read
    std::string message;
  } cases[] = {
      {"listing size 2", [&](bytes &b) { vesk_put_le16(&b[l.root + 24], 2); }, "/",
       "squash4 directory listing of 2 bytes, at least 3"},
      {"run count wraps", [&](bytes &b) { vesk_put_le32(&b[l.run], 0xFFFFFFFF); }, "/",
       run_message(4294967296)},
      {"run the listing cannot hold", [&](bytes &b) { vesk_put_le32(&b[l.run], 1000); }, "/",
       run_message(1001)},
      // Five entries fit the bytes left, but the listing holds four.
      {"one entry more than the listing holds", [&](bytes &b) { vesk_put_le32(&b[l.run], 4); }, "/",
       format("squash4 directory run at %u: entry 5 of 5 starts at %u, where the listing ends",
              l.run_offset, l.listing_end)},
      {"root of another type", [&](bytes &b) { vesk_put_le16(&b[l.root], 2); }, "/", "unexpected ino type 0x2"},
      {"inode table block longer than 8 KiB", [&](bytes &b) { vesk_put_le16(&b[l.inode_table], 0xFFFF); }, "/",
       format("squash4 metadata block at %zu: stored length 32767, limit 8192", l.inode_table)},
      {"empty inode table block", [&](bytes &b) { vesk_put_le16(&b[l.inode_table], 0x8000); }, "/",
       format("squash4 metadata block at %zu is empty", l.inode_table)},
      // A link target that would run past the last (short) inode block.
      {"link target past the inode table", [&](bytes &b) { vesk_put_le32(&b[link + 20], 4000); }, "/link",
       format("squash4 metadata read at offset %u of the block at %zu, which holds %u bytes", inode_bytes,
              l.inode_table, inode_bytes)},
      {"symbolic link of 5000 bytes", [&](bytes &b) { vesk_put_le32(&b[link + 20], 5000); }, "/link",
       "squash4 symbolic link of 5000 bytes, at most 4096"},
      {"fragment index past the count", [&](bytes &b) { vesk_put_le32(&b[file + 20], 5); }, "/file",
       "squash4 fragment 5 of 1"},
      // /dir/x lies in the image's one fragment.
      {"a fragment named where the image has no fragment table",
       [&](bytes &b) { vesk_put_le64(&b[80], ~0ull); }, "/dir/x",
       "squash4 fragment 0: the image has no fragment table"},
      // The fragment holds 5000 bytes of this file: a size that reaches
      // beyond what the chunk decodes to must not read outside it.
      {"size past the fragment", [&](bytes &b) { vesk_put_le32(&b[file + 28], 4000 + 3000); }, "/file",
       "incorrect compressed chunk"},
      {"stored block longer than a block",
       [&](bytes &b) { vesk_put_le32(&b[blocks + 32], (1u << 24) | 5000); }, "/blocks",
       format("squash4 stored chunk at %u: stored length 5000, limit 4096", blocks_at)},
      {"stored block shorter than the file's block",
       [&](bytes &b) { vesk_put_le32(&b[blocks + 32], (1u << 24) | 100); }, "/blocks",
       format("squash4 stored chunk at %u: end of the range read 4096, limit 100", blocks_at)},
      {"compressed block longer than a block", [&](bytes &b) { vesk_put_le32(&b[blocks + 32], 5000); },
       "/blocks", format("squash4 chunk at %u: stored length 5000, limit 4096", blocks_at)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes b = img;
    c.change(b);
    attach(b);
    std::string p = c.path;
    EXPECT_EQ(p.back() == '/' ? list_error(p) : read_all(p), p.back() == '/' ? c.message : "!" + c.message);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  }
}

// A hard link makes an extended file inode, whose blocks start is 64
// bits wide: blocks whose place would pass the end of the address space
// are refused.
TEST_F(Squash4Test, BlocksStartNearTheEndOfTheAddressSpace)
{
  bytes img = vesk_image_bytes("squashfs/squash-index.img.zst");
  layout l = layout_of(img);
  ASSERT_TRUE(l.inode.count("blocks"));
  size_t inode = l.inode["blocks"];
  ASSERT_EQ(vesk_le16(&img[inode]), 9);
  vesk_put_le64(&img[inode + 16], ~0ull - 100);
  attach(img);
  EXPECT_EQ(read_all("/blocks-again"),
            format("!squash4 data block 0, 0 bytes after the blocks start: blocks start %llu, limit %llu",
                   ~0ull - 100, ~0ull - 4096));
}

// Decoded chunks are kept across operations, but only ever given for the
// very bytes they were decoded from: a changed data block is decoded anew.
TEST_F(Squash4Test, ChangedChunkIsDecodedAgain)
{
  bytes img = vesk_image_bytes("squashfs/squash-edge-gzip.img.zst");
  layout l = layout_of(img);
  size_t blocks = l.inode["blocks"];
  uint32_t start = vesk_le32(&img[blocks + 16]), first = vesk_le32(&img[blocks + 32]);
  ASSERT_EQ(first & (1u << 24), 0u) << "the first block is stored compressed";
  attach(img);
  std::string before = read_all("/blocks");
  ASSERT_EQ(before.size(), 3u * 4096 + 100);
  img[start + first / 2] ^= 0x20;
  attach(img);
  EXPECT_NE(read_all("/blocks"), before);
}

// Two files read in turn: a block that one of them found in the shared
// cache of decoded chunks reads right after the other file's blocks have
// pushed it out of that cache.
TEST_F(Squash4Test, FilesReadSideBySideKeepTheirBlocks)
{
  for (auto [disk, image] : {std::pair{"hd1", "squash-xz-bcj"}, {"hd2", "squash-gzip-16k-allfrag"}})
    ASSERT_EQ(vesk_hostdisk_attach(disk, vesk_fixture_image(std::string("squashfs/") + image + ".img.zst").c_str()),
              0);
  auto whole = [](const char *name) {
    vesk_test_file_ptr f(vesk_file_open(name, 0));
    EXPECT_TRUE(f) << vesk_errmsg;
    std::string out(f ? f->size : 0, '\0');
    EXPECT_EQ(vesk_file_read(f.get(), out.data(), out.size()), (vesk_ssize_t) out.size());
    return out;
  };
  // 64 blocks of 16 KiB, and one of 1 MiB: that one is now in the cache.
  const std::string many = whole("(hd2)/big"), one = whole("(hd1)/big");
  ASSERT_EQ(one.size(), 1u << 20);
  ASSERT_EQ(many.size(), 1u << 20);
  vesk_test_file_ptr a(vesk_file_open("(hd1)/big", 0)), b(vesk_file_open("(hd2)/big", 0));
  ASSERT_TRUE(a && b);
  // Each round a reads the start of its one block again, and b reads
  // seven blocks of its own, more than the cache holds.
  constexpr size_t piece = 100 << 10;
  std::string buf(piece, '\0'), got_b;
  while (got_b.size() < many.size()) {
    a->offset = 0;
    ASSERT_EQ(vesk_file_read(a.get(), buf.data(), piece), (vesk_ssize_t) piece) << vesk_errmsg;
    ASSERT_TRUE(buf == one.substr(0, piece)) << "at " << got_b.size();
    vesk_ssize_t n = vesk_file_read(b.get(), buf.data(), piece);
    ASSERT_GT(n, 0) << vesk_errmsg;
    got_b.append(buf, 0, (size_t) n);
  }
  EXPECT_TRUE(got_b == many);
}

// /wide of squash-index: 606 names whose listing fills four metadata
// blocks, so that its inode carries an index of three entries.
class Squash4IndexTest : public Squash4Test {
 protected:
  void SetUp() override
  {
    Squash4Test::SetUp();
    img = vesk_image_bytes("squashfs/squash-index.img.zst");
    l = layout_of(img);
    ASSERT_TRUE(l.inode.count("wide"));
    wide = l.inode["wide"];
    index = index_of(img, wide);
    ASSERT_EQ(index.size(), 3u);
    for (int i = 0; i < 600; i++)
      names.push_back({format("%04d-%s", i, std::string(35, 'x').c_str()), format("%d\n", i)});
    for (const char *n : {"Zebra", "apple", "zebra", "~tilde", "\u00e4rger", "\u65e5\u672c\u8a9e"})
      names.push_back({n, std::string(n) + "\n"});
  }
  // The names for which reading /wide/NAME does not give its contents.
  std::vector<std::string> unread()
  {
    std::vector<std::string> out;
    for (auto &[name, text] : names)
      if (read_all("/wide/" + name) != text)
        out.push_back(name);
    return out;
  }

  bytes img;
  layout l;
  size_t wide = 0;
  std::vector<index_entry> index;
  std::vector<std::pair<std::string, std::string>> names;  // name, contents
};

TEST_F(Squash4IndexTest, FindsEveryEntry)
{
  EXPECT_EQ(index[0].name.substr(0, 5), "0170-");
  attach(img);
  EXPECT_EQ(unread(), std::vector<std::string>{});
  EXPECT_EQ(read_all("/wide/0170-x"), "!file `/wide/0170-x' not found");
  EXPECT_EQ(read_all("/wide/zzz"), "!file `/wide/zzz' not found");
  int err;
  EXPECT_EQ(entries("/wide", &err).size(), names.size() + 2);
}

// The first run of the listing made unreadable: a listing, and a lookup of
// a name before the first index entry, read it and fail; names from there
// on are found through the index alone.
TEST_F(Squash4IndexTest, IndexLeadsPastADamagedFirstRun)
{
  size_t first_run = layout::at(l.dir_table, vesk_le32(&img[wide + 24]), vesk_le16(&img[wide + 34]));
  vesk_put_le32(&img[first_run], 0xFFFFFFFE);
  attach(img);
  const std::string damage = list_error("/wide");
  EXPECT_EQ(damage.substr(0, 24), "squash4 directory run at");
  EXPECT_EQ(read_all("/wide/" + names[0].first), "!" + damage);
  EXPECT_EQ(read_all("/wide/" + names[169].first), "!" + damage);
  std::vector<std::string> unread_after;
  for (size_t i = 170; i < names.size(); i++)
    if (read_all("/wide/" + names[i].first) != names[i].second)
      unread_after.push_back(names[i].first);
  EXPECT_EQ(unread_after, std::vector<std::string>{});
}

// One field of the index changed: lookups that it leads astray read the
// listing instead, and every name is still found.
TEST_F(Squash4IndexTest, DamagedIndexHidesNothing)
{
  struct {
    const char *what;
    std::function<void(bytes &)> change;
  } cases[] = {
      {"run offset one byte on", [&](bytes &b) { vesk_put_le32(&b[index[1].at], index[1].offset + 1); }},
      {"run offset past the listing", [&](bytes &b) { vesk_put_le32(&b[index[1].at], 1u << 30); }},
      {"block of another run", [&](bytes &b) { vesk_put_le32(&b[index[2].at + 4], index[0].block); }},
      {"name of a later run", [&](bytes &b) { b[index[0].at + 12] = '4'; }},
      {"name longer than a name", [&](bytes &b) { vesk_put_le32(&b[index[1].at + 8], 70000); }},
      {"count past the index", [&](bytes &b) { vesk_put_le16(&b[wide + 32], 0xFFFF); }},
      // Its names are all as long: the first and the last entry change
      // places, and a search that takes the index as sorted goes astray.
      {"entries out of order",
       [&](bytes &b) {
         size_t n = index[1].at - index[0].at;
         ASSERT_EQ(index[2].name.size(), index[0].name.size());
         std::swap_ranges(b.begin() + (ptrdiff_t) index[0].at,
                          b.begin() + (ptrdiff_t) (index[0].at + n),
                          b.begin() + (ptrdiff_t) index[2].at);
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes b = img;
    c.change(b);
    attach(b);
    EXPECT_EQ(unread(), std::vector<std::string>{});
  }
}

// A root inode whose metadata block does not decode (a damaged volume, or
// the superblock of an earlier format over another file system): the
// volume is refused with the code the probe passes over, the decoder's
// reason kept.
TEST_F(Squash4Test, RootThatDoesNotDecodeIsRefusedForTheProbe)
{
  for (const char *image : {"squashfs/squash-xz-bcj.img.zst", "squashfs/squash-gzip.img.zst"}) {
    SCOPED_TRACE(image);
    bytes img = vesk_image_bytes(image);
    size_t block = vesk_le64(&img[64]) + (vesk_le64(&img[32]) >> 16);
    uint16_t header = vesk_le16(&img[block]);
    ASSERT_EQ(header & 0x8000, 0) << "the root's inode block is compressed";
    img[block + 2 + (header & 0x7FFF) / 2] ^= 0x55;
    attach(img);
    int err;
    entries("/", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid) << vesk_errmsg;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    vesk_errno = 0;
    EXPECT_EQ(vesk_fs_probe(dev.get()), nullptr);
    EXPECT_EQ(vesk_errno, vesk_err_no_fs) << vesk_errmsg;
  }
}

TEST(Squash4Probe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("squash4");
}

}  // namespace
