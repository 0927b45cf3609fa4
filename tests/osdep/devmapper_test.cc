// Device-mapper lookups over a scripted libdevmapper (fake_devmapper.cc):
// this machine's kernel may have no device-mapper at all.
#include <gtest/gtest.h>

#include <vesk/devmapper.h>
#include <vesk/err.h>
#include <vesk/mm.h>

#include "fake_devmapper.h"

#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The one major the fake reports as device-mapper; every node registered through add() uses it, so
// a node under any other major, such as 8, must never count as mapped.
constexpr uint32_t dm_major = 253;
// Each uuid half is 32 characters; the expected names show them regrouped 6-4-4-4-4-4-6 with
// dashes, giving 38 characters each.
const std::string vg = "VVVVVVvvvvWWWWwwwwXXXXxxxxYYYYYY";
const std::string lv = "LLLLLLllllMMMMmmmmNNNNnnnnOOOOOO";
const std::string luks = "0123456789abcdef0123456789abcdef";

// Turns a returned string into a std::string and frees it with vesk_free, mapping null to "(null)"
// so an absent result can sit in the same expectation tables as real ones.
std::string take(char *text)
{
  std::string out = text ? text : "(null)";
  vesk_free(text);
  return out;
}

// A /dev block device that really exists, for the lookups that search /dev.
bool some_dev_block_device(uint32_t *maj, uint32_t *min)
{
  // Returns the first block device under /dev, or false if there is none or /dev cannot be opened;
  // lstat keeps symlinks from counting as devices.
  DIR *d = opendir("/dev");
  if (!d)
    return false;
  bool found = false;
  while (struct dirent *e = readdir(d)) {
    struct stat st;
    std::string p = std::string("/dev/") + e->d_name;
    if (lstat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      *maj = major(st.st_rdev);
      *min = minor(st.st_rdev);
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

// SetUp clears the scripted library and makes a fresh scratch directory for device nodes; TearDown
// removes it and requires that every dependency tree created was freed and every task created was
// destroyed.
class DeviceMapper : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override
  {
    fake_dm::reset();
    fake_dm::state().dm_majors = {dm_major};
    char tmpl[] = "/tmp/vesk-dm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    vesk_errno = 0;
  }
  void TearDown() override
  {
    system(("rm -rf '" + dir + "'").c_str());
    EXPECT_EQ(fake_dm::state().trees_created, fake_dm::state().trees_freed);
    EXPECT_EQ(fake_dm::state().task_creates, fake_dm::state().tasks_destroyed);
  }
  // A block device node with that number, under the scratch directory.
  std::string node(uint32_t maj, uint32_t min)
  {
    // The file name carries the device numbers, so two calls with the same pair reuse the same
    // path; a failed mknod yields "", which NODE_OR_SKIP turns into a skip.
    std::string p = dir + "/n" + std::to_string(maj) + "_" + std::to_string(min);
    if (mknod(p.c_str(), S_IFBLK | 0600, makedev(maj, min)) != 0)
      return "";
    return p;
  }
  void add(uint32_t min, const std::string &uuid, const std::string &type = "",
           const std::string &params = "")
  {
    // Registers what the fake answers for dm_major:min, namely the uuid, target type and table
    // parameters, with no children.
    fake_dm::state().nodes[{dm_major, min}] = fake_dm::node{uuid, type, params, {}};
  }
};

// Declares var as the node's path and skips the whole test when the node cannot be made; nodes
// made afterwards with node() go unchecked.
#define NODE_OR_SKIP(var, maj, min)                                   \
  std::string var = node(maj, min);                                   \
  if (var.empty())                                                    \
    GTEST_SKIP() << "cannot make block device nodes here (mknod)";

TEST_F(DeviceMapper, KindsAndNames)
{
  add(1, "LVM-" + vg + lv);
  add(2, "CRYPT-LUKS1-" + luks + "-cryptroot");
  add(3, "CRYPT-PLAIN-swap");
  add(4, "");
  add(5, "LVM-" + vg);  // too short for the volume's own uuid
  add(6, "LVM-short");
  NODE_OR_SKIP(lvm, dm_major, 1);
  std::string luks_node = node(dm_major, 2), plain = node(dm_major, 3), none = node(dm_major, 4),
              half = node(dm_major, 5), tiny = node(dm_major, 6), other = node(8, 1);

  const std::string dashed_vg = "VVVVVV-vvvv-WWWW-wwww-XXXX-xxxx-YYYYYY";
  const std::string dashed_lv = "LLLLLL-llll-MMMM-mmmm-NNNN-nnnn-OOOOOO";
  struct {
    std::string path;
    int kind;
    std::string name, vg_uuid;
  } cases[] = {
      {lvm, 1, "lvmid/" + dashed_vg + "/" + dashed_lv, dashed_vg},
      {luks_node, 3, "cryptouuid/" + luks, "(null)"},
      {plain, 0, "(null)", "(null)"},
      {none, 0, "(null)", "(null)"},
      {half, 1, "(null)", dashed_vg},
      {tiny, 1, "(null)", "(null)"},
      {other, 0, "(null)", "(null)"},
      {dir + "/does-not-exist", 0, "(null)", "(null)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(vesk_util_get_dm_abstraction(c.path.c_str()), c.kind);
    EXPECT_EQ(take(vesk_util_get_devmapper_vesk_dev(c.path.c_str())), c.name);
    EXPECT_EQ(take(vesk_util_get_vg_uuid(c.path.c_str())), c.vg_uuid);
  }
  // 83 is "lvmid/" (6) plus 38, one slash, and 38 again.
  EXPECT_EQ(take(vesk_util_get_devmapper_vesk_dev(lvm.c_str())).size(), 83u);
}

TEST_F(DeviceMapper, LinearChains)
{
  // 253:10 linear over 8:1 at 2048; 253:11 linear over 253:10 at 100;
  // 253:12 over an LVM volume 253:13; striped, crypt and malformed tables.
  add(10, "CRYPT-LUKS1-x-y", "linear", "8:1 2048");
  add(11, "", "linear", "253:10 100");
  add(13, "LVM-" + vg + lv, "linear", "8:2 0");
  add(12, "", "linear", "253:13 7");
  add(14, "", "striped", "2 128 8:1 0 8:2 0");
  add(15, "", "crypt", "aes-xts-plain64 - 0 8:3 4096");
  add(16, "", "linear", "8:x 10");
  add(17, "", "linear", "8:1");
  add(18, "", "linear", "253:18 1");  // maps onto itself
  add(19, "mpath-abc", "linear", "8:1 0");

  struct {
    uint32_t minor;
    int result;
    uint32_t maj, min;
    uint64_t start;
  } cases[] = {
      {10, 1, 8, 1, 2048}, {11, 1, 8, 1, 2148}, {12, 1, 253, 13, 7}, {13, 0, 0, 0, 0},
      {14, 0, 0, 0, 0},    {15, 0, 0, 0, 0},    {16, 0, 0, 0, 0},    {17, 0, 0, 0, 0},
      {19, 0, 0, 0, 0},    {99, 0, 0, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.minor);
    uint32_t maj = 0, min = 0;
    uint64_t start = 0;
    vesk_errno = 0;
    EXPECT_EQ(vesk_util_get_dm_node_linear_info(makedev(dm_major, c.minor), &maj, &min, &start),
              c.result);
    // Checked for every case, so a failed parse must not set vesk_errno either.
    EXPECT_EQ(vesk_errno, 0) << "a malformed table leaves no error behind";
    EXPECT_EQ(maj, c.maj);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(start, c.start);
  }
  // Outputs may be left out; a node mapping onto itself still ends.
  EXPECT_EQ(vesk_util_get_dm_node_linear_info(makedev(dm_major, 10), nullptr, nullptr, nullptr), 1);
  // 253:18 names itself as its own target, yet the call returns 1 instead of looping forever.
  EXPECT_EQ(vesk_util_get_dm_node_linear_info(makedev(dm_major, 18), nullptr, nullptr, nullptr), 1);
}

TEST_F(DeviceMapper, PartitionToDisk)
{
  uint32_t disk_major, disk_minor;
  if (!some_dev_block_device(&disk_major, &disk_minor))
    GTEST_SKIP() << "no block device under /dev to map onto";
  add(20, "", "linear", std::to_string(disk_major) + ":" + std::to_string(disk_minor) + " 2048");
  add(21, "", "striped", "2 128 8:1 0 8:2 0");
  NODE_OR_SKIP(part, dm_major, 20);
  std::string striped = node(dm_major, 21);

  struct stat st;
  ASSERT_EQ(stat(part.c_str(), &st), 0);
  int is_part = -1;
  // A linear mapping at offset 2048 over a real disk counts as a partition, and the returned path
  // must be a node for that disk's numbers.
  char *disk = vesk_util_devmapper_part_to_disk(&st, &is_part, part.c_str());
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(is_part, 1);
  struct stat disk_st;
  ASSERT_EQ(stat(disk, &disk_st), 0);
  EXPECT_EQ(disk_st.st_rdev, makedev(disk_major, disk_minor)) << disk;
  free(disk);

  ASSERT_EQ(stat(striped.c_str(), &st), 0);
  // A striped node is not a partition: is_part becomes 0 and the path comes back unchanged.
  char *same = vesk_util_devmapper_part_to_disk(&st, &is_part, striped.c_str());
  EXPECT_EQ(is_part, 0);
  EXPECT_STREQ(same, striped.c_str());
  free(same);
}

TEST_F(DeviceMapper, PullWalksChildrenAndFreesTheTree)
{
  uint32_t disk_major, disk_minor;
  if (!some_dev_block_device(&disk_major, &disk_minor))
    GTEST_SKIP() << "no block device under /dev to map onto";
  add(30, "CRYPT-LUKS1-" + luks + "-root", "crypt", "x");
  // The child 9:9 need not exist, so the walk must cope with a child it cannot resolve.
  fake_dm::state().nodes[{dm_major, 30}].children = {{disk_major, disk_minor}, {9, 9}};
  NODE_OR_SKIP(mapped, dm_major, 30);
  // The host layer knows no storage-stack name for the member, so nothing is
  // mounted; the walk must still visit the children and free its trees.
  vesk_util_pull_devmapper(mapped.c_str());
  vesk_util_pull_devmapper((dir + "/missing").c_str());
  EXPECT_GE(fake_dm::state().trees_created, 1);

  // With tree creation failing, the LUKS node that was kind 3 above must fall back to 0.
  fake_dm::state().tree_create_works = false;
  vesk_errno = 0;
  EXPECT_EQ(vesk_util_get_dm_abstraction(mapped.c_str()), 0);
}

TEST_F(DeviceMapper, SupportIsProbedOnce)
{
  int first = vesk_device_mapper_supported();
  // The task count is taken after the first probe; later calls must create no task, proving the
  // answer is cached.
  int creates = fake_dm::state().task_creates;
  EXPECT_LE(fake_dm::state().version_tasks, 1);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(vesk_device_mapper_supported(), first);
  EXPECT_EQ(fake_dm::state().task_creates, creates);

  // With support known, a node is recognised by its major.
  add(40, "");
  NODE_OR_SKIP(mapped, dm_major, 40);
  // Recognition by major holds only when support was reported; /dev/null and a missing path give 0
  // either way.
  if (first) {
    EXPECT_EQ(vesk_util_device_is_mapped(mapped.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(mapped.c_str(), &st), 0);
    EXPECT_EQ(vesk_util_device_is_mapped_stat(&st), 1);
  }
  EXPECT_EQ(vesk_util_device_is_mapped("/dev/null"), 0);
  EXPECT_EQ(vesk_util_device_is_mapped((dir + "/missing").c_str()), 0);
}

}  // namespace
