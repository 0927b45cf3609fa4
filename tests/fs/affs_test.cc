// AFFS cases the manifests cannot state: boot and root blocks changed in
// one field, "." and "..", names compared without regard to ASCII case,
// stored names longer than the format's 30 bytes, names found through
// their hash chains (and through every chain when theirs does not hold
// them), hard links that lead nowhere, looping chains and holes. The
// image is affs-ffs of tests/fixtures/amiga/make_images.py (512-byte
// blocks, 72 entries a table) unless a case says otherwise; header blocks
// are found by the names in their tails.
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

int collect_order(const char *name, const struct vesk_dir_entry_info *, void *data)
{
  if (name[0] != '.')
    ((std::vector<std::string> *) data)->push_back(name);
  return 0;
}

const char *const fallback = "does not lead to";

class AffsTest : public DriverImageTest {
 protected:
  AffsTest() : DriverImageTest("affs") {}
  // The names of a directory in their stored order, "." and ".." left out.
  std::vector<std::string> names(const std::string &path)
  {
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    std::vector<std::string> got;
    EXPECT_EQ(fs()->dir(dev.get(), path.c_str(), collect_order, &got), 0) << vesk_errmsg;
    return got;
  }
  // Reads every entry of /wide by name, in the order given and in others
  // ("entry-NNNN-" holds NNNN); the log of the first pass.
  std::string read_wide(const std::vector<std::string> &order)
  {
    auto number = [](const std::string &n) {
      return std::to_string(std::stoi(n.substr(6, 4))) + "\n";
    };
    return read_every_name("/wide", order, number, "affs", {"entry-9999", "entry-0001"});
  }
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

// A date counts unsigned 32-bit days, minutes and ticks (1/50 s) from
// 1978: whole, past 2038 and 2106 too. /small's header: its size, then
// its date 92 bytes on.
TEST_F(AffsTest, DatesAreWhole)
{
  const affs_image orig;
  auto at = vesk_field_offsets(orig.bytes, vesk_be_bytes(5000, 4), 92, vesk_be_bytes(14439, 4));
  ASSERT_EQ(at.size(), 1u);
  struct {
    uint32_t days, minutes, ticks;
    int64_t seconds;
  } rows[] = {
      {0, 0, 0, 252460800},
      {22665, 194, 400, 2210728448},                 // 2040-01-21 03:14:08
      {0xFFFFFFFF, 1439, 2999, 371085426835199},  // 11761199-01-20 23:59:59
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.days);
    auto bytes = orig.bytes;
    vesk_put_be32(bytes.data() + at[0], r.days);
    vesk_put_be32(bytes.data() + at[0] + 4, r.minutes);
    vesk_put_be32(bytes.data() + at[0] + 8, r.ticks);
    attach(bytes);
    int err;
    auto got = times("/", &err);
    ASSERT_EQ(err, 0) << vesk_errmsg;
    EXPECT_EQ(got["small"], std::optional<int64_t>(r.seconds));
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

// Every name is found in the chain it hashes to: 300 names in 72 chains
// (plain hash), 200 in 200 with Latin-1 letters folded (international and
// directory-cache volumes). Only a missing name has every chain read. In
// their stored order each lookup resumes where the one before it found its
// name, in its chain.
TEST_F(AffsTest, HashChainsLeadToEveryName)
{
  struct {
    const char *image;
    size_t wide, slots;
    const char *latin1_name;  // a name whose hash folds a Latin-1 letter
  } cases[] = {
    {"amiga/affs-ffs.img.zst", 300, 72, "/caf\xc3\xa9"},
    {"amiga/affs-ffs-intl-1k.img.zst", 200, 200, "/\xc3\xa4rger-\xc3\x89T\xc3\x89"},
    {"amiga/affs-ffs-dircache.img.zst", 100, 72, "/\xc3\xa4rger-\xc3\x89T\xc3\x89"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.image);
    attach(vesk_image_bytes(c.image));
    const std::vector<std::string> wide = names("/wide");
    ASSERT_EQ(wide.size(), c.wide);
    std::string log = read_wide(wide);
    EXPECT_EQ(vesk_count_in(log, fallback), 0u) << log.substr(0, 400);
    // "wide" in the root every time but the first, and in /wide every
    // name but the first of its chain.
    EXPECT_GE(vesk_count_in(log, "resumes at"), 2 * c.wide - 1 - c.slots);
    log = vesk_debug_lines("affs", [&] {
      EXPECT_EQ(read_all("/WIDE/Entry-0001-WWWWWWWWWWWWW"), "1\n");
      EXPECT_NE(read_all(c.latin1_name)[0], '!') << c.latin1_name;
      EXPECT_EQ(read_all("/wide/entry-9999"), "!file `/wide/entry-9999' not found");
    });
    EXPECT_EQ(vesk_count_in(log, fallback), 1u) << log.substr(0, 400);
    EXPECT_EQ(vesk_count_in(log, "does not lead to `entry-9999'"), 1u);
  }
}

// A name its chain does not hold is still found, in the other chains, from
// where the last such lookup found its name.
TEST_F(AffsTest, NamesOutsideTheirChainAreFound)
{
  const affs_image orig;
  const size_t wide = orig.header("wide");
  const std::vector<std::string> order = [&] {
    attach(orig.bytes);
    return names("/wide");
  }();
  const std::string renamed = "entry-0007-" + std::string(13, 'w');
  struct {
    const char *what;
    std::function<void(affs_image &img)> patch;
    std::vector<std::pair<std::string, std::string>> reads;
  } cases[] = {
    {"two chains swapped in the table",
     [&](affs_image &img) {
       unsigned char *table = img.block(wide) + 24;
       size_t a = 0, b = 0;
       for (size_t s = 0; s < 72 && !b; s++)
         if (vesk_be32(table + 4 * s))
           (a ? b : a) = s + 1;
       ASSERT_NE(b, 0u);
       uint32_t first = vesk_be32(table + 4 * (a - 1));
       vesk_put_be32(table + 4 * (a - 1), vesk_be32(table + 4 * (b - 1)));
       vesk_put_be32(table + 4 * (b - 1), first);
     },
     {}},
    {"a name changed after it was hashed",
     [&](affs_image &img) { img.block(img.header(renamed))[bs - 79 + 9] = 'x'; },
     {{"/wide/entry-000x-" + std::string(13, 'w'), "7\n"},
      {"/wide/" + renamed, "!file `/wide/" + renamed + "' not found"}}},
    {"a plain volume flagged international",
     [](affs_image &img) { img.block(0)[3] = 3; }, {{"/caf\xc3\xa9", "latin-1 name\n"}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    affs_image img = orig;
    c.patch(img);
    attach(img.bytes);
    std::string log = c.reads.empty() ? read_wide(order) : vesk_debug_lines("affs", [&] {
      for (auto &[path, want] : c.reads)
        EXPECT_EQ(read_all(path), want) << path;
    });
    EXPECT_GE(vesk_count_in(log, fallback), 1u);
    EXPECT_EQ(vesk_count_in(log, "no longer matches"), 0u);
  }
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

// Chains that loop or end early are refused by name, in a listing and in
// a lookup that meets the loop before its name. A file's extension chain
// fails where it would come back to a block it passed, before the data
// blocks that block lists are read again (/big lists its 500 blocks, 72 a
// table, in its header and six extension blocks, each above the one
// before it); a loop past the file's end is not followed.
TEST_F(AffsTest, LoopingChainsAreRefused)
{
  const affs_image orig;
  attach(orig.bytes);
  const std::string whole = read_all("/big");
  ASSERT_EQ(whole.size(), 256000u);
  const size_t big = orig.header("big");
  auto next = [&](size_t b) { return (size_t) vesk_be32(orig.bytes.data() + b * bs + bs - 8); };
  std::vector<size_t> ext;
  for (size_t b = next(big); b; b = next(b))
    ext.push_back(b);
  ASSERT_EQ(ext.size(), 6u);
  const std::string entry = "entry-0007-" + std::string(13, 'w');
  const size_t e = orig.header(entry);
  // The entry after it in its chain.
  const size_t after = vesk_be32(orig.bytes.data() + e * bs + bs - 16);
  ASSERT_NE(after, 0u);
  const std::string after_name((const char *) orig.bytes.data() + after * bs + bs - 79,
                               orig.bytes[after * bs + bs - 80]);
  auto loops = [&](size_t to, size_t blocks) {
    return "!AFFS extension chain loops back to block " + std::to_string(to) + " after "
           + std::to_string(blocks) + " blocks";
  };
  // The bytes the tables before the loop list, then the refusal.
  auto cut = [&](size_t tables, const std::string &refusal) {
    return whole.substr(0, tables * 72 * bs) + refusal;
  };
  char ext_end[80], hash_loop[80];
  snprintf(ext_end, sizeof ext_end, "!AFFS file at block %zu ends after 1 extension blocks", big);
  snprintf(hash_loop, sizeof hash_loop, "!AFFS hash chain loops at block %zu", e);
  struct {
    const char *what;
    std::function<void(affs_image &img)> patch;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
    {"an extension block that is its own successor",
     [&](affs_image &img) { vesk_put_be32(img.block(ext[0]) + bs - 8, ext[0]); },
     [&] { return read_in_pieces("/big", bs); }, cut(2, loops(ext[0], 2))},
    {"an extension chain that comes back to an earlier extension block",
     [&](affs_image &img) { vesk_put_be32(img.block(ext[2]) + bs - 8, ext[0]); },
     [&] { return read_in_pieces("/big", bs); }, cut(4, loops(ext[0], 4))},
    {"an extension chain that comes back to the header, read whole",
     [&](affs_image &img) { vesk_put_be32(img.block(ext[1]) + bs - 8, big); },
     [&] { return read_all("/big"); }, loops(big, 3)},
    {"an extension chain that loops past the file's end",
     [&](affs_image &img) { vesk_put_be32(img.block(ext[5]) + bs - 8, big); },
     [&] { return read_in_pieces("/big", bs); }, whole},
    {"an extension chain that ends before the file",
     [&](affs_image &img) { vesk_put_be32(img.block(ext[0]) + bs - 8, 0); },
     [&] { return read_all("/big"); }, ext_end},
    {"a hash chain that loops, listed",
     [&](affs_image &img) { vesk_put_be32(img.block(e) + bs - 16, e); },
     [&] { return list_result("/wide"); }, hash_loop},
    {"a hash chain that loops before the name looked up",
     [&](affs_image &img) { vesk_put_be32(img.block(e) + bs - 16, e); },
     [&] { return read_all("/wide/" + after_name); }, hash_loop},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    affs_image img = orig;
    c.patch(img);
    attach(img.bytes);
    EXPECT_EQ(c.run(), c.want);
    EXPECT_EQ(vesk_errno, c.want == whole ? 0 : vesk_err_fs_invalid);
  }
}

// What an open file learnt of its extension chain serves only until the
// disk is written: the same open file then fails, and the driver's own
// reads as a fresh open would, a chain broken as much as one mended.
TEST_F(AffsTest, ChainChangedUnderAnOpenFile)
{
  affs_image img;
  const size_t first = vesk_be32(img.block(img.header("big")) + bs - 8);
  const size_t link = first * bs + bs - 8;  // the first extension block's successor
  const std::vector<unsigned char> intact(img.block(first) + bs - 8, img.block(first) + bs - 4);
  std::vector<unsigned char> loop(4);
  vesk_put_be32(loop.data(), (uint32_t) first);
  expect_open_file_follows_change(img.bytes, "/big", link, loop);
  std::copy(loop.begin(), loop.end(), img.block(first) + bs - 8);
  expect_open_file_follows_change(img.bytes, "/big", link, intact);
  attach(img.bytes);
  EXPECT_EQ(read_all("/big"), "!AFFS extension chain loops back to block " + std::to_string(first)
                                  + " after 2 blocks");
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
