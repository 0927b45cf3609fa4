// The partition maps besides MBR and GPT: images made by parted and fdisk
// (compared with the tools' own listings) and by the fixture generators
// (checked with fdisk or partx where those read the format), then one-field
// mutations of those images for each map's checks and errors.
#include <gtest/gtest.h>

#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/partmap.h>
#include <vesk/str.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
// GCC 12 reports a false "may be used uninitialized" inside std::regex at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>
#include <vector>

#include "../fixtures/image.h"
#include "hostdisk.h"

namespace {

// In ascending module order, as the start-up list runs them.
void start_all_maps()
{
  vesk_part_acorn_init();
  vesk_part_amiga_init();
  vesk_part_apple_init();
  vesk_part_bsd_init();
  vesk_part_dfly_init();
  vesk_part_dvh_init();
  vesk_part_gpt_init();
  vesk_part_msdos_init();
  vesk_part_plan_init();
  vesk_part_sun_init();
  vesk_part_sunpc_init();
}

struct row {
  int number;  // 1-based, as the tools print it
  uint64_t start, length;
};

// Rows of a listing: number, start and size taken from the groups of the
// pattern that hold them.
std::vector<row> rows(const std::string &text, const std::string &pattern, int number_group = 1,
                      int start_group = 2, int size_group = 4)
{
  std::vector<row> out;
  std::regex re(pattern, std::regex::multiline);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    std::string n = (*it)[number_group];
    int number = std::isalpha((unsigned char) n[0]) ? n[0] - 'a' + 1 : std::stoi(n);
    out.push_back({number, std::stoull((*it)[start_group]), std::stoull((*it)[size_group])});
  }
  std::sort(out.begin(), out.end(), [](const row &a, const row &b) { return a.number < b.number; });
  return out;
}

// parted -m print, fdisk -l, partx -s, the slices of a BSD label in fdisk,
// sfdisk --dump.
const char parted_row[] = R"(^(\d+):(\d+)s:(\d+)s:(\d+)s:)";
const char fdisk_row[] = R"(\.img(\d+)\s+(?:\*\s+)?(\d+)\s+(\d+)\s+(\d+)\s)";
const char partx_row[] = R"(^\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s)";
const char slice_row[] = R"(^([a-p])\s+(\d+)\s+(\d+)\s+(\d+)\s)";
const char sfdisk_row[] = R"(\.img(\d+) : start=\s*(\d+), size=\s*(\d+)())";

std::vector<row> listing_rows(const std::string &ext, const std::string &text)
{
  if (ext == "parted")
    return rows(text, parted_row);
  if (ext == "partx")
    return rows(text, partx_row);
  if (ext == "sfdisk")
    return rows(text, sfdisk_row, 1, 2, 3);
  if (text.find("Slice") != std::string::npos)
    return rows(text, slice_row);
  return rows(text, fdisk_row);
}

struct listed {
  std::string name;  // partition name without the disk
  uint64_t start;    // absolute
  uint64_t length;
};

int collect_name(const char *name, void *data)
{
  static_cast<std::vector<std::string> *>(data)->push_back(name);
  return 0;
}

// The disk "hd0" lists exactly `expected` (in the layer's order); each
// partition opens at its place, begins with its marker (the FAT volume's
// partition and those in `unmarked` excepted) and ends where it should.
void expect_partitions(const std::vector<listed> &expected, const std::set<std::string> &unmarked)
{
  std::vector<std::string> names;
  EXPECT_EQ(vesk_device_iterate(collect_name, &names), 0);
  // The disk, then each partition as the walk finds it.
  std::vector<std::string> want = {"hd0"};
  for (const listed &p : expected)
    want.push_back("hd0," + p.name);
  EXPECT_EQ(names, want);

  for (const listed &p : expected) {
    std::string name = "hd0," + p.name;
    vesk_device *dev = vesk_device_open(name.c_str());
    ASSERT_NE(dev, nullptr) << name << ": " << vesk_errmsg;
    EXPECT_EQ(vesk_partition_get_start(dev->disk->partition), p.start) << name;
    EXPECT_EQ(vesk_disk_native_sectors(dev->disk), p.length) << name;
    char marker[32] = {};
    ASSERT_EQ(vesk_disk_read(dev->disk, 0, 0, sizeof(marker) - 1, marker), 0) << name;
    if (p.start != 0 && !unmarked.count(p.name)) {
      EXPECT_EQ(std::string(marker), "vesk:" + p.name);
    }
    char sector[512];
    EXPECT_EQ(vesk_disk_read(dev->disk, p.length - 1, 0, 512, sector), 0) << name;
    EXPECT_EQ(vesk_disk_read(dev->disk, p.length, 0, 1, sector), vesk_err_range) << name;
    vesk_errno = 0;
    vesk_device_close(dev);
  }
}

std::string fat_partition(const std::string &name)
{
  return vesk_read_manifest(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/partmaps/" + name +
                            ".manifest")
      .partition;
}

struct map_case {
  const char *name;     // tests/fixtures/partmaps/NAME.*
  const char *map;
  const char *listing;  // extension of the tool's listing; "" for the table below
  std::vector<int> never;     // numbers the tool lists that the map never reports
  std::vector<int> unmarked;  // partitions that hold the map itself
  std::vector<row> own;       // where no tool here reads the map: the generator's table
};

void PrintTo(const map_case &c, std::ostream *out) { *out << c.name; }

class MapImages : public ::testing::TestWithParam<map_case> {};

TEST_P(MapImages, MatchTheListing)
{
  const map_case &c = GetParam();
  start_all_maps();
  std::vector<row> found = c.own;
  if (*c.listing)
    found = listing_rows(c.listing,
                         vesk_fixture_text(std::string("partmaps/") + c.name + "." + c.listing));
  ASSERT_GE(found.size(), 2u);

  std::vector<listed> expected;
  std::set<std::string> unmarked = {fat_partition(c.name)};
  for (const row &r : found) {
    if (std::count(c.never.begin(), c.never.end(), r.number))
      continue;
    std::string name = c.map + std::to_string(r.number);
    expected.push_back({name, r.start, r.length});
    if (std::count(c.unmarked.begin(), c.unmarked.end(), r.number))
      unmarked.insert(name);
  }
  std::string image = vesk_fixture_path(std::string("partmaps/") + c.name + ".img.zst");
  ASSERT_EQ(vesk_hostdisk_attach("hd0", image.c_str()), 0) << vesk_errmsg;
  expect_partitions(expected, unmarked);
  vesk_hostdisk_detach_all();
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, MapImages,
    ::testing::Values(
        // Entry 1 is the map itself; the tool lists free areas as entries.
        map_case{"mac", "apple", "partx", {}, {1}, {}},
        // Written for 2048-byte blocks: every position scales by 4.
        map_case{"mac2k", "apple", "partx", {}, {1}, {}},
        map_case{"amiga", "amiga", "parted", {}, {}, {}},
        map_case{"sun", "sun", "parted", {}, {}, {}},
        // Slot 3 is the whole disk (id 5).
        map_case{"sun-fdisk", "sun", "fdisk", {3}, {}, {}},
        map_case{"dvh", "dvh", "parted", {}, {}, {}},
        // Entry 11 is the whole volume.
        map_case{"sgi-fdisk", "dvh", "fdisk", {11}, {}, {}},
        // Entry c (3) is the whole disk.
        map_case{"bsd-disk", "bsd", "fdisk", {3}, {}, {}},
        // Generators checked by partx (which numbers slots its own way).
        map_case{"sunpc", "sunpc", "", {}, {}, {{1, 2048, 4096}, {2, 6144, 2048}, {5, 8192, 4096}}},
        // No tool here reads these: the generators' own tables. Entry 1 of
        // the DragonFly label holds 4097 bytes, entry 2 is empty.
        map_case{"dfly", "dfly", "", {}, {}, {{1, 2048, 8}, {3, 4096, 4096}, {4, 8195, 2048}}},
        map_case{"acorn", "acorn", "", {}, {},
                 {{1, 4096, 4096}, {2, 8192, 2048}, {3, 10240, 2048}}}),
    [](const auto &info) {
      std::string s = info.param.name;
      std::replace(s.begin(), s.end(), '-', '_');
      return s;
    });

// BSD labels that fdisk wrote into MBR slices of types a5, a6 and a9. The
// bsd map reads the a5 slice's label with starts relative to the slice (its
// entry d, the whole disk, begins before the slice and is discarded); the
// openbsd and netbsd maps place theirs on the disk.
TEST(NestedLabels, BsdSlicesMatchFdisk)
{
  start_all_maps();
  std::vector<row> slices =
      listing_rows("sfdisk", vesk_fixture_text("partmaps/bsd-slices.sfdisk"));
  ASSERT_EQ(slices.size(), 3u);
  std::string fdisk = vesk_fixture_text("partmaps/bsd-slices.fdisk");
  std::map<int, std::vector<row>> labels;  // of each slice
  for (int n = 1; n <= 3; n++) {
    size_t from = fdisk.find("## msdos" + std::to_string(n));
    ASSERT_NE(from, std::string::npos);
    labels[n] = rows(fdisk.substr(from, fdisk.find("## ", from + 1) - from), slice_row);
    ASSERT_EQ(labels[n].size(), 4u);
  }

  std::map<std::string, std::vector<listed>> groups;  // by the map that finds them
  for (const row &s : slices) {
    std::string slice = "msdos" + std::to_string(s.number);
    groups["msdos"].push_back({slice, s.start, s.length});
    for (const row &r : labels[s.number]) {
      if (r.number == 3)  // c: the slice itself
        continue;
      if (s.number == 1) {
        if (r.start >= s.start)
          groups["msdos"].push_back(
              {slice + ",bsd" + std::to_string(r.number), r.start, r.length});
      } else {
        std::string map = s.number == 2 ? "openbsd" : "netbsd";
        groups[map].push_back({map + std::to_string(r.number), r.start, r.length});
      }
    }
  }
  std::vector<listed> expected;
  for (vesk_partition_map *m = vesk_partition_map_list; m; m = m->next)
    for (const listed &p : groups[m->name])
      expected.push_back(p);
  ASSERT_EQ(expected.size(), 3u + 2 + 3 + 3);

  std::string image = vesk_fixture_path("partmaps/bsd-slices.img.zst");
  ASSERT_EQ(vesk_hostdisk_attach("hd0", image.c_str()), 0);
  testing::internal::CaptureStderr();
  expect_partitions(expected, {fat_partition("bsd-slices")});
  std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("warning: Discarding improperly nested partition (hd0,msdos1,bsd4)."),
            std::string::npos)
      << warnings;
  vesk_hostdisk_detach_all();
}

// A Plan 9 table in sector 1 of an MBR slice of type 39.
TEST(NestedLabels, Plan9InsideMbrSlice)
{
  start_all_maps();
  std::vector<row> slices = listing_rows("sfdisk", vesk_fixture_text("partmaps/plan9.sfdisk"));
  ASSERT_EQ(slices.size(), 1u);
  const uint64_t base = slices[0].start;
  // The generator's lines: part 9fat 63 2047, fs 2048 6144, nvram 6144
  // 6145, cache 8192 12288.
  std::vector<listed> expected = {{"msdos1", base, slices[0].length},
                                  {"msdos1,plan1", base + 63, 2047 - 63},
                                  {"msdos1,plan2", base + 2048, 4096},
                                  {"msdos1,plan3", base + 6144, 1},
                                  {"msdos1,plan4", base + 8192, 4096}};
  std::string image = vesk_fixture_path("partmaps/plan9.img.zst");
  ASSERT_EQ(vesk_hostdisk_attach("hd0", image.c_str()), 0);
  expect_partitions(expected, {fat_partition("plan9")});
  vesk_hostdisk_detach_all();
}

// --- One-field mutations of the fixtures.

struct seen {
  int number;  // 0-based, as the map reports it
  uint64_t start, length;
  uint64_t table_sector;
  int table_slot;
};

bool operator==(const seen &a, const seen &b)
{
  return a.number == b.number && a.start == b.start && a.length == b.length &&
         a.table_sector == b.table_sector && a.table_slot == b.table_slot;
}

std::ostream &operator<<(std::ostream &out, const seen &s)
{
  return out << "{" << s.number << ", " << s.start << ", " << s.length << ", " << s.table_sector
             << ", " << s.table_slot << "}";
}

int record(vesk_disk *, const vesk_partition *p, void *data)
{
  static_cast<std::vector<seen> *>(data)->push_back(
      {p->number, p->start, p->length, p->table_sector, p->table_slot});
  return 0;
}

using bytes = std::vector<unsigned char>;

uint32_t get_be32(const bytes &b, size_t at)
{
  return (uint32_t) b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

void put_be32(bytes &b, size_t at, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    b[at + i] = (unsigned char) (v >> (24 - 8 * i));
}

void put_be16(bytes &b, size_t at, uint16_t v)
{
  b[at] = (unsigned char) (v >> 8);
  b[at + 1] = (unsigned char) v;
}

void put_le16(bytes &b, size_t at, uint16_t v)
{
  b[at] = (unsigned char) v;
  b[at + 1] = (unsigned char) (v >> 8);
}

void put_le32(bytes &b, size_t at, uint32_t v)
{
  for (int i = 0; i < 4; i++)
    b[at + i] = (unsigned char) (v >> (8 * i));
}

// The checksums that make a mutated block valid again.
void fix_amiga(bytes &b, size_t sector)  // sum of min(size, 128) longs is 0
{
  size_t at = sector * 512;
  uint32_t longs = std::min<uint32_t>(get_be32(b, at + 4), 128);
  put_be32(b, at + 8, 0);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < longs; i++)
    sum += get_be32(b, at + 4 * i);
  put_be32(b, at + 8, 0u - sum);
}

void fix_dvh(bytes &b)  // sum of the 128 words is 0 (word 2 the checksum)
{
  put_be32(b, 8, 0);
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; i += 4)
    sum += get_be32(b, i);
  put_be32(b, 8, 0u - sum);
}

void fix_sun(bytes &b, size_t sector, bool big_endian)  // XOR of the 256 words is 0
{
  size_t at = sector * 512;
  b[at + 510] = b[at + 511] = 0;
  uint16_t x = 0;
  for (size_t i = 0; i < 510; i += 2)
    x ^= big_endian ? (uint16_t) (b[at + i] << 8 | b[at + i + 1])
                    : (uint16_t) (b[at + i] | b[at + i + 1] << 8);
  if (big_endian)
    put_be16(b, at + 510, x);
  else
    put_le16(b, at + 510, x);
}

void fix_acorn(bytes &b)
{
  const size_t at = 6 * 512;
  uint32_t s = 0;
  for (size_t i = 0; i < 511; i++)
    s = (s >> 8) + (s & 0xFF) + b[at + i];
  b[at + 511] = (unsigned char) s;
}

struct mutation_case {
  const char *label;
  const char *image;  // tests/fixtures/partmaps/IMAGE.img.zst
  const char *map;
  std::function<void(bytes &)> mutate;
  const char *area;  // partition the map examines, or "" for the disk
  std::vector<seen> parts;
  int err;
  const char *message;  // exact, when err is not 0
};

// Where parted put the Amiga blocks, the tables that fdisk and the
// generators wrote.
constexpr size_t amiga_rdsk = 2, amiga_part1 = 3, amiga_part3 = 5;
constexpr size_t bsd_label = 512;
constexpr size_t plan9_text = (2048 + 1) * 512;

void plan9_lines(bytes &b, const char *text)
{
  std::memset(b.data() + plan9_text, 0, 512);
  std::memcpy(b.data() + plan9_text, text, std::strlen(text));
}

void PrintTo(const mutation_case &c, std::ostream *out) { *out << c.label; }

class Mutations : public ::testing::TestWithParam<mutation_case> {};

TEST_P(Mutations, Report)
{
  const mutation_case &c = GetParam();
  start_all_maps();
  bytes image = vesk_fixture_bytes(std::string("partmaps/") + c.image + ".img.zst");
  ASSERT_FALSE(image.empty());
  c.mutate(image);
  vesk_memdisk *mem = vesk_memdisk_add("hd0", image.data(), image.size());
  std::string name = std::string("hd0") + (*c.area ? "," : "") + c.area;
  vesk_disk *disk = vesk_disk_open(name.c_str());
  ASSERT_NE(disk, nullptr) << vesk_errmsg;
  auto *map = static_cast<vesk_partition_map *>(
      vesk_named_list_find(VESK_AS_NAMED_LIST(vesk_partition_map_list), c.map));
  ASSERT_NE(map, nullptr);
  std::vector<seen> got;
  vesk_errno = 0;
  testing::internal::CaptureStderr();
  int err = map->iterate(disk, record, &got);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, c.err) << vesk_errmsg;
  if (c.err) {
    EXPECT_STREQ(vesk_errmsg, c.message);
  }
  EXPECT_EQ(got, c.parts);
  vesk_errno = 0;
  vesk_disk_close(disk);
  vesk_memdisk_remove(mem);
}

// The partitions of the unchanged images, as the maps report them.
const std::vector<seen> mac_parts = {{0, 1, 63, 512, 0},        {1, 2048, 4096, 1024, 1},
                                     {2, 6144, 4096, 1536, 2},  {3, 10240, 4096, 2048, 3},
                                     {4, 64, 1984, 2560, 4},    {5, 14336, 2048, 3072, 5}};
const std::vector<seen> amiga_parts = {{0, 2048, 4096, 3, 0}, {1, 6144, 4096, 4, 0},
                                       {2, 10240, 4096, 5, 0}};

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Mutations,
    ::testing::Values(
        // Apple: entry positions are byte offsets of 512-byte blocks here,
        // of 2048-byte blocks in mac2k (entry 2 at byte 4096).
        mutation_case{"apple_as_made", "mac", "apple", [](bytes &) {}, "", mac_parts, 0, ""},
        mutation_case{"apple_2k_blocks", "mac2k", "apple", [](bytes &) {}, "",
                      {{0, 4, 252, 2048, 0},
                       {1, 2048, 4096, 4096, 1},
                       {2, 6144, 4096, 6144, 2},
                       {3, 256, 1792, 8192, 3},
                       {4, 10240, 6144, 10240, 4}},
                      0, ""},
        mutation_case{"apple_no_descriptor", "mac", "apple", [](bytes &b) { b[0] = 0; }, "", {},
                      19, "Apple partition map not found"},
        mutation_case{"apple_first_entry_bad", "mac", "apple", [](bytes &b) { b[512] = 0; }, "",
                      {}, 19, "Apple partition map not found"},
        mutation_case{"apple_third_entry_bad", "mac", "apple", [](bytes &b) { b[3 * 512] = 0; },
                      "", {mac_parts[0], mac_parts[1]}, 0, ""},
        mutation_case{"apple_block_size_0", "mac", "apple", [](bytes &b) { put_be16(b, 2, 0); },
                      "", {}, 19,
                      "Apple partition map of `hd0' has block size 0, not a multiple of 512"},
        mutation_case{"apple_block_size_odd", "mac", "apple",
                      [](bytes &b) { put_be16(b, 2, 700); }, "", {}, 19,
                      "Apple partition map of `hd0' has block size 700, not a multiple of 512"},
        // A count beyond the disk is cut to what the disk holds: the entries
        // end at the first block without "PM".
        mutation_case{"apple_count_huge", "mac", "apple",
                      [](bytes &b) { put_be32(b, 512 + 4, 0xFFFFFFFF); }, "", mac_parts, 0, ""},
        // A count of 1 stops after the first entry.
        mutation_case{"apple_count_1", "mac", "apple", [](bytes &b) { put_be32(b, 512 + 4, 1); },
                      "", {mac_parts[0]}, 0, ""},

        // Amiga.
        mutation_case{"amiga_as_made", "amiga", "amiga", [](bytes &) {}, "", amiga_parts, 0, ""},
        mutation_case{"amiga_rdsk_in_sector_15", "amiga", "amiga",
                      [](bytes &b) {
                        std::memcpy(&b[15 * 512], &b[amiga_rdsk * 512], 512);
                        std::memset(&b[amiga_rdsk * 512], 0, 512);
                      },
                      "", {}, 19, "Amiga partition map not found"},
        mutation_case{"amiga_rdsk_checksum", "amiga", "amiga",
                      [](bytes &b) { b[amiga_rdsk * 512 + 40] ^= 1; }, "", {}, 19,
                      "Amiga partition map not found"},
        // A size of 200 longs is checksummed over 128.
        mutation_case{"amiga_rdsk_size_200", "amiga", "amiga",
                      [](bytes &b) {
                        put_be32(b, amiga_rdsk * 512 + 4, 200);
                        fix_amiga(b, amiga_rdsk);
                      },
                      "", amiga_parts, 0, ""},
        mutation_case{"amiga_third_part_checksum", "amiga", "amiga",
                      [](bytes &b) { b[amiga_part3 * 512 + 100] ^= 1; }, "",
                      {amiga_parts[0], amiga_parts[1]}, 19, "invalid Amiga partition map"},
        mutation_case{"amiga_chain_loops", "amiga", "amiga",
                      [](bytes &b) {
                        put_be32(b, amiga_part3 * 512 + 16, amiga_part1);
                        fix_amiga(b, amiga_part3);
                      },
                      "", amiga_parts, 19,
                      "loop detected in Amiga partition map of `hd0' (PART block 3 again)"},
        mutation_case{"amiga_high_below_low", "amiga", "amiga",
                      [](bytes &b) {
                        put_be32(b, amiga_part1 * 512 + 168, get_be32(b, amiga_part1 * 512 + 164) - 1);
                        fix_amiga(b, amiga_part1);
                      },
                      "", {amiga_parts[1], amiga_parts[2]}, 0, ""},

        // BSD on the whole disk: entry c is never reported, d is empty.
        mutation_case{"bsd_as_made", "bsd-disk", "bsd", [](bytes &) {}, "",
                      {{0, 2048, 4096, 1, 148},
                       {1, 6144, 2048, 1, 164},
                       {4, 8192, 4096, 1, 212},
                       {5, 12288, 1024, 1, 228}},
                      0, ""},
        mutation_case{"bsd_no_magic", "bsd-disk", "bsd", [](bytes &b) { b[bsd_label] = 0; }, "",
                      {}, 19, "no signature"},
        // A count beyond the area ends with the read error of the first
        // entry past its end (the disk cut to its first two sectors).
        mutation_case{"bsd_count_past_end", "bsd-disk", "bsd",
                      [](bytes &b) {
                        b.resize(1024);
                        put_le16(b, bsd_label + 138, 40);
                      },
                      "",
                      {{0, 2048, 4096, 1, 148},
                       {1, 6144, 2048, 1, 164},
                       {4, 8192, 4096, 1, 212},
                       {5, 12288, 1024, 1, 228}},
                      11, "attempt to read or write outside of disk `hd0'"},
        // Asked about an MBR slice of another type.
        mutation_case{"bsd_in_slice_83", "bsd-slices", "bsd",
                      [](bytes &b) { b[446 + 4] = 0x83; }, "msdos1", {}, 19,
                      "no embedding supported"},
        // In the a5 slice, starts count from entry c (2048).
        mutation_case{"bsd_in_slice_a5", "bsd-slices", "bsd", [](bytes &) {}, "msdos1",
                      {{0, 16, 4096, 1, 148}, {1, 4112, 2048, 1, 164}}, 0, ""},
        // The first a9 slice without a label, the second with one.
        mutation_case{"netbsd_second_slice", "bsd-slices", "netbsd",
                      [](bytes &b) {
                        b[446 + 4] = 0xA9;
                        std::memset(&b[(2048 + 1) * 512], 0, 512);
                      },
                      "",
                      {{0, 22544, 4096, 22529, 148},
                       {1, 26640, 2048, 22529, 164},
                       {3, 0, 32130, 22529, 196}},
                      0, ""},
        mutation_case{"netbsd_no_label", "bsd-slices", "netbsd",
                      [](bytes &b) { std::memset(&b[(22528 + 1) * 512], 0, 512); }, "", {}, 19,
                      "no bsdlabel found"},
        mutation_case{"openbsd_in_slice", "bsd-slices", "openbsd", [](bytes &) {}, "msdos2", {},
                      19, "no embedding supported"},

        // DragonFly.
        mutation_case{"dfly_no_magic", "dfly", "dfly", [](bytes &b) { b[512] = 0; }, "", {}, 19,
                      "disklabel64 not found"},
        mutation_case{"dfly_count_huge", "dfly", "dfly",
                      [](bytes &b) { put_le32(b, 512 + 12, 0xFFFFFFFF); }, "", {}, 19,
                      "disklabel64 of `hd0' claims 4294967295 partitions, at most 4096"},
        mutation_case{"dfly_as_made", "dfly", "dfly", [](bytes &) {}, "",
                      {{0, 2048, 8, 1, 200}, {2, 4096, 4096, 1, 328}, {3, 8195, 2048, 1, 392}},
                      0, ""},

        // SGI: entry 10 is never reported, whatever it holds.
        mutation_case{"dvh_checksum", "sgi-fdisk", "dvh", [](bytes &b) { b[100] ^= 1; }, "", {},
                      19, "invalid checksum"},
        mutation_case{"dvh_no_magic", "sgi-fdisk", "dvh", [](bytes &b) { b[0] = 0; }, "", {}, 19,
                      "not a dvh partition table"},
        mutation_case{"dvh_entry_10", "sgi-fdisk", "dvh",
                      [](bytes &b) {
                        put_be32(b, 312 + 10 * 12, 8);
                        put_be32(b, 312 + 10 * 12 + 4, 100);
                        fix_dvh(b);
                      },
                      "", {{0, 4096, 4096, 0, 0}, {1, 8192, 4096, 0, 1}, {8, 0, 4096, 0, 8}}, 0,
                      ""},

        // Sun: 16 heads of 63 sectors put cylinder 10 at 10080 (and the
        // other slots, at cylinders 8 and 16, at 8064 and 16128).
        mutation_case{"sun_geometry", "sun-fdisk", "sun",
                      [](bytes &b) {
                        put_be16(b, 438, 63);
                        put_be32(b, 444, 10);
                        fix_sun(b, 0, true);
                      },
                      "", {{0, 10080, 3071, 0, 0}, {1, 8064, 4095, 0, 1}, {4, 16128, 8192, 0, 4}},
                      0, ""},
        mutation_case{"sun_checksum", "sun-fdisk", "sun", [](bytes &b) { b[200] ^= 1; }, "", {},
                      19, "invalid checksum"},
        mutation_case{"sun_no_magic", "sun-fdisk", "sun", [](bytes &b) { b[508] = 0; }, "", {},
                      19, "not a sun partition table"},
        mutation_case{"sunpc_checksum", "sunpc", "sunpc", [](bytes &b) { b[512 + 80] ^= 1; }, "",
                      {}, 19, "invalid checksum"},
        mutation_case{"sunpc_no_magic", "sunpc", "sunpc", [](bytes &b) { b[512 + 508] = 0; }, "",
                      {}, 19, "not a sun_pc partition table"},

        // Plan 9 (in the MBR slice at 2048).
        mutation_case{"plan_lines", "plan9", "plan",
                      [](bytes &b) { plan9_lines(b, "part 9fat 63 2047\npart fs 2047 10000\nend"); },
                      "msdos1", {{0, 63, 1984, 1, 0}, {1, 2047, 10000 - 2047, 1, 18}}, 0, ""},
        mutation_case{"plan_carriage_return", "plan9", "plan",
                      [](bytes &b) { plan9_lines(b, "part a 1 2\npart b 2 3\r\npart c 3 4\n"); },
                      "msdos1", {{0, 1, 1, 1, 0}}, 0, ""},
        mutation_case{"plan_end_before_start", "plan9", "plan",
                      [](bytes &b) { plan9_lines(b, "part a 1 2\npart b 9 3\npart c 3 4\n"); },
                      "msdos1", {{0, 1, 1, 1, 0}}, 0, ""},
        mutation_case{"plan_number_too_long", "plan9", "plan",
                      [](bytes &b) { plan9_lines(b, "part a 1 99999999999999999999999\n"); },
                      "msdos1", {}, 19, "not a plan partition table"},
        // An empty name, an empty start (0).
        mutation_case{"plan_empty_fields", "plan9", "plan",
                      [](bytes &b) { plan9_lines(b, "part   7\n"); }, "msdos1", {{0, 0, 7, 1, 0}},
                      0, ""},
        mutation_case{"plan_not_a_table", "plan9", "plan",
                      [](bytes &b) { plan9_lines(b, "parts 1 2\n"); }, "msdos1", {}, 19,
                      "not a plan partition table"},

        // Acorn.
        mutation_case{"acorn_checksum", "acorn", "acorn", [](bytes &b) { b[6 * 512 + 511] ^= 1; },
                      "", {}, 19, "Linux/ADFS partition map not found"},
        mutation_case{"acorn_not_linux", "acorn", "acorn",
                      [](bytes &b) {
                        b[6 * 512 + 508] = 0x08;
                        fix_acorn(b);
                      },
                      "", {}, 19, "Linux/ADFS partition map not found"},
        mutation_case{"acorn_third_entry_ends", "acorn", "acorn",
                      [](bytes &b) { put_le32(b, 2048 * 512 + 24, 0); }, "",
                      {{0, 4096, 4096, 6, 0}, {1, 8192, 2048, 6, 1}}, 0, ""},
        // Without the extra head of the low-sector byte: 3 heads, the table
        // at cylinder 16 of 96 sectors, where nothing is.
        mutation_case{"acorn_heads", "acorn", "acorn",
                      [](bytes &b) {
                        b[6 * 512 + 456] = 0;
                        fix_acorn(b);
                      },
                      "", {}, 0, ""}),
    [](const auto &info) { return std::string(info.param.label); });

// A partition found through a nested label opens by its chain of names.
TEST(NestedLabels, ProbeChains)
{
  start_all_maps();
  ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_path("partmaps/bsd-slices.img.zst").c_str()),
            0);
  for (auto [name, start] : std::vector<std::pair<const char *, uint64_t>>{
           {"hd0,msdos1,bsd2", 2048 + 4112},
           {"hd0,openbsd1", 12304},
           {"hd0,netbsd2", 26640},
           {"hd0,msdos1,bsd3", 0},  // entry c is never a partition
           {"hd0,msdos2,bsd1", 0},  // an a6 slice has no bsd partitions
       }) {
    vesk_device *dev = vesk_device_open(name);
    if (start) {
      ASSERT_NE(dev, nullptr) << name << ": " << vesk_errmsg;
      EXPECT_EQ(vesk_partition_get_start(dev->disk->partition), start) << name;
      char *chain = vesk_partition_get_name(dev->disk->partition);
      EXPECT_EQ(std::string("hd0,") + chain, name);
      vesk_free(chain);
      vesk_device_close(dev);
    } else {
      EXPECT_EQ(dev, nullptr) << name;
      vesk_errno = 0;
    }
  }
  vesk_hostdisk_detach_all();
}

}  // namespace
