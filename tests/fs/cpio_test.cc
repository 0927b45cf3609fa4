// cpio cases the manifests cannot state: small archives written here for
// what no archiver writes (trailers that are not, a name size that ends the
// archive, links without targets, one inode number on two devices, names
// stored twice), archives of GNU cpio (tests/fixtures/cpio/make_images.py)
// cut short or changed in one header field, and lookups that resume where
// the last one found its name.
#include "archive_test.h"
#include "../../fs/archive_lookup.h"
#include "image_test.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

const char *const drivers[] = {"cpiofs", "cpiofs_be", "newc", "odc"};

struct newc_entry {
  std::string name;
  uint32_t mode;
  std::string data;
  uint32_t ino = 1, nlink = 1, devminor = 0;
  const char *namesize = nullptr;  // the field's text, when not the name's size
};

// A newc archive, padded to whole sectors.
std::vector<unsigned char> newc(const std::vector<newc_entry> &entries)
{
  std::string out;
  for (auto &e : entries) {
    char head[111];
    snprintf(head, sizeof head, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
             e.ino, e.mode, 0u, 0u, e.nlink, 1600000000u, (unsigned) e.data.size(), 0u,
             e.devminor, 0u, 0u, (unsigned) e.name.size() + 1, 0u);
    std::string h(head);
    if (e.namesize)
      h.replace(94, 8, e.namesize);
    out += h + e.name + '\0';
    out.resize((out.size() + 3) & ~(size_t) 3, '\0');
    out += e.data;
    out.resize((out.size() + 3) & ~(size_t) 3, '\0');
  }
  out.resize((out.size() + 511) & ~(size_t) 511, '\0');
  return std::vector<unsigned char>(out.begin(), out.end());
}

const newc_entry trailer{"TRAILER!!!", 0, ""};

class CpioTest : public ArchiveImageTest {
 protected:
  CpioTest() : ArchiveImageTest("newc") {}
};

class CpioProbe : public ::testing::TestWithParam<const char *> {};

TEST_P(CpioProbe, ClaimsItsOwnImagesOnly)
{
  vesk_test_start_modules();
  vesk_expect_claims_own_images_only(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Drivers, CpioProbe, ::testing::ValuesIn(drivers));

// A tar archive of the same tree is no cpio archive; each driver names
// itself in refusing it.
TEST_F(CpioTest, TarIsNotCpio)
{
  attach(vesk_image_bytes("cpio/not-cpio.img.zst"));
  for (const char *d : drivers) {
    SCOPED_TRACE(d);
    fs_name = d;
    int err;
    auto got = list("/", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_EQ(vesk_errmsg, std::string("not a ") + d + " filesystem");
    EXPECT_TRUE(got.empty());
  }
}

TEST_F(CpioTest, RecordsNoArchiverWrites)
{
  struct {
    const char *what;
    std::vector<newc_entry> entries;
    std::map<std::string, bool> listing;
    std::map<std::string, std::string> files;  // "!" + message for failures
  } cases[] = {
    {"a trailer's name with a mode is a file",
     {{"TRAILER!!!", 0100644, "not the end\n"}, {"after", 0100644, "x\n"}, trailer,
      {"hidden", 0100644, "past the trailer\n"}},
     {{"TRAILER!!!", false}, {"after", false}},
     {{"/TRAILER!!!", "not the end\n"}, {"/after", "x\n"}, {"/hidden", "!file `/hidden' not found"}}},
    {"a name size of 2^31 ends the archive",
     {{"first", 0100644, "1\n"}, {"huge", 0100644, "", 1, 1, 0, "80000000"}, {"next", 0100644, ""}},
     {{"first", false}},
     {{"/first", "1\n"}, {"/next", "!file `/next' not found"}}},
    // All-ones is the walker's end mark: no name may come with it.
    {"a mode of all ones ends the archive",
     {{"first", 0100644, "1\n"}, {"ones", 0xFFFFFFFF, ""}, {"next", 0100644, ""}},
     {{"first", false}},
     {{"/first", "1\n"}, {"/next", "!file `/next' not found"}}},
    {"digits stop at the first that is not one",
     {{"g", 0100644, "x", 1, 1, 0, "0000002G"}, trailer}, {{"g", false}}, {{"/g", "x"}}},
    // (a link that leads nowhere is an entry like a file: no directory)
    {"a link without target leads nowhere else",
     {{"ln", 0120777, ""}, {"dir", 040755, ""}, {"dir/ln2", 0120777, "../ln/x"}, trailer},
     {{"ln", false}, {"dir", true}},
     {{"/ln", ""}, {"/dir/ln2", "!not a directory"}}},
    // The first name of a file with two links has no data: the data come
    // with the last name of the same inode on the same device only.
    {"links are found by inode and device",
     {{"a", 0100644, "", 7, 2}, {"other", 0100644, "another device\n", 7, 1, 1},
      {"b", 0100644, "shared\n", 7, 2}, trailer},
     {{"a", false}, {"other", false}, {"b", false}},
     {{"/a", "shared\n"}, {"/b", "shared\n"}, {"/other", "another device\n"}}},
    // The data of a file may come with any of its names; a name without
    // them reads those of the first record of the file after it that has
    // them, else of the nearest before it.
    {"links before and after the name with the data",
     {{"a", 0100644, "", 7, 3}, {"other", 0100644, "another device\n", 7, 1, 1},
      {"b", 0100644, "shared\n", 7, 3}, {"other2", 0100644, "other device\n", 7, 1, 1},
      {"c", 0100644, "", 7, 3}, trailer},
     {{"a", false}, {"other", false}, {"b", false}, {"other2", false}, {"c", false}},
     {{"/a", "shared\n"}, {"/c", "shared\n"}, {"/other2", "other device\n"}}},
    {"the nearest earlier record of the file",
     {{"old", 0100644, "first copy\n", 7, 2}, {"new", 0100644, "second copy\n", 7, 2},
      {"later", 0100644, "", 7, 2}, trailer},
     {{"old", false}, {"new", false}, {"later", false}},
     {{"/later", "second copy\n"}, {"/old", "first copy\n"}}},
    {"a file of several links and no data",
     {{"a", 0100644, "", 7, 2}, {"b", 0100644, "", 7, 2}, trailer}, {{"a", false}, {"b", false}},
     {{"/a", ""}, {"/b", ""}}},
    // A file of one link is another file, whatever its numbers: cpio -idu
    // and bsdtar -x leave a and b empty, and q with p's data.
    {"a file of one link is apart",
     {{"x", 0100644, "one link\n", 7, 1}, {"a", 0100644, "", 7, 2}, {"p", 0100644, "P\n", 8, 2},
      {"q", 0100644, "", 8, 2}, {"y", 0100644, "one link too\n", 8, 1}, {"b", 0100644, "", 7, 2},
      trailer},
     {{"x", false}, {"a", false}, {"p", false}, {"q", false}, {"y", false}, {"b", false}},
     {{"/a", ""}, {"/b", ""}, {"/q", "P\n"}, {"/x", "one link\n"}, {"/y", "one link too\n"}}},
  };
  // With the notes, and past their cap (a lookup then reads on for the
  // data of a name past where the notes end).
  for (size_t cap : {0, 1}) {
    vesk_fs_internal::archive_notes_cap(cap);
    for (auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (cap ? ", past the notes' cap" : ""));
      attach(newc(c.entries));
      int err;
      EXPECT_EQ(list("/", &err), c.listing);
      EXPECT_EQ(err, 0) << vesk_errmsg;
      for (auto &[path, want] : c.files)
        EXPECT_EQ(read_all(path), want) << path;
    }
  }
  vesk_fs_internal::archive_notes_cap(0);
}

// Binary headers keep 32-bit values as two 16-bit words, the high one
// first, each in the archive's byte order.
TEST_F(CpioTest, BinaryWordsInBothOrders)
{
  const std::string data(65538, 'd');
  for (bool be : {false, true}) {
    SCOPED_TRACE(be ? "cpiofs_be" : "cpiofs");
    std::vector<unsigned char> a;
    auto record = [&](const std::string &name, uint16_t mode, const std::string &body) {
      uint16_t w[13] = {070707, 0, 1, mode, 0, 0, 1, 0, 0x5F5E, 0x1000,
                        (uint16_t) (name.size() + 1), (uint16_t) (body.size() >> 16),
                        (uint16_t) body.size()};
      for (uint16_t v : w) {
        a.push_back(be ? v >> 8 : v & 0xFF);
        a.push_back(be ? v & 0xFF : v >> 8);
      }
      a.insert(a.end(), name.begin(), name.end());
      a.push_back(0);
      if (a.size() & 1)
        a.push_back(0);
      a.insert(a.end(), body.begin(), body.end());
      if (a.size() & 1)
        a.push_back(0);
    };
    record("five", 0100644, data);
    ASSERT_EQ(a.size(), 32u + 65538);  // name padded to 32, then the data
    record("TRAILER!!!", 0, "");
    a.resize((a.size() + 511) & ~(size_t) 511);
    // The size words: 1, then 2.
    const unsigned char le_size[] = {1, 0, 2, 0}, be_size[] = {0, 1, 0, 2};
    EXPECT_EQ(memcmp(&a[22], be ? be_size : le_size, 4), 0);
    attach(a);
    fs_name = be ? "cpiofs_be" : "cpiofs";
    EXPECT_EQ(read_all("/five"), data);
    int err;
    auto got = list("/", &err);
    EXPECT_EQ(got.size(), 1u);
    // The other order's driver does not know it.
    fs_name = be ? "cpiofs" : "cpiofs_be";
    list("/", &err);
    EXPECT_EQ(err, vesk_err_fs_invalid);
    EXPECT_EQ(vesk_errmsg, std::string("not a ") + fs_name + " filesystem");
  }
}

// Where the record named `name` (stored with or without a leading "./")
// starts in a newc archive.
size_t newc_record(const std::vector<unsigned char> &a, const std::string &name)
{
  std::string needle = name + '\0';
  for (auto it = a.begin(); (it = std::search(it, a.end(), needle.begin(), needle.end())) != a.end();
       ++it) {
    size_t at = (size_t) (it - a.begin());
    if (at >= 110 && memcmp(&a[at - 110], "07070", 5) == 0)
      return at - 110;
    if (at >= 112 && memcmp(&a[at - 112], "07070", 5) == 0 && a[at - 2] == '.' && a[at - 1] == '/')
      return at - 112;
  }
  ADD_FAILURE() << "no record " << name;
  return 0;
}

// Where the data of the newc record at `at` start: after its header and
// name, padded to 4 bytes.
size_t newc_data(const std::vector<unsigned char> &a, size_t at)
{
  const size_t namesize = std::stoul(std::string((const char *) &a[at + 94], 8), nullptr, 16);
  return (at + 110 + namesize + 3) & ~(size_t) 3;
}

// Times are unsigned (32 bits, 33 in odc's octal digits), as GNU cpio
// lists them: 2038 to 2106, and to 2242 in odc. /small of GNU cpio's
// archives, its header's time changed.
TEST_F(CpioTest, TimesAreUnsigned)
{
  // Where the header of small (stored with or without "./") starts:
  // `size` bytes before its name, beginning with `magic`.
  auto header_of = [](const std::vector<unsigned char> &a, size_t size, const char *magic) {
    const std::string needle = std::string("small") + '\0';
    for (auto it = a.begin(); (it = std::search(it, a.end(), needle.begin(), needle.end())) != a.end();
         ++it) {
      size_t at = (size_t) (it - a.begin());
      for (size_t lead : {0, 2})
        if (at >= size + lead && memcmp(&a[at - size - lead], magic, 2) == 0
            && (lead == 0 || memcmp(&a[at - 2], "./", 2) == 0))
          return at - size - lead;
    }
    ADD_FAILURE() << "no header of small";
    return (size_t) 0;
  };
  struct {
    const char *image, *driver;
    size_t header, time_at;
    const char *magic, *time;  // the field's new bytes
    int64_t seconds;
  } rows[] = {
      {"cpio/gnu-newc.img.zst", "newc", 110, 46, "07", "80000000", 2147483648},
      {"cpio/gnu-newc.img.zst", "newc", 110, 46, "07", "FFFFFFFF", 4294967295},
      {"cpio/gnu-odc.img.zst", "odc", 76, 48, "07", "77777777777", 8589934591},
      {"cpio/gnu-bin.img.zst", "cpiofs", 26, 16, "\xc7\x71", "\x00\x80\xff\xff", 2147549183},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(std::string(r.driver) + " " + std::to_string(r.seconds));
    auto a = vesk_image_bytes(r.image);
    size_t h = header_of(a, r.header, r.magic);
    ASSERT_NE(h, 0u);
    memcpy(&a[h + r.time_at], r.time, r.driver == std::string("cpiofs") ? 4 : strlen(r.time));
    attach(a);
    fs_name = r.driver;
    int err;
    auto got = times("/", &err);
    ASSERT_EQ(err, 0) << vesk_errmsg;
    EXPECT_EQ(got["small"], std::optional<int64_t>(r.seconds));
  }
}

TEST_F(CpioTest, DamagedArchives)
{
  const auto orig = vesk_image_bytes("cpio/gnu-newc.img.zst");
  // Not the first record after ".": the probe stops at the first entry.
  const size_t big = newc_record(orig, "big"), link = newc_record(orig, "link");
  struct {
    const char *what;
    std::function<void(std::vector<unsigned char> &)> patch;
    std::function<std::string()> run;
    int code;
    std::string want;
  } cases[] = {
    {"a later header without magic", [&](auto &a) { a[big] = 'X'; },
     [&] {
       int err;
       list("/", &err);
       return std::string(vesk_errmsg);
     },
     vesk_err_fs_invalid, "invalid cpio archive"},
    // The archive reads as cut there: the disk ends before the name does
    // (debug=newc says so), and /big is not met before.
    {"a name longer than the archive",
     [&](auto &a) { memcpy(&a[big + 94], "7FFFFFF0", 8); }, [&] { return read_all("/big"); },
     vesk_err_range,
     "!archive cut short: disk `mx' ends at byte " + std::to_string(orig.size())
         + ", before the archive's end"},
    // The lookup reads on past it, to know whether a later copy of the
    // name follows: the next record lies past the end, and the link
    // stands before it.
    {"a link target longer than the archive",
     [&](auto &a) { memcpy(&a[link + 54], "FFFFFFFF", 8); }, [&] { return read_all("/link"); },
     vesk_err_range,
     "!cpio link target of 4294967295 bytes at " + std::to_string(newc_data(orig, link))
         + " runs past the end of the archive"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto a = orig;
    c.patch(a);
    attach(a);
    EXPECT_EQ(c.run(), c.want);
    EXPECT_EQ(vesk_errno, c.code);
  }
}

// An archive of GNU cpio cut short reads as cpio -idu and bsdtar -x
// unpack it, which write what lies before the cut and then fail ("premature
// end of file"): cut inside its TRAILER!!! record (at its start, in its
// header, in its name), every file reads whole, then fails naming the cut.
// Cut inside /big's data, /big fails; cut inside the header of hard/c,
// which carries the data of hard/a and hard/b, all three fail (neither
// tool makes them), while a file before reads.
TEST_F(CpioTest, CutArchivesReadWhatLiesBeforeTheCut)
{
  const struct {
    const char *image, *driver;
    size_t header;
  } images[] = {
    {"cpio/gnu-newc", "newc", 110},
    {"cpio/gnu-crc", "newc", 110},
    {"cpio/gnu-odc", "odc", 76},
    {"cpio/gnu-bin", "cpiofs", 26},
  };
  for (auto &i : images) {
    SCOPED_TRACE(i.image);
    fs_name = i.driver;
    const auto bytes = vesk_image_bytes(std::string(i.image) + ".img.zst");
    const std::string name = "TRAILER!!!";
    const size_t trailer =
        (size_t) (std::search(bytes.begin(), bytes.end(), name.begin(), name.end()) - bytes.begin())
        - i.header;
    for (size_t cut : {trailer, trailer + 1, trailer + i.header - 1, trailer + i.header + 4})
      expect_cut(bytes, cut, std::string(i.image) + ".manifest", {});
    // In the padding before the trailer, whose header then lies past the
    // disk's end inside the disk's last sector.
    if (i.header == 110 && bytes[trailer - 1] == 0)
      expect_cut(bytes, trailer - 1, std::string(i.image) + ".manifest", {});
  }
  fs_name = "newc";
  const auto bytes = vesk_image_bytes("cpio/gnu-newc.img.zst");
  const size_t big = newc_record(bytes, "big"), hard_c = newc_record(bytes, "hard/c");
  ASSERT_LT(newc_record(bytes, "etc/hostname"), hard_c);
  ASSERT_LT(hard_c, big);
  const struct {
    size_t cut;
    std::vector<const char *> lost;
  } cuts[] = {{newc_data(bytes, big) + 1000, {"/big"}},
              {hard_c + 60, {"/hard/a", "/hard/b", "/hard/c", "/big"}}};
  for (auto &c : cuts) {
    SCOPED_TRACE(c.cut);
    attach_cut(bytes, c.cut);
    const std::string failure = "!" + cut_message(c.cut);
    EXPECT_EQ(read_all("/etc/hostname"), "vesk-demo\n" + failure);
    for (const char *path : c.lost)
      EXPECT_EQ(read_all(path), failure) << path;
  }
}

// The crc form (GNU cpio -H crc) carries the sum of each file's data:
// a changed byte fails the read that reaches the file's end, naming it
// (GNU cpio -i reports a "checksum error" and writes the file); read in
// pieces, the bytes before that read go out first; a read of the end alone
// sums the bytes before it from the disk. A name of a file with several
// links reads the sum of the record that carries the data (GNU cpio
// stores them with the last name: x/y/g's for a/b/c/f).
TEST_F(CpioTest, CrcSumsAreChecked)
{
  const struct {
    const char *image, *path, *carrier;
  } cases[] = {
    {"cpio/gnu-crc.img.zst", "/etc/hostname", "etc/hostname"},
    {"cpio/links-gnu-crc.img.zst", "/a/b/c/f", "x/y/g"},
    {"cpio/links-gnu-crc.img.zst", "/x/y/g", "x/y/g"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    auto a = vesk_image_bytes(c.image);
    const size_t at = newc_record(a, c.carrier), data = newc_data(a, at);
    ASSERT_EQ(memcmp(&a[at], "070702", 6), 0);
    const size_t size = std::stoul(std::string((const char *) &a[at + 54], 8), nullptr, 16);
    const uint32_t stored = (uint32_t) std::stoul(std::string((const char *) &a[at + 102], 8), nullptr, 16);
    attach(a);
    const std::string whole = read_all(c.path);
    ASSERT_EQ(whole.size(), size) << whole;
    a[data + 1] ^= 0x20;
    attach(a);
    char sum[64];
    snprintf(sum, sizeof sum, "its data sum to 0x%x, its header says 0x%x",
             stored + (a[data + 1] & 0x20 ? 0x20u : 0u - 0x20u), stored);
    const std::string failure = "!checksum error in `(mx)" + std::string(c.path) + "': " + sum;
    EXPECT_EQ(read_all(c.path), failure);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
    std::string changed = whole;
    changed[1] ^= 0x20;
    EXPECT_EQ(read_in_pieces(c.path, 4), changed.substr(0, (size - 1) / 4 * 4) + failure);
    vesk_errno = 0;
    vesk_test_file_ptr f(vesk_file_open(("(mx)" + std::string(c.path)).c_str(), 0));
    ASSERT_TRUE(f) << vesk_errmsg;
    vesk_file_seek(f.get(), (vesk_off_t) size - 2);
    char tail[2];
    EXPECT_EQ(vesk_file_read(f.get(), tail, 2), -1);
    EXPECT_EQ("!" + std::string(vesk_errmsg), failure);
  }
}

// newc writers leave the data of a file with several names to its last
// name; every name reads them.
TEST_F(CpioTest, NewcLinksShareTheirData)
{
  for (const char *image : {"cpio/gnu-newc.img.zst", "cpio/bsd-newc.img.zst"}) {
    SCOPED_TRACE(image);
    auto a = vesk_image_bytes(image);
    unsigned empty = 0;
    for (const char *n : {"hard/a", "hard/b", "hard/c"})
      empty += memcmp(&a[newc_record(a, n) + 54], "00000000", 8) == 0;
    EXPECT_EQ(empty, 2u);
    attach(a);
    for (const char *n : {"/hard/a", "/hard/b", "/hard/c"})
      EXPECT_EQ(read_all(n), "one file, three names\n") << n;
  }
}

// Other newc writers store the data of a file with several names with its
// first name, and the later names have none: first-link-newc
// (tests/fixtures/cpio/make_images.py), which GNU cpio -i and bsdtar read
// so. Every name reads them, also when a lookup goes straight to a later
// name, or through a link to it.
TEST_F(CpioTest, NewcLinkReadsTheDataOfAnEarlierName)
{
  const auto a = vesk_image_bytes("cpio/first-link-newc.img.zst");
  auto size_field = [&](const char *name) {
    return std::string((const char *) &a[newc_record(a, name) + 54], 8);
  };
  EXPECT_EQ(size_field("hard/a"), "00000016");
  for (const char *later : {"hard/b", "hard/c", "later/pair"})
    EXPECT_EQ(size_field(later), "00000000") << later;
  const std::string three = "one file, three names\n";
  for (bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "after a listing" : "without a listing");
    attach(a);
    if (listing) {
      EXPECT_EQ(list_result("/"), "listed");
    }
    // The later names first: nothing has read the first one yet.
    EXPECT_EQ(read_all("/hard/c"), three);
    EXPECT_EQ(read_all("/to-c"), three);
    EXPECT_EQ(read_all("/hard/b"), three);
    const std::string pair = read_all("/later/pair");
    EXPECT_EQ(pair.size(), 3000u);
    EXPECT_EQ(read_all("/pair"), pair);
    EXPECT_EQ(read_all("/none-b"), "");
  }
}

// What a lookup or a listing reads of an archive is noted: a lookup goes
// straight to a name read before, and reads on from where the notes end
// for another, so no part of the archive is read twice. Read again, in
// any order, no name is read on for; after a listing none is. A lookup
// through a link goes to the walker, which follows it.
TEST_F(CpioTest, LookupsGoWhereTheNamesStand)
{
  const std::pair<const char *, const char *> archives[] = {
    {"cpio/gnu-newc.img.zst", "newc"},     {"cpio/bsd-newc.img.zst", "newc"},
    {"cpio/gnu-crc.img.zst", "newc"},      {"cpio/gnu-odc.img.zst", "odc"},
    {"cpio/gnu-bin.img.zst", "cpiofs"},    {"cpio/gnu-bin-be.img.zst", "cpiofs_be"},
  };
  const std::pair<const char *, const char *> elsewhere[] = {
    {"/etc/hostname", "vesk-demo\n"},
    {"/hard/a", "one file, three names\n"},
    {"/hard/b", "one file, three names\n"},
    {"/many", "!file `/many' is not a regular file"},
  };
  const std::pair<const char *, const char *> through_links[] = {
    {"/link", "deep file\n"},
    {"/dir/up/hostname", "vesk-demo\n"},
    {"/dir/abs", "vesk-demo\n"},
    {"/dir/sub/dot", "deep file\n"},
    {"/seven0", "vesk-demo\n"},
    {"/eight0", "!too deep nesting of symlinks"},
  };
  const auto many = vesk_many_names();
  const auto content = vesk_many_content;
  for (auto [image, driver] : archives) {
    SCOPED_TRACE(image);
    fs_name = driver;
    const auto bytes = vesk_image_bytes(image);
    attach(bytes);
    // The probe's listing of the root has read the whole archive.
    auto at = vesk_read_on_from(read_every_name("/many", many, content, driver, {"entry-0100"}));
    EXPECT_TRUE(at.empty());
    std::string log = vesk_debug_lines(driver, [&] {
      for (auto [path, want] : elsewhere)
        EXPECT_EQ(read_all(path), want) << path;
      for (auto [path, want] : through_links)
        EXPECT_EQ(read_all(path), want) << path;
    });
    EXPECT_EQ(vesk_count_in(log, "reads on"), 0u) << log.substr(0, 400);
    EXPECT_EQ(vesk_count_in(log, "goes to the archive walker"), std::size(through_links));

    attach(bytes);
    ASSERT_EQ(list_result("/"), "listed");
    EXPECT_EQ(vesk_count_in(read_every_name("/many", many, content, driver, {}), "lookup of"), 0u);
  }
}

// ls -l opens every file of a directory from inside its listing; the
// names of a file with several links read its data, wherever they lie.
TEST_F(CpioTest, LongListingOpensEveryFileAsItGoes)
{
  attach(vesk_image_bytes("cpio/gnu-newc.img.zst"));
  expect_long_listing("/many", 100, vesk_many_content);
  const std::pair<const char *, size_t> images[] = {{"cpio/gnu-newc.img.zst", 3},
                                                    {"cpio/first-link-newc.img.zst", 4}};
  for (auto [image, files] : images) {
    SCOPED_TRACE(image);
    attach(vesk_image_bytes(image));
    expect_long_listing("/hard", files, [](const std::string &n) {
      return n == "between" ? "a record between the names\n" : "one file, three names\n";
    });
  }
}

// GNU cpio -o, then -o -A, of names with one that climbs above the root
// (../up, passed over) before later copies (climbing-appended-*,
// tests/fixtures/cpio/make_images.py): each name looked up cold, nothing
// of the archive read before but the probe's listing of the root, reads
// as cpio -idmu and bsdtar -x leave it (its manifest): the appended copies
// of f and d/g, a/g after the climbing name. The entry after the climbing
// name starts where it does, so the notes stay whole: no lookup goes to
// the walker. ls -l of /d opens the appended copy of g.
TEST_F(CpioTest, AClimbingNameKeepsTheNotesWhole)
{
  for (auto [form, driver] : {std::pair{"odc", "odc"}, {"newc", "newc"}, {"bin", "cpiofs"}}) {
    SCOPED_TRACE(form);
    fs_name = driver;
    const std::string image = std::string("cpio/climbing-appended-") + form;
    const auto bytes = vesk_image_bytes(image + ".img.zst");
    const vesk_manifest m = vesk_read_manifest(vesk_fixture_path(image + ".manifest"));
    std::string log = vesk_debug_lines(driver, [&] {
      for (auto &e : m.entries) {
        if (e.kind != "file")
          continue;
        vesk_fs_internal::forget_archives();
        attach(bytes);
        const std::string got = read_all(e.path);
        vesk_test_sha256 sha;
        sha.update(got.data(), got.size());
        EXPECT_EQ(sha.hex(), e.sha256) << e.path << ": " << got;
      }
    });
    EXPECT_EQ(vesk_count_in(log, "goes to the archive walker"), 0u) << log;
    vesk_fs_internal::forget_archives();
    attach(bytes);
    expect_long_listing("/d", 1, [](const std::string &) {
      return "d/g, appended again: longer than its first copy\n";
    });
  }
}

// A driver whose entries do not start where the one before ended, as
// cpio's did when it passed over a climbing name: records of 32 bytes (a
// kind, 'f' a file, 'x' passed over, 0 the end; a name of 15 bytes; 16
// bytes of data), a record passed over moving entry_at past it.
struct gap_cursor : vesk_fs_internal::archive_entry {};

int gap_find_file(struct vesk_archelp_data *data, char **name, int32_t *mtime, uint32_t *mode)
{
  auto *c = (gap_cursor *) data;
  for (;;) {
    c->entry_at = c->next_at;
    char r[32];
    if (vesk_fs_internal::archive_read(c, c->entry_at, sizeof r, r))
      return vesk_errno;
    c->next_at = c->entry_at + sizeof r;
    if (r[0] == 0) {
      *mode = VESK_ARCHELP_ATTR_END;
      return vesk_err_success;
    }
    if (r[0] == 'x')
      continue;
    *name = vesk_strndup(r + 1, 15);
    *mtime = 0;
    *mode = VESK_ARCHELP_ATTR_FILE;
    c->data_at = c->entry_at + 16;
    c->data_size = strnlen(r + 16, 16);
    return vesk_err_success;
  }
}

// Such a driver breaks what the notes of lookups rely on: they give way to
// the walker, which reads the archive from its start, and every lookup
// finds the copy that stands (the last), never the one the notes end at.
TEST_F(CpioTest, ADriverThatBreaksTheChainCostsTheWalk)
{
  std::vector<unsigned char> a;
  auto record = [&](char kind, const std::string &name, const std::string &data) {
    size_t at = a.size();
    a.resize(at + 32);
    a[at] = (unsigned char) kind;
    memcpy(&a[at + 1], name.data(), name.size());
    memcpy(&a[at + 16], data.data(), data.size());
  };
  record('f', "a", "first a");
  record('x', "skipped", "");
  record('f', "a", "second a");
  record('f', "b", "b");
  record(0, "", "");
  a.resize(512);
  attach(a);
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  ASSERT_TRUE(dev);
  struct vesk_archelp_ops ops = {gap_find_file, nullptr, vesk_fs_internal::archive_rewind};
  gap_cursor c{};
  c.disk = dev->disk;
  const vesk_fs_internal::archive_cursor cursor{&c, &ops, "gap", true};
  // Each operation stands at the first entry, as after a mount.
  auto read = [&](const char *path) {
    c.next_at = c.origin;
    if (vesk_fs_internal::archive_open(cursor, path))
      return "!" + std::string(vesk_errmsg);
    std::string out(c.data_size, '\0');
    EXPECT_EQ(vesk_disk_read(c.disk, 0, c.data_at, out.size(), out.data()), 0);
    return out;
  };
  const std::string log = vesk_debug_lines("gap", [&] {
    EXPECT_EQ(read("/a"), "second a");
    EXPECT_EQ(read("/b"), "b");
    std::map<std::string, bool> listed;
    c.next_at = c.origin;
    EXPECT_EQ(vesk_fs_internal::archive_dir(cursor, "/", vesk_test_collect, &listed), 0);
    EXPECT_EQ(listed, (std::map<std::string, bool>{{"a", false}, {"b", false}}));
    EXPECT_EQ(read("/a"), "second a");
  });
  EXPECT_GE(vesk_count_in(log, "the notes give way"), 1u) << log;
  EXPECT_GE(vesk_count_in(log, "goes to the archive walker"), 1u) << log;
  vesk_fs_internal::archive_free_window(&c);
  vesk_fs_internal::forget_archives("gap");
}

// GNU cpio -o -A appends newer copies of names.
TEST_F(CpioTest, AppendedCopiesReadAsTheLast)
{
  expect_last_copies("cpio/appended-newc.img.zst", "first copy\n");
}

// A walk from the first record takes the last record of a name (GNU cpio
// -A appends a newer copy), and follows a link on the name's path: a
// lookup that goes where a name was noted, or reads on from where the
// notes end, must take that record too, and not one stored under the
// link's own path.
TEST_F(CpioTest, NotesNeverChangeWhatIsFound)
{
  const auto archive = newc({{"a", 0100644, "first a\n"}, {"d", 040755, ""},
                             {"d/f", 0100644, "through the link\n"}, {"lnk", 0120777, "d"},
                             {"x0", 0100644, "0\n"}, {"x1", 0100644, "1\n"},
                             {"a", 0100644, "second a\n"},
                             {"lnk/f", 0100644, "under the link's name\n"},
                             {"x2", 0100644, "2\n"}, trailer});
  const std::pair<const char *, const char *> reads[] = {
    {"/x0", "0\n"}, {"/x1", "1\n"}, {"/a", "second a\n"}, {"/x2", "2\n"},
    {"/lnk/f", "through the link\n"}, {"/d/f", "through the link\n"}, {"/a", "second a\n"},
    {"/lnk/f", "through the link\n"},
  };
  for (bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "after a listing" : "without a listing");
    attach(archive);
    if (listing) {
      int err;
      EXPECT_EQ(list("/", &err).size(), 6u);
      ASSERT_EQ(err, 0);
    }
    for (auto [path, want] : reads)
      EXPECT_EQ(read_all(path), want) << path;
  }
}

// Where the data of a file with several names lie is noted with the
// archive: a write that moves them drops the notes, and the name reads
// what a fresh process reads.
TEST_F(CpioTest, SharedDataFollowTheArchiveBytes)
{
  // The record between becomes one of the file, nearer than b.
  const auto before = newc({{"a", 0100644, "", 7, 2}, {"c", 0100644, "another\n", 8, 1},
                            {"b", 0100644, "first\n", 7, 2}, trailer});
  const auto after = newc({{"a", 0100644, "", 7, 2}, {"d", 0100644, "nearer!\n", 7, 2},
                           {"b", 0100644, "first\n", 7, 2}, trailer});
  ASSERT_EQ(after.size(), before.size());
  for (bool listing : {false, true}) {
    SCOPED_TRACE(listing ? "after a listing" : "without a listing");
    attach(before);
    if (listing) {
      EXPECT_EQ(list_result("/"), "listed");
    }
    EXPECT_EQ(read_all("/a"), "first\n");
    {
      vesk_test_device_ptr dev(vesk_device_open("mx"));
      ASSERT_EQ(vesk_disk_write(dev->disk, 0, 0, after.size(), after.data()), 0);
    }
    EXPECT_EQ(read_all("/a"), "nearer!\n");
  }
}

}  // namespace

// Past the names the notes hold (fewer here than the archive's), nothing
// is read twice: ls -l of a directory reads each file where its listing
// found it, and another lookup reads the archive once from its start,
// which a first lookup reads too.
TEST_F(CpioTest, PastTheNotesNoLookupReadsMoreThanAFirstOne)
{
  vesk_fs_internal::archive_notes_cap(10);
  attach(vesk_image_bytes("cpio/gnu-newc.img.zst"));
  expect_long_listing("/many", 100, vesk_many_content);
  const std::pair<const char *, const char *> elsewhere[] = {
    {"/etc/hostname", "vesk-demo\n"},
    {"/hard/b", "one file, three names\n"},
    {"/link", "deep file\n"},
    {"/many/entry-0007", "7\n"},
    {"/many", "!file `/many' is not a regular file"},
    {"/nope", "!file `/nope' not found"},
  };
  std::string log = vesk_debug_lines("newc", [&] {
    for (auto [path, want] : elsewhere)
      EXPECT_EQ(read_all(path), want) << path;
  });
  // One walk each (the link followed on the way), but for the children
  // of /many and of the root, whose listings are kept (/many/entry-0007,
  // and /many, a directory).
  EXPECT_EQ(vesk_count_in(log, "the notes end before the archive does"), 4u) << log;
  EXPECT_EQ(vesk_count_in(log, "goes to the archive walker"), 4u);
  vesk_fs_internal::archive_notes_cap(0);
}

namespace {

// A newc archive of `pads` files of 32 KiB of zeros each (on a sparse
// memory disk: only their headers take memory), then /big with `groups`
// files of two names each: big/aK without data, then big/bK with them,
// as GNU cpio writes them. Each header lies in a cache block of its own,
// more blocks than the sector cache holds: a read of every header from the
// archive's start costs a driver read for each.
vesk_memdisk *padded_link_groups(size_t pads, size_t groups)
{
  constexpr uint32_t pad_size = 32768;
  std::vector<std::pair<newc_entry, uint32_t>> entries;  // and data sizes
  entries.push_back({{"big", 040755, ""}, 0});
  for (size_t i = 0; i < pads; i++)
    entries.push_back(
        {{"pad/" + std::to_string(i), 0100644, "", (uint32_t) (1000 + i)}, pad_size});
  for (size_t k = 0; k < groups; k++) {
    const uint32_t ino = (uint32_t) (100000 + k);
    entries.push_back({{"big/a" + std::to_string(k), 0100644, "", ino, 2}, 0});
    const std::string data = std::to_string(k) + "\n";
    entries.push_back(
        {{"big/b" + std::to_string(k), 0100644, data, ino, 2}, (uint32_t) data.size()});
  }
  entries.push_back({trailer, 0});
  uint64_t size = 0;
  for (auto &[e, data_size] : entries)
    size += ((110 + e.name.size() + 1 + 3) & ~3u) + ((data_size + 3) & ~3u);
  vesk_memdisk *disk = vesk_memdisk_add_sparse("mx", (size + 511) & ~(uint64_t) 511);
  uint64_t at = 0;
  for (auto &[e, data_size] : entries) {
    newc_entry head = e;
    head.data.clear();
    auto record = newc({head});  // the header and name, padded
    char field[9];
    snprintf(field, sizeof field, "%08X", data_size);
    memcpy(&record[54], field, 8);
    const size_t name_end = (110 + e.name.size() + 1 + 3) & ~(size_t) 3;
    vesk_memdisk_put(disk, at, record.data(), name_end);
    at += name_end;
    if (!e.data.empty())
      vesk_memdisk_put(disk, at, e.data.data(), e.data.size());
    at += (data_size + 3) & ~3u;
  }
  return disk;
}

// A name of a file with several names that has no data of its own reads
// them where the notes of the archive say they lie, with no read of the
// archive from its start: ls -l of a directory of such names reads little
// more than its listing and the probe's of the root, and the first lookup
// of one little more than that of a name with its own data. Past the
// notes' cap, a lookup reads no more than the first did.
TEST_F(CpioTest, NamesWithoutDataGoStraightToThem)
{
  constexpr size_t pads = 2000, groups = 10;
  auto reads = [&](const std::function<void()> &steps) {
    const size_t before = mem->reads.size();
    steps();
    return mem->reads.size() - before;
  };
  auto fresh = [&] {
    vesk_memdisk_remove(mem);
    mem = padded_link_groups(pads, groups);
  };
  mem = padded_link_groups(pads, groups);

  const size_t listing = reads([&] { EXPECT_EQ(list_result("/big"), "listed"); });
  EXPECT_GE(listing, pads);
  fresh();
  std::string log;
  size_t opened = reads([&] {
    auto got = long_listing("/big", &log);
    EXPECT_EQ(got.size(), 2 * groups);
    for (auto &[name, bytes] : got)
      EXPECT_EQ(bytes, name.substr(1) + "\n") << name;
  });
  EXPECT_LT(opened, 2 * listing + 20 * groups) << "a listing: " << listing;
  EXPECT_EQ(vesk_count_in(log, "are looked for"), 0u) << log;

  fresh();
  const size_t carrier = reads([&] { EXPECT_EQ(read_all("/big/b9"), "9\n"); });
  fresh();
  const size_t borrower = reads([&] { EXPECT_EQ(read_all("/big/a9"), "9\n"); });
  EXPECT_LT(borrower, carrier + 8) << "a name with data: " << carrier;

  // Past the notes' cap (which also bounds the entries that carry data).
  vesk_fs_internal::archive_notes_cap(4);
  fresh();
  const size_t first = reads([&] { EXPECT_EQ(read_all("/big/a9"), "9\n"); });
  for (const char *path : {"/big/a9", "/big/a0", "/big/a5"}) {
    const size_t again = reads([&] { EXPECT_EQ(read_all(path), path + 6 + std::string("\n")); });
    EXPECT_LE(again, first) << path;
  }
  fresh();
  opened = reads([&] { EXPECT_EQ(long_listing("/big", &log).size(), 2 * groups); });
  EXPECT_LT(opened, 2 * listing + 20 * groups) << "a listing: " << listing;
  vesk_fs_internal::archive_notes_cap(0);
}

}  // namespace
