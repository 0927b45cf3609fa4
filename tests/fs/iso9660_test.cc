// ISO 9660: reads that cross extents, name and date rules, and hostile
// directory records and SUSP entries, on copies of the xorriso images with
// one field changed.
#include "image_test.h"

#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/env.h>

#include "../fixtures/capture.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

namespace {

// The contents the image script writes: a line per 32 bytes.
std::string pattern(const std::string &tag, size_t size)
{
  std::string out;
  char line[40];
  for (int i = 0; out.size() < size; i++) {
    snprintf(line, sizeof(line), "%-20s %010d\n", tag.c_str(), i);
    out += line;
  }
  return out.substr(0, size);
}

struct listing_entry {
  std::string name;
  bool is_dir;
  bool has_mtime;
  int64_t mtime;
};

class IsoImage : public DriverImageTest {
 public:
  IsoImage() : DriverImageTest("iso9660") {}
  void load(const std::string &name) { img = vesk_fixture_bytes("iso9660/" + name + ".img.zst"); }
  void TearDown() override
  {
    vesk_env_unset("debug");
    DriverImageTest::TearDown();
  }

  // The image in hand, changed or not, on the memory disk.
  void attach() { DriverImageTest::attach(img); }
  vesk_test_device_ptr device() { return vesk_test_device_ptr(vesk_device_open("mx")); }

  int list(const char *path, std::vector<listing_entry> *out)
  {
    vesk_errno = 0;
    return fs()->dir(
        device().get(), path,
        [](const char *name, const vesk_dir_entry_info *info, void *data) {
          ((std::vector<listing_entry> *) data)
              ->push_back({name, (bool) info->is_dir, (bool) info->has_mtime, info->mtime});
          return 0;
        },
        out);
  }

  // Reads count bytes at pos of a file; its bytes, or "error N: msg".
  std::string read(const std::string &path, uint64_t pos = 0, size_t count = 1 << 20)
  {
    vesk_errno = 0;
    vesk_test_file_ptr f(vesk_file_open(("(mx)" + path).c_str(), 0));
    if (!f)
      return "error " + std::to_string(vesk_errno) + ": " + vesk_errmsg;
    std::string out(count, '\0');
    vesk_ssize_t r = vesk_file_seek(f.get(), pos) == (vesk_off_t) -1
                         ? -1
                         : vesk_file_read(f.get(), out.data(), count);
    if (r < 0)
      return "error " + std::to_string(vesk_errno) + ": " + vesk_errmsg;
    out.resize((size_t) r);
    return out;
  }

  // Byte offset in the image of the directory record named `raw` (the
  // on-disk ISO name) in the directory whose record is at `dir_rec`.
  uint64_t record(uint64_t dir_rec, const std::string &raw)
  {
    for (uint64_t o : records(dir_rec))
      if (std::string((char *) &img[o + 33], img[o + 32]) == raw)
        return o;
    ADD_FAILURE() << "no record " << raw;
    return 0;
  }
  std::vector<uint64_t> records(uint64_t dir_rec)
  {
    std::vector<uint64_t> out;
    uint64_t start = (uint64_t) vesk_le32(&img[dir_rec + 2]) * 2048;
    uint64_t end = start + vesk_le32(&img[dir_rec + 10]);
    for (uint64_t o = start; o < end;) {
      if (img[o] == 0) {
        o = (o / 2048 + 1) * 2048;
        continue;
      }
      out.push_back(o);
      o += img[o];
    }
    return out;
  }
  uint64_t root() { return 16 * 2048 + 156; }
  uint64_t system_use(uint64_t rec) { return rec + 34 + 2 * (img[rec + 32] / 2); }
  // Offset of the first SUSP entry `sig` in the record's own area, or 0.
  uint64_t susp(uint64_t rec, const char *sig)
  {
    for (uint64_t e = system_use(rec); e + 4 <= rec + img[rec] && img[e + 2];
         e += img[e + 2])
      if (img[e] == sig[0] && img[e + 1] == sig[1])
        return e;
    return 0;
  }
  // The root record whose Rock Ridge name begins with `name`.
  uint64_t rr_record(const std::string &name)
  {
    for (uint64_t o : records(root())) {
      uint64_t nm = susp(o, "NM");
      if (nm && std::string((char *) &img[nm + 5], img[nm + 2] - 5).compare(0, name.size(), name) == 0)
        return o;
    }
    ADD_FAILURE() << "no Rock Ridge record " << name;
    return 0;
  }

  // Points the CE entry at `ce` to `len` bytes at byte `to` of the image.
  void point(uint64_t ce, uint64_t to, uint64_t len)
  {
    for (auto [at, v] : {std::pair<unsigned, uint32_t>{4, (uint32_t) (to / 2048)},
                         {12, (uint32_t) (to % 2048)},
                         {20, (uint32_t) len}}) {
      vesk_put_le32(&img[ce + at], v);
      vesk_put_be32(&img[ce + at + 4], v);
    }
  }

  std::vector<unsigned char> img;
};

// The image script joined s2048.bin and s1.bin into one file of two extents
// that lie apart on the disk.
TEST_F(IsoImage, ReadCrossesExtents)
{
  load("iso9660-multi-extent");
  attach();
  std::string whole = pattern("s2048", 2048) + pattern("s1", 1);
  EXPECT_EQ(read("/sizes/s2047.bin"), whole);
  EXPECT_EQ(read("/sizes/s2047.bin", 2040, 20), whole.substr(2040));
  EXPECT_EQ(read("/sizes/s2047.bin", 2049, 5), "");
}

// xorriso's HFS+ hybrid whose root ends fewer bytes before its last block
// ends than a record's fixed part: the listing ends at the zeros there.
TEST_F(IsoImage, DirectoryEndingNearItsBlockEnd)
{
  load("iso9660-hfsplus-hybrid");
  attach();
  const uint64_t last = records(root()).back();
  ASSERT_LT(2048 - (last + img[last]) % 2048, 33u);
  std::vector<listing_entry> got;
  EXPECT_EQ(list("/", &got), 0) << vesk_errmsg;
  EXPECT_EQ(got.size(), 18u);
  EXPECT_EQ(read("/sub/inner"), "inner\n");
}

TEST_F(IsoImage, PlainNamesIgnoreCaseRockRidgeNamesDoNot)
{
  load("iso9660-plain");
  attach();
  for (const char *path : {"/readme.txt", "/README.TXT", "/Sizes/S1.Bin", "/MAKEFILE"})
    EXPECT_NE(read(path).substr(0, 5), "error") << path;
  load("iso9660-rockridge");
  attach();
  EXPECT_EQ(read("/readme.txt"), "plain ISO 9660 names\n");
  EXPECT_EQ(read("/README.TXT"), "error 5: file `/README.TXT' not found");
}

// Recording dates carry their offset from UTC in 15-minute units; a hidden
// directory (flags 0x03) is still a directory.
TEST_F(IsoImage, RecordDatesAndFlags)
{
  load("iso9660-plain");
  uint64_t readme = record(root(), "README.TXT;1");
  uint64_t sizes = record(root(), "SIZES");
  attach();
  std::vector<listing_entry> before;
  ASSERT_EQ(list("/", &before), 0);
  img[readme + 18 + 6] = (uint8_t) (img[readme + 18 + 6] - 4);  // one hour further west
  img[sizes + 25] = 0x03;
  attach();
  std::vector<listing_entry> after;
  ASSERT_EQ(list("/", &after), 0) << vesk_errmsg;
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < after.size(); i++) {
    SCOPED_TRACE(after[i].name);
    EXPECT_TRUE(after[i].has_mtime);
    EXPECT_EQ(after[i].mtime - before[i].mtime, after[i].name == "readme.txt" ? 3600 : 0);
    EXPECT_EQ(after[i].is_dir, before[i].is_dir);
  }
  EXPECT_EQ(read("/sizes/s1.bin"), "s");
}

// A record's year is 1900 plus a byte: every date from 1900 to 2155
// converts, past 2038 too; an impossible day leaves the entry without time.
TEST_F(IsoImage, RecordDatesOverTheWholeRange)
{
  struct {
    uint8_t date[7];
    int64_t want;  // -1: no time
  } rows[] = {
      {{0, 1, 1, 0, 0, 0, 0}, -2208988800},
      {{0, 2, 29, 0, 0, 0, 0}, -1},  // 1900 is no leap year
      {{138, 1, 19, 3, 14, 8, 0}, 2147483648},
      {{200, 3, 1, 0, 0, 0, 4}, 4107542400 - 3600},
      {{255, 12, 31, 23, 59, 59, 0}, 5869583999},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.want);
    load("iso9660-plain");
    memcpy(&img[record(root(), "README.TXT;1") + 18], r.date, 7);
    attach();
    std::vector<listing_entry> got;
    ASSERT_EQ(list("/", &got), 0) << vesk_errmsg;
    bool seen = false;
    for (auto &e : got)
      if (e.name == "readme.txt") {
        seen = true;
        EXPECT_EQ(e.has_mtime, r.want != -1);
        if (r.want != -1) {
          EXPECT_EQ(e.mtime, r.want);
        }
      }
    EXPECT_TRUE(seen);
  }
}

// xorriso moved d8 (the ninth level) to /rr_moved: listed in its place
// through the CL entry, its ".." is d7 through the PL entry, and the moved
// copy and /rr_moved (both marked RE) are not listed.
TEST_F(IsoImage, RelocatedDirectoriesStayInPlace)
{
  load("iso9660-rr-deep");
  attach();
  const std::string d7 = "/d1/d2/d3/d4/d5/d6/d7";
  std::vector<listing_entry> parent, moved, root;
  ASSERT_EQ(list(d7.c_str(), &parent), 0) << vesk_errmsg;
  ASSERT_EQ(list((d7 + "/d8").c_str(), &moved), 0) << vesk_errmsg;
  ASSERT_EQ(list("/", &root), 0) << vesk_errmsg;
  auto find = [](const std::vector<listing_entry> &l, const std::string &n) {
    for (auto &e : l)
      if (e.name == n)
        return e;
    return listing_entry{"", false, false, 0};
  };
  EXPECT_TRUE(find(parent, "d8").is_dir);
  ASSERT_TRUE(find(moved, "..").has_mtime);
  EXPECT_EQ(find(moved, "..").mtime, find(parent, ".").mtime);
  EXPECT_EQ(find(moved, ".").mtime, find(parent, "d8").mtime);
  for (auto &e : root)
    EXPECT_TRUE(e.name == "." || e.name == ".." || e.name == "d1") << e.name;
  EXPECT_EQ(read(d7 + "/d8/../d8/side/../../f7.txt"), "level 7\n");
  EXPECT_EQ(read("/rr_moved/d8/f8.txt"), "error 5: file `/rr_moved/d8/f8.txt' not found");
}

// A CL entry must lead to the "." record of a directory: a record whose
// one-byte name is not 0 there is refused.
TEST_F(IsoImage, RelocationLinkToAnotherRecordIsRefused)
{
  load("iso9660-rr-deep");
  uint64_t dir = root();
  for (const char *name : {"D1", "D2", "D3", "D4", "D5", "D6", "D7"})
    dir = record(dir, name);
  uint64_t cl = susp(record(dir, "D8"), "CL");
  ASSERT_NE(cl, 0u);
  uint32_t block = vesk_le32(&img[cl + 4]);
  ASSERT_EQ(img[(uint64_t) block * 2048 + 33], 0);
  img[(uint64_t) block * 2048 + 33] = 1;
  attach();
  std::vector<listing_entry> got;
  EXPECT_EQ(list("/d1/d2/d3/d4/d5/d6/d7", &got), vesk_err_fs_invalid);
  EXPECT_EQ(vesk_errmsg,
            "Rock Ridge link to block " + std::to_string(block) + " names no directory");
}

TEST_F(IsoImage, VolumeModificationDate)
{
  struct row {
    const char *date;
    int code;
    const char *message;
    int64_t seconds;
  } rows[] = {
      {"2021030405060708\x04", 0, "", 1614834367 - 3600},
      {"2300060100000000\x00", 0, "", 10426838400},
      {"0000010100000000\x00", 0, "", -62167219200},
      {"9999123123595999\x00", 0, "", 253402300799},
      {"2021130405060708\x00", 10, "incorrect date", 0},
      {"2100022900000000\x00", 10, "incorrect date", 0},
      {"19 5010100000000\x00", 10, "incorrect date", 0},  // not 1745, the space read as -16
      {nullptr, 10, "empty date", 0},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.message);
    load("iso9660-plain");
    if (r.date)
      memcpy(&img[16 * 2048 + 830], r.date, 17);
    else
      memset(&img[16 * 2048 + 830], 0, 16);
    attach();
    int64_t t = 0;
    EXPECT_EQ(fs()->mtime(device().get(), &t), r.code);
    if (r.code) {
      EXPECT_STREQ(vesk_errmsg, r.message);
    } else {
      EXPECT_EQ(t, r.seconds);
    }
    char *uuid = nullptr;
    vesk_errno = 0;
    int u = fs()->uuid(device().get(), &uuid);
    if (r.date) {
      EXPECT_EQ(u, 0);
      EXPECT_EQ(std::string(uuid ? uuid : ""), std::string(r.date, 4) + "-" + std::string(r.date + 4, 2)
                                                   + "-" + std::string(r.date + 6, 2) + "-"
                                                   + std::string(r.date + 8, 2) + "-"
                                                   + std::string(r.date + 10, 2) + "-"
                                                   + std::string(r.date + 12, 2) + "-"
                                                   + std::string(r.date + 14, 2));
    } else {
      EXPECT_EQ(u, 10);
      EXPECT_EQ(uuid, nullptr);
      EXPECT_STREQ(vesk_errmsg, "no creation date in filesystem to generate UUID");
    }
    vesk_free(uuid);
  }
}

// A lookup reads the directory from where the last lookup in it found its
// name: opened in stored order (as ls -l opens them), every lookup but the
// first in /many resumes at once, and so does every lookup of "many" in
// the root after the listing's. Any other order, names missing or in
// another case, and names elsewhere are answered as a scan from the start
// answers them: plain names ignore case, Joliet and Rock Ridge names do
// not.
TEST_F(IsoImage, LookupsResumeWhereTheLastOneFound)
{
  for (const char *image : {"iso9660-plain", "iso9660-joliet", "iso9660-rockridge"}) {
    SCOPED_TRACE(image);
    load(image);
    attach();
    std::vector<listing_entry> listed;
    ASSERT_EQ(list("/many", &listed), 0) << vesk_errmsg;
    std::vector<std::string> many;
    for (auto &e : listed)
      if (e.name[0] != '.')
        many.push_back(e.name);
    ASSERT_EQ(many.size(), 120u);
    auto content = [](const std::string &name) {
      return std::to_string(std::stoi(name.substr(1))) + "\n";
    };
    std::string log = read_every_name("/many", many, content, "iso9660",
                                      {"e120.txt", "e00.txt", "e0000.txt", "e007", "e007.txt;1"});
    EXPECT_EQ(vesk_count_in(log, "resumes at"), 119u + 120u) << log.substr(0, 300);
    const bool plain = std::string(image) == "iso9660-plain";
    EXPECT_EQ(read("/MANY/E007.TXT"), plain ? "7\n" : "error 5: file `/MANY/E007.TXT' not found");
    EXPECT_EQ(read("/sizes/s1.bin"), "s");
    EXPECT_EQ(read("/level0/level1/level2/level3/level4/level5/leaf.txt"), "six levels down\n");
    EXPECT_EQ(read("/many/../many/e009.txt"), "9\n");
  }
}

// The image cut inside the root directory's last record, before its name
// length (a partial download): the listing fails where the record runs
// past the disk's end, and lists no entry made of the zeros past it.
TEST_F(IsoImage, RecordCutShortByTheDiskEnd)
{
  load("iso9660-plain");
  uint64_t last = records(root()).back();
  attach();
  vesk_memdisk_end_at(mem, last + 20);
  std::vector<listing_entry> got;
  EXPECT_EQ(list("/", &got), vesk_err_range);
  EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `mx'");
  for (auto &e : got)
    EXPECT_FALSE(e.name.empty()) << "an entry with no name";
}

// One field of a record or SUSP entry of the xorriso image changed: the
// listing fails with error 9 and a message that names the field, never
// with a read past an area or an endless walk. The damaged record alone
// is left out (xorriso -ls and isoinfo -l list the records after it too):
// the listing goes on past it, and a lookup finds the names after it and
// fails on a name it does not find with that damage, as the record may be
// the name's. Where the record's length is in doubt the rest of its block
// is passed over; where a file's extents lead nowhere the listing ends.
TEST_F(IsoImage, HostileRecordsAreRefused)
{
  load("iso9660-rockridge");
  attach();
  std::vector<listing_entry> intact;
  ASSERT_EQ(list("/", &intact), 0) << vesk_errmsg;
  const std::string long_name = "rock-ridge-" + std::string(200, 'r') + "-name.txt";
  struct row {
    const char *name;
    // Changes img; returns the message expected.
    std::function<std::string(IsoImage *)> patch;
    std::set<std::string> left_out;  // names of the root the listing lacks
    const char *later;               // a path past the record that reads, or null
  } rows[] = {
      {"extents continue where no record is",
       [](IsoImage *t) {
         uint64_t last = t->records(t->root()).back();
         t->img[last + 25] |= 0x80;
         uint64_t start = (uint64_t) vesk_le32(&t->img[t->root() + 2]) * 2048;
         return "file extents continue where no record is, at offset "
                + std::to_string(last + t->img[last] - start) + " of the directory";
       },
       {".hidden"}, nullptr},
      {"extents continue past the directory's end",
       [](IsoImage *t) {
         uint64_t last = t->records(t->root()).back();
         t->img[last + 25] |= 0x80;
         uint64_t start = (uint64_t) vesk_le32(&t->img[t->root() + 2]) * 2048;
         uint32_t end = (uint32_t) (last + t->img[last] - start);
         vesk_put_le32(&t->img[t->root() + 10], end);
         return "file extents continue past the directory: offset " + std::to_string(end)
                + ", limit " + std::to_string(end);
       },
       {".hidden"}, nullptr},
      {"record with no name",
       [](IsoImage *t) {
         uint64_t rec = t->rr_record("readme.txt");
         t->img[rec + 32] = 0;
         uint64_t start = (uint64_t) vesk_le32(&t->img[t->root() + 2]) * 2048;
         return "ISO 9660 directory record at offset " + std::to_string(rec - start)
                + " of the directory at block " + std::to_string(start / 2048) + " has no name";
       },
       {"readme.txt"}, "/sizes/s1.bin"},
      {"record shorter than its name",
       [](IsoImage *t) {
         uint64_t rec = t->rr_record("readme.txt");
         unsigned n = t->img[rec + 32];
         t->img[rec] = (uint8_t) (33 + n - 1);
         return "directory record of " + std::to_string(33 + n - 1) + " bytes with a "
                + std::to_string(n) + "-byte name";
       },
       {"readme.txt", long_name, "sizes", ".hidden"}, nullptr},
      {"SUSP entry longer than its area",
       [](IsoImage *t) {
         uint64_t rec = t->rr_record("link-short");
         uint64_t nm = t->susp(rec, "NM");
         t->img[nm + 2] = 255;
         return "SUSP entry reaches past its area: length 255, limit "
                + std::to_string(rec + t->img[rec] - nm);
       },
       {"link-short"}, "/readme.txt"},
      {"SUSP entry shorter than its header",
       [](IsoImage *t) {
         t->img[t->susp(t->rr_record("link-short"), "NM") + 2] = 3;
         return std::string("SUSP entry shorter than its header: length 3, limit 4");
       },
       {"link-short"}, "/readme.txt"},
      {"continuation entry without its fields",
       [](IsoImage *t) {
         uint64_t rec = t->rr_record("link-long");
         t->img[t->susp(rec, "CE") + 2] = 20;
         return std::string("SUSP continuation entry too short: length 20, limit 28");
       },
       {"link-long"}, "/readme.txt"},
      {"link component longer than its entry",
       [](IsoImage *t) {
         uint64_t sl = t->susp(t->rr_record("link-short"), "SL");
         t->img[sl + 6] = 200;
         return "symbolic link component reaches past its entry: end 207, limit "
                + std::to_string(t->img[sl + 2]);
       },
       {"link-short"}, "/readme.txt"},
      {"continuation area that leads back to itself",
       [](IsoImage *t) {
         uint64_t rec = t->rr_record("link-long");
         uint64_t ce = t->susp(rec, "CE");
         uint64_t area = t->system_use(rec);
         t->point(ce, area, rec + t->img[rec] - area);
         return "continuation area loop at block " + std::to_string(area / 2048);
       },
       {"link-long"}, "/readme.txt"},
      {"continuation area of absurd length",
       [](IsoImage *t) {
         vesk_put_le32(&t->img[t->susp(t->rr_record("link-long"), "CE") + 20], 0xFFFFFFF0);
         return std::string("continuation area: length 4294967280, limit 65536");
       },
       {"link-long"}, "/readme.txt"},
      {"continuation areas without end",
       [](IsoImage *t) {
         // 256 areas past the end of the image, each a CE entry that leads
         // to the next.
         uint64_t chain = (t->img.size() + 2047) / 2048 * 2048;
         t->img.resize(chain + 4 * 2048);
         for (unsigned i = 0; i < 256; i++) {
           unsigned char *e = &t->img[chain + 28 * i];
           memcpy(e, "CE\x1c\x01", 4);
           t->point(chain + 28 * i, chain + 28 * (i + 1), 28);
         }
         t->point(t->susp(t->rr_record("link-long"), "CE"), chain, 28);
         return std::string("too many continuation areas: areas 257, limit 256");
       },
       {"link-long"}, "/readme.txt"},
  };
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    load("iso9660-rockridge");
    std::string message = r.patch(this);
    attach();
    std::vector<listing_entry> got;
    EXPECT_EQ(list("/", &got), vesk_err_fs_invalid);
    EXPECT_EQ(vesk_errmsg, message);
    std::vector<std::string> want, listed;
    for (auto &e : intact)
      if (!r.left_out.count(e.name))
        want.push_back(e.name);
    for (auto &e : got)
      listed.push_back(e.name);
    EXPECT_EQ(listed, want);
    for (auto &n : r.left_out)
      EXPECT_EQ(read("/" + n), "error 9: " + message) << n;
    if (r.later) {
      EXPECT_EQ(read(r.later).rfind("error", 0), std::string::npos) << read(r.later);
    }
  }
}

}  // namespace
