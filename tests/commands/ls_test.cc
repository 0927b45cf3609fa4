// The ls command and the device summary, on the ext4 images.
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/normal.h>

#include "../fixtures/capture.h"
#include "../fixtures/image.h"
#include "hostdisk.h"

#include <algorithm>
#include <functional>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

class LsTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_errno = 0;
  }
  void TearDown() override
  {
    vesk_hostdisk_detach_all();
    vesk_errno = 0;
  }
  void attach(const char *image)
  {
    ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image(image).c_str()), 0);
  }
  // Runs ls with the words given and returns what it printed.
  std::string ls(std::vector<std::string> words)
  {
    vesk_command *cmd = vesk_command_find("ls");
    EXPECT_NE(cmd, nullptr);
    if (!cmd)
      return "";
    std::vector<char *> argv;
    for (auto &w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    vesk_console_capture out;
    EXPECT_EQ(cmd->func(cmd, (int) words.size(), argv.data()), 0);
    return out.take();
  }
  static std::vector<std::string> sorted_lines(const std::string &text)
  {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
      lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  static std::vector<std::string> sorted_words(const std::string &text)
  {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w)
      words.push_back(w);
    std::sort(words.begin(), words.end());
    return words;
  }
};

TEST_F(LsTest, LongListingMatchesManifest)
{
  attach("ext/ext4-default.img.zst");
  // Sizes and times from ext4-default.manifest.
  EXPECT_EQ(sorted_lines(ls({"-l", "(hd0)/etc"})),
            (std::vector<std::string>{"", "10           20170714044234 hostname",
                                      "25           20170714054351 os-release"}));
  // A directory shows DIR; -h prints short sizes and weekdays.
  std::string dir = ls({"-lh", "(hd0)/dir/"});
  EXPECT_NE(dir.find("DIR          2017-07-14 "), std::string::npos) << dir;
  EXPECT_NE(dir.find("sub/\n"), std::string::npos) << dir;
  std::string root = ls({"-lh", "(hd0)/"});
  EXPECT_NE(root.find("3.00M        2017-07-14 11:51:33 Friday      big\n"), std::string::npos)
      << root;
  // A path naming a regular file lists that file (without a time), hidden
  // or not.
  EXPECT_EQ(ls({"-lh", "(hd0)/big"}), "3.00M       big\n\n");
  EXPECT_EQ(ls({"-l", "(hd0)/etc/hostname"}), "10          hostname\n\n");
  EXPECT_EQ(ls({"(hd0)/.hidden"}), ".hidden \n");
}

// A file the driver refuses to read as stored (zisofs-compressed,
// encrypted) is listed without a size, never with the stored bytes' count;
// the entries after it follow.
TEST_F(LsTest, LongListingOfFilesStoredInAnotherForm)
{
  attach("iso9660/iso9660-zisofs.img.zst");
  EXPECT_EQ(sorted_lines(ls({"-l", "(hd0)/"})),
            (std::vector<std::string>{"", "             20170714044234 packed.txt",
                                      "16           20170714034117 plain.txt"}));
  vesk_hostdisk_detach_all();
  attach("ext/ext4-encrypt.img.zst");
  EXPECT_EQ(sorted_lines(ls({"-l", "(hd0)/etc"})),
            (std::vector<std::string>{"", "             20170714044234 hostname",
                                      "25           20170714054351 os-release"}));
}

// Every entry the short listing names, the long one names too, in the same
// order: one whose size cannot be read (a dangling link, a link that loops,
// a link to a directory) gets a blank size column and keeps its time.
TEST_F(LsTest, LongListingNamesEveryEntryTheShortOneNames)
{
  struct {
    const char *image, *dir;
  } cases[] = {
      {"ext/ext4-default.img.zst", "(hd0)/"},
      {"ext/ext4-default.img.zst", "(hd0)/dir/"},
      {"btrfs/btrfs-rootdir.img.zst", "(hd0)/"},
      {"squashfs/squash-gzip.img.zst", "(hd0)/dir"},
      {"xfs/xfs-v5-4k.img.zst", "(hd0)/"},
      {"iso9660/iso9660-rockridge.img.zst", "(hd0)/"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.image) + " " + c.dir);
    attach(c.image);
    std::string shortlist = ls({"-a", c.dir});
    std::string longlist = ls({"-la", c.dir});
    EXPECT_EQ(vesk_errno, 0) << vesk_errmsg;
    // A long line: the 12-column size, " YYYYMMDDhhmmss ", the name.
    std::string names;
    std::istringstream lines(longlist);
    for (std::string l; std::getline(lines, l);)
      if (!l.empty()) {
        ASSERT_GT(l.size(), 28u) << l;
        names += l.substr(28) + " ";
      }
    EXPECT_EQ(names + "\n", shortlist);
    vesk_hostdisk_detach_all();
  }

  attach("ext/ext4-default.img.zst");
  std::vector<std::string> root = sorted_lines(ls({"-l", "(hd0)/"}));
  for (const char *line : {"             20170715010814 link-loop",
                           "             20170715020931 link-dangling"})
    EXPECT_TRUE(std::count(root.begin(), root.end(), line)) << line;
  EXPECT_EQ(sorted_lines(ls({"-l", "(hd0)/dir/"})),
            (std::vector<std::string>{"", "             20170714230540 link-up",
                                      "10           20170714220423 link-abs",
                                      "DIR          20170714145524 sub/"}));
  EXPECT_EQ(vesk_errno, 0) << vesk_errmsg;
}

// A long listing that meets damage lists every entry all the same, and
// then fails with the first damage met; the intact volume the kernel wrote
// lists in silence, its dangling and looping links too. Damage: one byte
// of /many's hash leaf (its entries are found, and their sizes read,
// through it: each size is left blank), and the volume cut short before
// the inodes of the root's entries in its last allocation group (their
// times are left out).
TEST_F(LsTest, LongListingEndsWithTheDamageItMet)
{
  const std::vector<unsigned char> intact = vesk_fixture_bytes("kernel/xfs-kernel.img.zst");
  const size_t bs = 4096;
  // Places from xfs_db: the leaf block of /many (inode 98432); the first
  // block of inodes of group 3, which holds /many, /grown1 and /attrs.
  const size_t leaf_byte = 12302 * bs + 64, group3_inodes = 12304 * bs;
  // What becomes of a line of the intact listing.
  auto blank_size = [](const std::string &l) { return std::string(12, ' ') + l.substr(12); };
  auto no_time = [](const std::string &l) { return l.substr(0, 12) + l.substr(28); };
  const struct {
    const char *what, *dir;
    size_t changed, cut;  // the byte flipped (0: none); the bytes kept
    std::function<std::string(const std::string &)> line;
    std::vector<std::string> names;  // the entries changed (empty: all)
    int code;
    const char *message;
  } cases[] = {
      {"hash leaf", "(hd1)/many", leaf_byte, intact.size(), blank_size, {}, vesk_err_fs_invalid,
       "XFS directory 98432 index block at 34359738368: checksum 0xef489c69, "
       "computed 0x73557cb7"},
      {"cut short", "(hd1)/", 0, group3_inodes, no_time, {"many/", "grown1/", "attrs/"},
       vesk_err_range, "attempt to read or write outside of disk `hd1'"},
  };
  vesk_memdisk *m = vesk_memdisk_add_sparse("hd1", intact.data(), intact.size());
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    vesk_memdisk_remove(m);
    m = vesk_memdisk_add_sparse("hd1", intact.data(), intact.size());
    const std::vector<std::string> before = sorted_lines(ls({"-l", c.dir}));
    EXPECT_EQ(vesk_errno, 0) << vesk_errmsg;
    ASSERT_GT(before.size(), 20u);
    std::vector<std::string> expected;
    for (const std::string &l : before)
      if (!l.empty()) {
        bool changed = c.names.empty();
        for (const std::string &n : c.names)
          changed |= l.size() >= n.size() && l.compare(l.size() - n.size(), n.size(), n) == 0
                     && l[l.size() - n.size() - 1] == ' ';
        expected.push_back(changed ? c.line(l) : l);
      }
    std::sort(expected.begin(), expected.end());

    std::vector<unsigned char> bytes(intact.begin(), intact.begin() + (ptrdiff_t) c.cut);
    if (c.changed)
      bytes[c.changed] ^= 0x01;
    vesk_memdisk_remove(m);
    m = vesk_memdisk_add_sparse("hd1", bytes.data(), bytes.size());
    // No newline after a failed listing.
    EXPECT_EQ(sorted_lines(ls({"-l", c.dir})), expected);
    EXPECT_EQ(vesk_errno, c.code);
    EXPECT_EQ(std::string(vesk_errmsg), c.message);
    vesk_errno = 0;
  }
  vesk_memdisk_remove(m);
}

TEST_F(LsTest, ShortListingAndHiddenNames)
{
  attach("ext/ext4-default.img.zst");
  std::vector<std::string> plain = sorted_words(ls({"(hd0)/dir/"}));
  EXPECT_EQ(plain, (std::vector<std::string>{"link-abs", "link-up", "sub/"}));
  std::vector<std::string> all = sorted_words(ls({"-a", "(hd0)/"}));
  EXPECT_TRUE(std::count(all.begin(), all.end(), ".hidden"));
  EXPECT_TRUE(std::count(all.begin(), all.end(), "./"));
  std::vector<std::string> root = sorted_words(ls({"(hd0)/"}));
  EXPECT_FALSE(std::count(root.begin(), root.end(), ".hidden"));
  EXPECT_TRUE(std::count(root.begin(), root.end(), "lost+found/"));
  // Errors stay in the error state; nothing is listed.
  EXPECT_EQ(ls({"(hd0)/nope"}), "");
  EXPECT_EQ(vesk_errno, vesk_err_not_found);
}

// A file system on the memory disk "times" whose root holds one directory
// per time below, and whose volume time is the first of them.
struct named_time {
  const char *name;
  int64_t t;
};
std::vector<named_time> times_listed;

int times_dir(struct vesk_device *dev, const char *, vesk_fs_dir_hook_t hook, void *data)
{
  if (!dev->disk || std::strcmp(dev->disk->name, "times") != 0)
    return vesk_error(vesk_err_fs_invalid, "not the test disk");
  for (auto &e : times_listed) {
    vesk_dir_entry_info info = {};
    info.is_dir = 1;
    info.has_mtime = 1;
    info.mtime = e.t;
    if (hook(e.name, &info, data))
      break;
  }
  return 0;
}
int times_open(struct vesk_file *, const char *) { return vesk_error(vesk_err_not_found, "no files"); }
int times_mtime(struct vesk_device *, int64_t *t)
{
  *t = times_listed.front().t;
  return 0;
}
struct vesk_fs times_fs = {nullptr, nullptr, "times", times_dir, times_open, nullptr, nullptr,
                           nullptr, nullptr, times_mtime, nullptr, 0, 0};

// Times far from 1970: the plain long form keeps its 14-character column,
// with a marker where the year has no four digits; the human form and
// the device summary show the whole year.
TEST_F(LsTest, TimesOfEveryYear)
{
  vesk_memdisk *m = vesk_memdisk_add("times", 4096);
  vesk_fs_register(&times_fs);
  times_listed = {{"epoch", 0},
                  {"y1800", -5359564800},
                  {"y2300", 10426838400},
                  {"y0", -62167219200},
                  {"before-y0", -62167219201},
                  {"y9999", 253402300799},
                  {"y10000", 253402300800},
                  {"max", INT64_MAX},
                  {"min", INT64_MIN}};
  EXPECT_EQ(ls({"-l", "(times)/"}),
            "DIR          19700101000000 epoch/\n"
            "DIR          18000301000000 y1800/\n"
            "DIR          23000601000000 y2300/\n"
            "DIR          00000101000000 y0/\n"
            "DIR          ?????????????? before-y0/\n"
            "DIR          99991231235959 y9999/\n"
            "DIR          ?????????????? y10000/\n"
            "DIR          ?????????????? max/\n"
            "DIR          ?????????????? min/\n"
            "\n");
  EXPECT_EQ(ls({"-lh", "(times)/"}),
            "DIR          1970-01-01 00:00:00 Thursday    epoch/\n"
            "DIR          1800-03-01 00:00:00 Saturday    y1800/\n"
            "DIR          2300-06-01 00:00:00 Friday      y2300/\n"
            "DIR          0-01-01 00:00:00 Saturday    y0/\n"
            "DIR          -1-12-31 23:59:59 Friday      before-y0/\n"
            "DIR          9999-12-31 23:59:59 Friday      y9999/\n"
            "DIR          10000-01-01 00:00:00 Saturday    y10000/\n"
            "DIR          292277026596-12-04 15:30:07 Sunday      max/\n"
            "DIR          -292277022657-01-27 08:29:52 Sunday      min/\n"
            "\n");
  for (auto [t, text] :
       {std::pair<int64_t, const char *>{INT64_MAX, "292277026596-12-04 15:30:07 Sunday"},
        {INT64_MIN, "-292277022657-01-27 08:29:52 Sunday"},
        {-5359564800, "1800-03-01 00:00:00 Saturday"}}) {
    times_listed = {{"t", t}};
    EXPECT_EQ(ls({"(times)"}), std::string("Device times: Filesystem type times - Last "
                                           "modification time ")
                                   + text + " - Sector size 512B - Total size 4KiB\n");
  }
  vesk_errno = 0;
  vesk_fs_unregister(&times_fs);
  vesk_memdisk_remove(m);
}

TEST_F(LsTest, DevicesAndSummaries)
{
  attach("ext/gpt-ext4-demo.img.zst");
  // Every device as "(NAME) ", one newline at the end; other drivers
  // (the /proc-style disk) may add theirs.
  std::string devices = ls({});
  EXPECT_NE(devices.find("(hd0) (hd0,gpt1) "), std::string::npos) << devices;
  EXPECT_EQ(devices.back(), '\n');
  EXPECT_EQ(std::count(devices.begin(), devices.end(), '\n'), 1);
  const char *part =
      "\tPartition hd0,gpt1: Filesystem type ext* - Label `vesk-ext4' - Last modification time "
      "2020-09-13 12:26:40 Sunday, UUID 0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9 - Partition start "
      "at 1024KiB - Total size 4096KiB\n";
  EXPECT_EQ(ls({"(hd0,gpt1)"}), part);
  {
    vesk_console_capture out;
    EXPECT_EQ(vesk_normal_print_device_info("hd0,gpt1"), 0);
    EXPECT_EQ(out.take(), part);
    // The whole disk holds a partition table, no file system.
    EXPECT_EQ(vesk_normal_print_device_info("hd0"), 0);
    EXPECT_EQ(out.take(),
              "Device hd0: No known filesystem detected - Sector size 512B - Total size 6144KiB\n");
    vesk_normal_print_device_info("nodisk");
    EXPECT_EQ(out.take(), "Device nodisk: Filesystem cannot be accessed\n");
    vesk_errno = 0;
  }
  std::string longlist = ls({"-l"});
  EXPECT_NE(longlist.find("Device hd0: No known filesystem detected"), std::string::npos);
  EXPECT_NE(longlist.find(part), std::string::npos);
}

}  // namespace
