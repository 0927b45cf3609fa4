// UFS cases the manifests cannot state, on copies of the makefs images
// (tests/fixtures/ufs/make_images.py) changed in one field: the choice of
// superblock, volume fields, directory records that overrun their block,
// lookups that resume where the last one found its name, 64-bit
// cylinder-group arithmetic, and triple indirect blocks written into an
// image by hand.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/env.h>

#include "../fixtures/capture.h"

#include <cstring>
#include <functional>

namespace {

constexpr size_t primary = 8192;  // where makefs writes the superblock

// An image of one build, with the superblock fields the tests need.
struct ufs_image {
  const char *fs;
  const char *rel;
  bool big;
  bool v2;
  std::vector<unsigned char> bytes;

  uint32_t u32(size_t at) const { return vesk_load32(bytes.data() + at, big); }
  uint64_t u64(size_t at) const { return vesk_load64(bytes.data() + at, big); }
  void put32(size_t at, uint32_t v) { vesk_store32(bytes.data() + at, v, big); }
  void put64(size_t at, uint64_t v) { vesk_store64(bytes.data() + at, v, big); }
  uint32_t sb(size_t field) const { return u32(primary + field); }
  size_t inode_size() const { return v2 ? 256 : 128; }
  size_t pointer() const { return v2 ? 8 : 4; }
  uint32_t fsize() const { return sb(52); }
  uint32_t bsize() const { return sb(48); }
  size_t size_field() const { return v2 ? 16 : 8; }

  // Byte offset of inode n, computed from the superblock.
  size_t inode_at(uint32_t n) const
  {
    uint64_t cg = n / sb(184), k = n % sb(184);
    uint64_t frag = (uint64_t) sb(188) * cg + sb(16);
    if (!v2)
      frag += (uint64_t) sb(24) * (cg & ~(uint64_t) sb(28));
    return (size_t) ((frag << sb(100)) * 512 + k * inode_size());
  }
  // Byte offset of the directory record of `name` (the first one found).
  size_t record_of(const std::string &name) const
  {
    std::string needle = std::string(1, (char) name.size()) + name + '\0';
    auto *at = (const unsigned char *) memmem(bytes.data(), bytes.size(), needle.data(),
                                               needle.size());
    EXPECT_NE(at, nullptr) << name;
    return at ? (size_t) (at - bytes.data()) - 7 : 0;
  }
  uint32_t ino_of(const std::string &name) const { return u32(record_of(name)); }
  // Byte offset of the first record ("." naming itself) of directory ino.
  size_t dir_start(uint32_t ino) const
  {
    unsigned char head[12] = {};
    vesk_store32(head, ino, big);
    vesk_store16(head + 4, 12, big);
    head[6] = 4;  // a directory
    head[7] = 1;
    head[8] = '.';
    auto *at = (const unsigned char *) memmem(bytes.data(), bytes.size(), head, sizeof head);
    EXPECT_NE(at, nullptr);
    return at ? (size_t) (at - bytes.data()) : 0;
  }
};

ufs_image load(const char *fs, const char *rel, bool big, bool v2)
{
  ufs_image img{fs, rel, big, v2, vesk_image_bytes(rel)};
  return img;
}

std::vector<ufs_image> all_builds()
{
  return {load("ufs1", "ufs/ufs1-le.img.zst", false, false),
          load("ufs1_be", "ufs/ufs1-be.img.zst", true, false),
          load("ufs2", "ufs/ufs2-le.img.zst", false, true)};
}

class UfsTest : public DriverImageTest {
 protected:
  UfsTest() : DriverImageTest("ufs1") {}
  void use(const ufs_image &img)
  {
    fs_name = img.fs;
    attach(img.bytes);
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
  int64_t mtime()
  {
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    int64_t t = 12345;
    fs()->mtime(dev.get(), &t);
    return t;
  }
};

// What the files of /many hold: their number and a newline.
std::string many_content(const std::string &name)
{
  return std::to_string(std::stoi(name.substr(6))) + "\n";
}

// The superblock at sector 16 counts only when sector 128 holds none that
// matches; a matching magic with a bad block size or no inodes is passed
// over.
TEST_F(UfsTest, SuperblockCandidates)
{
  for (auto &orig : all_builds()) {
    SCOPED_TRACE(orig.fs);
    const std::string refusal = std::string("!not an ") + (orig.v2 ? "ufs2" : "ufs1")
                                + " filesystem";
    struct {
      const char *what;
      std::function<void(ufs_image &)> patch;
      std::string label;
    } cases[] = {
      {"a copy at sector 128 wins", [](ufs_image &i) {
         memcpy(i.bytes.data() + 65536, i.bytes.data() + primary, 1376);
         memcpy(i.bytes.data() + 65536 + 680, "at-128", 7);
       }, "at-128"},
      {"block size 0 at 128", [](ufs_image &i) {
         memcpy(i.bytes.data() + 65536, i.bytes.data() + primary, 1376);
         i.put32(65536 + 48, 0);
       }, std::string(orig.v2 ? "vesk-ufs2" : orig.big ? "vesk-ufs1-be" : "vesk-ufs1")},
      {"block size 3000 at 128", [](ufs_image &i) {
         memcpy(i.bytes.data() + 65536, i.bytes.data() + primary, 1376);
         i.put32(65536 + 48, 3000);
       }, std::string(orig.v2 ? "vesk-ufs2" : orig.big ? "vesk-ufs1-be" : "vesk-ufs1")},
      {"no inodes per group at 128", [](ufs_image &i) {
         memcpy(i.bytes.data() + 65536, i.bytes.data() + primary, 1376);
         i.put32(65536 + 184, 0);
       }, std::string(orig.v2 ? "vesk-ufs2" : orig.big ? "vesk-ufs1-be" : "vesk-ufs1")},
      {"magic gone", [](ufs_image &i) { i.put32(primary + 1372, 0); }, refusal},
      // Sector 128 cannot be read: the search ends there.
      {"device of 40 KiB", [](ufs_image &i) { i.bytes.resize(40 * 1024); }, refusal},
    };
    for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      ufs_image img = orig;
      c.patch(img);
      use(img);
      EXPECT_EQ(label(), c.label);
    }
  }
}

TEST_F(UfsTest, VolumeFields)
{
  auto builds = all_builds();
  ufs_image u1 = builds[0], u2 = builds[2];
  // Both identifier words 0: no UUID, no error.
  u1.put64(primary + 144, 0);
  use(u1);
  EXPECT_EQ(uuid(), "(none)");
  u1.put32(primary + 148, 0xabc);
  use(u1);
  EXPECT_EQ(uuid(), "0000000000000abc");
  // UFS1 times are unsigned; UFS2 takes the later of its two fields,
  // compared as signed numbers.
  u1.put32(primary + 32, 0xF0000000u);
  use(u1);
  EXPECT_EQ(mtime(), 0xF0000000ll);
  struct {
    uint32_t old;
    int64_t wide;
    int64_t want;
  } cases[] = {
    {1000, 5000000000ll, 5000000000ll},
    {1000, 999, 1000},
    {0x80000000u, -5, 0x80000000ll},
  };
  for (auto &c : cases) {
    u2.put32(primary + 32, c.old);
    u2.put64(primary + 1072, (uint64_t) c.wide);
    use(u2);
    EXPECT_EQ(mtime(), c.want) << c.old << " " << c.wide;
  }
}

// UFS1 times are signed 32-bit seconds, 1901 to 2038 (UFS2's have 64
// bits). /small's inode: its size, then its time 8 bytes on.
TEST_F(UfsTest, Ufs1TimesAreSigned)
{
  const auto orig = vesk_image_bytes("ufs/ufs1-le.img.zst");
  auto at = vesk_field_offsets(orig, vesk_le_bytes(5000, 8), 8, vesk_le_bytes(1500029416, 4));
  ASSERT_EQ(at.size(), 1u);
  for (auto [raw, seconds] : {std::pair<uint32_t, int64_t>{0x80000000u, INT32_MIN},
                              {0xFFFFFFFFu, -1}, {0x7FFFFFFFu, INT32_MAX}}) {
    auto bytes = orig;
    vesk_put_le32(bytes.data() + at[0], raw);
    attach(bytes);
    int err;
    auto got = times("/", &err);
    ASSERT_EQ(err, 0) << vesk_errmsg;
    EXPECT_EQ(got["small"], std::optional<int64_t>(seconds));
  }
}

// Records are checked against their directory block before a name is
// read; a deleted record (inode 0) is neither listed nor found.
TEST_F(UfsTest, DirectoryRecords)
{
  for (auto &orig : all_builds()) {
    SCOPED_TRACE(orig.fs);
    const size_t hostname = orig.record_of("hostname");
    const uint32_t etc = orig.ino_of("etc");
    const size_t in_block = hostname - orig.dir_start(etc);
    const uint64_t dir_size = orig.u64(orig.inode_at(etc) + orig.size_field());
    ASSERT_LE(dir_size, orig.bsize());
    auto refused = [&](unsigned reclen, const char *limit, uint64_t value) {
      char msg[120];
      snprintf(msg, sizeof msg, "%s directory inode %u: record at %zu of %u bytes, %s %llu",
               orig.fs, etc, in_block, reclen, limit, (unsigned long long) value);
      return std::string(msg);
    };
    const unsigned past = (unsigned) (dir_size - in_block + 4);
    struct {
      const char *what;
      unsigned reclen;
      std::string error;
    } cases[] = {
      {"past the directory", past, refused(past, "room for", dir_size - in_block)},
      {"shorter than its head", 4, refused(4, "at least", 8)},
    };
    for (auto &c : cases) {
      SCOPED_TRACE(c.what);
      ufs_image img = orig;
      vesk_store16(img.bytes.data() + hostname + 4, (uint16_t) c.reclen, img.big);
      use(img);
      int err;
      list("/etc", &err);
      EXPECT_EQ(err, vesk_err_fs_invalid);
      EXPECT_EQ(vesk_errmsg, c.error);
      EXPECT_EQ(read_all("/etc/hostname"), "!" + c.error);
    }
    ufs_image img = orig;
    img.put32(hostname, 0);
    use(img);
    int err;
    auto got = list("/etc", &err);
    EXPECT_EQ(err, 0) << vesk_errmsg;
    EXPECT_EQ(got.count("hostname"), 0u);
    EXPECT_EQ(got.count("os-release"), 1u);
    EXPECT_EQ(read_all("/etc/hostname"), "!file `/etc/hostname' not found");
    EXPECT_EQ(read_all("/etc/os-release"), "NAME=\"vesk test\"\nID=vesk\n");
  }
}

// In UFS2 records the name length is a byte: a stored name one longer than
// the component matches when that byte is a NUL.
TEST_F(UfsTest, NameFollowedByNul)
{
  ufs_image img = all_builds()[2];
  const size_t at = img.record_of("hostname");
  img.bytes[at + 7] = 9;  // "hostname\0"
  use(img);
  EXPECT_EQ(read_all("/etc/hostname"), "vesk-demo\n");
  img.bytes[at + 8 + 8] = 'x';  // "hostnamex"
  use(img);
  EXPECT_EQ(read_all("/etc/hostname"), "!file `/etc/hostname' not found");
}

// A directory opens like a file and reads as its raw records.
TEST_F(UfsTest, DirectoryOpensAsFile)
{
  ufs_image img = all_builds()[1];
  use(img);
  std::string raw = read_all("/etc");
  ASSERT_GE(raw.size(), 16u);
  EXPECT_EQ(vesk_be32(raw.data()), img.ino_of("etc"));
  EXPECT_EQ(raw.substr(8, 2), std::string(".\0", 2));
}

// An inode whose mode makes it a device node, a FIFO or a socket is listed,
// no directory, and an open refuses it (it has no bytes of its own); a
// mode of a type no system writes still reads as a file.
TEST_F(UfsTest, SpecialFilesAreListedNotRead)
{
  for (const uint16_t type : {0x1000, 0x2000, 0x6000, 0xC000, 0x3000}) {
    for (ufs_image img : all_builds()) {
      SCOPED_TRACE(std::string(img.fs) + " mode type " + std::to_string(type));
      const size_t inode = img.inode_at(img.ino_of("hostname"));
      vesk_store16(img.bytes.data() + inode, (uint16_t) (0644 | type), img.big);
      use(img);
      int err;
      auto etc = list("/etc", &err);
      EXPECT_EQ(err, 0) << vesk_errmsg;
      ASSERT_EQ(etc.count("hostname"), 1u);
      EXPECT_FALSE(etc["hostname"]);
      EXPECT_EQ(read_all("/etc/hostname"), type == 0x3000
                                               ? "vesk-demo\n"
                                               : "!file `/etc/hostname' is not a regular file");
    }
  }
}

// Fragments per group past 2^31: the inodes of group 2 lie past 2^32
// fragments, beyond the device, not where a 32-bit product wraps to.
TEST_F(UfsTest, GroupArithmeticIn64Bits)
{
  for (auto &orig : all_builds()) {
    SCOPED_TRACE(orig.fs);
    // The deep chain's last levels lie in later groups.
    std::string path = "/deep";
    for (int i = 0; i < 12; i++)
      path += "/d" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    path += "/bottom";
    ASSERT_GE(orig.ino_of("bottom") / orig.sb(184), 2u);
    ufs_image img = orig;
    img.put32(primary + 188, orig.sb(188) + 0x80000000u);
    use(img);
    int err;
    list("/", &err);  // the root's inode lies in group 0
    EXPECT_EQ(err, 0) << vesk_errmsg;
    EXPECT_EQ(read_all(path), "!attempt to read or write outside of disk `mx'");
    EXPECT_EQ(vesk_errno, vesk_err_range);
  }
}

// A fragment-to-sector shift of 64 bits or more leaves no sector to read:
// the root inode's fragment is refused before any read.
TEST_F(UfsTest, ShiftPastTheSectorRange)
{
  for (auto &orig : all_builds()) {
    SCOPED_TRACE(orig.fs);
    ufs_image img = orig;
    img.put32(primary + 100, 64);
    use(img);
    char msg[120];
    snprintf(msg, sizeof msg, "%s fragment %u with a shift of 64 leaves the sector range", img.fs,
             img.sb(16));
    int err;
    list("/", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, msg);
  }
}

// A file made to reach its triple indirect block: pointers written into
// four blocks appended to the image.
TEST_F(UfsTest, TripleIndirectBlocks)
{
  for (auto &orig : all_builds()) {
    SCOPED_TRACE(orig.fs);
    ufs_image img = orig;
    const uint32_t bs = img.bsize(), frag = img.fsize();
    const uint64_t p = bs / img.pointer();
    const size_t base = (img.bytes.size() + bs - 1) / bs * bs;
    img.bytes.resize(base + 4 * bs);
    auto block = [&](int i) { return (uint64_t) (base + (size_t) i * bs) / frag; };
    auto set_ptr = [&](size_t at, uint64_t v) {
      if (img.v2)
        img.put64(at, v);
      else
        img.put32(at, (uint32_t) v);
    };
    set_ptr(base, block(1));          // triple -> double
    set_ptr(base + bs, block(2));     // double -> single
    set_ptr(base + 2 * bs, block(3)); // single -> data
    memcpy(img.bytes.data() + base + 3 * bs, "triple data", 11);
    const size_t inode = img.inode_at(img.ino_of("hostname"));
    const size_t ind = inode + (img.v2 ? 208 : 88);
    set_ptr(ind + 2 * img.pointer(), block(0));
    const uint64_t triple = (12 + p + p * p) * (uint64_t) bs;
    const uint64_t quad = triple + p * p * p * bs;
    img.put64(inode + (img.v2 ? 16 : 8), quad + bs);
    use(img);

    vesk_test_file_ptr f(vesk_file_open("(mx)/etc/hostname", 0));
    ASSERT_TRUE(f) << vesk_errmsg;
    EXPECT_EQ((uint64_t) f->size, quad + bs);
    char buf[16];
    vesk_file_seek(f.get(), triple - 4);
    ASSERT_EQ(vesk_file_read(f.get(), buf, 15), 15) << vesk_errmsg;
    EXPECT_EQ(std::string(buf, 15), std::string(4, '\0') + "triple data");
    vesk_file_seek(f.get(), quad);
    EXPECT_EQ(vesk_file_read(f.get(), buf, 1), -1);
    EXPECT_STREQ(vesk_errmsg, "ufs does not support quadruple indirect blocks");
  }
}

TEST_F(UfsTest, LinkTargetsAreBounded)
{
  ufs_image img = all_builds()[0];
  const size_t inode = img.inode_at(img.ino_of("link-61"));
  img.put64(inode + 8, 1ull << 40);
  use(img);
  char msg[100];
  snprintf(msg, sizeof msg, "!ufs1 symbolic link inode %u: size 1099511627776, limit 4096",
           img.ino_of("link-61"));
  EXPECT_EQ(read_all("/link-61"), msg);
  EXPECT_EQ(read_all("/link-60"), "reached through a 60-byte link\n");
}

// Names are looked up from where the last lookup in their directory found
// its name: in stored order every lookup resumes there at once, and any
// order, missing names and names elsewhere in the tree are answered as a
// scan from the start answers them.
TEST_F(UfsTest, LookupsResumeWhereTheLastOneFound)
{
  for (auto &img : all_builds()) {
    SCOPED_TRACE(img.fs);
    use(img);
    const std::vector<std::string> many = names_in_order("/many");  // stored order
    ASSERT_EQ(many.size(), 200u);
    std::string log = read_every_name("/many", many, many_content, img.fs,
                                      {"entry-020", "entry-0200", "ENTRY-0001", "entry-0001x", "entry"});
    // Every lookup in /many but the first resumed; so did every lookup of
    // "many" in the root (the listing looked it up first).
    EXPECT_EQ(vesk_count_in(log, "resumes at"), 199u + 200u) << log.substr(0, 300);
    EXPECT_EQ(vesk_count_in(log, "lookup in directory 2 resumes at"), 200u);
    const std::pair<const char *, const char *> tree[] = {
        {"/etc/hostname", "vesk-demo\n"},
        {"/dir/link-abs", "vesk-demo\n"},
        {"/dir/link-up/os-release", "NAME=\"vesk test\"\nID=vesk\n"},
        {"/many/../many/entry-0007", "7\n"},
        {"/names/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "cjk\n"},
    };
    for (auto &[path, text] : tree)
      EXPECT_EQ(read_all(path), text) << path;
  }
}

// A deleted record is merged into the one before it in its chunk of 512
// bytes, its bytes left in place. Deleted after a lookup found it there
// (with the record after it), neither is found any more, and the records
// around them still are.
TEST_F(UfsTest, RecordsMergedAfterTheLookupThatFoundThem)
{
  for (auto &orig : all_builds()) {
    SCOPED_TRACE(orig.fs);
    use(orig);
    const std::vector<std::string> many = names_in_order("/many");
    // Three records in one chunk, the middle one to go with the next.
    auto at = [&](size_t k) { return orig.record_of(many[k]); };
    size_t i = 100;
    while (at(i - 1) / 512 != at(i + 1) / 512)
      i++;
    ASSERT_EQ(read_all("/many/" + many[i]), many_content(many[i]));
    const size_t before = at(i - 1), next = at(i + 1);
    const uint16_t reclen = vesk_load16(orig.bytes.data() + next + 4, orig.big);
    uint8_t merged[2];
    vesk_store16(merged, (uint16_t) (next + reclen - before), orig.big);
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    ASSERT_EQ(vesk_disk_write(dev->disk, 0, before + 4, 2, merged), 0) << vesk_errmsg;

    EXPECT_EQ(read_all("/many/" + many[i + 1]), "!file `/many/" + many[i + 1] + "' not found");
    EXPECT_EQ(read_all("/many/" + many[i]), "!file `/many/" + many[i] + "' not found");
    EXPECT_EQ(read_all("/many/" + many[i + 2]), many_content(many[i + 2]));
    EXPECT_EQ(read_all("/many/" + many[i - 1]), many_content(many[i - 1]));
    EXPECT_EQ(names_in_order("/many").size(), 198u);
  }
}

// A directory larger than its device is refused before its records are
// read: its holes would otherwise be scanned for a long time.
TEST_F(UfsTest, DirectoryLargerThanTheDevice)
{
  for (auto &orig : all_builds()) {
    SCOPED_TRACE(orig.fs);
    ufs_image img = orig;
    const uint32_t etc = img.ino_of("etc");
    img.put64(img.inode_at(etc) + img.size_field(), 1ull << 40);
    use(img);
    char msg[160];
    snprintf(msg, sizeof msg,
             "%s directory inode %u of 1099511627776 bytes on a device of %zu bytes", img.fs, etc,
             img.bytes.size());
    int err;
    list("/etc", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, msg);
    EXPECT_EQ(read_all("/etc/hostname"), std::string("!") + msg);
  }
}

TEST(UfsProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  for (const char *fs : {"ufs1", "ufs1_be", "ufs2"}) {
    SCOPED_TRACE(fs);
    vesk_expect_claims_own_images_only(fs);
  }
}

}  // namespace
