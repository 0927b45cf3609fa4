// Every image under tests/fixtures, read through the file layer and compared
// with the manifest of the tree it was made from. A new driver adds its
// images and manifests; this test picks them up.
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/env.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "../fixtures/capture.h"
#include "../fixtures/image.h"
#include "../fixtures/sha256.h"
#include "../../fs/volume_log.h"
#include "hostdisk.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

struct listed {
  bool is_dir;
  bool has_mtime;
  int64_t mtime;
};

// A listing, and the names it gave more than once.
struct listing {
  std::map<std::string, listed> names;
  std::set<std::string> repeated;
};

int collect(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  auto *out = (listing *) data;
  if (!out->names.emplace(name, listed{(bool) info->is_dir, (bool) info->has_mtime, info->mtime})
           .second)
    out->repeated.insert(name);
  return 0;
}

struct device_closer {
  void operator()(vesk_device *d) const { vesk_device_close(d); }
};
using device_ptr = std::unique_ptr<vesk_device, device_closer>;
struct file_closer {
  void operator()(vesk_file *f) const { vesk_file_close(f); }
};
using file_ptr = std::unique_ptr<vesk_file, file_closer>;

class ManifestTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_errno = 0;
    m = vesk_read_manifest(GetParam());
    ASSERT_FALSE(m.image.empty()) << "no image beside " << GetParam();
    ASSERT_EQ(vesk_hostdisk_attach("hd0", vesk_fixture_image(m.image).c_str()), 0);
    for (size_t k = 1; k < m.members.size(); k++) {
      std::string name = "hd" + std::to_string(k);
      ASSERT_EQ(vesk_hostdisk_attach(name.c_str(), vesk_fixture_image(m.members[k]).c_str()), 0);
    }
    device = m.partition.empty() ? "hd0" : "hd0," + m.partition;
    warnings = vesk_fs_internal::volume_log_warnings();
  }
  void TearDown() override
  {
    // A volume whose log holds changes is warned of once, however often
    // it is read; every other volume reads without a warning.
    EXPECT_EQ(vesk_fs_internal::volume_log_warnings() - warnings, m.log == "pending" ? 1u : 0u);
    vesk_hostdisk_detach_all();
    vesk_errno = 0;
  }

  std::string name(const std::string &path) { return "(" + device + ")" + path; }

  // Reads the whole file in chunks of changing sizes, so chunks start and
  // end at every kind of offset within a block.
  void expect_file(const std::string &path, const vesk_manifest_entry &want)
  {
    SCOPED_TRACE(path);
    file_ptr file(vesk_file_open(name(path).c_str(), 0));
    vesk_file *f = file.get();
    ASSERT_NE(f, nullptr) << vesk_errmsg;
    EXPECT_EQ(f->size, want.size);
    vesk_test_sha256 sha;
    std::vector<char> buf(200000);
    static const size_t chunks[] = {1, 4095, 131072 + 7, 512, 65536, 3};
    uint64_t total = 0;
    for (unsigned i = 0;; i++) {
      vesk_ssize_t r = vesk_file_read(f, buf.data(), chunks[i % 6]);
      ASSERT_GE(r, 0) << vesk_errmsg;
      if (r == 0)
        break;
      sha.update(buf.data(), (size_t) r);
      total += (uint64_t) r;
      ASSERT_EQ(f->offset, total);
    }
    EXPECT_EQ(total, want.size);
    EXPECT_EQ(sha.hex(), want.sha256);
  }

  // Opening, or failing that reading, the file fails with that error.
  void expect_failure(const std::string &path, int code, const std::string &message)
  {
    SCOPED_TRACE(path);
    file_ptr f(vesk_file_open(name(path).c_str(), 0));
    if (f) {
      std::vector<char> buf(65536);
      vesk_ssize_t r;
      while ((r = vesk_file_read(f.get(), buf.data(), buf.size())) > 0)
        ;
      EXPECT_LT(r, 0) << "read to the end";
    }
    EXPECT_EQ(vesk_errno, code);
    EXPECT_EQ(message, vesk_errmsg);
  }

  void expect_dir(const std::string &path, const std::string &manifest_dir)
  {
    SCOPED_TRACE(path);
    device_ptr dev(vesk_device_open(device.c_str()));
    ASSERT_TRUE(dev);
    vesk_fs *fs = vesk_fs_probe(dev.get());
    ASSERT_NE(fs, nullptr);
    listing all;
    ASSERT_EQ(fs->dir(dev.get(), path.c_str(), collect, &all), 0) << vesk_errmsg;
    for (auto &r : all.repeated)
      ADD_FAILURE() << r << " listed more than once in " << path;
    std::map<std::string, listed> &got = all.names;
    got.erase(".");
    got.erase("..");
    std::set<std::string> want;
    std::string prefix = manifest_dir == "/" ? "/" : manifest_dir + "/";
    for (auto &e : m.entries) {
      if (e.kind == "openfail" || e.path == "/" || e.path.compare(0, prefix.size(), prefix) != 0
          || e.path.find('/', prefix.size()) != std::string::npos)
        continue;
      std::string child = e.path.substr(prefix.size());
      want.insert(child);
      auto it = got.find(child);
      if (it == got.end())
        continue;
      EXPECT_EQ(it->second.is_dir, e.kind == "dir") << child;
      EXPECT_EQ(it->second.has_mtime, e.has_mtime) << child;
      if (e.has_mtime) {
        EXPECT_EQ(it->second.mtime, e.mtime) << child;
      }
    }
    std::set<std::string> names;
    for (auto &g : got)
      names.insert(g.first);
    // Entries a manifest leaves out (the crafted blocks of hostile images)
    // must at least not be missing the other way round.
    for (auto &w : want)
      EXPECT_TRUE(names.count(w)) << "missing " << w;
    for (auto &n : names)
      if (!want.count(n) && !m.by_path.count(prefix + n))
        ADD_FAILURE() << "unexpected entry " << n << " in " << path;
  }

  void expect_entries();

  vesk_manifest m;
  std::string device;
  unsigned warnings = 0;
};

TEST_P(ManifestTest, ProbeFindsItsDriver)
{
  device_ptr dev(vesk_device_open(device.c_str()));
  ASSERT_TRUE(dev) << vesk_errmsg;
  vesk_fs *fs = vesk_fs_probe(dev.get());
  if (m.refuse_code) {
    EXPECT_EQ(fs, nullptr);
    EXPECT_EQ(vesk_errno, vesk_err_no_fs);
    // A driver that found its signature says why it refused the volume
    // (ext4 of a feature not read, a compression, a UDF partition map);
    // one that found none (no ustar magic in a v7 archive, the flag of a
    // fast file system clear, a UFS2 of the other byte order) adds nothing.
    static const std::set<std::string> no_signature = {"affs-ofs.img.zst", "tar-v7.img.zst",
                                                       "ufs2-be.img.zst"};
    if (no_signature.count(std::filesystem::path(m.image).filename()))
      EXPECT_STREQ(vesk_errmsg, "unknown filesystem");
    else
      EXPECT_EQ(vesk_errmsg, "unknown filesystem: " + m.fs + ": " + m.refuse_message);
    // The driver itself names the reason.
    vesk_errno = 0;
    vesk_fs *own = (vesk_fs *) vesk_named_list_find((vesk_named_list_t) vesk_fs_list, m.fs.c_str());
    ASSERT_NE(own, nullptr);
    listing got;
    EXPECT_EQ(own->dir(dev.get(), "/", collect, &got), m.refuse_code);
    EXPECT_EQ(m.refuse_message, vesk_errmsg);
    return;
  }
  ASSERT_NE(fs, nullptr) << vesk_errmsg;
  EXPECT_STREQ(fs->name, m.fs.c_str());
  for (auto &[what, want] : m.volume) {
    SCOPED_TRACE(what);
    vesk_errno = 0;
    if (what == "mtime") {
      int64_t t = 0;
      ASSERT_NE(fs->mtime, nullptr);
      EXPECT_EQ(fs->mtime(dev.get(), &t), 0) << vesk_errmsg;
      EXPECT_EQ(std::to_string(t), want);
      continue;
    }
    char *text = nullptr;
    auto op = what == "label" ? fs->label : fs->uuid;
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op(dev.get(), &text), 0) << vesk_errmsg;
    EXPECT_STREQ(text, want.c_str());
    vesk_free(text);
  }
}

void ManifestTest::expect_entries()
{
  for (auto &e : m.entries) {
    vesk_errno = 0;
    if (e.kind == "file") {
      expect_file(e.path, e);
    } else if (e.kind == "dir") {
      expect_dir(e.path, e.path);
    } else if (e.kind == "openfail") {
      expect_failure(e.path, e.code, e.message);
    } else if (e.kind == "special") {
      expect_failure(e.path, e.code, vesk_not_regular_message(e.path, e.message));
    } else if (e.kind == "symlink") {
      SCOPED_TRACE(e.path);
      if (e.resolved[0] == '!') {
        vesk_file *f = vesk_file_open(name(e.path).c_str(), 0);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(vesk_errno, std::stoi(e.resolved.substr(1)));
        if (f)
          vesk_file_close(f);
        continue;
      }
      auto target = m.by_path.find(e.resolved);
      ASSERT_NE(target, m.by_path.end()) << e.resolved;
      if (target->second.kind == "file")
        expect_file(e.path, target->second);
      else if (target->second.kind == "special")
        expect_failure(e.path, vesk_err_wrong_type,
                       vesk_not_regular_message(e.path, target->second.message));
      else if (target->second.kind == "openfail")
        expect_failure(e.path, target->second.code, target->second.message);
      else
        expect_dir(e.path, e.resolved);
    }
  }
}

TEST_P(ManifestTest, EveryEntryReadsAsMade)
{
  if (m.refuse_code)
    GTEST_SKIP() << "the driver refuses this image (\"" << m.refuse_message
                 << "\"; ProbeFindsItsDriver checks that)";
  expect_entries();
  // The other drivers that read the image, each named in turn.
  for (auto &other : m.also) {
    SCOPED_TRACE(other);
    vesk_forced_fs forced(other.c_str());
    ASSERT_NE(forced.get(), nullptr);
    device_ptr dev(vesk_device_open(device.c_str()));
    ASSERT_TRUE(dev);
    ASSERT_EQ(vesk_fs_probe(dev.get()), forced.get()) << vesk_errmsg;
    expect_entries();
  }
}

// `ls -la` of a directory lists in silence, unless an entry in it cannot
// be opened for damage (a hostile image's crafted entries, which fail a
// check or bound: code 9), directly or through a link: the listing then
// fails with one of those entries' errors. A dangling or looping link, a
// link to a directory, a special file, a form the driver does not read are
// no error; a special file's size is left blank. (The entries that open,
// EveryEntryReadsAsMade opens: only the root and the directories that
// hold links, special files or entries that fail are listed here.)
TEST_P(ManifestTest, LongListingsFailOnlyForDamage)
{
  if (m.refuse_code)
    GTEST_SKIP() << "the driver refuses this image";
  vesk_command *ls = vesk_command_find("ls");
  ASSERT_NE(ls, nullptr);
  std::set<std::string> dirs = {"/"};
  for (auto &e : m.entries)
    if (e.kind == "openfail" || e.kind == "symlink" || e.kind == "special") {
      const std::string dir = e.path.substr(0, std::max<size_t>(e.path.rfind('/'), 1));
      auto it = m.by_path.find(dir);
      if (dir == "/" || (it != m.by_path.end() && it->second.kind == "dir"))
        dirs.insert(dir);
    }
  auto damaged = [&](const vesk_manifest_entry &e) {
    const vesk_manifest_entry *t = &e;
    if (e.kind == "symlink" && e.resolved[0] != '!') {
      auto it = m.by_path.find(e.resolved);
      if (it == m.by_path.end())
        return false;
      t = &it->second;
    }
    return t->kind == "openfail" && t->code == vesk_err_fs_invalid;
  };
  for (const std::string &dir : dirs) {
    SCOPED_TRACE(dir);
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    std::set<std::string> messages;
    for (auto &e : m.entries)
      if (e.path.size() > prefix.size() && e.path.compare(0, prefix.size(), prefix) == 0
          && e.path.find('/', prefix.size()) == std::string::npos && damaged(e))
        messages.insert(m.by_path[e.kind == "symlink" ? e.resolved : e.path].message);
    std::string opt = "-la", arg = name(dir);
    char *argv[] = {opt.data(), arg.data(), nullptr};
    vesk_errno = 0;
    std::string text;
    {
      vesk_console_capture out;
      EXPECT_EQ(ls->func(ls, 2, argv), 0);
      text = "\n" + out.take();
    }
    const std::string blank(12, ' ');
    for (auto &e : m.entries)
      if (e.kind == "special" && e.path.compare(0, prefix.size(), prefix) == 0
          && e.path.find('/', prefix.size()) == std::string::npos) {
        // The line ends in the name; the size column before it is blank.
        const size_t at = text.find(" " + e.path.substr(prefix.size()) + "\n");
        ASSERT_NE(at, std::string::npos) << e.path << " not listed:" << text;
        const size_t line = text.rfind('\n', at) + 1;
        EXPECT_EQ(text.substr(line, blank.size()), blank) << e.path;
      }
    if (messages.empty()) {
      EXPECT_EQ(vesk_errno, 0) << vesk_errmsg;
    } else {
      EXPECT_EQ(vesk_errno, vesk_err_fs_invalid);
      EXPECT_TRUE(messages.count(vesk_errmsg)) << vesk_errmsg;
    }
  }
}

std::string test_name(const ::testing::TestParamInfo<std::string> &info)
{
  std::string n = std::filesystem::path(info.param).stem();
  for (auto &c : n)
    if (!isalnum((unsigned char) c))
      c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Images, ManifestTest, ::testing::ValuesIn(vesk_all_manifests()), test_name);

TEST(FsProbe, ZeroedDiskIsUnknown)
{
  vesk_test_start_modules();
  vesk_errno = 0;
  vesk_memdisk *disk = vesk_memdisk_add("zero", 4 << 20);
  device_ptr dev(vesk_device_open("zero"));
  ASSERT_TRUE(dev);
  vesk_env_set("debug", "fs");
  vesk_console_capture out;
  EXPECT_EQ(vesk_fs_probe(dev.get()), nullptr);
  EXPECT_EQ(vesk_errno, vesk_err_no_fs);
  EXPECT_STREQ(vesk_errmsg, "unknown filesystem");
  vesk_env_unset("debug");
  // Three lines for every driver asked: the question, the driver's reason
  // for refusing and the refusal.
  std::string text = out.take();
  size_t asked = 0;
  for (vesk_fs *fs = vesk_fs_list; fs; fs = fs->next) {
    asked++;
    EXPECT_NE(text.find(std::string("Detecting ") + fs->name + "...\n"), std::string::npos);
    EXPECT_NE(text.find(std::string(": ") + fs->name + ": "), std::string::npos) << fs->name;
    EXPECT_NE(text.find(std::string(fs->name) + " detection failed.\n"), std::string::npos);
  }
  EXPECT_NE(text.find(": ext2: not an ext2 filesystem\n"), std::string::npos);
  EXPECT_EQ((size_t) std::count(text.begin(), text.end(), '\n'), 3 * asked);
  dev.reset();
  vesk_memdisk_remove(disk);
  vesk_errno = 0;
}

// A disk that keeps the superblock of an earlier SquashFS image in its
// first bytes (ext4 leaves its first KiB alone): with an ext4 volume that
// ext2 reads, ext2 takes it; with one whose feature ext2 does not read,
// "unknown filesystem" names both drivers that knew a volume there, in
// the order they were asked, so that the stale signature hides nothing.
TEST(FsProbe, RefusalsNameEveryDriverThatKnewTheVolume)
{
  vesk_test_start_modules();
  vesk_errno = 0;
  const auto squash = vesk_fixture_bytes("squashfs/squash-zstd.img.zst");
  struct {
    const char *image, *message;  // null: ext2 takes it
  } cases[] = {
      {"ext/ext4-default.img.zst", nullptr},
      {"ext/ext4-inline-data.img.zst",
       "unknown filesystem: squash4: unsupported compression 6; ext2: filesystem has unsupported "
       "incompatible features: 0x8000"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.image);
    auto bytes = vesk_fixture_bytes(c.image);
    ASSERT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 96, [](auto b) { return b == 0; }));
    std::copy(squash.begin(), squash.begin() + 96, bytes.begin());
    vesk_memdisk *disk = vesk_memdisk_add("stale", bytes.data(), bytes.size());
    device_ptr dev(vesk_device_open("stale"));
    ASSERT_TRUE(dev) << vesk_errmsg;
    vesk_fs *fs = vesk_fs_probe(dev.get());
    if (c.message) {
      EXPECT_EQ(fs, nullptr);
      EXPECT_EQ(vesk_errno, vesk_err_no_fs);
      EXPECT_STREQ(vesk_errmsg, c.message);
    } else {
      ASSERT_NE(fs, nullptr) << vesk_errmsg;
      EXPECT_STREQ(fs->name, "ext2");
    }
    dev.reset();
    vesk_memdisk_remove(disk);
    vesk_errno = 0;
  }
}

// A probe of the disk and partition probed last asks the driver found then
// and no other; a write through the library, another disk with the same
// bytes, or a driver registered ahead of it make the probe ask in order again.
TEST(FsProbe, AsksTheDriverFoundLastUntilSomethingChanges)
{
  vesk_test_start_modules();
  vesk_errno = 0;
  std::vector<unsigned char> bytes = vesk_fixture_bytes("fat/fat12-floppy.img.zst");
  vesk_memdisk *disk = vesk_memdisk_add("pm", bytes.data(), bytes.size());
  vesk_memdisk *twin = vesk_memdisk_add("pn", bytes.data(), bytes.size());
  auto drivers_ahead = [] {  // asked before FAT in a full probe
    size_t n = 0;
    for (vesk_fs *fs = vesk_fs_list; fs && vesk_strcmp(fs->name, "fat") != 0; fs = fs->next)
      n++;
    return n;
  };
  const size_t ahead = drivers_ahead();
  ASSERT_GT(ahead, 0u);
  auto probe = [](const char *name, const char *want) {
    device_ptr dev(vesk_device_open(name));
    vesk_env_set("debug", "fs");
    vesk_console_capture out;
    vesk_fs *fs = vesk_fs_probe(dev.get());
    vesk_env_unset("debug");
    EXPECT_NE(fs, nullptr) << vesk_errmsg;
    if (fs) {
      EXPECT_STREQ(fs->name, want);
    }
    std::string text = out.take();
    size_t count = 0;
    for (size_t at = text.find("Detecting "); at != std::string::npos;
         at = text.find("Detecting ", at + 1))
      count++;
    return count;
  };
  EXPECT_EQ(probe("pm", "fat"), ahead + 1);
  EXPECT_EQ(probe("pm", "fat"), 1u);
  EXPECT_EQ(probe("pm", "fat"), 1u);
  EXPECT_EQ(probe("pn", "fat"), ahead + 1);  // another disk
  EXPECT_EQ(probe("pm", "fat"), ahead + 1);

  {
    device_ptr dev(vesk_device_open("pm"));
    ASSERT_EQ(vesk_disk_write(dev->disk, 100, 0, 512, bytes.data() + 100 * 512), 0);
  }
  EXPECT_EQ(probe("pm", "fat"), ahead + 1);
  EXPECT_EQ(probe("pm", "fat"), 1u);
  {
    vesk_forced_fs forced("exfat");  // a driver moved to the head of the list
    ASSERT_NE(forced.get(), nullptr);
    EXPECT_EQ(probe("pm", "fat"), drivers_ahead() + 1);
    EXPECT_EQ(probe("pm", "fat"), 1u);
  }
  vesk_memdisk_remove(disk);
  vesk_memdisk_remove(twin);
  vesk_errno = 0;
}

}  // namespace
