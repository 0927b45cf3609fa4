// The composite-disk layer over memory disks: a small test detector
// describes md-style arrays, and a reference model of the md layouts (written
// from their description, not from the reader) lays the volume out over the
// members. Every level and layout reads back what the model wrote, with
// members present, missing and failing.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/startup.h>
#include <vesk/str.h>

#include "../fixtures/image.h"
#include "../lib/gf256_model.h"
#include "hostdisk.h"
#include "volume_sets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Test member header, sector 0 of the container.
constexpr char magic[8] = {'V', 'T', 'E', 'S', 'T', 'R', 'A', 'D'};
constexpr uint64_t header_sectors = 8;  // member data start after these

struct member_header {
  uint8_t uuid[16];
  int32_t level, layout, count, index;
  uint64_t member_size, stripe, data_start;
  std::string name;
};

bytes header_sector(const member_header &h)
{
  bytes s(512);
  memcpy(s.data(), magic, 8);
  memcpy(s.data() + 8, h.uuid, 16);
  vesk_put_le32(s.data() + 24, (uint32_t) h.level);
  vesk_put_le32(s.data() + 28, (uint32_t) h.layout);
  vesk_put_le32(s.data() + 32, (uint32_t) h.count);
  vesk_put_le32(s.data() + 36, (uint32_t) h.index);
  vesk_put_le64(s.data() + 40, h.member_size);
  vesk_put_le64(s.data() + 48, h.stripe);
  vesk_put_le64(s.data() + 56, h.data_start);
  memcpy(s.data() + 64, h.name.c_str(), std::min<size_t>(h.name.size(), 31));
  return s;
}

vesk_diskfilter_vg *test_detect(vesk_disk *disk, vesk_diskfilter_pv_key *key, uint64_t *start)
{
  uint8_t s[512];
  if (vesk_disk_read(disk, 0, 0, 512, s) != 0)
    return nullptr;
  if (memcmp(s, magic, 8) != 0) {
    vesk_error(vesk_err_range, "not a test member");
    return nullptr;
  }
  char *uuid = (char *) vesk_malloc(16);
  memcpy(uuid, s + 8, 16);
  char name[32] = {};
  memcpy(name, s + 64, 31);
  vesk_diskfilter_vg *vg = vesk_diskfilter_make_raid(
      16, uuid, (int32_t) vesk_le32(s + 32), name[0] ? name : nullptr, vesk_le64(s + 40),
      vesk_le64(s + 48), (int32_t) vesk_le32(s + 28), (int32_t) vesk_le32(s + 24));
  if (!vg)
    return nullptr;
  key->id = (int32_t) vesk_le32(s + 36);
  *start = vesk_le64(s + 56);
  return vg;
}

vesk_diskfilter test_detector = {nullptr, nullptr, "testraid", test_detect};

// Reference layout model. Returns, for each volume chunk, its data copies
// as (member, chunk offset on the member); parity is filled separately.
struct place {
  unsigned member;
  uint64_t row;  // chunk-sized row on the member
};

// One RAID4/5/6 row: the data members in chunk order, P, Q (or -1) and
// each data member's Q coefficient.
struct parity_row {
  std::vector<unsigned> data;
  unsigned p;
  int q;
  std::vector<unsigned> coefficient;
};

parity_row parity_layout(int level, int layout, unsigned n, uint64_t row)
{
  parity_row r;
  unsigned parity = level == 6 ? 2 : 1;
  if (level == 4) {
    r.p = n - 1;
    r.q = -1;
    for (unsigned d = 0; d < n - 1; d++)
      r.data.push_back(d);
    r.coefficient.assign(r.data.size(), 0);
    return r;
  }
  bool right = layout & 1, symmetric = layout & 2;
  r.p = right ? (unsigned) (row % n) : n - 1 - (unsigned) (row % n);
  r.q = parity == 2 ? (int) ((r.p + 1) % n) : -1;
  auto is_parity = [&](unsigned m) { return m == r.p || (r.q >= 0 && m == (unsigned) r.q); };
  if (symmetric) {
    for (unsigned d = 0; d < n - parity; d++)
      r.data.push_back((r.p + parity + d) % n);
  } else {
    for (unsigned m = 0; m < n; m++)
      if (!is_parity(m))
        r.data.push_back(m);
  }
  for (unsigned m : r.data) {
    if (layout & 4)
      r.coefficient.push_back(m);
    else  // rank counted from the member after Q
      r.coefficient.push_back((m + n - (unsigned) r.q - 1) % n);
  }
  return r;
}

struct array_spec {
  const char *what;
  int level, layout;
  unsigned n;
  uint64_t stripe;       // sectors
  uint64_t member_size;  // sectors of data per member
};

uint64_t volume_sectors(const array_spec &a)
{
  switch (a.level) {
  case 0:
    return a.member_size * a.n;
  case 1:
    return a.member_size;
  case 4:
  case 5:
    return a.member_size * (a.n - 1);
  case 6:
    return a.member_size * (a.n - 2);
  default: {
    // md keeps near x far copies of every chunk.
    unsigned near = a.layout & 0xff, far = (a.layout >> 8) & 0xff;
    return a.member_size * a.n / (near * far);
  }
  }
}

// Member data (without the header) that hold `volume`.
std::vector<bytes> lay_out(const array_spec &a, const bytes &volume)
{
  const uint64_t chunk = a.stripe * 512;
  std::vector<bytes> m(a.n, bytes(a.member_size * 512));
  auto put = [&](unsigned member, uint64_t at, const uint8_t *src, uint64_t len) {
    ASSERT_LE(at + len, m[member].size());
    memcpy(m[member].data() + at, src, len);
  };
  const uint64_t chunks = chunk ? volume.size() / chunk : 0;
  if (a.level == 1) {
    for (auto &x : m)
      memcpy(x.data(), volume.data(), volume.size());
  } else if (a.level == 0) {
    for (uint64_t c = 0; c < chunks; c++)
      put((unsigned) (c % a.n), (c / a.n) * chunk, &volume[c * chunk], chunk);
  } else if (a.level == 10) {
    unsigned near = a.layout & 0xff, far = (a.layout >> 8) & 0xff;
    bool offset = (a.layout >> 16) != 0;
    uint64_t stride = offset ? chunk : (a.member_size / far / a.stripe) * chunk;
    for (uint64_t c = 0; c < chunks; c++) {
      uint64_t pos = c * near;
      unsigned dev = (unsigned) (pos % a.n);
      uint64_t row = pos / a.n * (offset ? far : 1);
      for (unsigned k = 0; k < near; k++) {
        unsigned d = dev;
        for (unsigned f = 0; f < far; f++) {
          put(d, row * chunk + f * stride, &volume[c * chunk], chunk);
          d = (d + near) % a.n;
        }
        if (++dev == a.n) {
          dev = 0;
          row += offset ? far : 1;
        }
      }
    }
  } else {
    unsigned parity = a.level == 6 ? 2 : 1;
    uint64_t rows = a.member_size / a.stripe;
    for (uint64_t row = 0; row < rows; row++) {
      parity_row r = parity_layout(a.level, a.layout, a.n, row);
      bytes p(chunk), q(chunk);
      for (size_t d = 0; d < r.data.size(); d++) {
        uint64_t c = row * (a.n - parity) + d;
        const uint8_t *src = &volume[c * chunk];
        put(r.data[d], row * chunk, src, chunk);
        uint8_t g = gf_pow2(r.coefficient[d]);
        for (uint64_t i = 0; i < chunk; i++) {
          p[i] ^= src[i];
          q[i] ^= gf_mul(src[i], g);
        }
      }
      put(r.p, row * chunk, p.data(), chunk);
      if (r.q >= 0)
        put((unsigned) r.q, row * chunk, q.data(), chunk);
    }
  }
  return m;
}

bytes random_bytes(size_t n, unsigned seed)
{
  std::mt19937 g(seed);
  bytes b(n);
  for (auto &x : b)
    x = (uint8_t) g();
  return b;
}

class DiskfilterTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_diskfilter_register_front(&test_detector);
    vesk_errno = 0;
  }
  void TearDown() override
  {
    vesk_diskfilter_fini();
    vesk_diskfilter_init();
    vesk_diskfilter_unregister(&test_detector);
    for (auto *d : disks)
      vesk_memdisk_remove(d);
    vesk_errno = 0;
  }

  // Adds the members of an array as memory disks; `skip` are left out.
  bytes add_array(const array_spec &a, const std::string &name, uint8_t uuid_byte,
                  std::vector<unsigned> skip = {}, unsigned seed = 1)
  {
    bytes volume = random_bytes(volume_sectors(a) * 512, seed);
    std::vector<bytes> members = lay_out(a, volume);
    for (unsigned i = 0; i < a.n; i++) {
      if (std::count(skip.begin(), skip.end(), i))
        continue;
      member_header h{};
      memset(h.uuid, uuid_byte, 16);
      h.level = a.level;
      h.layout = a.layout;
      h.count = (int32_t) a.n;
      h.index = (int32_t) i;
      h.member_size = a.member_size;
      h.stripe = a.stripe;
      h.data_start = header_sectors;
      h.name = name;
      bytes disk = header_sector(h);
      disk.resize(header_sectors * 512);
      disk.insert(disk.end(), members[i].begin(), members[i].end());
      std::string dn = "m" + std::to_string(uuid_byte) + "_" + std::to_string(i);
      disks.push_back(vesk_memdisk_add(dn.c_str(), disk.data(), disk.size()));
    }
    return volume;
  }

  // Reads the whole volume in uneven pieces.
  void expect_volume(const std::string &name, const bytes &want, bool exact_size = true)
  {
    SCOPED_TRACE(name);
    vesk_disk *d = vesk_disk_open(name.c_str());
    ASSERT_NE(d, nullptr) << vesk_errmsg;
    if (exact_size)
      EXPECT_EQ(d->sector_count * 512, want.size());
    else
      EXPECT_GE(d->sector_count * 512, want.size());
    bytes got(want.size());
    static const size_t pieces[] = {512, 7 * 512 + 100, 65536 + 3, 1, 200000};
    size_t at = 0;
    for (unsigned i = 0; at < want.size(); i++) {
      size_t len = std::min(pieces[i % 5], want.size() - at);
      ASSERT_EQ(vesk_disk_read(d, at / 512, at % 512, len, got.data() + at), 0)
          << vesk_errmsg << " at " << at;
      at += len;
    }
    EXPECT_TRUE(got == want);
    // And in one request, which spans every chunk of every member.
    std::fill(got.begin(), got.end(), 0);
    ASSERT_EQ(vesk_disk_read(d, 0, 0, got.size(), got.data()), 0) << vesk_errmsg;
    EXPECT_TRUE(got == want);
    vesk_disk_close(d);
  }

  std::vector<vesk_memdisk *> disks;
};

const array_spec parity_arrays[] = {
    {"raid5 left-asymmetric", 5, 0, 4, 8, 48},
    {"raid5 right-asymmetric", 5, 1, 4, 8, 48},
    {"raid5 left-symmetric", 5, 2, 5, 4, 48},
    {"raid5 right-symmetric", 5, 3, 3, 8, 48},
    {"raid6 left-asymmetric", 6, 0, 5, 4, 48},
    {"raid6 right-asymmetric", 6, 1, 5, 4, 48},
    {"raid6 left-symmetric", 6, 2, 4, 8, 48},
    {"raid6 right-symmetric", 6, 3, 6, 4, 48},
    {"raid6 zero-restart", 6, 5, 5, 8, 48},
    {"raid4", 4, 0, 4, 8, 48},
};

TEST_F(DiskfilterTest, ParityLevelsReadWithNoneOneAndTwoMissing)
{
  uint8_t uuid = 1;
  for (const array_spec &a : parity_arrays) {
    SCOPED_TRACE(a.what);
    unsigned tolerate = a.level == 6 ? 2 : 1;
    std::vector<std::vector<unsigned>> cases = {{}};
    for (unsigned i = 0; i < a.n; i++) {
      cases.push_back({i});
      if (tolerate == 2)
        for (unsigned j = i + 1; j < a.n; j++)
          cases.push_back({i, j});
    }
    for (auto &missing : cases) {
      std::string name = "arr" + std::to_string(uuid);
      bytes volume = add_array(a, name, uuid, missing, uuid);
      SCOPED_TRACE("missing " + ::testing::PrintToString(missing));
      expect_volume("md/" + name, volume);
      uuid++;
    }
  }
}

TEST_F(DiskfilterTest, StripedMirrorAndRaid10Layouts)
{
  const array_spec arrays[] = {
      {"raid0", 0, 0, 3, 16, 128},
      {"raid1", 1, 0, 3, 0, 128},
      {"raid10 near 2", 10, 0x0102, 4, 16, 128},
      {"raid10 near 2 over 3", 10, 0x0102, 3, 8, 128},
      {"raid10 far 2", 10, 0x0201, 4, 16, 128},
      {"raid10 offset 2", 10, 0x10201, 3, 16, 128},
      {"raid10 near 2 far 2", 10, 0x0202, 4, 16, 128},
  };
  uint8_t uuid = 100;
  for (const array_spec &a : arrays) {
    SCOPED_TRACE(a.what);
    unsigned copies = a.level == 1 ? a.n : a.level == 10 ? ((a.layout & 0xff) == 1 ? 2 : (a.layout & 0xff)) : 1;
    std::vector<std::vector<unsigned>> cases = {{}};
    if (copies > 1)
      for (unsigned i = 0; i < a.n; i++)
        cases.push_back({i});
    for (auto &missing : cases) {
      std::string name = "s" + std::to_string(uuid);
      bytes volume = add_array(a, name, uuid, missing, uuid);
      SCOPED_TRACE("missing " + ::testing::PrintToString(missing));
      // The size of near-and-far arrays counts only the near copies; the
      // data read here are the part md itself holds.
      expect_volume("md/" + name, volume, a.layout != 0x0202);
      uuid++;
    }
  }
}

// Members with 4096-byte sectors under chunks of a few 512-byte sectors:
// the pieces of a large read start and end inside the members' sectors,
// whose ends come through the members' caches and the rest straight.
TEST_F(DiskfilterTest, MembersWith4096ByteSectors)
{
  const array_spec arrays[] = {
      {"raid0, one-sector chunks", 0, 0, 3, 1, 48},
      {"raid5 left-symmetric, three-sector chunks", 5, 2, 4, 3, 48},
      {"raid6 right-asymmetric, five-sector chunks", 6, 1, 5, 5, 40},
  };
  uint8_t uuid = 80;
  for (const array_spec &a : arrays) {
    SCOPED_TRACE(a.what);
    for (std::vector<unsigned> missing : {std::vector<unsigned>{}, std::vector<unsigned>{1}}) {
      if (a.level == 0 && !missing.empty())
        continue;
      std::string name = "big" + std::to_string(uuid);
      size_t first = disks.size();
      bytes volume = add_array(a, name, uuid, missing, uuid);
      for (size_t i = first; i < disks.size(); i++)
        disks[i]->sector_shift = 12;
      expect_volume("md/" + name, volume, false);
      uuid++;
    }
  }
}

// A request over several chunks lands in the caller's buffer as the members
// read it: each member reads one piece per run of chunks that follow one
// another both on the member and in the request (so a striped set reads
// chunk by chunk, a mirror in one piece), parity is left unread while the
// data can be read, and no read passes the member's transfer limit. The
// pieces of a large request go straight from the members whatever their
// size (a chunk cut by the request's start, chunks below a cache block):
// none fills a cache block of its member to be copied from it.
TEST_F(DiskfilterTest, EachMemberReadsItsRunsOnce)
{
  using reads = std::vector<std::pair<uint64_t, uint64_t>>;  // (member data sector, count)
  struct {
    array_spec a;
    uint32_t transfer_limit;  // 32 KiB units
    uint64_t first, count;    // sectors read from the volume
    std::vector<reads> want;  // per member
  } cases[] = {
      {{"raid0, two stripes on each member", 0, 0, 3, 64, 256}, 0x7fff, 0, 384,
       {{{0, 64}, {64, 64}}, {{0, 64}, {64, 64}}, {{0, 64}, {64, 64}}}},
      {{"raid0, 32 KiB transfers", 0, 0, 3, 128, 256}, 1, 0, 384,
       {{{0, 64}, {64, 64}}, {{0, 64}, {64, 64}}, {{0, 64}, {64, 64}}}},
      {{"raid0, 4 KiB chunks from inside the first", 0, 0, 3, 8, 256}, 0x7fff, 4, 100,
       {{{4, 4}, {8, 8}, {16, 8}, {24, 8}, {32, 8}},
        {{0, 8}, {8, 8}, {16, 8}, {24, 8}},
        {{0, 8}, {8, 8}, {16, 8}, {24, 8}}}},
      {{"raid1, the first member alone", 1, 0, 2, 0, 512}, 0x7fff, 0, 512, {{{0, 512}}, {}}},
      // Rows 0 and 1: P on members 2 and 1; member 0 holds data in both.
      {{"raid5 left-symmetric", 5, 2, 3, 64, 256}, 0x7fff, 0, 256,
       {{{0, 64}, {64, 64}}, {{0, 64}}, {{64, 64}}}},
      // P and Q on members 3 and 0, then 2 and 3: member 3 holds no data.
      {{"raid6 left-symmetric", 6, 2, 4, 64, 256}, 0x7fff, 0, 256,
       {{{64, 64}}, {{0, 64}, {64, 64}}, {{0, 64}}, {}}},
      {{"raid10 near 2", 10, 0x0102, 4, 64, 256}, 0x7fff, 0, 256,
       {{{0, 64}, {64, 64}}, {}, {{0, 64}, {64, 64}}, {}}},
  };
  uint8_t uuid = 50;
  for (auto &c : cases) {
    SCOPED_TRACE(c.a.what);
    std::string name = "runs" + std::to_string(uuid);
    bytes volume = add_array(c.a, name, uuid, {}, uuid);
    uuid++;
    std::vector<vesk_memdisk *> members(disks.end() - c.a.n, disks.end());
    for (vesk_memdisk *m : members)
      m->transfer_limit = c.transfer_limit;
    vesk_disk *d = vesk_disk_open(("md/" + name).c_str());
    ASSERT_NE(d, nullptr) << vesk_errmsg;
    for (vesk_memdisk *m : members)
      m->reads.clear();
    bytes got(c.count * 512);
    ASSERT_EQ(vesk_disk_read(d, c.first, 0, got.size(), got.data()), 0) << vesk_errmsg;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), volume.begin() + c.first * 512));
    for (unsigned i = 0; i < c.a.n; i++) {
      reads want;
      for (auto [at, n] : c.want[i])
        want.emplace_back(header_sectors + at, n);
      EXPECT_EQ(members[i]->reads, want) << "member " << i;
    }
    vesk_disk_close(d);
  }
}

// A sector that fails inside a member's run: the run is read again piece by
// piece, the failing piece from another copy or rebuilt from its row. With
// no other copy the read fails with the member's error.
TEST_F(DiskfilterTest, AFailingSectorInsideARunIsReadAnotherWay)
{
  struct {
    array_spec a;
    std::vector<std::pair<unsigned, uint64_t>> fail;  // (member, data sector)
  } cases[] = {
      {{"raid1", 1, 0, 2, 0, 256}, {{0, 100}}},
      {{"raid10 near 2", 10, 0x0102, 4, 16, 128}, {{0, 40}, {3, 20}}},
      {{"raid5 left-symmetric", 5, 2, 4, 16, 256}, {{1, 50}}},
      // Two failing members in the same row: rebuilt from P and Q.
      {{"raid6 right-asymmetric", 6, 1, 5, 16, 256}, {{0, 30}, {3, 30}}},
      // One-sector chunks: a request of many more pieces than are planned
      // at a time.
      {{"raid5 one-sector chunks", 5, 0, 3, 1, 512}, {{2, 301}}},
  };
  uint8_t uuid = 60;
  for (auto &c : cases) {
    SCOPED_TRACE(c.a.what);
    std::string name = "fail" + std::to_string(uuid);
    bytes volume = add_array(c.a, name, uuid, {}, uuid);
    uuid++;
    size_t first = disks.size() - c.a.n;
    for (auto [member, sector] : c.fail)
      disks[first + member]->fail_sector = header_sectors + sector;
    expect_volume("md/" + name, volume);
  }

  const array_spec r0 = {"raid0", 0, 0, 3, 16, 128};
  add_array(r0, "fail0", 70);
  disks[disks.size() - 2]->fail_sector = header_sectors + 20;
  vesk_disk *d = vesk_disk_open("md/fail0");
  ASSERT_NE(d, nullptr) << vesk_errmsg;
  bytes got(384 * 512);
  EXPECT_EQ(vesk_disk_read(d, 0, 0, got.size(), got.data()), vesk_err_read_failed);
  EXPECT_NE(std::string(vesk_errmsg).find("injected read failure"), std::string::npos)
      << vesk_errmsg;
  vesk_errno = 0;
  vesk_disk_close(d);
}

TEST_F(DiskfilterTest, TooManyMissingOrFailingGivesAClearError)
{
  const array_spec r5 = {"raid5", 5, 2, 4, 16, 256};
  add_array(r5, "gone", 1, {0, 2});
  vesk_disk *d = vesk_disk_open("md/gone");
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_device_unusable);
  EXPECT_STREQ(vesk_errmsg, "diskfilter `md/gone' has too few members: members 0, 2 not found");
  vesk_errno = 0;

  // All members present, but two of them fail their reads: the rebuild of
  // the first failing piece meets the second and reports its error.
  const array_spec r6 = {"raid6", 6, 2, 5, 16, 256};
  add_array(r6, "failing", 2);
  size_t first = disks.size() - r6.n;
  for (unsigned i : {0u, 1u, 2u})
    disks[first + i]->fail_sector = header_sectors;  // the first chunk row
  d = vesk_disk_open("md/failing");
  ASSERT_NE(d, nullptr) << vesk_errmsg;
  char buf[512];
  EXPECT_EQ(vesk_disk_read(d, 0, 0, sizeof(buf), buf), vesk_err_read_failed);
  EXPECT_NE(std::string(vesk_errmsg).find("injected read failure"), std::string::npos)
      << vesk_errmsg;
  vesk_disk_close(d);
}

TEST_F(DiskfilterTest, RebuildWithoutItsModuleNamesTheModule)
{
  const array_spec r5 = {"raid5", 5, 2, 4, 16, 256};
  const array_spec r6 = {"raid6", 6, 2, 4, 16, 256};
  add_array(r5, "five", 1, {0});
  add_array(r6, "six", 2, {0});
  vesk_raid5rec_fini();
  vesk_raid6rec_fini();
  char buf[512];
  // Sector 0 of md/five and sector 32 of md/six lie on member 0.
  for (auto [name, module, sector] :
       {std::tuple{"md/five", "raid5rec", 0}, std::tuple{"md/six", "raid6rec", 32}}) {
    vesk_disk *d = vesk_disk_open(name);
    ASSERT_NE(d, nullptr) << vesk_errmsg;
    EXPECT_EQ(vesk_disk_read(d, sector, 0, sizeof(buf), buf), vesk_err_device_unusable);
    EXPECT_EQ(std::string(vesk_errmsg), std::string("module `") + module + "' isn't loaded");
    vesk_errno = 0;
    vesk_disk_close(d);
  }
  vesk_raid5rec_init();
  vesk_raid6rec_init();
}

TEST_F(DiskfilterTest, MakeRaidSizesAndRefusals)
{
  struct {
    int level, layout;
    uint64_t size;  // 0: refused
  } cases[] = {
      {10, 0x0102, 2000}, {10, 0x0201, 2000}, {0, 0, 4000}, {1, 0, 1000}, {4, 0, 3000},
      {5, 2, 3000},       {6, 2, 2000},       {7, 0, 0},    {10, 0x0100, 0}, {10, 0x0200, 0},
  };
  uint8_t id = 1;
  for (auto &c : cases) {
    SCOPED_TRACE(c.level);
    SCOPED_TRACE(c.layout);
    char *uuid = (char *) vesk_malloc(4);
    memset(uuid, id++, 4);
    vesk_errno = 0;
    vesk_diskfilter_vg *vg = vesk_diskfilter_make_raid(4, uuid, 4, "h:x", 1000, 64, c.layout, c.level);
    if (!c.size) {
      EXPECT_EQ(vg, nullptr);
      EXPECT_EQ(vesk_errno, 0);
      continue;
    }
    ASSERT_NE(vg, nullptr) << vesk_errmsg;
    EXPECT_EQ(vg->lv_list->size, c.size);
  }
  // Zero near or far copies of RAID10 would read nothing and succeed.
  for (int layout : {0x0002, 0x10002}) {
    SCOPED_TRACE(layout);
    char *uuid = (char *) vesk_malloc(4);
    memset(uuid, id++, 4);
    EXPECT_EQ(vesk_diskfilter_make_raid(4, uuid, 4, "x", 1000, 64, layout, 10), nullptr);
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
    EXPECT_STREQ(vesk_errmsg, "invalid segment");
    vesk_errno = 0;
  }
}

std::vector<std::string> listed(int pull)
{
  std::vector<std::string> out;
  for (vesk_disk_dev *dev = vesk_disk_dev_list; dev; dev = dev->next)
    if (dev->id == VESK_DISK_DEVICE_DISKFILTER_ID)
      dev->iterate(
          [](const char *name, void *data) {
            ((std::vector<std::string> *) data)->push_back(name);
            return 0;
          },
          &out, pull);
  return out;
}

TEST_F(DiskfilterTest, NamesAreMadeUniqueAndListedByPull)
{
  const array_spec r1 = {"raid1", 1, 0, 2, 0, 64};
  for (uint8_t u = 1; u <= 3; u++) {
    char *uuid = (char *) vesk_malloc(16);
    memset(uuid, u, 16);
    ASSERT_NE(vesk_diskfilter_make_raid(16, uuid, 2, "host:0", 64, 0, 0, 1), nullptr);
  }
  // None of them has a member yet: a listing names only what opens, and
  // an open says what is missing.
  EXPECT_TRUE(listed(0).empty());
  EXPECT_TRUE(listed(1).empty());
  EXPECT_EQ(vesk_disk_open("md/0_1"), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_device_unusable);
  EXPECT_STREQ(vesk_errmsg, "diskfilter `md/0_1' has too few members: members 0, 1 not found");
  vesk_errno = 0;

  // A member of the second appears: the rescan of pull 2 lists it alone.
  bytes volume = add_array(r1, "ignored", 2, {1});
  EXPECT_EQ(listed(2), (std::vector<std::string>{"md/0_1"}));
  expect_volume("md/0_1", volume);
  expect_volume("mduuid/02020202020202020202020202020202", volume);

  // A name that only shares a prefix is no clash.
  vesk_diskfilter_vg *vg = (vesk_diskfilter_vg *) vesk_zalloc(sizeof(vesk_diskfilter_vg));
  vg->uuid = (char *) vesk_malloc(1);
  vg->uuid[0] = 'a';
  vg->uuid_size = 1;
  vg->extent_size = 1;
  ASSERT_EQ(vesk_diskfilter_vg_register(vg), 0);
  auto add_lv = [](vesk_diskfilter_vg *g, const char *name) {
    auto *lv = (vesk_diskfilter_lv *) vesk_zalloc(sizeof(vesk_diskfilter_lv));
    lv->open_name = vesk_strdup(name);
    lv->vg = g;
    lv->next = g->lv_list;
    g->lv_list = lv;
    return lv;
  };
  add_lv(vg, "lvm/vg-data2");
  vesk_diskfilter_vg *vg2 = (vesk_diskfilter_vg *) vesk_zalloc(sizeof(vesk_diskfilter_vg));
  vg2->uuid = (char *) vesk_malloc(1);
  vg2->uuid[0] = 'b';
  vg2->uuid_size = 1;
  vg2->extent_size = 1;
  vesk_diskfilter_lv *data = add_lv(vg2, "lvm/vg-data");
  ASSERT_EQ(vesk_diskfilter_vg_register(vg2), 0);
  EXPECT_STREQ(data->open_name, "lvm/vg-data");
}

TEST_F(DiskfilterTest, MemberOnAPartitionReplacesTheWholeDisk)
{
  // The header sits in sector 0 of the disk and of its first MBR partition;
  // the partition, smaller, wins, and its data are the ones read.
  const array_spec r1 = {"raid1", 1, 0, 1, 0, 64};
  member_header h{};
  memset(h.uuid, 7, 16);
  h.level = 1;
  h.count = 1;
  h.member_size = 64;
  h.data_start = 1;
  h.name = "part";
  bytes disk(2048 * 512);
  bytes head = header_sector(h);
  memcpy(disk.data(), head.data(), 446);
  uint8_t *e = &disk[446];
  e[4] = 0x83;
  vesk_put_le32(e + 8, 1024);
  vesk_put_le32(e + 12, 128);
  disk[510] = 0x55;
  disk[511] = 0xaa;
  memcpy(&disk[1024 * 512], head.data(), 512);
  bytes want = random_bytes(64 * 512, 9);
  memcpy(&disk[1025 * 512], want.data(), want.size());
  disks.push_back(vesk_memdisk_add("pdisk", disk.data(), disk.size()));
  (void) r1;

  expect_volume("md/part", want);
  vesk_diskfilter_vg *vg = vesk_diskfilter_get_vg_by_uuid(16, (const char *) bytes(16, 7).data());
  ASSERT_NE(vg, nullptr);
  EXPECT_EQ(vg->pv_list->partition_start, 1024u);
  EXPECT_EQ(vg->pv_list->partition_size, 128u);
  EXPECT_EQ(vg->pv_list->data_start, 1025u);
  ASSERT_NE(vg->pv_list->partmap_names, nullptr);
  EXPECT_STREQ(vg->pv_list->partmap_names[0], "msdos");
  EXPECT_EQ(vg->pv_list->partmap_names[1], nullptr);
  EXPECT_STREQ(vg->driver->name, "testraid");

  vesk_disk *part = vesk_disk_open("pdisk,msdos1");
  ASSERT_NE(part, nullptr);
  vesk_diskfilter_vg *found = nullptr;
  EXPECT_EQ(vesk_diskfilter_get_pv_from_disk(part, &found), vg->pv_list);
  EXPECT_EQ(found, vg);
  vesk_disk_close(part);
  vesk_disk *whole = vesk_disk_open("pdisk");
  EXPECT_EQ(vesk_diskfilter_get_pv_from_disk(whole, nullptr), nullptr);
  vesk_disk_close(whole);
}

TEST_F(DiskfilterTest, WritesAreRefusedAndUnknownNamesFail)
{
  const array_spec r0 = {"raid0", 0, 0, 2, 16, 64};
  add_array(r0, "w", 3);
  vesk_disk *d = vesk_disk_open("md/w");
  ASSERT_NE(d, nullptr);
  char buf[512] = {};
  EXPECT_EQ(d->dev->write(d, 0, 1, buf), vesk_err_unsupported);
  EXPECT_STREQ(vesk_errmsg, "diskfilter writes are not supported");
  EXPECT_STREQ(d->dev->volume_driver_name(d), "testraid");
  vesk_disk_member *m = d->dev->members(d);
  int count = 0;
  while (m) {
    vesk_disk_member *next = m->next;
    count++;
    vesk_free(m);
    m = next;
  }
  EXPECT_EQ(count, 2);
  vesk_disk_close(d);
  vesk_errno = 0;
  EXPECT_EQ(vesk_disk_open("md/9"), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_no_device);
}

// Groups built by hand through the layer's builders: every refusal of
// registration, of the driver's open and of a read names its reason.
class HandGroupTest : public DiskfilterTest {
 protected:
  // One member and one volume "lvm/hand" of one linear segment of `nodes`
  // nodes on that member (16 sectors, stripe 8), not registered.
  static vesk_diskfilter_vg_ptr group(unsigned nodes = 1)
  {
    vesk_diskfilter_vg_ptr vg(static_cast<vesk_diskfilter_vg *>(vesk_zalloc(sizeof(vesk_diskfilter_vg))));
    vg->uuid = vesk_strdup("hand");
    vg->uuid_size = 4;
    vg->extent_size = 1;
    vesk_diskfilter_pv *pv = vesk_diskfilter_add_pv(vg.get());
    pv->name = vesk_strdup("pv0");
    auto *lv = static_cast<vesk_diskfilter_lv *>(vesk_zalloc(sizeof(vesk_diskfilter_lv)));
    vg->lv_list = lv;
    lv->vg = vg.get();
    lv->open_name = vesk_strdup("lvm/hand");
    lv->visible = 1;
    lv->size = 16;
    EXPECT_EQ(vesk_diskfilter_alloc_segments(lv, 1), 0);
    vesk_diskfilter_segment *seg = lv->segments;
    seg->extent_count = 16;
    seg->stripe_size = 8;
    EXPECT_EQ(vesk_diskfilter_alloc_nodes(seg, nodes), 0);
    for (unsigned n = 0; n < nodes; n++)
      seg->nodes[n].pv = pv;
    return vg;
  }
  static vesk_diskfilter_segment *segment(vesk_diskfilter_vg *vg) { return vg->lv_list->segments; }
};

TEST_F(HandGroupTest, RegistrationRefusalsNameTheirReason)
{
  struct {
    const char *what;
    void (*edit)(vesk_diskfilter_vg *vg);
    int code;
    const char *message;
  } cases[] = {
      {"no extent size", [](vesk_diskfilter_vg *vg) { vg->extent_size = 0; },
       vesk_err_read_failed, "invalid volume"},
      // (One node alone would get the default stripe.)
      {"striped without stripe size",
       [](vesk_diskfilter_vg *vg) {
         vesk_diskfilter_segment *seg = segment(vg);
         seg->stripe_size = 0;
         vesk_diskfilter_append_node(seg)->pv = seg->nodes[0].pv;
       },
       vesk_err_fs_invalid, "invalid segment"},
      {"no nodes",
       [](vesk_diskfilter_vg *vg) {
         vesk_free(segment(vg)->nodes);
         segment(vg)->nodes = nullptr;
         segment(vg)->node_count = segment(vg)->node_room = 0;
       },
       vesk_err_fs_invalid, "invalid segment"},
      {"RAID5 of one node", [](vesk_diskfilter_vg *vg) { segment(vg)->kind = VESK_DISKFILTER_RAID5; },
       vesk_err_fs_invalid, "invalid segment"},
      {"RAID10 without near copies",
       [](vesk_diskfilter_vg *vg) {
         segment(vg)->kind = VESK_DISKFILTER_RAID10;
         segment(vg)->layout = 0x0100;
       },
       vesk_err_fs_invalid, "invalid segment"},
      {"RAID10 with more near copies than nodes",
       [](vesk_diskfilter_vg *vg) {
         segment(vg)->kind = VESK_DISKFILTER_RAID10;
         segment(vg)->layout = 0x0102;
       },
       vesk_err_fs_invalid, "invalid segment"},
      {"unknown kind", [](vesk_diskfilter_vg *vg) { segment(vg)->kind = 7; }, vesk_err_unsupported,
       "unsupported RAID level 7"},
      {"node naming nothing",
       [](vesk_diskfilter_vg *vg) {
         segment(vg)->nodes[0].pv = nullptr;
         segment(vg)->nodes[0].name = vesk_strdup("ghost");
       },
       vesk_err_no_device, "unknown node 'ghost'"},
      {"volume built on itself",
       [](vesk_diskfilter_vg *vg) {
         segment(vg)->nodes[0].pv = nullptr;
         segment(vg)->nodes[0].lv = vg->lv_list;
       },
       vesk_err_fs_invalid, "volumes nested too deep: depth 33, limit 32"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vesk_diskfilter_vg_ptr vg = group();
    c.edit(vg.get());
    vesk_errno = 0;
    int err = vesk_diskfilter_vg_register(vg.get());
    EXPECT_EQ(err, c.code);
    EXPECT_STREQ(vesk_errmsg, c.message);
    // Refused, the group is still ours and the owner frees it whole;
    // taken, it is the layer's.
    if (err == 0)
      vg.release();
  }
  vesk_errno = 0;
}

TEST_F(HandGroupTest, OpenAndReadRefusalsNameTheirReason)
{
  // Registered, but its member never found: not openable, saying why.
  vesk_diskfilter_vg_ptr vg = group();
  vg->lv_list->size = 32;  // the segment covers 16 sectors only
  ASSERT_EQ(vesk_diskfilter_vg_register(vg.get()), 0) << vesk_errmsg;
  vesk_diskfilter_vg *held = vg.release();
  vesk_disk_dev *dev = nullptr;
  for (vesk_disk_dev *d = vesk_disk_dev_list; d; d = d->next)
    if (d->id == VESK_DISK_DEVICE_DISKFILTER_ID)
      dev = d;
  ASSERT_NE(dev, nullptr);
  vesk_disk disk{};
  for (const char *name : {"hd0", "md/none"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dev->open(name, &disk), vesk_err_no_device);
    EXPECT_EQ(std::string(vesk_errmsg), std::string("unknown DISKFILTER device ") + name);
    vesk_errno = 0;
  }
  EXPECT_EQ(dev->open("lvm/hand", &disk), vesk_err_device_unusable);
  EXPECT_STREQ(vesk_errmsg, "diskfilter `lvm/hand' has too few members: member pv0 not found");
  vesk_errno = 0;

  // The member appears: reads past the segment, and reads through a node
  // whose member is gone again, say why they fail.
  bytes member(64 * 512, 0x5a);
  disks.push_back(vesk_memdisk_add("handpv", member.data(), member.size()));
  held->pv_list->disk = vesk_disk_open("handpv");
  ASSERT_EQ(dev->open("lvm/hand", &disk), 0) << vesk_errmsg;
  char buf[512];
  EXPECT_EQ(dev->read(&disk, 15, 1, buf), 0) << vesk_errmsg;
  EXPECT_EQ((uint8_t) buf[0], 0x5a);
  EXPECT_EQ(dev->read(&disk, 16, 1, buf), vesk_err_read_failed);
  EXPECT_STREQ(vesk_errmsg, "incorrect segment");
  vesk_disk_close(held->pv_list->disk);
  held->pv_list->disk = nullptr;
  EXPECT_EQ(dev->read(&disk, 0, 1, buf), vesk_err_no_device);
  EXPECT_STREQ(vesk_errmsg, "physical volume pv0 not found");
  vesk_errno = 0;
}

TEST(DiskfilterBuilders, AppendedRoomStaysZeroedAndIsFreedWhole)
{
  auto *lv = static_cast<vesk_diskfilter_lv *>(vesk_zalloc(sizeof(vesk_diskfilter_lv)));
  vesk_diskfilter_lv_ptr owner(lv);
  for (unsigned s = 0; s < 9; s++) {
    vesk_diskfilter_segment *seg = vesk_diskfilter_append_segment(lv);
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(seg->nodes, nullptr);
    for (unsigned n = 0; n <= s * 3; n++) {
      vesk_diskfilter_node *node = vesk_diskfilter_append_node(seg);
      ASSERT_NE(node, nullptr);
      EXPECT_TRUE(node->name == nullptr && node->pv == nullptr && node->lv == nullptr);
      node->name = vesk_strdup("n");
    }
    EXPECT_EQ(seg->node_count, s * 3 + 1);
    EXPECT_GE(seg->node_room, seg->node_count);
  }
  EXPECT_EQ(lv->segment_count, 9u);
  EXPECT_EQ(lv->segment_room, 16u);
  // The room past each count is zero, so the freeing rule (up to the room)
  // meets only names this test set; LeakSanitizer checks the rest.
  EXPECT_EQ(lv->segments[12].nodes, nullptr);
  EXPECT_EQ(vesk_diskfilter_alloc_nodes(&lv->segments[12], 0), vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "invalid segment: node count 0");
  vesk_errno = 0;
}

// Volumes Linux's own drivers wrote (tests/fixtures/kernelvolumes: md
// arrays of every level and layout, LVM striped in two segments and linear
// across two members), each holding a pattern whose every 16 bytes name
// their own offset, in the volume or in a GPT partition on it that starts
// inside a chunk. Reads at odd offsets across many chunks, large ones
// (straight from the members) and small ones (through the sector cache),
// with every tolerable set of members missing, give the bytes the kernel's
// device read.
class KernelVolumeTest : public VolumeSetTest,
                         public ::testing::WithParamInterface<std::string> {};

bytes offset_pattern(size_t size)
{
  bytes out;
  out.reserve(size + 16);
  for (size_t at = 0; at < size; at += 16) {
    char record[32];
    snprintf(record, sizeof record, "%015zx\n", at);
    out.insert(out.end(), record, record + 16);
  }
  out.resize(size);
  return out;
}

TEST_P(KernelVolumeTest, PatternReadsAtOddOffsetsWithMembersMissing)
{
  vesk_volume_set s = vesk_read_volume_set(GetParam());
  ASSERT_GT(s.pattern_size, 0u);
  const bytes want = offset_pattern(s.pattern_size);
  vesk_test_sha256 sha;
  sha.update(want.data(), want.size());
  ASSERT_EQ(sha.hex(), s.pattern_sha256) << "the kernel read other bytes";
  const size_t size = want.size();

  std::vector<std::set<unsigned>> missing = {{}};
  for (unsigned i = 0; s.tolerate >= 1 && i < s.members(); i++)
    missing.push_back({i});
  for (unsigned i = 0; s.tolerate >= 2 && i < s.members(); i++)
    for (unsigned j = i + 1; j < s.members(); j++)
      missing.push_back({i, j});
  // (offset, length): the whole, then odd places that start and end inside
  // chunks and sectors, large and small.
  const std::pair<size_t, size_t> spans[] = {
      {0, size}, {12345, 300001}, {4095, 4097}, {511, 1}, {8191, 65537},
      {1, 32768}, {size - 70004, 70001}, {16383, 32769}, {100000, 20000},
  };
  for (auto &skip : missing) {
    SCOPED_TRACE("missing " + ::testing::PrintToString(skip));
    reset();
    attach(s, skip);
    std::string name = s.volume + (s.partition.empty() ? "" : "," + s.partition);
    vesk_disk *d = vesk_disk_open(name.c_str());
    ASSERT_NE(d, nullptr) << vesk_errmsg;
    ASSERT_GE(vesk_disk_native_sectors(d) * 512, size);
    for (auto [at, len] : spans) {
      bytes got(len, 0xee);
      ASSERT_EQ(vesk_disk_read(d, at / 512, at % 512, len, got.data()), 0)
          << vesk_errmsg << " at " << at;
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + (long) at))
          << at << " +" << len;
    }
    vesk_disk_close(d);
  }
}

INSTANTIATE_TEST_SUITE_P(KernelVolumes, KernelVolumeTest,
                         ::testing::ValuesIn(vesk_volume_sets("kernelvolumes",
                                                              ".pattern-manifest")),
                         vesk_volume_set_param_name);

}  // namespace
