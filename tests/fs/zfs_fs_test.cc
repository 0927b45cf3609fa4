// The ZFS file system beyond what the manifests state: requests refused
// with their messages, the dataset object a path names, the embedding
// area, the file block cache, and the commands zfsinfo and zfs-bootfs
// (pools from tests/fixtures/zfs).
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/device.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/zfs.h>

#include "../fixtures/capture.h"
#include "../fixtures/fixture.h"
#include "../fixtures/image.h"
#include "../fixtures/run.h"
#include "image_test.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// On memory disk "mx" (image_test.h).
class ZfsFs : public DriverImageTest {
 protected:
  ZfsFs() : DriverImageTest("zfs") {}
  using DriverImageTest::attach;
  void attach(const char *image) { DriverImageTest::attach(vesk_image_bytes(image)); }
  // "error N: message", or "opened".
  std::string open(const std::string &path)
  {
    vesk_errno = 0;
    vesk_test_file_ptr f(vesk_file_open(("(mx)" + path).c_str(), 0));
    if (!f)
      return "error " + std::to_string(vesk_errno) + ": " + vesk_errmsg;
    return "opened";
  }
  std::string count(const std::string &path)
  {
    int err;
    auto got = list(path, &err);
    if (err)
      return "error " + std::to_string(err) + ": " + vesk_errmsg;
    return std::to_string(got.size()) + " entries";
  }
  // Runs a command; what it printed, or its error.
  std::string run(std::vector<std::string> words)
  {
    vesk_command *cmd = vesk_command_find(words[0].c_str());
    EXPECT_NE(cmd, nullptr);
    std::vector<char *> argv;
    for (size_t i = 1; i < words.size(); i++)
      argv.push_back(words[i].data());
    argv.push_back(nullptr);
    vesk_console_capture out;
    vesk_errno = 0;
    int err = cmd->func(cmd, (int) words.size() - 1, argv.data());
    std::string text = out.take();
    if (err)
      return text + "error " + std::to_string(err) + ": " + vesk_errmsg;
    return text;
  }
};

TEST_F(ZfsFs, RequestsRefused)
{
  attach("zfs/zfs-main-0.img.zst");
  const std::pair<const char *, const char *> opens[] = {
    {"/", "error 4: missing `@' symbol"},
    {"/a", "error 4: missing `@' symbol"},
    {"/@/etc", "error 4: file `/@/etc' is not a regular file"},
    {"/@/..", "error 5: can't resolve .."},
    {"/@/etc/hostname/x", "error 4: not a directory"},
    {"/nosuch@/x", "error 5: file `/nosuch@/x' not found"},
    {"/@nosnap/early", "error 5: file `/@nosnap/early' not found"},
    {"/@/nosuch", "error 5: file `/@/nosuch' not found"},
    {"/@/nodir/x", "error 5: file `/@/nodir/x' not found"},
    {"/@/dir/sub/../../etc/hostname", "opened"},
    {"//a//@/in-a", "opened"},
    {"/a@s", "error 4: file `/a@s' is not a regular file"},
  };
  for (auto &[path, want] : opens)
    EXPECT_EQ(open(path), want) << path;
  EXPECT_EQ(count("/@/etc/hostname"), "error 4: not a directory");
  EXPECT_EQ(count("/a@"), "2 entries");   // the live dataset: in-a and the mount point b
  EXPECT_EQ(count("/a"), "3 entries");    // @, b, @s
}

// Pools of features this driver does not read are refused with the
// features named, which "debug=fs" shows and "unknown filesystem" gives,
// and with the code the probe passes over: OpenZFS's defaults (a feature
// the label lists) and native encryption (one the MOS lists).
TEST_F(ZfsFs, UnreadablePoolsSayWhy)
{
  const std::pair<const char *, const char *> cases[] = {
    {"zfs/openzfs-default-0.img.zst",
     "Unsupported features in pool: com.klarasystems:vdev_zaps_v2"},
    {"zfs/openzfs-crypt-0.img.zst",
     "Unsupported features in pool: com.datto:encryption (the pool is encrypted)"},
  };
  for (auto &[image, message] : cases) {
    SCOPED_TRACE(image);
    attach(image);
    EXPECT_EQ(list_result("/"), "!" + std::string(message));
    EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    ASSERT_TRUE(dev);
    std::string log = vesk_debug_lines("fs", [&] {
      vesk_errno = 0;
      EXPECT_EQ(vesk_fs_probe(dev.get()), nullptr);
      EXPECT_EQ(vesk_errno, vesk_err_no_fs);
    });
    EXPECT_NE(log.find("zfs: " + std::string(message) + "\n"), std::string::npos) << log;
    EXPECT_EQ(open("/@/d/f1"), "error 8: unknown filesystem: zfs: " + std::string(message));
    dev.reset();
  }
}

// A disk that was a member of such a pool and then got an ext4 volume
// keeps the pool's last two labels (make_stale_labels.py): the driver
// reads them, refuses the pool, and the probe goes on to the volume that
// is there.
TEST_F(ZfsFs, StaleLabelsOfARefusedPoolLeaveTheVolumeReadable)
{
  attach("zfs/ext4-stale-zfs-labels.img.zst");
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  ASSERT_TRUE(dev);
  vesk_fs *found = nullptr;
  std::string log = vesk_debug_lines("fs", [&] { found = vesk_fs_probe(dev.get()); });
  ASSERT_NE(found, nullptr) << vesk_errmsg;
  EXPECT_STREQ(found->name, "ext2");
  EXPECT_NE(log.find("zfs: Unsupported features in pool: com.klarasystems:vdev_zaps_v2\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(read_all("/etc/hostname"), "stale-labels\n");
}

// A pool made on a machine of one byte order and written later on one of
// the other holds block pointers of one order to blocks of the other: each
// block's checksum is taken over its words in its own order. gen-mixed
// (make_synthetic.py) is such a pool.
TEST_F(ZfsFs, BlocksOfTheOtherByteOrderThanTheirPointers)
{
  attach("zfs/gen-mixed-0.img.zst");
  int err;
  auto names = list("/@", &err);
  EXPECT_EQ(err, 0) << vesk_errmsg;
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(read_all("/@/small").substr(0, 5), "small");
}

// So are two pools of OpenZFS's own test suite (versions 2 and 10), read
// when ../shared/external (or $VESK_EXTERNAL_DIR) holds them.
TEST_F(ZfsFs, OpenZfsTestSuitePoolsOfBothByteOrders)
{
  const char *env = std::getenv("VESK_EXTERNAL_DIR");
  const std::string dir = env ? env : std::string(VESK_SOURCE_DIR) + "/../shared/external";
  if (!std::filesystem::exists(dir + "/openzfs-zfs-pool-v2.dat.zst"))
    GTEST_SKIP() << "no pools of OpenZFS's test suite in " << dir;
  struct external {
    const char *file;
    std::map<std::string, bool> root;
    const char *path;
    size_t size;
  } pools[] = {
    {"openzfs-zfs-pool-v2.dat.zst", {{"info.txt", false}}, "/@/info.txt", 44},
    {"openzfs-zfs-pool-v10.dat.zst", {}, nullptr, 0},
  };
  for (auto &p : pools) {
    SCOPED_TRACE(p.file);
    int status;
    std::string raw = vesk_test_run("zstd -dc '" + dir + "/" + p.file + "'", &status);
    ASSERT_EQ(status, 0);
    attach(std::vector<unsigned char>(raw.begin(), raw.end()));
    int err;
    EXPECT_EQ(list("/@", &err), p.root);
    EXPECT_EQ(err, 0) << vesk_errmsg;
    if (p.path) {
      EXPECT_EQ(read_all(p.path).size(), p.size);
    }
  }
}

// The MOS object of the dataset a path names: the head dataset, or the
// snapshot's.
TEST_F(ZfsFs, DatasetObjects)
{
  attach("zfs/zfs-main-0.img.zst");
  std::map<std::string, uint64_t> ids;
  std::istringstream in(vesk_fixture_text("zfs/zfs-main.objects"));
  std::string line;
  while (std::getline(in, line)) {
    auto f = vesk_split_tabs(line);
    if (f[0] == "dataset")
      ids[f[1]] = std::stoull(f[2]);
  }
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  uint64_t obj = 0;
  EXPECT_EQ(vesk_zfs_getmdnobj(dev.get(), "/a/b", &obj), 0);
  EXPECT_EQ(obj, ids["vtest/a/b"]);
  EXPECT_EQ(vesk_zfs_getmdnobj(dev.get(), "/@/etc", &obj), 0);
  EXPECT_EQ(obj, ids["vtest"]);
  uint64_t snap = 0;
  EXPECT_EQ(vesk_zfs_getmdnobj(dev.get(), "/a@s", &snap), 0);
  EXPECT_NE(snap, 0u);
  EXPECT_NE(snap, ids["vtest/a"]);
  EXPECT_EQ(vesk_zfs_getmdnobj(dev.get(), "/nosuch", &obj), vesk_err_not_found);
  EXPECT_EQ(obj, 0u);
  vesk_errno = 0;
}

TEST_F(ZfsFs, EmbeddingArea)
{
  attach("zfs/gen-le-0.img.zst");
  vesk_test_device_ptr dev(vesk_device_open("mx"));
  struct embed_case {
    unsigned want, max;
    int code;
    unsigned count;
  } cases[] = {{7168, 10000, 0, 7168}, {7169, 10000, 11, 0}, {5, 100, 0, 100}};
  for (auto &c : cases) {
    unsigned n = c.want;
    vesk_disk_addr_t *sectors = nullptr;
    vesk_errno = 0;
    EXPECT_EQ(fs()->embed(dev.get(), &n, c.max, VESK_EMBED_PCBIOS, &sectors), c.code);
    if (c.code) {
      EXPECT_STREQ(vesk_errmsg,
                   "your core.img is unusually large.  It won't fit in the embedding area");
      continue;
    }
    ASSERT_EQ(n, c.count);
    EXPECT_EQ(sectors[0], 1024u);
    EXPECT_EQ(sectors[n - 1], 1024u + n - 1);
    vesk_free(sectors);
  }
  unsigned n = 1;
  vesk_disk_addr_t *sectors = nullptr;
  EXPECT_EQ(fs()->embed(dev.get(), &n, 10, (vesk_embed_type) 1, &sectors), vesk_err_unsupported);
  EXPECT_STREQ(vesk_errmsg, "ZFS currently supports only PC-BIOS embedding");
  vesk_errno = 0;
}

// Reads inside the block read last come from it; the disk sees none.
TEST_F(ZfsFs, FileBlockCache)
{
  attach("zfs/gen-sa-0.img.zst");
  vesk_file *f = vesk_file_open("(mx)/@/file", 0);
  ASSERT_NE(f, nullptr) << vesk_errmsg;
  char buf[6000];
  ASSERT_EQ(vesk_file_read(f, buf, 100), 100);
  size_t reads = mem->reads.size();
  vesk_file_seek(f, 3000);
  ASSERT_EQ(vesk_file_read(f, buf, 1000), 1000);
  EXPECT_EQ(mem->reads.size(), reads);
  // Across both 4 KiB blocks: the full length, the second block kept.
  vesk_file_seek(f, 10);
  ASSERT_EQ(vesk_file_read(f, buf, 5990), 5990);
  reads = mem->reads.size();
  vesk_file_seek(f, 5000);
  ASSERT_EQ(vesk_file_read(f, buf, 100), 100);
  EXPECT_EQ(mem->reads.size(), reads);
  vesk_file_close(f);
}

TEST_F(ZfsFs, Zfsinfo)
{
  attach("zfs/gen-disks-0.img.zst");
  const std::string want =
      "Pool name: gen-disks\n"
      "Pool GUID: cda2b43708ab468c\n"
      "Pool state: active\n"
      "This VDEV is a mirror\n"
      " VDEV with 2 children\n"
      " Virtual device is online\n"
      "\n"
      " VDEV element number 0:\n"
      "  Leaf virtual device (file or disk)\n"
      "  Virtual device is online\n"
      "\n"
      "  Bootpath: /pci@0,0/disk@0,0:a\n"
      "  Path: /dev/dsk/c0t0d0s0\n"
      "  Devid: id1,sd@n500000e000000000/a\n"
      " VDEV element number 1:\n"
      "  Leaf virtual device (file or disk)\n"
      "  Virtual device is offline\n"
      "Virtual device is degraded\n"
      "\n"
      "  Bootpath: /pci@0,0/disk@1,0:a\n"
      "  Path: /dev/dsk/c0t1d0s0\n"
      "  Devid: id1,sd@n500000e000000001/a\n";
  EXPECT_EQ(run({"zfsinfo", "(mx)"}), want);
  EXPECT_EQ(run({"zfsinfo", "mx"}), want);
  EXPECT_EQ(run({"zfsinfo"}), "error 18: one argument expected");
  EXPECT_EQ(run({"zfsinfo", "(nodisk)"}).substr(0, 6), "error ");
}

TEST_F(ZfsFs, ZfsinfoRaidz)
{
  attach("zfs/zfs-raidz2-0.img.zst");
  std::string text = run({"zfsinfo", "mx"});
  EXPECT_NE(text.find("Pool name: vtest\nPool GUID: "), std::string::npos) << text;
  EXPECT_NE(text.find("Pool state: exported\nThis VDEV is a RAIDZ2\n VDEV with 4 children\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" VDEV element number 3:\n  Leaf virtual device (file or disk)\n"),
            std::string::npos);
  EXPECT_NE(text.find("  Bootpath: unavailable\n"), std::string::npos);
}

TEST_F(ZfsFs, ZfsBootfs)
{
  attach("zfs/gen-disks-0.img.zst");
  EXPECT_EQ(run({"zfs-bootfs", "(mx)/"}),
            "zfs-bootfs=gen-disks/21,bootpath=\"/pci@0,0/disk@0,0:a\","
            "diskdevid=\"id1,sd@n500000e000000000/a\"\n");
  EXPECT_EQ(run({"zfs-bootfs", "(mx)/", "bootfs"}), "");
  EXPECT_STREQ(vesk_env_get("bootfs"),
               "zfs-bootfs=gen-disks/21,bootpath=\"/pci@0,0/disk@0,0:a\","
               "diskdevid=\"id1,sd@n500000e000000000/a\"");
  vesk_env_unset("bootfs");
  EXPECT_EQ(run({"zfs-bootfs", "mx/"}).substr(0, 8), "error 3:");
  EXPECT_EQ(run({"zfs-bootfs"}), "error 18: one argument expected");
  // File vdevs have no boot path: the pool and dataset alone.
  attach("zfs/zfs-main-0.img.zst");
  std::string text = run({"zfs-bootfs", "(mx)/a/b"});
  EXPECT_EQ(text.substr(0, 17), "zfs-bootfs=vtest/");
  EXPECT_EQ(text.find(','), std::string::npos);
}

}  // namespace
