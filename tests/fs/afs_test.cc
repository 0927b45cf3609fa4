// BFS and AFS cases the manifests cannot state: superblocks changed in one
// field, damaged data streams and directory trees, names found down the
// tree (and along its leaves when the tree does not lead to them), links
// at the inline limit, identifiers missing, and volumes of other formats
// that neither driver may claim. The images are those of
// tests/fixtures/beos/make_images.py; inodes are found by the name each
// BFS inode keeps in its small data.
#include "image_test.h"

#include <vesk/byteorder.h>

#include <cstring>
#include <functional>

namespace {

const char *const bfs_1k = "beos/bfs-1k.img.zst";
const char *const bfs_4k = "beos/bfs-4k.img.zst";
const char *const afs_2k = "beos/afs-2k.img.zst";
constexpr size_t bfs_sb = 512;
constexpr size_t afs_sb = 1024;

// Where the parts of a BFS image lie.
struct bfs_image {
  std::vector<unsigned char> bytes;
  size_t bs;
  unsigned group_shift;

  explicit bfs_image(const char *name) : bytes(vesk_image_bytes(name))
  {
    bs = vesk_le32(bytes.data() + bfs_sb + 40);
    group_shift = vesk_le32(bytes.data() + bfs_sb + 76);
  }
  unsigned char *at(size_t offset) { return bytes.data() + offset; }
  size_t run(const unsigned char *r) const
  {
    return (((size_t) vesk_le32(r) << group_shift) + vesk_le16(r + 4)) * bs;
  }
  // The inode block of the entry named so (its small data "\x13" entry).
  size_t inode(const std::string &name) const
  {
    for (size_t b = 0; b + bs <= bytes.size(); b += bs) {
      const unsigned char *i = bytes.data() + b;
      if (vesk_le32(i) != 0x3BBE0AD9 || vesk_le16(i + 232 + 4) != 1 || i[232 + 8] != 0x13)
        continue;
      size_t len = vesk_le16(i + 232 + 6);
      if (len == name.size() && memcmp(i + 232 + 12, name.data(), len) == 0)
        return b;
    }
    ADD_FAILURE() << "no inode named " << name;
    return 0;
  }
  // Byte offset of position `pos` of an inode's stream held in its first
  // direct run (directories are).
  size_t stream(size_t inode, uint64_t pos) const { return run(bytes.data() + inode + 72) + pos; }
};

class BfsTest : public DriverImageTest {
 protected:
  BfsTest() : DriverImageTest("bfs") {}
  // A lookup names the component it did not find, not the whole path.
  std::string not_found(const std::string &, const std::string &name) override
  {
    return "!file `" + name + "' not found";
  }
  // Reads every entry of /wide by name, in listing order and in others
  // ("entry-NNNN-" holds NNNN); the log of the first pass.
  std::string read_wide(const std::vector<std::string> &order, const char *debug)
  {
    auto number = [](const std::string &n) {
      return std::to_string(std::stoi(n.substr(6, 4))) + "\n";
    };
    return read_every_name("/wide", order, number, debug, {"entry-9999", "entry-0001"});
  }
  std::string uuid()
  {
    vesk_errno = 0;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    char *text = nullptr;
    int err = fs()->uuid(dev.get(), &text);
    std::string out = err ? "!" + std::string(vesk_errmsg) : text ? text : "(none)";
    vesk_free(text);
    return out;
  }
};

TEST_F(BfsTest, SuperblockChecks)
{
  // The label needs the superblock only.
  const std::vector<unsigned char> orig = vesk_image_bytes(bfs_1k, 4096);
  const char *refused = "!not a BFS filesystem";
  auto geometry = [](uint32_t size, uint32_t shift) {
    return [=](unsigned char *sb) {
      vesk_put_le32(sb + 40, size);
      vesk_put_le32(sb + 44, shift);
    };
  };
  struct {
    const char *what;
    std::function<void(unsigned char *sb)> patch;
    const char *label;
  } cases[] = {
    {"unchanged", [](unsigned char *) {}, "vesk-bfs"},
    {"first magic", [](unsigned char *sb) { sb[32] ^= 1; }, refused},
    {"second magic", [](unsigned char *sb) { sb[68] ^= 1; }, refused},
    {"third magic", [](unsigned char *sb) { sb[112] ^= 1; }, refused},
    {"AFS magic", [](unsigned char *sb) { vesk_put_le32(sb + 32, 0x41465331); }, refused},
    {"blocks of 0 bytes", geometry(0, 0), refused},
    {"blocks of 256 bytes", geometry(256, 8), refused},
    {"blocks of 2048 bytes", geometry(2048, 11), "vesk-bfs"},
    {"size and shift disagree", geometry(4096, 11), refused},
    {"shift taken modulo 32", geometry(1024, 42), refused},
    {"blocks of 128 KiB", geometry(1 << 17, 17), refused},
    {"name of 32 bytes", [](unsigned char *sb) { memset(sb, 'n', 32); },
     "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
  };
  auto bytes = orig;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bytes = orig;
    c.patch(bytes.data() + bfs_sb);
    attach(bytes);
    EXPECT_EQ(label(), c.label);
    if (c.label == refused) {
      EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
    }
  }
  // Too short for the superblock: a refusal, not an error of the disk,
  // and the read past its end says so.
  attach(std::vector<unsigned char>(orig.begin(), orig.begin() + 512));
  EXPECT_EQ(label(), std::string(refused) + ": attempt to read or write outside of disk `mx'");
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
}

TEST_F(BfsTest, AfsSuperblockLiesFurther)
{
  fs_name = "afs";
  auto bytes = vesk_image_bytes(afs_2k);
  attach(bytes);
  EXPECT_EQ(label(), "vesk-afs");
  attach(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 1024));
  EXPECT_EQ(label(), "!not an AFS filesystem: attempt to read or write outside of disk `mx'");
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  vesk_put_le32(bytes.data() + afs_sb + 44, 17);
  vesk_put_le32(bytes.data() + afs_sb + 40, 1 << 17);
  attach(bytes);
  EXPECT_EQ(label(), "!not an AFS filesystem");
}

// /big: 12 direct runs, 200 runs in the indirect list, two entries of the
// double-indirect list; each range's bounds changed.
TEST_F(BfsTest, StreamRangesAreChecked)
{
  const bfs_image orig(bfs_1k);
  const size_t big = orig.inode("big");
  const std::string whole = read_all("/big");
  struct {
    const char *what;
    std::function<void(bfs_image &img)> patch;
    const char *message;
  } cases[] = {
    {"direct range past its runs",
     [&](bfs_image &img) { vesk_put_le64(img.at(big + 168), 13 * 1024); },
     "incorrect direct blocks"},
    {"indirect list of no blocks", [&](bfs_image &img) { vesk_put_le16(img.at(big + 182), 0); },
     "incorrect indirect blocks"},
    {"double-indirect list of no blocks",
     [&](bfs_image &img) { vesk_put_le16(img.at(big + 198), 0); },
     "incorrect double-indirect block"},
    {"second entry of the double-indirect list shortened",
     [&](bfs_image &img) {
       size_t top = img.run(img.at(big + 192));
       vesk_put_le16(img.at(top + 8 + 6), 0);
     },
     "incorrect double-indirect block"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bfs_image img = orig;
    c.patch(img);
    attach(img.bytes);
    EXPECT_EQ(read_all("/big"), std::string("!") + c.message);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  }
}

// /wide: a tree three levels high whose leaves lie first in its stream.
TEST_F(BfsTest, TreeDamageIsRefused)
{
  const bfs_image orig(bfs_1k);
  const size_t wide = orig.inode("wide");
  const size_t first_leaf = orig.stream(wide, 1024);
  const unsigned leaf_keys = vesk_le16(orig.bytes.data() + first_leaf + 24);
  const std::string entry = "/wide/entry-0000-" + std::string(40, 'w');
  char node_message[120];
  snprintf(node_message, sizeof node_message,
           "bfs B+tree node at 1024 of %u bytes, more than a block of 1024",
           ((28 + 2000 + 7) & ~7u) + 10 * leaf_keys);
  struct {
    const char *what;
    std::function<void(bfs_image &img)> patch;
    const char *list_message;  // listing /wide
    const char *read_message;  // reading its first entry
  } cases[] = {
    {"no levels", [&](bfs_image &img) { vesk_put_le32(img.at(img.stream(wide, 8)), 0); },
     "bfs B+tree of 0 levels", "bfs B+tree of 0 levels"},
    {"seventeen levels", [&](bfs_image &img) { vesk_put_le32(img.at(img.stream(wide, 8)), 17); },
     "bfs B+tree: levels 17, limit 16", "bfs B+tree: levels 17, limit 16"},
    {"keys longer than a block",
     [&](bfs_image &img) { vesk_put_le16(img.at(img.stream(wide, 1024 + 26)), 2000); },
     node_message, node_message},
    {"an index node without keys or overflow link",
     [&](bfs_image &img) {
       size_t root = img.stream(wide, vesk_le64(img.at(img.stream(wide, 16))));
       vesk_put_le16(img.at(root + 24), 0);
       vesk_put_le64(img.at(root + 16), ~0ull);
     },
     "bfs B+tree index node without children", "bfs B+tree index node without children"},
    // Lookups descend and never follow the leaves' links.
    {"second leaf leads back to the first",
     [&](bfs_image &img) { vesk_put_le64(img.at(img.stream(wide, 2048 + 8)), 1024); },
     "bfs B+tree leaves loop at 1024", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bfs_image img = orig;
    c.patch(img);
    attach(img.bytes);
    int err;
    list("/wide", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, c.list_message);
    EXPECT_EQ(read_all(entry), c.read_message ? std::string("!") + c.read_message : "0\n");
  }
}

TEST_F(BfsTest, AfsTreeOfNoLevels)
{
  fs_name = "afs";
  auto bytes = vesk_image_bytes(afs_2k);
  const unsigned char *sb = bytes.data() + afs_sb;
  const unsigned block_log = vesk_le32(sb + 44), group_log = vesk_le32(sb + 76);
  auto run = [&](const unsigned char *r) {
    return ((size_t) vesk_le32(r) << group_log) + ((size_t) vesk_le16(r + 4) << block_log);
  };
  size_t root_stream = run(bytes.data() + run(sb + 116) + 76);
  vesk_put_le32(bytes.data() + root_stream + 12, 0);
  attach(bytes);
  int err;
  list("/", &err);
  EXPECT_EQ(err, vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "afs B+tree of 0 levels");
}

int collect_order(const char *name, const struct vesk_dir_entry_info *, void *data)
{
  if (name[0] != '.')
    ((std::vector<std::string> *) data)->push_back(name);
  return 0;
}

const char *const fallback = "does not lead to";

// Every name of /wide is found down its tree, three levels high (BFS takes
// a separator for the last name of its child, AFS for the first of the
// next): only a missing name has the leaves read.
TEST_F(BfsTest, TreeLeadsToEveryName)
{
  for (auto [driver, image] : {std::pair{"bfs", bfs_1k}, std::pair{"afs", afs_2k}}) {
    SCOPED_TRACE(driver);
    fs_name = driver;
    attach(vesk_image_bytes(image));
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    std::vector<std::string> wide;
    ASSERT_EQ(fs()->dir(dev.get(), "/wide", collect_order, &wide), 0);
    ASSERT_EQ(wide.size(), 300u);
    EXPECT_EQ(vesk_count_in(read_wide(wide, driver), fallback), 0u);
    std::string log = vesk_debug_lines(driver, [&] {
      EXPECT_EQ(read_all("/wide/entry-9999"), "!file `entry-9999' not found");
    });
    EXPECT_EQ(vesk_count_in(log, fallback), 1u) << log.substr(0, 300);
    EXPECT_EQ(vesk_count_in(log, "does not lead to `entry-9999'"), 1u);
  }
}

// A separator key of /wide's root raised past every name sends lookups to
// its first child. The leaves still hold every name: read in their order,
// each lookup resumes where the one before found its name.
TEST_F(BfsTest, DamagedTreeFallsBackToTheLeaves)
{
  bfs_image img(bfs_1k);
  const size_t wide = img.inode("wide");
  const size_t root = img.stream(wide, vesk_le64(img.at(img.stream(wide, 16))));
  ASSERT_GE(vesk_le16(img.at(root + 24)), 1u);
  img.at(root + 28)[0] = 0x7F;
  attach(img.bytes);
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  std::vector<std::string> order;
  ASSERT_EQ(fs()->dir(dev.get(), "/wide", collect_order, &order), 0);
  ASSERT_EQ(order.size(), 300u);
  std::string log = read_wide(order, "bfs");
  log += vesk_debug_lines("bfs", [&] {
    EXPECT_EQ(read_all("/wide/entry-9999"), "!file `entry-9999' not found");
  });
  size_t fallbacks = vesk_count_in(log, fallback);
  EXPECT_GT(fallbacks, 1u);
  EXPECT_EQ(vesk_count_in(log, "resumes at"), fallbacks - 1);
}

TEST_F(BfsTest, SymbolicLinks)
{
  const bfs_image orig(bfs_1k);
  // Kept inside the inode, 144 bytes fill the room without a NUL.
  bfs_image img = orig;
  std::string t144 = "dir/sub/";
  for (int i = 0; i < 66; i++)
    t144 += "./";
  t144 += "deep";
  ASSERT_EQ(t144.size(), 144u);
  memcpy(img.at(orig.inode("link-143") + 72), t144.data(), 144);
  attach(img.bytes);
  EXPECT_EQ(read_all("/link-143"), "deep file\n");
  // A long link's size sizes a buffer: it is bounded.
  img = orig;
  vesk_put_le64(img.at(orig.inode("link-300") + 208), 1ull << 40);
  attach(img.bytes);
  EXPECT_EQ(read_all("/link-300"), "!bfs symbolic link: size 1099511627776, limit 4096");
}

// An entry whose inode cannot be read is reported and left out; the
// listing goes on.
TEST_F(BfsTest, UnreadableEntryIsLeftOut)
{
  bfs_image img(bfs_1k);
  const uint64_t hostname = img.inode("hostname") / img.bs;
  const size_t leaf = img.stream(img.inode("etc"), 1024);
  bool patched = false;
  for (size_t at = leaf; at + 8 <= leaf + 1024; at += 2)
    if (vesk_le64(img.at(at)) == hostname) {
      vesk_put_le64(img.at(at), 1ull << 40);
      patched = true;
    }
  ASSERT_TRUE(patched);
  attach(img.bytes);
  ::testing::internal::CaptureStderr();
  int err;
  auto got = list("/etc", &err);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: attempt to read or write outside of disk `mx'.\n");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(got.count("hostname"), 0u);
  EXPECT_EQ(got.count("os-release"), 1u);
  EXPECT_EQ(got.count(".."), 1u);
}

// Block addresses that no disk holds are refused by name: an entry's
// inode beyond the last block a sector number can reach, and AFS
// allocation groups smaller than a sector.
TEST_F(BfsTest, AddressesBeyondReachAreRefused)
{
  struct {
    const char *what;
    const char *driver;
    const char *image;
    std::function<void(std::vector<unsigned char> &)> patch;
    std::function<std::string()> run;
    const char *message;
  } cases[] = {
    {"an entry's inode beyond 2^63 blocks of 1 KiB", "bfs", bfs_1k,
     [](std::vector<unsigned char> &b) {
       bfs_image img(bfs_1k);
       const uint64_t hostname = img.inode("hostname") / img.bs;
       const size_t leaf = img.stream(img.inode("etc"), 1024);
       for (size_t at = leaf; at + 8 <= leaf + 1024; at += 2)
         if (vesk_le64(&b[at]) == hostname)
           vesk_put_le64(&b[at], (1ull << 63) + 1);
     },
     [this] { return read_all("/etc/hostname"); },
     "bfs inode: block 9223372036854775809, limit 9223372036854775807"},
    {"allocation groups of 256 bytes", "afs", afs_2k,
     [](std::vector<unsigned char> &b) { vesk_put_le32(&b[afs_sb + 76], 8); },
     [this] { return list_result("/"); },
     "afs allocation group of 2^8 bytes, less than a sector"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs_name = c.driver;
    auto bytes = vesk_image_bytes(c.image);
    c.patch(bytes);
    attach(bytes);
    EXPECT_EQ(c.run(), std::string("!") + c.message);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  }
}

// The identifier in the root's small data (1 KiB image) or in its
// attribute directory (4 KiB image); a volume without one has none, and
// no error is left behind.
TEST_F(BfsTest, VolumeIdentifier)
{
  struct {
    const char *what;
    const char *image;
    std::function<void(bfs_image &img, size_t root)> patch;
    const char *uuid;
  } cases[] = {
    {"in the small data", bfs_1k, [](bfs_image &, size_t) {}, "0807060504030201"},
    {"renamed", bfs_1k, [](bfs_image &img, size_t root) { img.at(root + 232 + 8)[11] = 'X'; },
     "(none)"},
    {"seven bytes", bfs_1k, [](bfs_image &img, size_t root) { vesk_put_le16(img.at(root + 238), 7); },
     "(none)"},
    {"in the attribute directory", bfs_4k, [](bfs_image &, size_t) {}, "1122334455667788"},
    {"attribute directory without it", bfs_4k,
     [](bfs_image &img, size_t root) {
       size_t dir = img.run(img.at(root + 52));
       size_t leaf = img.stream(dir, 1024);
       img.at(leaf + 28)[0] = 'x';
     },
     "(none)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    bfs_image img(c.image);
    c.patch(img, img.run(img.at(bfs_sb + 116)));
    attach(img.bytes);
    EXPECT_EQ(uuid(), c.uuid);
    EXPECT_EQ(vesk_errno, 0);
  }
}

TEST(BfsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("bfs");
  vesk_expect_claims_own_images_only("afs");
}

}  // namespace
