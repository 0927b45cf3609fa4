// XFS cases the manifests cannot state: superblocks changed in one field,
// damaged structures in an image made by the real tools (xfs-edge, see
// tests/fixtures/xfs/make_images.py), version 5 structures that fail their
// checksums in volumes the kernel wrote (tests/fixtures/kernel), data past
// file block 2^32, names found through the hash index, and the driver's
// claims.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/checksum.h>

#include <cstring>
#include <functional>

namespace {

class XfsTest : public DriverImageTest {
 protected:
  XfsTest() : DriverImageTest("xfs") {}
  // "label", "read PATH" or "list PATH" through the driver: the label, the
  // file's bytes or "listed", or "!" and the error message. (A file read
  // through the file layer probes every driver, and a volume the driver
  // refuses is then "unknown filesystem": the label asks the driver.)
  std::string run(const std::string &op)
  {
    if (op == "label")
      return label();
    if (op.compare(0, 5, "read ") == 0)
      return read_all(op.substr(5));
    return list_result(op.substr(5));
  }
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

// A version 5 superblock changed on purpose gets the checksum of its
// change (CRC-32C of its 512-byte sector, the field at 224 as zeros), so
// that what is tested is the field, not the checksum.
void seal_super(unsigned char *sb)
{
  if ((vesk_be16(sb + 100) & 0xF) != 5)
    return;
  vesk_put_le32(sb + 224, 0);
  vesk_put_le32(sb + 224, vesk_getcrc32c(0, sb, 512));
}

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
    seal_super(bytes.data());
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

// One byte changed under the checksum of each kind of version 5 structure
// the driver reads, in volumes the kernel wrote (tests/fixtures/kernel):
// refused with the structure, the checksum stored and the one its bytes
// give. The places are those xfs_db gives for the committed images (its
// bmap, blocks and inode numbers; the AGs of these volumes are a power of
// two blocks, so a block's number is its place); the values are those of
// an independent CRC-32C (the fixture scripts' own).
TEST_F(XfsTest, OneChangedByteFailsItsChecksum)
{
  const char *k4 = "kernel/xfs-kernel.img.zst";          // 4 KiB blocks
  const char *k1 = "kernel/xfs-kernel-1k.img.zst";       // 1 KiB blocks, 4 KiB directory blocks
  const char *k64 = "kernel/xfs-kernel-dir64k.img.zst";  // 64 KiB directory blocks
  const uint64_t bs = 4096;
  const struct {
    const char *what;
    const char *image;
    uint64_t at;  // the byte changed (XORed with 0x20 in names, else 0x01)
    uint8_t flip;
    const char *op;  // "label", "read PATH" or "list PATH"
    const char *message;
  } cases[] = {
      {"superblock (its label)", k4, 108, 0x20, "label",
       "XFS superblock: checksum 0xce9561f7, computed 0xef1cf366"},
      {"inode of /etc/hostname (its time)", k4, 16 * bs + 4 * 512 + 47, 0x01,
       "read /etc/hostname", "XFS inode 132: checksum 0xc6c2d0ac, computed 0x5b70350e"},
      {"block directory (a name of /)", k4, 1100 * bs + 249, 0x20, "list /",
       "XFS directory 128 block at 0: checksum 0x0c92a1c9, computed 0x98d1c033"},
      {"data block of a leaf directory, listed", k4, 12303 * bs + 225, 0x20, "list /many",
       "XFS directory 98432 block at 0: checksum 0x1dcd12d2, computed 0x306d73f6"},
      {"data block of a leaf directory, the name found through the index", k4,
       12303 * bs + 225, 0x20, "read /many/entry-0005",
       "XFS directory 98432 block at 0: checksum 0x1dcd12d2, computed 0x306d73f6"},
      {"leaf block (a hash)", k4, 12302 * bs + 64, 0x01, "read /many/entry-0005",
       "XFS directory 98432 index block at 34359738368: checksum 0xef489c69, "
       "computed 0x73557cb7"},
      {"node block (a hash)", k4, 302 * bs + 64, 0x01, "read /grown2/00000-nnnnnnnnnnnnnn",
       "XFS directory 150 index block at 34359738368: checksum 0x33d8d7ab, "
       "computed 0xafc53775"},
      {"leaf block of a node directory (a hash)", k4, 339 * bs + 64, 0x01,
       "read /grown2/00000-nnnnnnnnnnnnnn",
       "XFS directory 150 index block at 34359742464: checksum 0x75d9e6d8, "
       "computed 0xe9c40606"},
      {"B+tree block of a file (an extent)", k4, 9628 * bs + 75, 0x01, "read /frag/a",
       "XFS inode 76614 BMAP node 9628: checksum 0x88ca9753, computed 0xc5eebfe6"},
      {"B+tree block of a directory (an extent)", k4, 475 * bs + 75, 0x01, "list /btreedir",
       "XFS inode 155 BMAP node 475: checksum 0xa496970c, computed 0xe9b2bfb9"},
      {"remote symbolic link (its target)", k4, 400 * bs + 66, 0x01, "read /link-remote-1000",
       "XFS symbolic link inode 152 extent 0: checksum 0x5258fa08, computed 0xa59a674c"},
      {"remote symbolic link of two blocks (the second)", k1, 2249 * 1024 + 1040, 0x01,
       "read /link-remote-1000",
       "XFS symbolic link inode 88 extent 0: checksum 0xbfcb31e6, computed 0xd3e8d9a7"},
      {"directory block of four 1 KiB blocks", k1, 49180 * 1024 + 225, 0x20,
       "read /many/entry-0005",
       "XFS directory 98368 block at 0: checksum 0x59384e2e, computed 0x74982f0a"},
      {"directory block of 64 KiB", k64, 12654 * bs + 497, 0x01, "list /grown1",
       "XFS directory 98861 block at 0: checksum 0x2b5bf6c2, computed 0x58bf7505"},
  };
  // Each image attached once (the cases of one image follow each other),
  // each byte changed through the disk and put back.
  std::string attached;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto &bytes = original(c.image);
    if (attached != c.image) {
      attach(bytes);
      attached = c.image;
    }
    EXPECT_EQ(run(c.op).rfind("!", 0), std::string::npos) << "intact";
    const uint8_t changed = bytes[c.at] ^ c.flip;
    ASSERT_EQ(write(c.at, &changed, 1), 0) << vesk_errmsg;
    EXPECT_EQ(run(c.op), "!" + std::string(c.message));
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
    ASSERT_EQ(write(c.at, &bytes[c.at], 1), 0) << vesk_errmsg;
  }
}

// Version 4 volumes carry no checksums: a changed byte reads as it is.
TEST_F(XfsTest, VersionFourHasNoChecksums)
{
  const auto &bytes = original("xfs/xfs-v4-1k-noftype.img.zst");
  attach(bytes);
  std::vector<std::string> before;
  ASSERT_EQ(list_marking_times("/", &before), 0) << vesk_errmsg;
  ASSERT_NE(std::find(before.begin(), before.end(), "empty"), before.end());
  // The superblock's label and a name of the root directory.
  const std::string entry = "\x05" "empty";
  auto name = std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end());
  ASSERT_NE(name, bytes.end());
  ASSERT_EQ(write(name - bytes.begin() + 1, "E", 1), 0) << vesk_errmsg;
  ASSERT_EQ(write(108, "V", 1), 0) << vesk_errmsg;
  std::vector<std::string> after;
  EXPECT_EQ(list_marking_times("/", &after), 0) << vesk_errmsg;
  EXPECT_NE(std::find(after.begin(), after.end(), "Empty"), after.end());
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(label(), "V4-1k");
}

// A structure read intact and then changed is refused on the next read,
// whether the change was written through the disk or the disk was opened
// again with other bytes: what was found sound before (the cache fill its
// bytes came from, or for reads around the cache the bytes themselves) is
// no pass for other bytes.
TEST_F(XfsTest, ChangedAfterAnIntactReadFailsItsChecksum)
{
  std::vector<unsigned char> bytes = vesk_image_bytes("kernel/xfs-kernel.img.zst");
  const uint64_t bs = 4096;
  const struct {
    const char *what;
    uint64_t at;
    const char *op;
    const char *message;
    bool reopen;  // also with the disk opened again (each copies the image twice)
  } cases[] = {
      {"superblock", 108, "label", "XFS superblock: checksum 0xce9561f7, computed 0x", true},
      {"inode", 16 * bs + 4 * 512 + 47, "read /etc/hostname",
       "XFS inode 132: checksum 0xc6c2d0ac", true},
      {"directory data block", 12303 * bs + 225, "read /many/entry-0005",
       "XFS directory 98432 block at 0: checksum 0x1dcd12d2", false},
      // A lookup through the index reads its entry alone where the block
      // was found sound in the same cache fill: a change beside it counts.
      {"directory data block, beside the entry found", 12303 * bs + 249,
       "read /many/entry-0005", "XFS directory 98432 block at 0: checksum 0x1dcd12d2", true},
      {"leaf block", 12302 * bs + 64, "read /many/entry-0005",
       "XFS directory 98432 index block at 34359738368: checksum 0xef489c69", false},
      {"B+tree block", 9628 * bs + 75, "read /frag/a",
       "XFS inode 76614 BMAP node 9628: checksum", false},
      // Read through the file read, around the stamps: its bytes are kept.
      {"remote symbolic link", 400 * bs + 66, "read /link-remote-1000",
       "XFS symbolic link inode 152 extent 0: checksum 0x5258fa08", true},
  };
  attach(bytes);
  for (auto &c : cases)
    for (bool reopen : {false, true}) {
      if (reopen && !c.reopen)
        continue;
      SCOPED_TRACE(std::string(c.what) + (reopen ? ", the disk opened again" : ", written"));
      expect_change_refused(bytes, c.at, 0x01, reopen, [&] { return run(c.op); }, c.message);
    }
}

// An entry whose inode fails its checksum is listed without a time (its
// kind from the entry), the entries after it too, and the listing then
// ends with that inode's error; opening it fails with it.
TEST_F(XfsTest, ListingEndsWithTheErrorOfADamagedInode)
{
  auto bytes = vesk_image_bytes("kernel/xfs-kernel.img.zst");
  bytes[16 * 4096 + 4 * 512 + 47] ^= 0x01;  // the time of /etc/hostname (inode 132)
  attach(bytes);
  const std::string message = "XFS inode 132: checksum 0xc6c2d0ac, computed 0x5b70350e";
  std::vector<std::string> listed;
  EXPECT_EQ(list_marking_times("/etc", &listed), vesk_err_fs_invalid);
  EXPECT_EQ(vesk_errmsg, message);
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "-hostname", "os-release"}));
  EXPECT_EQ(read_all("/etc/hostname"), "!" + message);
  EXPECT_EQ(read_all("/etc/os-release"), "NAME=\"vesk test\"\nID=vesk\n");
}

// Extent records out of file order (the first two swapped, the checksum
// sealed over the change, as damage that passes it would be), in an
// inode's own list and in a B+tree leaf of volumes the kernel wrote: a
// search by halves cannot trust them, and a scan would read the blocks it
// passes over as holes. Refused whichever block is sought. So are the keys
// of a B+tree root or node out of order (fs/key_order.h), where the walk
// would take another child and read the file's blocks as a hole (Linux
// reads such a file by its leaves alone, not by the keys).
TEST_F(XfsTest, ExtentsOutOfOrderAreRefused)
{
  const uint64_t bs = 4096;
  const struct {
    const char *what;
    const char *image;
    uint64_t at, len;   // the structure: an inode, or a block
    size_t crc, first;  // its checksum field, its first record or key
    size_t width;       // of a record or key
    std::vector<std::string> ops;
    const char *message;
  } cases[] = {
      {"the list of /many in its inode (98432, with xfs_db)", "kernel/xfs-kernel", 12304 * bs,
       512, 100, 176, 16, {"list /many", "read /many/entry-0005"},
       "XFS inode 98432 extent at file block 0 begins before the one before it ends, at 2"},
      {"the B+tree leaf of /btreedir", "kernel/xfs-kernel", 475 * bs, bs, 64, 72, 16,
       {"list /btreedir"},
       "XFS inode 155 extent at file block 0 begins before the one before it ends, at 2"},
      // /frag of 600 extents: three leaves under the root in its inode.
      {"the B+tree root of /frag", "xfs/xfs-v5-4k", 165888, 512, 100, 180, 8, {"read /frag"},
       "XFS inode 324 B+tree root: key 1 at file block 3 does not follow file block 505"},
      // /frag of 1300 extents at 1 KiB blocks: a node block under the root.
      {"a B+tree node of /frag", "xfs/xfs-v5-1k-dir8k", 2864128, 1024, 64, 72, 8,
       {"read /frag"},
       "XFS inode 326 BMAP node 2797: key 1 at file block 1 does not follow file block 119"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = vesk_image_bytes(std::string(c.image) + ".img.zst");
    unsigned char *b = bytes.data() + c.at;
    std::swap_ranges(b + c.first, b + c.first + c.width, b + c.first + c.width);
    vesk_put_le32(b + c.crc, 0);
    vesk_put_le32(b + c.crc, vesk_getcrc32c(0, b, c.len));
    attach(bytes);
    for (const std::string &op : c.ops)
      EXPECT_EQ(run(op), "!" + std::string(c.message)) << op;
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

// An entry whose inode number leads to no inode is listed without a time
// (its kind from the entry), the others as ever, and the listing then
// ends with that inode's error.
TEST_F(XfsEdgeTest, ListingEndsWithTheErrorOfAnUnreadableInode)
{
  std::vector<std::string> listed;
  EXPECT_EQ(list_marking_times("/blk", &listed), vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "not a correct XFS inode");
  EXPECT_EQ(listed.size(), 2u + 40u);
  auto has = [&](const char *name) {
    return std::find(listed.begin(), listed.end(), name) != listed.end();
  };
  EXPECT_TRUE(has("-e07") && has("e06") && has("e08") && has("e39"));
  EXPECT_EQ(read_all("/blk/e07"), "!not a correct XFS inode");
  EXPECT_EQ(read_all("/blk/e08"), "8\n");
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
