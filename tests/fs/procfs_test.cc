/*
 * Tests the procfs pseudo-device: entries registered with a text callback are listed in the root
 * of the "proc" device, and each open calls that callback for fresh text. The fixture resets the
 * error state and the call counter, then starts procfs. On teardown it unregisters each test entry
 * whose prev field is set, then stops procfs, because the entries are statics shared by every
 * test. list_root goes through device open and filesystem probe, the way any caller would, while
 * read_all reads a file whole by its size. The tests cover listing, per-open text, failing
 * callbacks, the zero-sector disk, other disks' probes and start-up with all modules.
 */
#include <gtest/gtest.h>

#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/procfs.h>
#include <vesk/startup.h>
#include <vesk/str.h>

#include "../../host/hostdisk.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Counts numbered_text calls within a test; SetUp zeroes it, so the first open in a test reads
// "call 1\n".
int contents_calls;

// Returns a heap copy of "call N\n", where N is the updated count, and stores its length in size;
// the second call yields "call 2\n" with size 7.
char *numbered_text(uint64_t *size)
{
  contents_calls++;
  std::string s = "call " + std::to_string(contents_calls) + "\n";
  char *t = vesk_strdup(s.c_str());
  *size = s.size();
  return t;
}

// Sets an I/O error with its own message and returns null, so the open fails carrying that error
// and message.
char *failing_text(uint64_t *)
{
  vesk_error(vesk_err_io_failure, "no volumes");
  return nullptr;
}

// Returns null without setting any error; the test expects the open to report vesk_err_file_read
// instead.
char *silent_null_text(uint64_t *)
{
  return nullptr;
}

// The two null fields start unset; TearDown treats a set prev as meaning the entry is still
// registered.
vesk_procfs_entry luks_script = {nullptr, nullptr, "luks_script", numbered_text};
vesk_procfs_entry broken = {nullptr, nullptr, "broken", failing_text};
vesk_procfs_entry silent = {nullptr, nullptr, "silent", silent_null_text};

class Procfs : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_errno = 0;
    contents_calls = 0;
    vesk_procfs_init();
  }
  void TearDown() override
  {
    // Without this, an entry left registered would appear in the next test's listing, since the
    // entries outlive each test.
    for (vesk_procfs_entry *e : {&luks_script, &broken, &silent})
      if (e->prev)
        vesk_procfs_unregister(e);
    vesk_procfs_fini();
    vesk_errno = 0;
  }

  // "name" or "name/" per entry, with "@" when it has a time.
  std::string list_root()
  {
    vesk_device *dev = vesk_device_open("proc");
    EXPECT_NE(dev, nullptr) << vesk_errmsg;
    if (!dev)
      return "";
    vesk_fs *fs = vesk_fs_probe(dev);
    EXPECT_NE(fs, nullptr) << vesk_errmsg;
    std::string out;
    if (fs) {
      EXPECT_STREQ(fs->name, "procfs");
      // Returning 0 lets the listing go on; the joined string keeps the order in which dir reports
      // names.
      auto hook = [](const char *name, const vesk_dir_entry_info *info, void *data) {
        auto &o = *static_cast<std::string *>(data);
        o += (o.empty() ? "" : " ") + std::string(name) + (info->is_dir ? "/" : "")
             + (info->has_mtime ? "@" : "");
        return 0;
      };
      EXPECT_EQ(fs->dir(dev, "/", hook, &out), 0) << vesk_errmsg;
    }
    vesk_device_close(dev);
    return out;
  }

  std::string read_all(vesk_file *f)
  {
    // The buffer is sized from the file's size, so a single read must return exactly that many
    // bytes.
    std::string s(vesk_file_size(f), '\0');
    EXPECT_EQ(vesk_file_read(f, s.data(), s.size()), (vesk_ssize_t) s.size());
    return s;
  }
};

TEST_F(Procfs, EmptyList)
{
  EXPECT_EQ(list_root(), "");
  EXPECT_EQ(vesk_file_open("(proc)/x", 0), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_not_found);
  EXPECT_STREQ(vesk_errmsg, "file `/x' not found");
}

TEST_F(Procfs, EntriesAreFilesWithoutTime)
{
  vesk_procfs_register(&luks_script);
  EXPECT_EQ(list_root(), "luks_script");
  vesk_procfs_register(&broken);
  EXPECT_EQ(list_root(), "broken luks_script");  // newest first
  EXPECT_EQ(contents_calls, 0);  // listing produces no text
}

// A module started twice registers its entry twice: the entry stays
// listed once, and the listing ends.
TEST_F(Procfs, RegisteredTwiceIsListedOnce)
{
  vesk_procfs_register(&luks_script);
  vesk_procfs_register(&broken);
  vesk_procfs_register(&luks_script);
  EXPECT_EQ(list_root(), "broken luks_script");
  vesk_procfs_unregister(&luks_script);
  EXPECT_EQ(list_root(), "broken");
}

TEST_F(Procfs, EachOpenHasItsOwnText)
{
  vesk_procfs_register(&luks_script);
  vesk_file *a = vesk_file_open("(proc)/luks_script", 0);
  ASSERT_NE(a, nullptr) << vesk_errmsg;
  // The empty component and "." still resolve to the same entry; because each open calls the
  // callback, a and b hold different text.
  vesk_file *b = vesk_file_open("(proc)//./luks_script", 0);
  ASSERT_NE(b, nullptr) << vesk_errmsg;
  EXPECT_EQ(contents_calls, 2);
  EXPECT_EQ(read_all(b), "call 2\n");
  EXPECT_EQ(read_all(a), "call 1\n");

  // Reads from an offset, and the end.
  ASSERT_EQ(vesk_file_seek(a, 5), 7);
  // After seeking to 5 in the 7-byte "call 1\n", two bytes remain: an 8-byte read returns 2, then
  // the next returns 0.
  char buf[8] = {};
  EXPECT_EQ(vesk_file_read(a, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "1\n");
  EXPECT_EQ(vesk_file_read(a, buf, sizeof buf), 0);
  EXPECT_EQ(vesk_file_close(a), 0);
  EXPECT_EQ(vesk_file_close(b), 0);
}

TEST_F(Procfs, EntryFailuresFailTheOpen)
{
  vesk_procfs_register(&broken);
  vesk_procfs_register(&silent);
  EXPECT_EQ(vesk_file_open("(proc)/broken", 0), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_io_failure);
  EXPECT_STREQ(vesk_errmsg, "no volumes");
  // Cleared so the next check cannot pass on the first failure's error.
  vesk_errno = 0;
  EXPECT_EQ(vesk_file_open("(proc)/silent", 0), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_file_read);
}

TEST_F(Procfs, PseudoDisk)
{
  vesk_disk *d = vesk_disk_open("proc");
  ASSERT_NE(d, nullptr) << vesk_errmsg;
  EXPECT_EQ(d->sector_count, 0u);
  EXPECT_EQ(d->dev->id, (uint32_t) VESK_DISK_DEVICE_PROCFS_ID);
  char buf[512];
  // The proc disk has zero sectors, so even sector 0 lies out of range.
  EXPECT_EQ(vesk_disk_read(d, 0, 0, 1, buf), vesk_err_range);
  vesk_disk_close(d);
  vesk_errno = 0;

  // A name that only begins with "proc" is not accepted as the proc disk.
  EXPECT_EQ(vesk_disk_open("procx"), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_no_device);
  vesk_errno = 0;

  std::vector<std::string> names;
  vesk_device_iterate(
      [](const char *name, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(name);
        return 0;
      },
      &names);
  EXPECT_NE(std::find(names.begin(), names.end(), "proc"), names.end());
}

// Another disk never passes for the proc disk, so the probe moves on.
TEST_F(Procfs, ProbeOfOtherDisksPassesOver)
{
  vesk_procfs_register(&luks_script);
  vesk_memdisk *m = vesk_memdisk_add("procless", 64 * 512);
  vesk_device *dev = vesk_device_open("procless");
  ASSERT_NE(dev, nullptr) << vesk_errmsg;
  vesk_fs *found = vesk_fs_probe(dev);
  // Another driver may claim the memory disk, or none may; the test only requires that procfs does
  // not.
  EXPECT_TRUE(found == nullptr || vesk_strcmp(found->name, "procfs") != 0);
  vesk_errno = 0;
  vesk_fs *procfs = nullptr;
  for (vesk_fs *fs = vesk_fs_list; fs; fs = fs->next)
    if (vesk_strcmp(fs->name, "procfs") == 0)
      procfs = fs;
  ASSERT_NE(procfs, nullptr);
  auto never = [](const char *, const vesk_dir_entry_info *, void *) { return 1; };
  // Called directly on a device that is not the proc disk, procfs's dir refuses with
  // vesk_err_fs_invalid and its own message.
  EXPECT_EQ(procfs->dir(dev, "/", never, nullptr), vesk_err_fs_invalid);
  EXPECT_STREQ(vesk_errmsg, "not a procfs");
  vesk_device_close(dev);
  vesk_memdisk_remove(m);
  vesk_errno = 0;
}

}  // namespace

// Started with every other module, the drivers probed ahead of procfs pass
// over the proc disk, and the start-up list's second start of procfs links
// nothing twice.
TEST_F(Procfs, ReadableAmongAllModules)
{
  vesk_init_all();
  vesk_procfs_register(&luks_script);
  vesk_file *f = vesk_file_open("(proc)/luks_script", 0);
  ASSERT_NE(f, nullptr) << vesk_errmsg;
  EXPECT_STREQ(f->fs->name, "procfs");
  EXPECT_EQ(read_all(f), "call 1\n");
  vesk_file_close(f);
  int procs = 0;
  // Walks the disk device list by name, so a second registration of the proc disk would count as
  // two.
  for (vesk_disk_dev *d = vesk_disk_dev_list; d; d = d->next)
    procs += vesk_strcmp(d->name, "proc") == 0;
  EXPECT_EQ(procs, 1);
  vesk_fini_all();
}
