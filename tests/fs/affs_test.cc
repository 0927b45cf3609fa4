// AFFS cases the manifests cannot state: boot and root blocks changed in
// one field, "." and "..", names compared without regard to ASCII case,
// stored names longer than the format's 30 bytes, hard links that lead
// nowhere, looping chains and holes. The image is affs-ffs of
// tests/fixtures/amiga/make_images.py (512-byte blocks, 72 entries a
// table); header blocks are found by the names in their tails.
#include "image_test.h"

#include <vesk/byteorder.h>

#include <cstring>
#include <functional>

namespace {

const char *const image = "amiga/affs-ffs.img.zst";
constexpr size_t bs = 512;
constexpr int64_t amiga_epoch = 252460800;

struct affs_image {
  std::vector<unsigned char> bytes = vesk_image_bytes(image);

  unsigned char *block(size_t b) { return bytes.data() + b * bs; }
  size_t root() const { return vesk_be32(bytes.data() + 8); }
  // The header block whose tail holds the name.
  size_t header(const std::string &name) const
  {
    for (size_t b = 2; (b + 1) * bs <= bytes.size(); b++) {
      const unsigned char *p = bytes.data() + b * bs;
      if (vesk_be32(p) == 2 && p[bs - 80] == name.size()
          && memcmp(p + bs - 79, name.data(), name.size()) == 0)
        return b;
    }
    ADD_FAILURE() << "no header named " << name;
    return 0;
  }
  // Words of a block sum to 0: sets the checksum at 20 so.
  void fix_checksum(size_t b)
  {
    unsigned char *p = block(b);
    vesk_put_be32(p + 20, 0);
    uint32_t sum = 0;
    for (size_t i = 0; i < bs; i += 4)
      sum += vesk_be32(p + i);
    vesk_put_be32(p + 20, -sum);
  }
};

struct listed {
  bool is_dir;
  int64_t mtime;
};

int collect_times(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  (*(std::map<std::string, listed> *) data)[name] = {(bool) info->is_dir, info->mtime};
  return 0;
}

class AffsTest : public DriverImageTest {
 protected:
  AffsTest() : DriverImageTest("affs") {}
  std::map<std::string, listed> list_times(const std::string &path, int *err)
  {
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    std::map<std::string, listed> got;
    *err = fs()->dir(dev.get(), path.c_str(), collect_times, &got);
    return got;
  }
};

TEST_F(AffsTest, BootAndRootBlockChecks)
{
  const affs_image orig;
  const char *refused = "!not an AFFS filesystem";
  const size_t root = orig.root();
  struct {
    const char *what;
    std::function<void(affs_image &img)> patch;
    const char *label;
  } cases[] = {
    {"unchanged", [](affs_image &) {}, "Vesk W\xc3\xb6rk"},
    {"old file system flag", [](affs_image &img) { img.block(0)[3] = 0; }, refused},
    {"no DOS", [](affs_image &img) { img.block(0)[0] = 'X'; }, refused},
    {"boot block at sector 1",
     [](affs_image &img) {
       memcpy(img.block(1), img.block(0), 12);
       memset(img.block(0), 0, 12);
     },
     "Vesk W\xc3\xb6rk"},
    {"root checksum", [&](affs_image &img) { img.block(root)[100] ^= 1; }, refused},
    {"root type", [&](affs_image &img) {
       vesk_put_be32(img.block(root), 3);
       img.fix_checksum(root);
     },
     refused},
    {"hash table of 0 entries",
     [&](affs_image &img) {
       vesk_put_be32(img.block(root) + 12, 0);
       img.fix_checksum(root);
     },
     refused},
    // 72 entries fill the room between head and tail of a 512-byte block.
    {"hash table of 73 entries",
     [&](affs_image &img) {
       vesk_put_be32(img.block(root) + 12, 73);
       img.fix_checksum(root);
     },
     refused},
    {"root past the disk", [](affs_image &img) { vesk_put_be32(img.block(0) + 8, 0x7FFFFFFF); },
     refused},
    {"name stored with 40 bytes",
     [&](affs_image &img) {
       img.block(root)[bs - 80] = 40;
       img.fix_checksum(root);
     },
     "Vesk W\xc3\xb6rk"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    affs_image img = orig;
    c.patch(img);
    attach(img.bytes);
    EXPECT_EQ(label(), c.label);
    if (c.label == refused) {
      EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
    }
  }
}

// Every listing starts with "."; a directory reached by a walk has ".."
// too, read again from its block: the time of /dir.
TEST_F(AffsTest, DotEntries)
{
  attach(affs_image().bytes);
  int err;
  auto root = list_times("/", &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(root.count("."), 1u);
  EXPECT_EQ(root.count(".."), 0u);
  auto sub = list_times("/dir/sub", &err);
  ASSERT_EQ(err, 0);
  ASSERT_EQ(sub.count(".."), 1u);
  EXPECT_TRUE(sub[".."].is_dir);
  EXPECT_EQ(sub[".."].mtime, root["dir"].mtime);
  EXPECT_EQ(sub["."].mtime, list_times("/dir", &err)["sub"].mtime);
}

// Paths fold ASCII letters only; listings show names as stored, at most
// 30 bytes of them.
TEST_F(AffsTest, Names)
{
  affs_image img;
  const std::string long_name = std::string(26, 'n') + ".txt";
  img.block(img.header(long_name))[bs - 80] = 40;
  attach(img.bytes);
  EXPECT_EQ(read_all("/ETC/HostName"), "vesk-amiga\n");
  EXPECT_EQ(read_all("/caf\xc3\xa9"), "latin-1 name\n");
  EXPECT_EQ(read_all("/CAF\xc3\x89"), "!file `/CAF\xc3\x89' not found");
  int err;
  auto root = list("/", &err);
  EXPECT_EQ(root.count("etc"), 1u);
  EXPECT_EQ(root.count(long_name), 1u);
  EXPECT_EQ(read_all("/" + long_name), "a name of 30 bytes\n");
}

TEST_F(AffsTest, HardLinksThatLeadNowhereAreLeftOut)
{
  const affs_image orig;
  const size_t hard = orig.header("hard");
  struct {
    const char *what;
    std::function<void(affs_image &img)> patch;
    bool listed;
  } cases[] = {
    {"unchanged", [](affs_image &) {}, true},
    {"a link to itself", [&](affs_image &img) { vesk_put_be32(img.block(hard) + bs - 44, hard); },
     false},
    {"a link to a directory (type 4)",
     [&](affs_image &img) { vesk_put_be32(img.block(hard) + bs - 4, 4); }, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    affs_image img = orig;
    c.patch(img);
    attach(img.bytes);
    int err;
    auto got = list("/dir", &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got.count("hard"), c.listed ? 1u : 0u);
    EXPECT_EQ(got.count("sub"), 1u);
  }
}

TEST_F(AffsTest, LoopingChainsAreRefused)
{
  const affs_image orig;
  const size_t big = orig.header("big");
  const size_t first_ext = vesk_be32(orig.bytes.data() + big * bs + bs - 8);
  const std::string entry = "entry-0007-" + std::string(13, 'w');
  const size_t e = orig.header(entry);
  char ext_loop[80], ext_end[80], hash_loop[80];
  snprintf(ext_loop, sizeof ext_loop, "AFFS extension chain loops at block %zu", first_ext);
  snprintf(ext_end, sizeof ext_end, "AFFS file at block %zu ends after 1 extension blocks", big);
  snprintf(hash_loop, sizeof hash_loop, "AFFS hash chain loops at block %zu", e);

  affs_image img = orig;
  vesk_put_be32(img.block(first_ext) + bs - 8, first_ext);
  attach(img.bytes);
  EXPECT_EQ(read_all("/big"), std::string("!") + ext_loop);
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);

  img = orig;
  vesk_put_be32(img.block(first_ext) + bs - 8, 0);
  attach(img.bytes);
  EXPECT_EQ(read_all("/big"), std::string("!") + ext_end);

  img = orig;
  vesk_put_be32(img.block(e) + bs - 16, e);
  attach(img.bytes);
  int err;
  list("/wide", &err);
  EXPECT_EQ(err, vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, hash_loop);
}

// A zero in a block list is a hole: that block reads as zeros.
TEST_F(AffsTest, HoleReadsAsZeros)
{
  affs_image img;
  attach(img.bytes);
  std::string want = read_all("/small");
  ASSERT_EQ(want.size(), 5000u);
  const size_t small = img.header("small");
  vesk_put_be32(img.block(small) + 24 + (72 - 1 - 3) * 4, 0);
  attach(img.bytes);
  want.replace(3 * bs, bs, bs, '\0');
  EXPECT_EQ(read_all("/small"), want);
}

TEST_F(AffsTest, DatesCountFrom1978)
{
  affs_image img;
  const size_t hostname = img.header("hostname");
  unsigned char *date = img.block(hostname) + bs - 92;
  vesk_put_be32(date, 0);
  vesk_put_be32(date + 4, 0);
  vesk_put_be32(date + 8, 49);
  attach(img.bytes);
  int err;
  auto got = list_times("/etc", &err);
  EXPECT_EQ(got["hostname"].mtime, amiga_epoch);
}

TEST(AffsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only("affs");
}

}  // namespace
