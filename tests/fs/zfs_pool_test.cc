// ZFS below the file system: pools made by zfs-fuse (single device,
// mirror, RAID-Z 1 to 3, two top-level vdevs) mounted from each of their
// devices, their objects and ZAP entries compared with what zdb -dddd
// reports (tests/fixtures/zfs/make_images.py writes NAME.objects), their
// files read block by block, and RAID-Z and mirror sets read with members
// missing or damaged.
#include <gtest/gtest.h>

#include <vesk/byteorder.h>
#include <vesk/device.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/mm.h>

#include "../fixtures/fixture.h"
#include "../fixtures/image.h"
#include "../fixtures/sha256.h"
#include "../fixtures/capture.h"
#include "hostdisk.h"
#include "zfs_test.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vesk::zfs;

struct pool_objects {
  std::string name;
  std::vector<std::string> members;
  unsigned tolerate = 0;
  std::string guid;
  std::vector<std::pair<std::string, uint64_t>> datasets;
  struct object {
    uint64_t ds, obj;
    unsigned type, levels;
    uint64_t dblk;
  };
  std::vector<object> objects;
  std::map<std::pair<uint64_t, uint64_t>, std::map<std::string, uint64_t>> entries;
  struct file {
    uint64_t ds, obj, size;
    std::string sha;
  };
  std::vector<file> files;
};

// With `members_only`, only the member and tolerate lines are read: the
// test lists are built from those in every process that runs a test, and
// the big listings would cost each one a fraction of a second (seconds under
// an emulator).
pool_objects load_pool(const std::string &path, bool members_only = false)
{
  pool_objects p;
  p.name = std::filesystem::path(path).stem();
  std::istringstream in(vesk_fixture_text("zfs/" + p.name + ".objects"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    if (members_only && line.rfind("member\t", 0) != 0 && line.rfind("tolerate\t", 0) != 0)
      continue;
    auto f = vesk_split_tabs(line);
    if (f[0] == "member")
      p.members.push_back("zfs/" + f[1]);
    else if (f[0] == "tolerate")
      p.tolerate = (unsigned) std::stoul(f[1]);
    else if (f[0] == "guid")
      p.guid = f[1];
    else if (f[0] == "dataset")
      p.datasets.emplace_back(f[1], std::stoull(f[2]));
    else if (f[0] == "object")
      p.objects.push_back({std::stoull(f[1]), std::stoull(f[2]), (unsigned) std::stoul(f[3]),
                           (unsigned) std::stoul(f[4]), std::stoull(f[5])});
    else if (f[0] == "entry")
      p.entries[{std::stoull(f[1]), std::stoull(f[2])}][f[4]] = std::stoull(f[3]);
    else if (f[0] == "file")
      p.files.push_back({std::stoull(f[1]), std::stoull(f[2]), std::stoull(f[3]), f[4]});
  }
  return p;
}

// The pools whose listing passes `keep`, sorted by name.
std::vector<std::string> pools(bool (*keep)(const pool_objects &))
{
  std::vector<std::string> out;
  for (auto &e : std::filesystem::directory_iterator(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/zfs"))
    if (e.path().extension() == ".objects" && keep(load_pool(e.path(), true)))
      out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

using device_ptr = vesk_test_device_ptr;
using pool_ptr = vesk_test_pool_ptr;

std::string disk_name(size_t k)
{
  return "hd" + std::to_string(k);
}

// The meta-dnode of a dataset's object set (0: the MOS).
int objset_of(zfs_pool *pool, uint64_t ds, zfs_object *out)
{
  if (ds == 0) {
    *out = pool->mos;
    return 0;
  }
  zfs_object dsobj;
  int err = zfs_object_get(&pool->mos, ds, ot_dsl_dataset, &dsobj, pool);
  if (err)
    return err;
  const uint8_t *bonus;
  size_t len;
  if (!dnode_bonus(&dsobj, &bonus, &len) || len < 256)
    return -1;
  uint8_t *osp;
  size_t size;
  err = zio_read(bonus + 128, dsobj.little, &osp, &size, pool);
  if (err)
    return err;
  memcpy(out->dnode, osp, dnode_size);
  out->little = bp_little(bonus + 128, dsobj.little);
  vesk_free(osp);
  return 0;
}

// The file object's first `size` bytes, block by block; its SHA-256.
std::string file_sha(zfs_pool *pool, const zfs_object *mdn, uint64_t obj, uint64_t size)
{
  zfs_object f;
  if (zfs_object_get(mdn, obj, ot_plain_file, &f, pool))
    return std::string("error: ") + vesk_errmsg;
  const uint64_t bs = dnode_block_size(&f);
  vesk_test_sha256 sha;
  for (uint64_t at = 0, blk = 0; at < size; at += bs, blk++) {
    uint8_t *buf;
    size_t got;
    if (zfs_object_block_read(&f, blk, &buf, nullptr, &got, pool))
      return std::string("error: ") + vesk_errmsg;
    size_t take = (size_t) std::min<uint64_t>(bs, size - at);
    if (got < take) {
      vesk_free(buf);
      return "short block";
    }
    sha.update(buf, take);
    vesk_free(buf);
  }
  return sha.hex();
}

int collect_entry(const char *name, uint64_t value, void *data)
{
  (*(std::map<std::string, uint64_t> *) data)[name] = value;
  return 0;
}

class ZfsPool : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override
  {
    vesk_errno = 0;
    p = load_pool(GetParam());
    ASSERT_FALSE(p.members.empty());
  }
  void TearDown() override
  {
    vesk_hostdisk_detach_all();
    vesk_errno = 0;
  }
  // Attaches every member but those in `missing`, as hdK for member K.
  void attach(const std::set<size_t> &missing = {})
  {
    vesk_hostdisk_detach_all();
    for (size_t k = 0; k < p.members.size(); k++) {
      if (missing.count(k))
        continue;
      std::string image = vesk_fixture_image(p.members[k]);
      ASSERT_EQ(vesk_hostdisk_attach(disk_name(k).c_str(), image.c_str()), 0);
    }
  }
  pool_ptr mount(size_t k)
  {
    dev.reset(vesk_device_open(disk_name(k).c_str()));
    if (!dev)
      return nullptr;
    return pool_ptr(zfs_pool_mount(dev.get()));
  }
  // Every file of the listing read and compared; the failures' text.
  void expect_files(zfs_pool *pool)
  {
    std::map<uint64_t, zfs_object> sets;
    for (auto &f : p.files) {
      SCOPED_TRACE("dataset " + std::to_string(f.ds) + " object " + std::to_string(f.obj));
      if (!sets.count(f.ds)) {
        zfs_object mdn;
        ASSERT_EQ(objset_of(pool, f.ds, &mdn), 0) << vesk_errmsg;
        sets[f.ds] = mdn;
      }
      EXPECT_EQ(file_sha(pool, &sets[f.ds], f.obj, f.size), f.sha);
      vesk_errno = 0;
    }
  }
  pool_objects p;
  device_ptr dev;
};

TEST_P(ZfsPool, ObjectsAsZdbReportsThem)
{
  attach();
  pool_ptr pool = mount(0);
  ASSERT_TRUE(pool) << vesk_errmsg;
  char guid[17];
  snprintf(guid, sizeof guid, "%016llx", (unsigned long long) pool->guid);
  EXPECT_EQ(guid, p.guid);
  std::map<uint64_t, zfs_object> sets;
  for (auto &[name, id] : p.datasets) {
    SCOPED_TRACE(name);
    ASSERT_EQ(objset_of(pool.get(), id, &sets[id]), 0) << vesk_errmsg;
  }
  for (auto &o : p.objects) {
    SCOPED_TRACE("dataset " + std::to_string(o.ds) + " object " + std::to_string(o.obj));
    zfs_object obj;
    ASSERT_EQ(zfs_object_get(&sets[o.ds], o.obj, 0, &obj, pool.get()), 0) << vesk_errmsg;
    EXPECT_EQ(dnode_type(&obj), o.type);
    EXPECT_EQ(obj.dnode[dn_nlevels], o.levels);
    EXPECT_EQ(dnode_block_size(&obj), o.dblk);
    auto want = p.entries.find({o.ds, o.obj});
    if (want == p.entries.end())
      continue;
    std::map<std::string, uint64_t> got;
    EXPECT_EQ(zfs_zap_iterate_u64(&obj, collect_entry, pool.get(), &got), 0);
    EXPECT_EQ(vesk_errno, 0) << vesk_errmsg;
    // Directory entries carry the entry's type in their top bits.
    if (o.type == ot_directory) {
      for (auto &e : got)
        e.second &= (1ull << 48) - 1;
    }
    EXPECT_EQ(got, want->second);
    // And by name, through the hash of fat ZAPs; every seventh of a big one.
    size_t i = 0;
    for (auto &[name, value] : want->second) {
      if (want->second.size() > 50 && i++ % 7)
        continue;
      uint64_t v = 0;
      ASSERT_EQ(zfs_zap_lookup(&obj, name.c_str(), &v, pool.get(), 0), 0) << name << ": " << vesk_errmsg;
      EXPECT_EQ(o.type == ot_directory ? v & ((1ull << 48) - 1) : v, value) << name;
    }
  }
  expect_files(pool.get());
}

class ZfsPoolSet : public ZfsPool {};
class ZfsPoolRedundant : public ZfsPool {};

// Mounted from any member, the pool finds its other devices when a read
// needs them.
TEST_P(ZfsPoolSet, MountsFromEveryMember)
{
  attach();
  for (size_t k = 0; k < p.members.size(); k++) {
    SCOPED_TRACE(disk_name(k));
    pool_ptr pool = mount(k);
    ASSERT_TRUE(pool) << vesk_errmsg;
    expect_files(pool.get());
  }
}

// Every choice of as many missing members as the layout tolerates reads
// the same files; one more missing is an error, not wrong data.
TEST_P(ZfsPoolRedundant, ReadsWithMembersMissing)
{
  const size_t n = p.members.size();
  std::vector<bool> pick(n, false);
  std::fill(pick.end() - p.tolerate, pick.end(), true);
  do {
    std::set<size_t> missing;
    for (size_t k = 0; k < n; k++)
      if (pick[k])
        missing.insert(k);
    std::string which;
    for (size_t k : missing)
      which += " " + disk_name(k);
    SCOPED_TRACE("missing" + which);
    attach(missing);
    size_t first = 0;
    while (missing.count(first))
      first++;
    pool_ptr pool = mount(first);
    ASSERT_TRUE(pool) << vesk_errmsg;
    expect_files(pool.get());
  } while (std::next_permutation(pick.begin(), pick.end()));

  if (n > p.tolerate + 1) {
    std::set<size_t> missing;
    for (size_t k = 1; k <= p.tolerate + 1; k++)
      missing.insert(k);
    attach(missing);
    pool_ptr pool = mount(0);
    // The largest file spans every column: somewhere on the way to it a
    // read must fail.
    auto &f = p.files.back();
    zfs_object mdn;
    bool failed = !pool || objset_of(pool.get(), f.ds, &mdn) != 0
                  || file_sha(pool.get(), &mdn, f.obj, f.size).substr(0, 6) == "error:";
    EXPECT_TRUE(failed);
    EXPECT_NE(vesk_errno, 0);
  }
}

// The first member's data area damaged, its labels still readable, and
// that member named: every block it gives fails its checksum, and the
// others (the mirror's other side, RAID-Z parity) give the data.
TEST_P(ZfsPoolRedundant, DamagedMemberNamedFirst)
{
  attach({0});
  std::vector<unsigned char> bytes = vesk_fixture_bytes(p.members[0]);
  const size_t back_labels = 512 * 1024, front = 4 * 1024 * 1024;
  ASSERT_GT(bytes.size(), front + back_labels);
  for (size_t at = front; at < bytes.size() - back_labels; at++)
    bytes[at] ^= 0x5A;
  vesk_memdisk *mem = vesk_memdisk_add(disk_name(0).c_str(), bytes.data(), bytes.size());
  {
    pool_ptr pool = mount(0);
    EXPECT_TRUE(pool) << vesk_errmsg;
    if (pool)
      expect_files(pool.get());
  }
  dev.reset();
  vesk_memdisk_remove(mem);
}

class ZfsPoolStriped : public ZfsPool {};

// A member missing from a stripe is looked for once per mount, not again
// for every block that lies on it: each look reads the labels of every
// device of the system (here one of another pool).
TEST_P(ZfsPoolStriped, MissingMemberSoughtOncePerMount)
{
  attach({1});
  std::vector<unsigned char> other = vesk_fixture_bytes("zfs/gen-le-0.img.zst");
  vesk_memdisk *mem = vesk_memdisk_add("hd9", other.data(), other.size());
  vesk_env_set("debug", "zfs");
  std::string trace;
  {
    vesk_console_capture out;
    pool_ptr pool = mount(0);
    ASSERT_TRUE(pool) << vesk_errmsg;
    size_t failed = 0;
    for (auto &f : p.files) {
      zfs_object mdn;
      if (objset_of(pool.get(), f.ds, &mdn) != 0
          || file_sha(pool.get(), &mdn, f.obj, f.size).rfind("error", 0) == 0)
        failed++;
      vesk_errno = 0;
    }
    EXPECT_GT(failed, 0u);
    trace = out.take();
  }
  vesk_env_unset("debug");
  vesk_memdisk_remove(mem);
  size_t scans = 0;
  for (size_t at = 0; (at = trace.find("label 0: another zpool", at)) != std::string::npos; at++)
    scans++;
  EXPECT_EQ(scans, 1u);
}

std::string test_name(const ::testing::TestParamInfo<std::string> &info)
{
  std::string n = std::filesystem::path(info.param).stem();
  for (auto &c : n)
    if (!isalnum((unsigned char) c))
      c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ZfsPool,
                         ::testing::ValuesIn(pools([](const pool_objects &) { return true; })),
                         test_name);
INSTANTIATE_TEST_SUITE_P(Fixtures, ZfsPoolSet, ::testing::ValuesIn(pools([](const pool_objects &p) {
                           return p.members.size() > 1;
                         })),
                         test_name);
INSTANTIATE_TEST_SUITE_P(Fixtures, ZfsPoolStriped,
                         ::testing::ValuesIn(pools([](const pool_objects &p) {
                           return p.members.size() > 1 && p.tolerate == 0;
                         })),
                         test_name);
INSTANTIATE_TEST_SUITE_P(Fixtures, ZfsPoolRedundant,
                         ::testing::ValuesIn(pools([](const pool_objects &p) {
                           return p.tolerate > 0;
                         })),
                         test_name);

}  // namespace
