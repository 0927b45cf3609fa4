// FAT and exFAT: the rules the manifest test of the tool-made images cannot
// show (type decision, active FAT, long-name checksums, timestamps), and
// corrupt chains and directories, on volumes built in memory or on copies
// of the tool-made images with one field changed.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/fat.h>

#include <cstring>
#include <functional>
#include <set>

namespace {

struct listing_entry {
  std::string name;
  bool is_dir;
  bool has_mtime;
  int64_t mtime;
};

// One image on the memory disk "mx", read by either build of the driver.
class FatTest : public DriverImageTest {
 protected:
  FatTest() : DriverImageTest("fat") {}

  static vesk_fs *driver(const char *name) { return vesk_test_fs(name); }
  vesk_test_device_ptr device() { return vesk_test_device_ptr(vesk_device_open("mx")); }

  // Lists a directory with the named driver; returns its result.
  int list(const char *fs, const char *path, std::vector<listing_entry> *out)
  {
    vesk_errno = 0;
    return driver(fs)->dir(
        device().get(), path,
        [](const char *name, const vesk_dir_entry_info *info, void *data) {
          ((std::vector<listing_entry> *) data)
              ->push_back({name, (bool) info->is_dir, (bool) info->has_mtime, info->mtime});
          return 0;
        },
        out);
  }

  std::vector<std::string> names(const char *fs, const char *path, int expect = 0)
  {
    std::vector<listing_entry> got;
    EXPECT_EQ(list(fs, path, &got), expect) << vesk_errmsg;
    std::vector<std::string> out;
    for (auto &e : got)
      out.push_back(e.name);
    return out;
  }

  // Reads the whole file a piece at a time; returns its bytes, or the
  // error as "error N: msg".
  std::string read(const std::string &path)
  {
    vesk_errno = 0;
    vesk_test_file_ptr f(vesk_file_open(("(mx)" + path).c_str(), 0));
    if (!f)
      return "error " + std::to_string(vesk_errno) + ": " + vesk_errmsg;
    std::string out;
    char buf[1000];
    for (;;) {
      vesk_ssize_t r = vesk_file_read(f.get(), buf, sizeof(buf));
      if (r < 0)
        return "error " + std::to_string(vesk_errno) + ": " + vesk_errmsg;
      if (r == 0)
        return out;
      out.append(buf, (size_t) r);
    }
  }
};
struct FatMount : FatTest {};
struct FatDir : FatTest {};
struct FatChain : FatTest {};
struct FatLookup : FatTest {};
struct FatExports : FatTest {};

// A FAT volume laid out field by field: 512-byte sectors, one sector per
// cluster, one reserved sector, a 16-entry fixed root on FAT12/16 and the
// root in cluster 2 on FAT32.
struct fat_builder {
  int bits;
  uint32_t clusters;
  unsigned fats;
  unsigned fat_sectors;
  unsigned root_sectors;
  std::vector<unsigned char> img;

  fat_builder(int bits_, uint32_t clusters_, unsigned fats_ = 1, uint8_t media = 0xF8)
      : bits(bits_), clusters(clusters_), fats(fats_)
  {
    fat_sectors = (unsigned) (((uint64_t) (clusters + 2) * bits / 8 + 511) / 512);
    root_sectors = bits == 32 ? 0 : 1;
    uint32_t total = 1 + fats * fat_sectors + root_sectors + clusters;
    img.assign((size_t) total * 512, 0);
    uint8_t *b = img.data();
    vesk_put_le16(b + 0x0B, 512);
    b[0x0D] = 1;
    vesk_put_le16(b + 0x0E, 1);
    b[0x10] = (uint8_t) fats;
    vesk_put_le16(b + 0x11, bits == 32 ? 0 : 16);
    if (total < 0x10000)
      vesk_put_le16(b + 0x13, (uint16_t) total);
    else
      vesk_put_le32(b + 0x20, total);
    b[0x15] = media;
    if (bits == 32) {
      vesk_put_le32(b + 0x24, fat_sectors);
      vesk_put_le32(b + 0x2C, 2);
      vesk_put_le32(b + 0x43, 0x1a2b3c4d);
    } else {
      vesk_put_le16(b + 0x16, (uint16_t) fat_sectors);
      vesk_put_le32(b + 0x27, 0x1a2b3c4d);
    }
    uint32_t mask = bits == 32 ? 0x0FFFFFFF : bits == 16 ? 0xFFFF : 0xFFF;
    for (unsigned f = 0; f < fats; f++) {
      set(0, (mask & ~0xFFu) | 0xF8, f);
      set(1, mask, f);
    }
    if (bits == 32)
      set(2, mask);
  }

  uint32_t eoc() const { return bits == 32 ? 0x0FFFFFFF : bits == 16 ? 0xFFFF : 0xFFF; }

  // Sets entry n of FAT number `which` (all FATs when -1).
  void set(uint32_t n, uint32_t v, int which = -1)
  {
    for (unsigned f = 0; f < fats; f++) {
      if (which >= 0 && (unsigned) which != f)
        continue;
      uint8_t *fat = img.data() + 512 + (size_t) f * fat_sectors * 512;
      if (bits == 32) {
        vesk_put_le32(fat + 4 * n, v);
      } else if (bits == 16) {
        vesk_put_le16(fat + 2 * n, (uint16_t) v);
      } else {
        uint8_t *p = fat + n + n / 2;
        uint16_t w = vesk_le16(p);
        w = (n & 1) ? (uint16_t) ((w & 0x000F) | (v << 4)) : (uint16_t) ((w & 0xF000) | (v & 0xFFF));
        vesk_put_le16(p, w);
      }
    }
  }
  void chain(std::initializer_list<uint32_t> c)
  {
    auto it = c.begin();
    for (; it + 1 != c.end(); ++it)
      set(*it, *(it + 1));
    set(*it, eoc());
  }

  uint8_t *cluster(uint32_t c)
  {
    return img.data() + (size_t) (1 + fats * fat_sectors + root_sectors + (c - 2)) * 512;
  }
  uint8_t *root() { return bits == 32 ? cluster(2) : img.data() + (size_t) (1 + fats * fat_sectors) * 512; }

  // Writes a short entry; the stamp is 2020-05-06 07:08:10 unless given.
  static void entry(uint8_t *dir, unsigned i, const char *name11, uint8_t attr, uint32_t first,
                    uint32_t size, uint16_t time = (7 << 11) | (8 << 5) | 5,
                    uint16_t date = (40 << 9) | (5 << 5) | 6)
  {
    uint8_t *e = dir + 32 * i;
    memcpy(e, name11, 11);
    e[11] = attr;
    vesk_put_le16(e + 20, (uint16_t) (first >> 16));
    vesk_put_le16(e + 22, time);
    vesk_put_le16(e + 24, date);
    vesk_put_le16(e + 26, (uint16_t) first);
    vesk_put_le32(e + 28, size);
  }

  // Writes the long-name entries for `name` (ASCII) at slots i.., followed
  // by nothing; returns the slot after them. checksum_delta spoils the sum.
  static unsigned long_name(uint8_t *dir, unsigned i, const std::string &name, const char *short11,
                            int checksum_delta = 0)
  {
    uint8_t sum = 0;
    for (int k = 0; k < 11; k++)
      sum = (uint8_t) (((sum >> 1) | (sum << 7)) + (uint8_t) short11[k]);
    sum = (uint8_t) (sum + checksum_delta);
    static const unsigned off[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    unsigned parts = (unsigned) (name.size() + 12) / 13;
    for (unsigned p = parts; p >= 1; p--) {
      uint8_t *e = dir + 32 * i++;
      e[0] = (uint8_t) (p | (p == parts ? 0x40 : 0));
      e[11] = 0x0F;
      e[13] = sum;
      for (unsigned u = 0; u < 13; u++) {
        size_t at = (p - 1) * 13 + u;
        uint16_t unit = at < name.size() ? (uint8_t) name[at] : at == name.size() ? 0 : 0xFFFF;
        vesk_put_le16(e + off[u], unit);
      }
    }
    return i;
  }
};

// A FAT16 volume whose /c.bin (1536 bytes) begins at cluster 10; clusters
// 10, 11 and 12 hold "x", "y" and "z" and the FAT entries given.
fat_builder xyz_volume(const std::vector<uint32_t> &fat)
{
  fat_builder b(16, 4990);
  for (uint32_t k = 0; k < 3; k++) {
    b.set(10 + k, fat[k]);
    memset(b.cluster(10 + k), "xyz"[k], 512);
  }
  fat_builder::entry(b.root(), 0, "C       BIN", 0x20, 10, 1536);
  return b;
}

int64_t seconds(int y, int mo, int d, int h, int mi, int s)
{
  vesk_datetime dt{(uint16_t) y, (uint8_t) mo, (uint8_t) d, (uint8_t) h, (uint8_t) mi, (uint8_t) s};
  int64_t out = -1;
  EXPECT_TRUE(vesk_datetime_to_seconds(&dt, &out));
  return out;
}

// The FAT12/FAT16 boundary counts the two reserved entries: 4087 is the
// last cluster limit of FAT12. A two-cluster file reads whole only when the
// driver decodes the FAT the way it was written.
TEST_F(FatMount, TypeFollowsTheClusterCount)
{
  struct row {
    uint32_t limit;
    int written;
    bool reads;
  } rows[] = {
      {4087, 12, true},
      {4088, 16, true},
      {4087, 16, false},
      {4088, 12, false},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(std::to_string(r.limit) + " written as FAT" + std::to_string(r.written));
    fat_builder b(r.written, r.limit - 2);
    b.chain({5, 9});
    memset(b.cluster(5), 'A', 512);
    memset(b.cluster(9), 'B', 512);
    fat_builder::entry(b.root(), 0, "TWO     BIN", 0x20, 5, 1024);
    attach(b.img);
    std::string got = read("/two.bin");
    EXPECT_EQ(got == std::string(512, 'A') + std::string(512, 'B'), r.reads) << got.substr(0, 80);
  }
}

// FAT32 with two FATs: the first has a broken chain, the second a good one.
// The media byte 0xF0 matches a FAT that starts with 0x0FFFFFF8.
TEST_F(FatMount, Fat32ReadsTheActiveFat)
{
  struct row {
    uint16_t flags;
    const char *want;
  } rows[] = {
      {0x0000, "error 9: invalid cluster 1"},  // mirrored: the first FAT counts
      {0x0081, "ok"},                           // only FAT 1 is active
      {0x0082, "unknown filesystem"},  // FAT 2 of two does not exist
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.flags);
    fat_builder b(32, 100, 2, 0xF0);
    vesk_put_le16(b.img.data() + 0x28, r.flags);
    b.chain({3, 4});
    b.set(3, 1, 0);
    memset(b.cluster(3), 'a', 512);
    memset(b.cluster(4), 'b', 512);
    fat_builder::entry(b.root(), 0, "F       BIN", 0x20, 3, 1024);
    attach(b.img);
    std::string got = read("/f.bin");
    if (got == "error 8: unknown filesystem") {
      std::vector<listing_entry> none;
      EXPECT_EQ(list("fat", "/", &none), vesk_err_fs_invalid);
      EXPECT_STREQ(vesk_errmsg, "not a FAT filesystem");
      got = "unknown filesystem";
    }
    EXPECT_EQ(got == std::string(512, 'a') + std::string(512, 'b') ? "ok" : got, r.want);
  }
}

// One boot-sector field of a volume made by mkfs.fat (FAT32, two FATs) or
// mkfs.exfat changed: refused as no FAT volume, or still read (the label,
// from the root directory, shows the right FAT and root were found).
TEST_F(FatMount, BootSectorFieldsChangedOneByOne)
{
  const char *fat32 = "fat/fat32.img.zst", *exfat = "fat/exfat.img.zst";
  struct {
    const char *what;
    const char *image;
    std::function<void(unsigned char *)> patch;
    const char *want;  // the label, or the refusal
  } rows[] = {
      {"sector size 0", fat32, [](unsigned char *b) { vesk_put_le16(b + 0x0B, 0); }, "!"},
      {"sector size 384", fat32, [](unsigned char *b) { vesk_put_le16(b + 0x0B, 384); }, "!"},
      {"sector size 256", fat32, [](unsigned char *b) { vesk_put_le16(b + 0x0B, 256); }, "!"},
      {"3 sectors a cluster", fat32, [](unsigned char *b) { b[0x0D] = 3; }, "!"},
      {"no reserved sectors", fat32, [](unsigned char *b) { vesk_put_le16(b + 0x0E, 0); }, "!"},
      {"no FATs", fat32, [](unsigned char *b) { b[0x10] = 0; }, "!"},
      {"no sectors", fat32, [](unsigned char *b) { vesk_put_le32(b + 0x20, 0); }, "!"},
      {"data area past the end", fat32, [](unsigned char *b) { vesk_put_le32(b + 0x20, 1000); },
       "!"},
      {"media 0xF9", fat32, [](unsigned char *b) { b[0x15] = 0xF9; }, "!"},
      {"media 0xF0 (bit 3 ignored)", fat32, [](unsigned char *b) { b[0x15] = 0xF0; },
       "VESK FAT32"},
      {"FAT32 version 1", fat32, [](unsigned char *b) { vesk_put_le16(b + 0x2A, 1); }, "!"},
      {"FAT32 with root entries", fat32, [](unsigned char *b) { vesk_put_le16(b + 0x11, 16); },
       "!"},
      {"only FAT 2 of two in use", fat32, [](unsigned char *b) { b[0x28] = 0x82; }, "!"},
      {"only FAT 1 of two in use", fat32, [](unsigned char *b) { b[0x28] = 0x81; },
       "VESK FAT32"},
      {"file system name", exfat, [](unsigned char *b) { b[0x0A] = 'X'; }, "!"},
      {"sector shift 8", exfat, [](unsigned char *b) { b[0x6C] = 8; }, "!"},
      {"sector shift 16", exfat, [](unsigned char *b) { b[0x6C] = 16; }, "!"},
      {"cluster shift 26", exfat, [](unsigned char *b) { b[0x6D] = 26; }, "!"},
      {"FAT offset 0", exfat, [](unsigned char *b) { vesk_put_le32(b + 0x50, 0); }, "!"},
      {"FAT length 0", exfat, [](unsigned char *b) { vesk_put_le32(b + 0x54, 0); }, "!"},
      {"no clusters", exfat, [](unsigned char *b) { vesk_put_le32(b + 0x5C, 0); }, "!"},
      {"more clusters than numbers", exfat,
       [](unsigned char *b) { vesk_put_le32(b + 0x5C, 0xFFFFFFF6); }, "!"},
      {"no FATs", exfat, [](unsigned char *b) { b[0x6E] = 0; }, "!"},
      {"second FAT active, only one", exfat, [](unsigned char *b) { b[0x6A] |= 1; },
       "VESK exFAT"},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    auto bytes = original(r.image, 4 << 20);  // the root lies within
    r.patch(bytes.data());
    attach(bytes);
    const char *name = r.image == exfat ? "exfat" : "fat";
    char *text = nullptr;
    int err = driver(name)->label(device().get(), &text);
    std::string got = err ? "!" + std::string(vesk_errmsg) : text ? text : "(none)";
    vesk_free(text);
    EXPECT_EQ(got, std::string(r.want) == "!" ? "!not a FAT filesystem" : r.want);
  }
}

TEST_F(FatDir, NamesFollowTheShortAndLongNameRules)
{
  fat_builder b(16, 5000);
  uint8_t *root = b.root();
  unsigned i = 0;
  fat_builder::entry(root, i++, "VOLUME NAME", 0x08, 0, 0);
  fat_builder::entry(root, i++, "README  TXT", 0x20, 0, 0);
  fat_builder::entry(root, i++, "MAKEFILE   ", 0x20, 0, 0);
  i = fat_builder::long_name(root, i, "Good Long Name.txt", "GOODLO~1TXT");
  fat_builder::entry(root, i++, "GOODLO~1TXT", 0x20, 0, 0);
  i = fat_builder::long_name(root, i, "Spoiled Sum.txt", "SPOILE~1TXT", 1);
  fat_builder::entry(root, i++, "SPOILE~1TXT", 0x20, 0, 0);
  i = fat_builder::long_name(root, i, "Exactly13Unit", "EXACTL~1   ");
  fat_builder::entry(root, i++, "EXACTL~1   ", 0x20, 0, 0);
  fat_builder::entry(root, i++, "\xE5" "DELETEDTXT", 0x20, 0, 0);
  fat_builder::entry(root, i++, "SUB        ", 0x10, 7, 0);
  b.chain({7});
  fat_builder::entry(b.cluster(7), 0, ".          ", 0x10, 7, 0);
  fat_builder::entry(b.cluster(7), 1, "..         ", 0x10, 0, 0);
  fat_builder::entry(b.cluster(7), 2, "INNER   C  ", 0x20, 0, 0);

  attach(b.img);
  EXPECT_EQ(names("fat", "/"),
            (std::vector<std::string>{"readme.txt", "makefile", "Good Long Name.txt", "spoile~1.txt",
                                      "Exactly13Unit", "sub"}));
  EXPECT_EQ(names("fat", "/sub"), (std::vector<std::string>{".", "..", "inner.c"}));

  // Lookups ignore ASCII case; a long-named file has no second name.
  EXPECT_EQ(read("/ReadMe.TXT"), "");
  EXPECT_EQ(read("/good long NAME.txt"), "");
  EXPECT_EQ(read("/GOODLO~1.TXT"), "error 5: file `/GOODLO~1.TXT' not found");
  EXPECT_EQ(read("/spoile~1.txt"), "");

  char *label = nullptr;
  EXPECT_EQ(driver("fat")->label(device().get(), &label), 0);
  EXPECT_STREQ(label, "VOLUME NAME");
  vesk_free(label);
  char *uuid = nullptr;
  EXPECT_EQ(driver("fat")->uuid(device().get(), &uuid), 0);
  EXPECT_STREQ(uuid, "1A2B-3C4D");
  vesk_free(uuid);
}

// mcopy stores a name that fits 8.3 in one case as a short entry only,
// its bytes above 0x7F in the code page (437 here): they are listed as
// UTF-8 through that page, in lower case where the page has the small
// letter, and every name listed opens. The label keeps its case.
TEST_F(FatDir, CodePageShortNamesOpenByTheNameListed)
{
  attach(vesk_fixture_bytes("fat/fat12-cp437.img.zst"));
  std::vector<listing_entry> got;
  ASSERT_EQ(list("fat", "/", &got), 0) << vesk_errmsg;
  std::vector<std::string> listed;
  for (auto &e : got) {
    listed.push_back(e.name);
    std::string path = "/" + e.name + (e.is_dir ? "/inner.txt" : "");
    EXPECT_EQ(read(path).back(), '\n') << path;
  }
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "caf\u00e9.txt", "gr\u00fc\u00dfe.txt", "\u00a35.txt", "\u00b5.txt",
                        "\u00bd.txt", "\u00c4rger.txt", "\u00e9t\u00e9.txt", "\u00e7a.c",
                        "\u00fcbung", "\u03c3\u03c6.txt"}));
  EXPECT_EQ(read("/\u00e9t\u00e9.txt"), "\u00c9T\u00c9.TXT\n");
  EXPECT_EQ(label(), "\u00c9T\u00c9 \u00bd");
}

// A short name matches in either case, its letters of the code page (those
// it lists in lower case) as much as the ASCII ones.
TEST_F(FatDir, CodePageShortNamesMatchInEitherCase)
{
  attach(vesk_fixture_bytes("fat/fat12-cp437.img.zst"));
  struct {
    const char *path, *content;
  } rows[] = {
      {"/\u00c9T\u00c9.TXT", "\u00c9T\u00c9.TXT\n"},  // ÉTÉ.TXT
      {"/\u00c9t\u00e9.Txt", "\u00c9T\u00c9.TXT\n"},  // Été.Txt
      {"/\u00c7A.C", "\u00e7a.c\n"},                  // ÇA.C
      {"/\u03a3\u03a6.TXT", "\u03c3\u03c6.txt\n"},     // ΣΦ.TXT
      {"/GR\u00dc\u00dfE.TXT", "gr\u00fc\u00dfe.txt\n"}, // GRÜßE.TXT (ß has no capital)
      {"/\u00dcBUNG/INNER.TXT", "inside a directory of a short name\n"},
  };
  for (const auto &r : rows)
    EXPECT_EQ(read(r.path), r.content) << r.path;
  // A capital matches its own small letter only (Ä and É share their
  // first byte in UTF-8).
  EXPECT_EQ(read("/\u00c4T\u00c9.TXT"), "error 5: file `/\u00c4T\u00c9.TXT' not found");
}

TEST_F(FatChain, EndsAndCorruptChains)
{
  struct row {
    const char *name;
    std::vector<uint32_t> fat;  // entries of clusters 10, 11, 12
    std::string want;
  } rows[] = {
      {"whole", {11, 12, 0xFFFF}, std::string(512, 'x') + std::string(512, 'y') + std::string(512, 'z')},
      {"ends early", {11, 0xFFF8, 0}, std::string(512, 'x') + std::string(512, 'y')},
      {"entry 1", {1, 0, 0}, "error 9: invalid cluster 1"},
      {"past the volume", {5000, 0, 0}, "error 9: invalid cluster 5000"},
      {"free cluster", {0, 0, 0}, "error 9: invalid cluster 0"},
      // A chain that comes back to a cluster it passed fails before that
      // cluster is read again; past the file's end, it is not followed.
      {"loops back", {11, 10, 0}, "error 9: cluster chain of `/c.bin' loops back to cluster 10 after 2 clusters"},
      {"loops onto itself", {10, 0, 0}, "error 9: cluster chain of `/c.bin' loops back to cluster 10 after 1 cluster"},
      {"loops past the end", {11, 12, 11}, std::string(512, 'x') + std::string(512, 'y') + std::string(512, 'z')},
      {"steps down, intact", {12, 0xFFFF, 11}, std::string(512, 'x') + std::string(512, 'z') + std::string(512, 'y')},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    attach(xyz_volume(r.fat).img);
    EXPECT_EQ(read("/c.bin"), r.want);
  }
}

// The line per link followed that `debug=fat` shows, kept off at no cost
// while the class is off, comes as soon as it is switched on, and goes
// with it.
TEST_F(FatChain, DebugLinePerLinkFollowsTheVariable)
{
  attach(xyz_volume({11, 12, 0xFFFF}).img);
  const std::string whole = std::string(512, 'x') + std::string(512, 'y') + std::string(512, 'z');
  for (const char *debug : {"", "fat", "exfat", "fat"}) {
    SCOPED_TRACE(debug);
    std::string log = vesk_debug_lines(debug, [&] { EXPECT_EQ(read("/c.bin"), whole); });
    EXPECT_EQ(vesk_count_in(log, "next_cluster="), std::string(debug) == "fat" ? 2u : 0u) << log;
  }
}

// A directory chain that loops back on itself has no end mark: listing it
// and looking names up in it stop with an error where the chain comes
// back, whatever the volume claims (the last row's boot sector claims 2^28
// clusters, the disk holds 5000).
TEST_F(FatChain, LoopingDirectoryIsRefused)
{
  for (int bits : {16, 32, 33}) {
    SCOPED_TRACE(bits);
    fat_builder b(bits == 33 ? 32 : bits, 5000);
    if (bits == 33)
      vesk_put_le32(b.img.data() + 0x20, 0x10000000);
    fat_builder::entry(b.root(), 0, "LOOP       ", 0x10, 20, 0);
    b.set(20, 21);
    b.set(21, 20);
    for (uint32_t c : {20u, 21u})
      for (unsigned k = 0; k < 16; k++)
        fat_builder::entry(b.cluster(c), k, "ENTRY   TXT", 0x20, 0, 0);
    if (bits != 16) {  // the root itself loops too
      b.set(2, 2);
      for (unsigned k = 1; k < 16; k++)
        fat_builder::entry(b.root(), k, "FILLER  TXT", 0x20, 0, 0);
    }
    attach(b.img);
    std::vector<listing_entry> got;
    EXPECT_EQ(list("fat", "/loop", &got), vesk_err_fs_invalid);
    const std::string refusal = "cluster chain of `/loop' loops back to cluster 20 after 2 clusters";
    EXPECT_EQ(vesk_errmsg, refusal);
    EXPECT_EQ(got.size(), 32u);  // each cluster's entries once
    EXPECT_EQ(read("/loop/missing"), "error 9: " + refusal);
    if (bits != 16) {
      EXPECT_EQ(list("fat", "/", &got), vesk_err_fs_invalid);
      EXPECT_STREQ(vesk_errmsg, "cluster chain of `/' loops back to cluster 2 after 1 cluster");
    }
  }
}

// What an open file learnt of its chain (where it loops, where its cursor
// is, what the scout walked) serves only until the disk is written: the
// same open file then fails, and the driver's own reads as a fresh open
// would, a chain mended as much as one broken.
TEST_F(FatChain, ChainChangedUnderAnOpenFile)
{
  const std::string whole = std::string(512, 'x') + std::string(512, 'y') + std::string(512, 'z');
  const std::string loops = "!cluster chain of `/c.bin' loops back to cluster 10 after 2 clusters";
  struct {
    const char *what;
    std::vector<uint32_t> before, after;  // entries of clusters 10, 11, 12
    std::string first, second;
  } rows[] = {
      {"mended", {11, 10, 0}, {11, 12, 0xFFFF}, loops, whole},
      {"broken", {11, 12, 0xFFFF}, {11, 10, 0}, whole, loops},
      // The scout walked the chain where it turned back (12 to 11), and
      // must walk it again.
      {"broken where it turned back", {12, 0xFFFF, 11}, {12, 0xFFFF, 10},
       whole.substr(0, 512) + whole.substr(1024) + whole.substr(512, 512),
       loops},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.what);
    const fat_builder before = xyz_volume(r.before);
    fat_builder b = xyz_volume(r.after);
    attach(before.img);
    EXPECT_EQ(read_all("/c.bin"), r.first);
    attach(b.img);
    EXPECT_EQ(read_all("/c.bin"), r.second);
    // The FAT's first sector.
    expect_open_file_follows_change(before.img, "/c.bin", 512,
                                    std::vector<unsigned char>(b.img.begin() + 512,
                                                               b.img.begin() + 1024));
  }
}

// Chains mtools wrote, patched to loop (fixtures/fat/make_images.py): a
// file whose chain comes back inside its size fails before the cluster
// comes again, also when a seek goes there; one whose loop lies past its
// size reads whole, as mtype reads them. A directory that loops lists
// each entry once and fails; a name looked up in it is found where it
// lies before the loop, and one it lacks is an error, not "not found".
TEST_F(FatChain, LoopsOfAnMtoolsVolume)
{
  attach(vesk_image_bytes("fat/fat16-loops.img.zst"));
  const std::string quarters =
      std::string(512, 'A') + std::string(512, 'B') + std::string(512, 'C');
  const std::string refusal = "cluster chain of `/loop.bin' loops back to cluster 3 after 3 clusters";
  EXPECT_EQ(read("/loop.bin"), "error 9: " + refusal);
  EXPECT_EQ(read("/tail.bin"), quarters);
  EXPECT_EQ(read("/after.txt"), "intact\n");
  struct {
    uint64_t at;
    std::string want;
  } seeks[] = {{1024, std::string(512, 'C')}, {1536, "!" + refusal}, {100, quarters.substr(100, 512)}};
  vesk_test_file_ptr f(vesk_file_open("(mx)/loop.bin", 0));
  ASSERT_TRUE(f) << vesk_errmsg;
  for (auto &s : seeks) {
    SCOPED_TRACE(s.at);
    char buf[512];
    vesk_errno = 0;
    vesk_file_seek(f.get(), (vesk_off_t) s.at);
    vesk_ssize_t r = vesk_file_read(f.get(), buf, sizeof buf);
    EXPECT_EQ(r < 0 ? "!" + std::string(vesk_errmsg) : std::string(buf, (size_t) std::max<vesk_ssize_t>(r, 0)),
              s.want);
  }

  std::vector<listing_entry> got;
  EXPECT_EQ(list("fat", "/d", &got), vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "cluster chain of `/d' loops back to cluster 27 after 3 clusters");
  std::set<std::string> once;
  for (auto &e : got) {
    if (e.name != "." && e.name != "..") {
      EXPECT_TRUE(once.insert(e.name).second) << e.name << " listed twice";
    }
  }
  EXPECT_EQ(once.size(), 46u);
  EXPECT_EQ(read("/d/f46.txt"), "46\n");
  // The refusal names whose chain loops: the file read, or the directory
  // a lookup searched, by the path walked ("." and ".." taken out).
  struct {
    const char *path, *named, *loop;
  } refusals[] = {
      {"/d/none.txt", "/d", "27 after 3 clusters"},
      {"/./d/../D/none.txt", "/D", "27 after 3 clusters"},
      {"/d/none.txt/deeper", "/d", "27 after 3 clusters"},
      {"/../d/./../loop.bin", "/loop.bin", "3 after 3 clusters"},
  };
  for (auto &r : refusals)
    EXPECT_EQ(read(r.path), std::string("error 9: cluster chain of `") + r.named
                                + "' loops back to cluster " + r.loop)
        << r.path;
}

// A stamp that does not convert leaves that entry without a time; the
// listing goes on with the entries after it, in the fixed root region and
// in a directory held in clusters alike, and reports no error.
TEST_F(FatDir, InvalidStampLeavesOnlyThatEntryWithoutTime)
{
  for (int bits : {16, 32}) {
    SCOPED_TRACE(bits);
    fat_builder b(bits, 5000);
    uint8_t *root = b.root();
    unsigned i = 0;
    fat_builder::entry(root, i++, "GOOD    TXT", 0x20, 0, 0);
    fat_builder::entry(root, i++, "BADSEC  TXT", 0x20, 0, 0, (7 << 11) | 30);
    fat_builder::entry(root, i++, "AFTER   TXT", 0x20, 0, 0);
    attach(b.img);
    std::vector<listing_entry> got;
    EXPECT_EQ(list("fat", "/", &got), 0) << vesk_errmsg;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].has_mtime);
    EXPECT_EQ(got[0].mtime, seconds(2020, 5, 6, 7, 8, 10));
    EXPECT_FALSE(got[1].has_mtime);
    EXPECT_EQ(got[2].name, "after.txt");
    EXPECT_TRUE(got[2].has_mtime);
  }
}

// Stamps reach 2107: every valid one converts, past 2038 too; 29 February
// of 2100 (no leap year) does not. Seconds from `date -u -d`.
TEST_F(FatDir, StampsToTheLastYear)
{
  struct {
    const char *name;
    int year, month, day, hour, minute, second;
    int64_t want;  // -1: no time
  } rows[] = {
      {"FIRST   TXT", 1980, 1, 1, 0, 0, 0, 315532800},
      {"PAST32  TXT", 2038, 1, 19, 3, 14, 8, 2147483648},
      {"FEB28   TXT", 2100, 2, 28, 12, 0, 0, 4107499200},
      {"FEB29   TXT", 2100, 2, 29, 12, 0, 0, -1},
      {"MAR01   TXT", 2100, 3, 1, 0, 0, 0, 4107542400},
      {"LAST    TXT", 2107, 12, 31, 23, 59, 58, 4354819198},
  };
  fat_builder b(16, 5000);
  unsigned i = 0;
  for (auto &r : rows)
    fat_builder::entry(b.root(), i++, r.name, 0x20, 0, 0,
                       (uint16_t) (r.hour << 11 | r.minute << 5 | r.second / 2),
                       (uint16_t) ((r.year - 1980) << 9 | r.month << 5 | r.day));
  attach(b.img);
  std::vector<listing_entry> got;
  EXPECT_EQ(list("fat", "/", &got), 0) << vesk_errmsg;
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t k = 0; k < got.size(); k++) {
    SCOPED_TRACE(rows[k].name);
    EXPECT_EQ(got[k].has_mtime, rows[k].want != -1);
    if (rows[k].want != -1) {
      EXPECT_EQ(got[k].mtime, rows[k].want);
    }
  }
}

// mtools wrote the volume; then one entry's date and time words were set to
// zero (month 0), as cameras write them. fsck.fat and mtools read it.
TEST_F(FatDir, ZeroDateOfAToolMadeVolume)
{
  attach(vesk_fixture_bytes("fat/fat32-zero-date.img.zst"));
  std::vector<listing_entry> got;
  EXPECT_EQ(list("fat", "/", &got), 0) << vesk_errmsg;
  std::vector<std::string> names;
  for (auto &e : got)
    if (!e.is_dir)
      names.push_back(e.name + (e.has_mtime ? "" : " (no time)"));
  EXPECT_EQ(names, (std::vector<std::string>{"first.txt", "zero.txt (no time)", "last.txt"}));
  EXPECT_EQ(read("/zero.txt"), "zero.txt\n");
  EXPECT_EQ(read("/last.txt"), "last.txt\n");
}

// A lookup starts where the last one in the same directory ended and
// wraps round: any order finds every name, a missing name is still
// missing, and an entry rewritten since is looked up as it now stands.
TEST_F(FatLookup, ResumedLookupsFindWhatTheDirectoryHolds)
{
  fat_builder b(32, 64);
  fat_builder::entry(b.root(), 0, "DIR        ", 0x10, 3, 0);
  fat_builder::entry(b.root(), 1, "TOP     TXT", 0x20, 0, 0);
  b.chain({3, 4, 5});
  auto name = [](char c, int i) {
    char n[12];
    snprintf(n, sizeof n, "%c%02d     TXT", c, i);
    return std::string(n);
  };
  for (int i = 0; i < 40; i++)  // 16 entries per cluster
    fat_builder::entry(b.cluster(3 + i / 16), i % 16, name('F', i).c_str(), 0x20, 0, 0);
  attach(b.img);
  auto opens = [&](const std::string &path) {
    vesk_file *f = vesk_file_open(("(mx)" + path).c_str(), 0);
    vesk_errno = 0;
    if (f)
      vesk_file_close(f);
    return f != nullptr;
  };
  for (int step : {1, 39, 7, 13}) {
    SCOPED_TRACE(step);
    for (int k = 0, i = 5; k < 40; k++, i = (i + step) % 40) {
      char path[20];
      snprintf(path, sizeof path, "/dir/f%02d.txt", i);
      ASSERT_TRUE(opens(path)) << path;
      if (k % 5 == 0) {
        ASSERT_TRUE(opens("/top.txt"));
      }
    }
    EXPECT_FALSE(opens("/dir/f40.txt"));
  }
  // Rename the entries of the third cluster on the disk, after a lookup
  // there left its hint.
  ASSERT_TRUE(opens("/dir/f35.txt"));
  std::vector<uint8_t> third(b.cluster(5), b.cluster(5) + 512);
  for (int i = 32; i < 40; i++)
    memcpy(&third[32 * (i - 32)], name('G', i).c_str(), 11);
  vesk_disk *disk = vesk_disk_open("mx");
  ASSERT_NE(disk, nullptr);
  uint64_t sector = (uint64_t) (b.cluster(5) - b.img.data()) / 512;
  ASSERT_EQ(vesk_disk_write(disk, sector, 0, 512, third.data()), 0);
  vesk_disk_close(disk);
  EXPECT_FALSE(opens("/dir/f36.txt"));
  EXPECT_TRUE(opens("/dir/g36.txt"));
  EXPECT_TRUE(opens("/dir/g35.txt"));
  EXPECT_TRUE(opens("/dir/f03.txt"));
}

// A lookup hint notes the cluster that held its entry. The second of the
// three clusters of /D, made by mtools, is moved to a free cluster with
// F17.TXT deleted and F20.TXT renamed G20.TXT in the copy, the old one
// freed with its bytes left (a relocating writer's change, checked by
// fsck.vfat). After reading /D/F17.TXT, whose hint names the old cluster,
// the changed sectors reach the disk through the disk core, or behind it
// with the disk dropped from the cache: every lookup then answers as on
// the moved image read afresh, not from the old cluster's bytes.
TEST_F(FatLookup, HintMadeBeforeAWriteServesNoMore)
{
  const auto before = vesk_fixture_bytes("fat/fat16-dir-before.img.zst");
  const auto moved = vesk_fixture_bytes("fat/fat16-dir-moved.img.zst");
  ASSERT_EQ(before.size(), moved.size());
  std::vector<uint64_t> changed;
  for (uint64_t at = 0; at < before.size(); at += 512)
    if (memcmp(&before[at], &moved[at], 512) != 0)
      changed.push_back(at);
  ASSERT_EQ(changed.size(), 3u) << "both FATs and the moved cluster";

  struct {
    const char *path;
    std::string want;
  } cases[] = {
      {"/D/G20.TXT", "F20.TXT\n"},  // renamed to
      {"/D/F20.TXT", not_found("/D/F20.TXT", "F20.TXT")},  // renamed away
      {"/D/F17.TXT", not_found("/D/F17.TXT", "F17.TXT")},  // deleted
  };
  for (bool through_core : {true, false}) {
    for (auto &c : cases) {
      SCOPED_TRACE(std::string(through_core ? "written through the disk core: "
                                            : "rewritten on the host, disk dropped: ")
                   + c.path);
      attach(before);
      ASSERT_EQ(read_all("/D/F17.TXT"), "F17.TXT\n");
      for (uint64_t at : changed) {
        if (through_core)
          ASSERT_EQ(write(at, &moved[at], 512), 0) << vesk_errmsg;
        else
          vesk_memdisk_put(mem, at, &moved[at], 512);
      }
      if (!through_core)
        vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, mem->id);
      EXPECT_EQ(read_all(c.path), c.want);
    }
  }
}

// exFAT on copies of the image made by mkfs.exfat and exfat-fuse.
class ExfatImage : public FatTest {
 protected:
  void SetUp() override
  {
    FatTest::SetUp();
    img = vesk_fixture_bytes("fat/exfat.img.zst");
    ASSERT_GT(img.size(), 1u << 20);
    sector = 1u << img[0x6C];
    cluster = sector << img[0x6D];
    heap = (uint64_t) vesk_le32(&img[0x58]) * sector;
    root = dir_at(vesk_le32(&img[0x60]));
  }
  uint64_t dir_at(uint32_t c) { return heap + (uint64_t) (c - 2) * cluster; }
  // Offset of the file entry (0x85) whose name starts with `name`.
  uint64_t find_set(uint64_t dir, const std::string &name)
  {
    for (uint64_t o = dir; o < dir + cluster; o += 32)
      if (img[o] == 0x85 && img[o + 64] == 0xC1) {
        std::string first;
        for (unsigned u = 0; u < 15 && img[o + 66 + 2 * u]; u++)
          first += (char) img[o + 66 + 2 * u];
        if (first.compare(0, name.size(), name) == 0)
          return o;
      }
    ADD_FAILURE() << "no entry set " << name;
    return 0;
  }
  uint32_t first_cluster(uint64_t set) { return vesk_le32(&img[set + 32 + 20]); }

  std::vector<unsigned char> img;
  uint32_t sector = 0, cluster = 0;
  uint64_t heap = 0, root = 0;
};

TEST_F(ExfatImage, ContiguousFilesReadWithoutTheFat)
{
  uint64_t fat = (uint64_t) vesk_le32(&img[0x50]) * sector;
  uint64_t len = (uint64_t) vesk_le32(&img[0x54]) * sector;
  std::fill(img.begin() + (long) fat, img.begin() + (long) (fat + len), 0xEE);
  attach(img);
  EXPECT_EQ(read("/hello.txt"), "Hello from a FAT volume\n");
  EXPECT_EQ(read("/chained"), "error 9: invalid cluster 4008636142");
}

TEST_F(ExfatImage, LastClusterOfTheHeapIsValid)
{
  uint32_t c = first_cluster(find_set(root, "hello.txt"));
  for (uint32_t count : {c - 1, c - 2}) {
    SCOPED_TRACE(count);
    vesk_put_le32(&img[0x5C], count);
    attach(img);
    std::string want = count == c - 1 ? "Hello from a FAT volume\n"
                                      : "error 9: invalid cluster " + std::to_string(c);
    EXPECT_EQ(read("/hello.txt"), want);
  }
}

// A secondary count that claims more entries than the set has: the entry
// that breaks the set is read again as a primary entry.
TEST_F(ExfatImage, BrokenEntrySetResumesAtTheBreakingEntry)
{
  uint64_t set = find_set(root, "hello.txt");
  img[set + 1] += 1;
  attach(img);
  auto listed = names("exfat", "/");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "hello.txt"), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "UPPER.TXT"), 1);
  EXPECT_EQ(read("/UPPER.TXT"), "upper-case 8.3 name\n");
}

// A directory without an end entry ends at its data length: entries past it
// (here a copy of a real entry set in the next cluster) are not listed.
TEST_F(ExfatImage, DirectoryEndsAtItsDataLength)
{
  uint64_t set = find_set(root, "sizes");
  ASSERT_EQ(vesk_le64(&img[set + 32 + 24]), cluster);
  uint64_t dir = dir_at(first_cluster(set));
  uint64_t end = dir;
  while (img[end] != 0)
    end += 32;
  for (uint64_t o = end; o < dir + cluster; o += 32)
    img[o] = 0x05;  // entries not in use, no end mark
  uint64_t hello = find_set(root, "hello.txt");
  std::copy(img.begin() + (long) hello, img.begin() + (long) hello + 96, img.begin() + (long) (dir + cluster));
  attach(img);
  auto listed = names("exfat", "/sizes");
  EXPECT_EQ(listed.size(), 7u);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "hello.txt"), 0);
}

TEST_F(FatExports, ClusterSector)
{
  auto img = vesk_fixture_bytes("fat/fat12-floppy.img.zst");
  attach(img);
  uint64_t spc = 99;
  vesk_disk_addr_t heap = vesk_fat_get_cluster_sector(device().get()->disk, &spc);
  EXPECT_EQ(spc, 1u);
  // Cluster 2 holds the first file the image script wrote: /filler0.
  ASSERT_GT(heap, 0u);
  EXPECT_EQ(std::string((char *) &img[heap * 512], 512), std::string(512, 'F'));
  spc = 99;
  EXPECT_EQ(vesk_exfat_get_cluster_sector(device().get()->disk, &spc), 0u);
  EXPECT_EQ(spc, 99u);
  EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "not a FAT filesystem");

  auto ex = vesk_fixture_bytes("fat/exfat.img.zst");
  attach(ex);
  heap = vesk_exfat_get_cluster_sector(device().get()->disk, &spc);
  EXPECT_EQ(spc, 8u);
  // The root directory starts with the volume label entry.
  uint64_t root = heap * 512 + (uint64_t) (vesk_le32(&ex[0x60]) - 2) * 4096;
  EXPECT_EQ(ex[root], 0x83);
}

}  // namespace
