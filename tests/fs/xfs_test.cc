// XFS cases the manifests cannot state: superblocks changed in one field,
// damaged structures in an image made by the real tools (xfs-edge, see
// tests/fixtures/xfs/make_images.py), data past file block 2^32, names
// found through the hash index, and the driver's claims.
#include "image_test.h"

#include <vesk/byteorder.h>

#include <cstring>
#include <functional>

namespace {

class XfsTest : public DriverImageTest {
 protected:
  XfsTest() : DriverImageTest("xfs") {}
};

// One superblock field changed in an image made by mkfs.xfs.
struct sb_case {
  const char *what;
  const char *image;
  std::function<void(unsigned char *)> patch;
  int code;
  const char *message;  // when code is not 0
};

void set16(unsigned char *sb, size_t off, uint16_t v) { vesk_put_be16(sb + off, v); }
void or32(unsigned char *sb, size_t off, uint32_t v) { vesk_put_be32(sb + off, vesk_be32(sb + off) | v); }

TEST_F(XfsTest, SuperblockValidation)
{
  const char *v5 = "xfs/xfs-v5-4k.img.zst";
  const char *v4 = "xfs/xfs-v4-512-ftype.img.zst";
  const char *not_xfs = "not a XFS filesystem";
  const sb_case cases[] = {
    {"v5 needs repair", v5, [](unsigned char *sb) { or32(sb, 216, 0x10); }, 0, nullptr},
    {"v5 unknown incompatible bit", v5, [](unsigned char *sb) { or32(sb, 216, 0x20); }, 9,
     "XFS filesystem has unsupported incompatible features"},
    {"v4 features2 bit 0", v4,
     [](unsigned char *sb) {
       set16(sb, 100, vesk_be16(sb + 100) | 0x8000);
       or32(sb, 200, 0x1);
     },
     0, nullptr},
    {"v4 features2 bit 24", v4,
     [](unsigned char *sb) {
       set16(sb, 100, vesk_be16(sb + 100) | 0x8000);
       or32(sb, 200, 0x1000000);
     },
     9, "XFS filesystem has unsupported version bits"},
    {"v4 version bit 0x4000", v4, [](unsigned char *sb) { set16(sb, 100, vesk_be16(sb + 100) | 0x4000); },
     9, "XFS filesystem has unsupported version bits"},
    {"v4 version bit 0x0200", v4, [](unsigned char *sb) { set16(sb, 100, vesk_be16(sb + 100) | 0x0200); },
     9, "XFS filesystem has unsupported version bits"},
    {"v4 without v2 directories", v4,
     [](unsigned char *sb) { set16(sb, 100, vesk_be16(sb + 100) & ~0x2000); }, 9,
     "XFS filesystem without V2 directories is unsupported"},
    {"version 3", v4, [](unsigned char *sb) { set16(sb, 100, (vesk_be16(sb + 100) & ~0xF) | 3); },
     9, "XFS filesystem version 3 is unsupported"},
    // 512-byte blocks: directory blocks of 2^26 bytes are the limit.
    {"dirblklog 17", v4, [](unsigned char *sb) { sb[192] = 17; }, 0, nullptr},
    {"dirblklog 18", v4, [](unsigned char *sb) { sb[192] = 18; }, 9, not_xfs},
    {"magic", v5, [](unsigned char *sb) { sb[0] = 'Y'; }, 9, not_xfs},
    {"blocklog 8", v4, [](unsigned char *sb) { sb[120] = 8; }, 9, not_xfs},
    {"block size word", v5, [](unsigned char *sb) { vesk_put_be32(sb + 4, 8192); }, 9,
     "XFS block size 8192 (log 12) is invalid"},
    {"inode size log", v5, [](unsigned char *sb) { sb[122] = 7; }, 9,
     "XFS inode size log 7 with 3 per block log is invalid"},
    {"agblklog", v5, [](unsigned char *sb) { sb[124] = 40; }, 9,
     "XFS allocation group of 6144 blocks (log 40) is invalid"},
    {"root inode not an inode", v5, [](unsigned char *sb) { vesk_put_be64(sb + 56, 8); }, 9,
     "not a correct XFS inode"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = original(c.image, 1 << 20);  // mounting reads no further
    c.patch(bytes.data());
    attach(bytes);
    // The label operation mounts and does nothing else.
    std::string got = label();
    EXPECT_EQ(vesk_errno, c.code);
    if (c.code)
      EXPECT_EQ(got, "!" + std::string(c.message));
    else
      EXPECT_TRUE(!got.empty() && got[0] != '!' && got != "(none)") << got;
  }
}

TEST_F(XfsTest, DeviceEndingBeforeRootInodeIsNotXfs)
{
  attach(vesk_image_bytes("xfs/xfs-v5-4k.img.zst", 32 * 1024));  // root inode at 64 KiB
  EXPECT_EQ(label(), "!not an XFS filesystem: attempt to read or write outside of disk `mx'");
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
}

TEST(XfsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("xfs");
}

// Names in leaf and node directories of the tool-made images are found
// through the hash index (no lookup reads the directory whole): version 4
// and 5, one-block leaves and node trees, 512-byte to 8 KiB directory
// blocks, data forks of extents and of a B+tree.
TEST_F(XfsTest, NamesAreFoundThroughTheHashIndex)
{
  for (auto [image, dir] : std::vector<std::pair<const char *, const char *>>{
           {"xfs-v5-4k", "/huge"},
           {"xfs-v5-4k", "/many"},
           {"xfs-v4-512-ftype", "/huge"},
           {"xfs-v4-1k-noftype", "/spaced"},
           {"xfs-v5-1k-dir8k", "/huge"}}) {
    SCOPED_TRACE(std::string(image) + dir);
    auto man = vesk_read_manifest(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/xfs/" + image +
                                  ".manifest");
    vesk_hostdisk_detach_all();
    ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image(man.image).c_str()), 0);
    std::vector<std::string> names;
    for (auto &e : man.entries)
      if (e.path.compare(0, strlen(dir) + 1, std::string(dir) + "/") == 0)
        names.push_back(e.path);
    ASSERT_GT(names.size(), 100u);
    std::string log = vesk_debug_lines("xfs", [&] {
      for (size_t i = 0; i < names.size(); i += 13) {
        vesk_test_file_ptr f(vesk_file_open(("(hd0)" + names[i]).c_str(), 0));
        EXPECT_TRUE(f) << names[i] << ": " << vesk_errmsg;
      }
      EXPECT_EQ(vesk_file_open((std::string("(hd0)") + dir + "/no-such-name").c_str(), 0),
                nullptr);
    });
    size_t miss = log.find("does not lead to");
    ASSERT_NE(miss, std::string::npos);
    EXPECT_NE(log.find("does not lead to `no-such-name'"), std::string::npos);
    EXPECT_EQ(miss, log.rfind("does not lead to")) << log.substr(miss, 300);
    vesk_errno = 0;
  }
}

// A damaged index hides no name: the directory is then read whole. (The
// image has 512-byte blocks and 4 KiB directory blocks.)
TEST_F(XfsTest, DamagedHashIndexFallsBackToTheWholeDirectory)
{
  const auto &orig = original("xfs/xfs-v4-512-ftype.img.zst", 64u << 20);
  struct {
    const char *what;
    uint16_t magic;  // of the blocks damaged
    std::function<void(unsigned char *)> damage;
  } cases[] = {
      {"leaf hashes zeroed", 0xD2FF,
       [](unsigned char *b) {
         for (unsigned i = 0; i < vesk_be16(b + 12) && 16 + 8 * i + 8 <= 4096; i++)
           vesk_put_be32(b + 16 + 8 * i, 0);
       }},
      {"node pointing at itself", 0xFEBE,
       [](unsigned char *b) {
         for (unsigned i = 0; i < vesk_be16(b + 12) && 16 + 8 * i + 8 <= 4096; i++)
           vesk_put_be32(b + 16 + 8 * i + 4, 0);
       }},
      {"node too high", 0xFEBE, [](unsigned char *b) { vesk_put_be16(b + 14, 200); }},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    unsigned damaged = 0;
    for (size_t b = 0; b + 4096 <= bytes.size(); b += 512)
      if (vesk_be16(&bytes[b + 8]) == c.magic && vesk_be32(&bytes[b]) < 0x10000000) {
        c.damage(&bytes[b]);
        damaged++;
      }
    ASSERT_GT(damaged, 0u);
    attach(bytes);
    std::string log = vesk_debug_lines("xfs", [&] {
      for (int i : {0, 1234, 2999}) {
        char path[40];
        snprintf(path, sizeof path, "/huge/file-%05d", i);
        EXPECT_EQ(read_all(path), std::to_string(i) + "\n") << path;
      }
    });
    EXPECT_NE(log.find("does not lead to"), std::string::npos);
  }
}

// The image of damaged structures, on memory disk "mx".
class XfsEdgeTest : public XfsTest {
 protected:
  void SetUp() override
  {
    XfsTest::SetUp();
    attach(vesk_image_bytes("xfs/xfs-edge.img.zst"));
  }
};

// Each damaged structure ends the lookup or the read with error 9, and
// the message names what was wrong, with the value and its limit.
TEST_F(XfsEdgeTest, DamagedStructuresAreRefused)
{
  struct {
    const char *path;
    const char *message;
  } cases[] = {
    {"/recs", "XFS inode 219 B+tree root of level 1 holds 60 records, room for 11"},
    {"/noroot", "XFS inode 220 B+tree root of level 0 holds 1 records, room for 11"},
    {"/count", "XFS inode 134 claims 1000 extents, room for 12"},
    {"/self", "XFS BMAP node of level 1 under level 1"},
    {"/linkbig", "XFS symbolic link inode 217: size 400, limit 336"},
    {"/linkneg", "invalid symlink"},
    // Found before the damage is reached, "x" would open.
    {"/sfbad/y", "XFS short-form directory of 76610 runs past its fork: entry end 23, limit 192"},
    {"/tailbad/e00", "XFS directory block at 0 counts 65536 leaf entries, room for 503"},
    {"/freebad/e00", "XFS directory free region of 0 bytes at 0+64, room for 3688"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    vesk_errno = 0;
    std::string got = read_all(c.path);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
    EXPECT_EQ(got, "!" + std::string(c.message));
  }
  int err;
  list("/tailbad", &err);
  EXPECT_EQ(err, vesk_err_fs_invalid);
  list("/sfbad", &err);
  EXPECT_EQ(err, vesk_err_fs_invalid);
}

TEST_F(XfsEdgeTest, ShortFormDirectoryWithEightByteInodeNumbers)
{
  int err;
  auto got = list("/sf8", &err);
  ASSERT_EQ(err, 0) << vesk_errmsg;
  std::map<std::string, bool> want = {{".", true}, {"..", true}, {"a", false}, {"b", true}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(read_all("/sf8/a"), "eight-byte numbers\n");
  EXPECT_EQ(read_all("/sf8/b/../../etc/hostname"), "edge\n");
}

TEST_F(XfsEdgeTest, UnreadableInodeIsReportedAndTheListingGoesOn)
{
  ::testing::internal::CaptureStderr();
  int err;
  auto got = list("/blk", &err);
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, 0) << vesk_errmsg;
  EXPECT_EQ(got.size(), 2u + 39u);
  EXPECT_FALSE(got.count("e07"));
  EXPECT_TRUE(got.count("e06") && got.count("e08"));
  EXPECT_NE(printed.find("error: not a correct XFS inode.\n"), std::string::npos) << printed;
}

// Data at file block 2^32 + 5: its file offset needs more than 32 bits, so
// it must not be found at block 5, which is a hole.
TEST_F(XfsEdgeTest, DataPastBlockTwoToThe32)
{
  const uint64_t bs = 4096, at = ((1ull << 32) + 5) * bs;
  vesk_test_file_ptr f(vesk_file_open("(mx)/far", 0));
  ASSERT_TRUE(f) << vesk_errmsg;
  ASSERT_EQ(f->size, at + bs);
  std::string want;
  for (int i = 0; want.size() < bs; i++) {
    char line[40];
    snprintf(line, sizeof line, "%-20s %010d\n", "far", i);
    want += line;
  }
  want.resize(bs);
  std::string buf(bs, 'x');
  ASSERT_EQ(vesk_file_seek(f.get(), at), 0u);
  ASSERT_EQ(vesk_file_read(f.get(), buf.data(), bs), (vesk_ssize_t) bs) << vesk_errmsg;
  EXPECT_EQ(buf, want);
  ASSERT_NE(vesk_file_seek(f.get(), 5 * bs), (vesk_off_t) -1);
  ASSERT_EQ(vesk_file_read(f.get(), buf.data(), bs), (vesk_ssize_t) bs) << vesk_errmsg;
  EXPECT_EQ(buf, std::string(bs, '\0'));
}

}  // namespace
