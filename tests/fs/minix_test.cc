// Minix cases the manifests cannot state: superblocks changed in one field,
// inodes and directory entries of volumes filled by Linux
// (tests/fixtures/minix/make_images.py) changed in one field, the zones of
// a sparse file in every indirection level, lookups that resume where the
// last one in the directory found its name, and the six builds' claims.
#include "image_test.h"

#include <vesk/byteorder.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

const char *const builds[] = {"minix", "minix_be", "minix2", "minix2_be", "minix3", "minix3_be"};

// A volume's bytes and where its structures lie.
struct volume {
  std::vector<unsigned char> b;
  unsigned version;
  bool be;

  volume(const std::string &rel, unsigned version, bool be)
      : b(vesk_image_bytes(rel)), version(version), be(be) {}
  uint16_t get16(size_t at) const { return be ? vesk_be16(&b[at]) : vesk_le16(&b[at]); }
  uint32_t get32(size_t at) const { return be ? vesk_be32(&b[at]) : vesk_le32(&b[at]); }
  void put16(size_t at, uint16_t v) { be ? vesk_put_be16(&b[at], v) : vesk_put_le16(&b[at], v); }
  void put32(size_t at, uint32_t v) { be ? vesk_put_be32(&b[at], v) : vesk_put_le32(&b[at], v); }
  size_t inode_size() const { return version == 1 ? 32 : 64; }
  size_t size_field() const { return version == 1 ? 4 : 8; }
  // Byte offsets of the inodes of this type (mode & 0xF000) and size.
  std::vector<size_t> inodes(uint16_t type, uint32_t size) const
  {
    size_t imap = get16(1024 + (version == 3 ? 6 : 4));
    size_t zmap = get16(1024 + (version == 3 ? 8 : 6));
    uint32_t count = version == 3 ? get32(1024) : get16(1024);
    size_t table = (2 + imap + zmap) * 1024;
    std::vector<size_t> out;
    for (uint32_t n = 0; n < count; n++) {
      size_t at = table + n * inode_size();
      if ((get16(at) & 0xF000) == type && get32(at + size_field()) == size)
        out.push_back(at);
    }
    return out;
  }
  size_t only_inode(uint16_t type, uint32_t size) const
  {
    auto at = inodes(type, size);
    EXPECT_EQ(at.size(), 1u) << "inodes of type " << type << " and size " << size;
    return at.empty() ? 0 : at[0];
  }
  uint32_t number(size_t inode_at) const
  {
    size_t imap = get16(1024 + (version == 3 ? 6 : 4));
    size_t zmap = get16(1024 + (version == 3 ? 8 : 6));
    return (uint32_t) ((inode_at - (2 + imap + zmap) * 1024) / inode_size() + 1);
  }
};

class MinixTest : public DriverImageTest {
 protected:
  MinixTest() : DriverImageTest("minix2") {}
  // The named build's listing of the path on memory disk "mx".
  int list_with(const char *build, const std::string &path,
                std::map<std::string, bool> *got = nullptr)
  {
    vesk_errno = 0;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    std::map<std::string, bool> ignored;
    return vesk_test_fs(build)->dir(dev.get(), path.c_str(), vesk_test_collect,
                                    got ? got : &ignored);
  }
};

class MinixProbe : public ::testing::TestWithParam<const char *> {};

TEST_P(MinixProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Builds, MinixProbe, ::testing::ValuesIn(builds));

// Every build reads its own byte order only, and names itself in refusing.
TEST_F(MinixTest, EachBuildReadsItsOwnOrder)
{
  struct {
    const char *image;
    const char *build;
  } images[] = {
    {"minix/minix1-30.img.zst", "minix"},   {"minix/minix1-30-be.img.zst", "minix_be"},
    {"minix/minix2-30.img.zst", "minix2"},  {"minix/minix2-30-be.img.zst", "minix2_be"},
    {"minix/minix3-60.img.zst", "minix3"},  {"minix/minix3-60-be.img.zst", "minix3_be"},
  };
  for (auto &img : images) {
    attach(vesk_image_bytes(img.image));
    for (const char *b : builds) {
      SCOPED_TRACE(std::string(img.image) + " by " + b);
      int err = list_with(b, "/");
      if (strcmp(b, img.build) == 0) {
        EXPECT_EQ(err, 0) << vesk_errmsg;
        continue;
      }
      EXPECT_EQ(err, vesk_err_fs_invalid);
      std::string family(b, strcspn(b, "_"));
      EXPECT_EQ(vesk_errmsg, "not a " + family + " filesystem");
    }
  }
}

// Superblocks changed in one field; the listing of / by the build.
TEST_F(MinixTest, SuperblockFieldsAreChecked)
{
  struct {
    const char *what, *image, *build;
    bool be;
    std::function<void(volume &)> patch;
    const char *message;  // null: mounts
  } cases[] = {
    {"ext2 magic at byte 1080", "minix/minix2-30.img.zst", "minix2", false,
     [](volume &v) { vesk_put_le16(&v.b[1080], 0xEF53); }, "not a minix2 filesystem"},
    {"ext2 magic read little-endian by a big-endian build", "minix/minix2-30-be.img.zst",
     "minix2_be", true, [](volume &v) { vesk_put_le16(&v.b[1080], 0xEF53); },
     "not a minix2 filesystem"},
    {"14-byte magic in a volume of 30-byte names", "minix/minix1-30.img.zst", "minix", false,
     [](volume &v) { v.put16(1024 + 16, 0x137F); }, nullptr},
    {"version 2 magic in a version 1 volume", "minix/minix1-30.img.zst", "minix", false,
     [](volume &v) { v.put16(1024 + 16, 0x2478); }, "not a minix filesystem"},
    {"zones of two blocks", "minix/minix2-30.img.zst", "minix2", false,
     [](volume &v) { v.put16(1024 + 10, 1); }, "minix2 zones of 2048 bytes are not supported"},
    {"log2 zone size 20", "minix/minix2-30-be.img.zst", "minix2_be", true,
     [](volume &v) { v.put16(1024 + 10, 20); }, "not a minix2 filesystem"},
    {"version 3 zones of two blocks", "minix/minix3-60.img.zst", "minix3", false,
     [](volume &v) { v.put16(1024 + 12, 1); }, "minix3 zones of 2048 bytes are not supported"},
    {"block size 0xFFFF: 1024", "minix/minix3-60.img.zst", "minix3", false,
     [](volume &v) { v.put16(1024 + 28, 0xFFFF); }, nullptr},
    {"block size 512", "minix/minix3-60.img.zst", "minix3", false,
     [](volume &v) { v.put16(1024 + 28, 512); }, "not a minix3 filesystem"},
    {"block size 0", "minix/minix3-60-be.img.zst", "minix3_be", true,
     [](volume &v) { v.put16(1024 + 28, 0); }, "not a minix3 filesystem"},
    {"block size 1000", "minix/minix3-60.img.zst", "minix3", false,
     [](volume &v) { v.put16(1024 + 28, 1000); }, "not a minix3 filesystem"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    volume v(c.image, c.build[5] == '3' ? 3 : c.build[5] == '2' ? 2 : 1, c.be);
    c.patch(v);
    attach(v.b);
    int err = list_with(c.build, "/");
    if (!c.message) {
      EXPECT_EQ(err, 0) << vesk_errmsg;
      continue;
    }
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, c.message);
  }
  // With 14-byte names, the stored 30-byte names read as their first 14.
  volume v("minix/minix1-30.img.zst", 1, false);
  v.put16(1024 + 16, 0x137F);
  attach(v.b);
  EXPECT_EQ(read_all("/long/nnnnnnnnnnnnnn"), "longest name\n");
}

// Names are whole components: neither a prefix of a stored name nor a
// name that a stored one is the prefix of matches, and a full 30-byte
// field (no NUL) is a whole name.
TEST_F(MinixTest, NamesMatchWhole)
{
  attach(vesk_image_bytes("minix/minix2-30.img.zst"));
  const std::string n30(30, 'n');
  EXPECT_EQ(read_all("/long/" + n30), "longest name\n");
  EXPECT_EQ(read_all("/long/" + n30.substr(1)), "!file `/long/" + n30.substr(1) + "' not found");
  EXPECT_EQ(read_all("/long/" + n30 + "n"), "!file `/long/" + n30 + "n' not found");
  EXPECT_EQ(read_all("/etc/hostname/x"), "!not a directory");
  int err;
  list("/etc/hostname", &err);
  EXPECT_EQ(err, vesk_err_wrong_type);
  EXPECT_STREQ(vesk_errmsg, "not a directory");
  // A directory opens like a file: its raw entries, "." first.
  std::string raw = read_all("/dir/sub");
  ASSERT_GE(raw.size(), 32u);
  EXPECT_STREQ(raw.c_str() + 2, ".");
}

// The root's entry of "sp ace" with inode number 0: an empty slot. So
// emptied after a lookup found it, it is not found where that lookup
// ended either.
TEST_F(MinixTest, EntryOfInodeZeroIsEmpty)
{
  for (bool be : {false, true}) {
    SCOPED_TRACE(be ? "big-endian" : "little-endian");
    volume v(be ? "minix/minix3-60-be.img.zst" : "minix/minix3-60.img.zst", 3, be);
    const char name[] = "sp ace";
    auto it = std::search(v.b.begin(), v.b.end(), name, name + sizeof name);
    ASSERT_NE(it, v.b.end());
    const size_t entry = (size_t) (it - v.b.begin()) - 4;
    attach(v.b);
    EXPECT_EQ(read_all("/sp ace"), "spaces\n");
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    const uint8_t zero[4] = {};
    ASSERT_EQ(vesk_disk_write(dev->disk, 0, entry, sizeof zero, zero), 0) << vesk_errmsg;
    dev.reset();
    EXPECT_EQ(read_all("/sp ace"), "!file `/sp ace' not found");
    v.put32(entry, 0);
    attach(v.b);
    std::map<std::string, bool> got;
    EXPECT_EQ(list_with(be ? "minix3_be" : "minix3", "/", &got), 0) << vesk_errmsg;
    EXPECT_EQ(got.count("sp ace"), 0u);
    EXPECT_EQ(got.count("small"), 1u);
    EXPECT_EQ(read_all("/sp ace"), "!file `/sp ace' not found");
  }
}

// Names are looked up from where the last lookup in their directory found
// its name: in stored order every lookup resumes there at once, and any
// order, missing names and names elsewhere in the tree are answered as a
// scan from the start answers them. Entries of 16, 32 and 64 bytes.
TEST_F(MinixTest, LookupsResumeWhereTheLastOneFound)
{
  const std::pair<const char *, const char *> images[] = {
      {"minix/minix1-14.img.zst", "minix"},
      {"minix/minix2-30-be.img.zst", "minix2_be"},
      {"minix/minix3-60.img.zst", "minix3"},
  };
  auto many_content = [](const std::string &name) {
    return std::to_string(std::stoi(name.substr(6))) + "\n";
  };
  for (auto [image, build] : images) {
    SCOPED_TRACE(image);
    attach(vesk_image_bytes(image));
    fs_name = build;
    const std::vector<std::string> many = names_in_order("/many");  // stored order
    ASSERT_EQ(many.size(), 100u);
    std::string log = read_every_name("/many", many, many_content, "minix",
                                      {"entry-010", "entry-00100", "ENTRY-0001", "entry-0001x",
                                       "entry"});
    // Every lookup in /many but the first resumed; so did every lookup of
    // "many" in the root (the listing looked it up first).
    EXPECT_EQ(vesk_count_in(log, "resumes at"), 99u + 100u) << log.substr(0, 300);
    EXPECT_EQ(vesk_count_in(log, "lookup in directory 1 resumes at"), 100u);
    const std::pair<const char *, const char *> tree[] = {
        {"/etc/hostname", "vesk-demo\n"},
        {"/dir/sub/deep", "deep file\n"},
        {"/many/../many/entry-0007", "7\n"},
        {"/dir/up/hostname", "vesk-demo\n"},
        {"/eight0", "vesk-demo\n"},
    };
    for (auto &[path, text] : tree)
      EXPECT_EQ(read_all(path), text) << path;
  }
}

// Inodes changed in one field: sizes that no volume can hold.
TEST_F(MinixTest, InodeSizesAreBounded)
{
  volume orig("minix/minix2-30.img.zst", 2, false);
  // The link /loop (target "loop") is the only link of 4 bytes; /many the
  // only directory of its size.
  const size_t loop = orig.only_inode(0xA000, 4);
  const uint32_t many_size = 102 * 32;
  const size_t many = orig.only_inode(0x4000, many_size);
  struct {
    const char *what;
    std::function<void(volume &)> patch;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
    {"link of 5000 bytes", [&](volume &v) { v.put32(loop + 8, 5000); },
     [&] { return read_all("/loop"); },
     "!minix2 symbolic link inode " + std::to_string(orig.number(loop))
         + ": size 5000, limit 4096"},
    {"directory of 4 GiB",
     [&](volume &v) { v.put32(many + 8, 0xFFFFFFF0); },
     [&] { return read_all("/many/entry-0001"); },
     "!minix2 directory inode " + std::to_string(orig.number(many))
         + " of 4294967280 bytes on a device of 4194304 bytes"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    volume v = orig;
    c.patch(v);
    attach(v.b);
    EXPECT_EQ(c.run(), c.want);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  }
}

// Version 1 maps 7 + 512 + 512 * 512 blocks; a read past them fails.
TEST_F(MinixTest, Version1MapsTwoIndirectLevels)
{
  volume v("minix/minix1-30.img.zst", 1, false);
  const size_t sparse = v.only_inode(0x8000, 1 << 20);
  const uint64_t mapped = (7 + 512 + 512 * 512) * 1024ull;
  v.put32(sparse + 4, (uint32_t) mapped + 4096);
  attach(v.b);
  vesk_test_file_ptr f(vesk_file_open("(mx)/sparse", 0));
  ASSERT_TRUE(f) << vesk_errmsg;
  char buf[16];
  vesk_file_seek(f.get(), mapped - 8);
  EXPECT_EQ(vesk_file_read(f.get(), buf, 8), 8);
  EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
  EXPECT_EQ(vesk_file_read(f.get(), buf, 8), -1);
  EXPECT_EQ(vesk_errno, vesk_err_range);
  EXPECT_STREQ(vesk_errmsg, "file bigger than maximum size");
}

std::string pattern(const std::string &tag, size_t size)
{
  std::string out;
  char line[40];
  for (unsigned i = 0; out.size() < size; i++) {
    snprintf(line, sizeof line, "%-20s %010u\n", tag.substr(0, 20).c_str(), i);
    out += line;
  }
  return out.substr(0, size);
}

// A sparse file of 70 MiB with data in direct, indirect, double and triple
// indirect zones, and holes between them, in both byte orders.
TEST_F(MinixTest, EveryIndirectionLevel)
{
  struct {
    uint64_t at;
    const char *tag;
  } pieces[] = {
    {0, "direct"}, {100 << 10, "indirect"}, {(1 << 20) + 5, "double"},
    {(66ull << 20) + 10, "triple"},
  };
  for (const char *image : {"minix/minix2-sparse.img.zst", "minix/minix2-sparse-be.img.zst"}) {
    SCOPED_TRACE(image);
    attach(vesk_image_bytes(image));
    vesk_test_file_ptr f(vesk_file_open("(mx)/triple", 0));
    ASSERT_TRUE(f) << vesk_errmsg;
    EXPECT_EQ(f->size, 70ull << 20);
    for (auto &p : pieces) {
      SCOPED_TRACE(p.tag);
      // 100 bytes of hole before each piece, the piece, 100 bytes after.
      uint64_t from = p.at >= 100 ? p.at - 100 : 0;
      std::string want(p.at - from, '\0');
      want += pattern(p.tag, 3000) + std::string(100, '\0');
      std::string got(want.size(), 'x');
      vesk_file_seek(f.get(), from);
      ASSERT_EQ(vesk_file_read(f.get(), got.data(), got.size()), (vesk_ssize_t) got.size())
          << vesk_errmsg;
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
