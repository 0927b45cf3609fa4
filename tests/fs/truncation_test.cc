// Every fixture image cut short: just past the first sector that holds
// anything (the boot sector, superblock or label area), at a quarter, half
// and three quarters of its length, one sector before its end, among its
// data, and inside the last sector that holds anything. Read through the file layer, every listing and every file must
// end either in an error that names itself (a code and a message) or in
// what the manifest says: a listing that succeeds lists every name of the
// directory, and a file read to its end has the manifest's size and bytes
// (and may then leave an error set: an archive cut after the member).
// A volume on several devices is cut on its first device only.
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include "../fixtures/image.h"
#include "../fixtures/sha256.h"
#include "hostdisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using image = vesk_sparse_image;

image load(const std::string &path) { return vesk_sparse_image_load(path); }

// Where the first non-zero 512-byte sector begins.
uint64_t first_data_sector(const image &img)
{
  for (auto &e : img.extents)
    for (size_t i = 0; i < e.bytes.size(); i++)
      if (e.bytes[i])
        return (e.offset + i) & ~(uint64_t) 511;
  return 0;
}

// Where the last non-zero 512-byte sector begins.
uint64_t last_data_sector(const image &img)
{
  for (auto e = img.extents.rbegin(); e != img.extents.rend(); ++e)
    for (size_t i = e->bytes.size(); i-- > 0;)
      if (e->bytes[i])
        return (e->offset + i) & ~(uint64_t) 511;
  return 0;
}

// Where the image's last non-zero byte lies.
uint64_t last_data_byte(const image &img)
{
  for (auto e = img.extents.rbegin(); e != img.extents.rend(); ++e)
    for (size_t i = e->bytes.size(); i-- > 0;)
      if (e->bytes[i])
        return e->offset + i;
  return 0;
}

// A memory disk holding the first `cut` bytes of the image, as an image
// file cut at that byte: a last sector it holds in part ends there.
vesk_memdisk *attach_cut(const image &img, uint64_t cut)
{
  vesk_memdisk *disk = vesk_memdisk_add_sparse("cut", cut);
  for (auto &e : img.extents)
    if (e.offset < cut)
      vesk_memdisk_put(disk, e.offset, e.bytes.data(),
                       (size_t) std::min<uint64_t>(e.bytes.size(), cut - e.offset));
  vesk_memdisk_end_at(disk, cut);
  return disk;
}

int collect(const char *name, const struct vesk_dir_entry_info *, void *data)
{
  ((std::set<std::string> *) data)->insert(name);
  return 0;
}

struct device_closer {
  void operator()(vesk_device *d) const { vesk_device_close(d); }
};
using device_ptr = std::unique_ptr<vesk_device, device_closer>;

// Volumes that keep a newer copy of their superblock at the disk's end;
// cut off, the older one at the start names an older, consistent state of
// the volume, whose time and directories may differ from the manifest's.
const std::set<std::string> older_state = {"nilfs2-1k", "nilfs2-4k"};

// tar archives need no end mark: cut between two members, one holds the
// members before the cut, as tar and bsdtar read it, and its listings lack
// the others without an error (a cut inside a member stays an error).
const std::set<std::string> no_end_mark = {"tarfs"};

// Archives that store names more than once (appended copies): cut between
// two members, one holds the copies stored before the cut, so a file may
// read whole as an earlier copy, stored in the bytes before the cut.
const std::set<std::string> earlier_copies = {"tar-appended"};

// Archives cut inside an entry read the members wholly before the cut, as
// their unpackers leave them, and the read that reaches a member's end
// leaves the cut's error set (fs/archive_lookup.h): a later copy of the
// name may have been lost, so the bytes may be an earlier copy's.
const std::set<std::string> cut_after_bytes = {"tarfs", "newc", "odc", "cpiofs", "cpiofs_be"};

void expect_error(const char *what)
{
  EXPECT_NE(vesk_errno, 0) << what << " failed without an error";
  EXPECT_NE(vesk_errmsg[0], 0) << what << " failed without a message";
}

// One image of a manifest, cut at each point in turn; the other devices
// of a volume stay whole.
class sweep {
 public:
  void open(const std::string &manifest)
  {
    SCOPED_TRACE(manifest);
    vesk_errno = 0;
    m = vesk_read_manifest(manifest);
    ASSERT_FALSE(m.image.empty());
    img = load(vesk_fixture_image(m.image));
    ASSERT_GT(img.size, 0u);
    for (size_t k = 1; k < m.members.size(); k++) {
      std::string name = "hd" + std::to_string(k);
      ASSERT_EQ(vesk_hostdisk_attach(name.c_str(), vesk_fixture_image(m.members[k]).c_str()), 0);
    }
    device = m.partition.empty() ? "cut" : "cut," + m.partition;
    ready = true;
  }
  ~sweep()
  {
    vesk_hostdisk_detach_all();
    vesk_errno = 0;
  }

  void run()
  {
    if (!ready)
      return;
    SCOPED_TRACE(m.image);
    // Fixture volumes keep most of what they hold near their start, so two
    // more cuts fall among the data: half way to the last sector that holds
    // anything, and just before that sector. One more, inside that sector,
    // takes the image's last non-zero byte away, and what follows it.
    uint64_t len = img.size & ~(uint64_t) 511, last = last_data_sector(img);
    std::set<uint64_t> cuts = {first_data_sector(img) + 512, len / 4 & ~(uint64_t) 511,
                               len / 2 & ~(uint64_t) 511, len * 3 / 4 & ~(uint64_t) 511,
                               len - 512, last / 2 & ~(uint64_t) 511, last,
                               last_data_byte(img)};
    for (uint64_t cut : cuts)
      if (cut > 0 && cut < img.size)
        check_cut(cut);
  }

 private:

  // Reads the file to its end; a read that ends without an error must have
  // given the manifest's bytes.
  void check_file(const std::string &path, const vesk_manifest_entry &want)
  {
    SCOPED_TRACE(path);
    vesk_file *f = vesk_file_open(("(" + device + ")" + path).c_str(), 0);
    if (!f) {
      expect_error("open");
      vesk_errno = 0;
      return;
    }
    vesk_test_sha256 sha;
    std::vector<char> buf(65536);
    std::string bytes;
    uint64_t total = 0;
    vesk_ssize_t r;
    while ((r = vesk_file_read(f, buf.data(), buf.size())) > 0) {
      sha.update(buf.data(), (size_t) r);
      bytes.append(buf.data(), (size_t) r);
      total += (uint64_t) r;
    }
    // A member read whole from an archive cut after it leaves the cut's
    // error set: it may be an earlier copy of the name.
    const bool after_bytes = r >= 0 && vesk_errno != 0;
    if (after_bytes) {
      EXPECT_TRUE(cut_after_bytes.count(m.fs)) << "bytes, then " << vesk_errmsg;
      expect_error("read");
    }
    if (r < 0) {
      expect_error("read");
    } else if ((after_bytes || earlier_copies.count(m.name)) && sha.hex() != want.sha256) {
      EXPECT_EQ(f->size, total);
      std::string kept(cut_, '\0');
      img.read(0, kept.size(), kept.data());
      EXPECT_NE(kept.find(bytes), std::string::npos)
          << "bytes read whole are no copy stored before the cut";
    } else {
      EXPECT_EQ(f->size, want.size);
      EXPECT_EQ(total, want.size) << "read ended early without an error";
      EXPECT_EQ(sha.hex(), want.sha256) << "wrong bytes read without an error";
    }
    vesk_file_close(f);
    vesk_errno = 0;
  }

  // A listing may leave out an entry it cannot read, but must say so:
  // drivers that carry on past an unreadable entry print its error.
  void check_dir(vesk_device *dev, vesk_fs *fs, const std::string &path)
  {
    SCOPED_TRACE(path);
    std::set<std::string> got;
    int printed = vesk_err_printed_errors;
    int err = fs->dir(dev, path.c_str(), collect, &got);
    // Some drivers end a listing that fails part way with success and the
    // error left set, where callers look for it.
    bool reported = vesk_err_printed_errors != printed || (err == 0 && vesk_errno != 0);
    if (err) {
      EXPECT_EQ(err, vesk_errno);
      expect_error("listing");
      vesk_errno = 0;
      return;
    }
    got.erase(".");
    got.erase("..");
    std::set<std::string> want;
    std::string prefix = path == "/" ? "/" : path + "/";
    for (auto &e : m.entries)
      if (e.kind != "openfail" && e.path != "/" && e.path.compare(0, prefix.size(), prefix) == 0
          && e.path.find('/', prefix.size()) == std::string::npos)
        want.insert(e.path.substr(prefix.size()));
    if (vesk_errno)
      expect_error("listing");
    vesk_errno = 0;
    if (older_state.count(m.name))
      return;
    if (!no_end_mark.count(m.fs)) {
      for (auto &w : want)
        EXPECT_TRUE(got.count(w) || reported) << "listing succeeded without " << w;
    }
    for (auto &g : got)
      EXPECT_TRUE(want.count(g) || m.by_path.count(prefix + g)) << "unexpected entry " << g;
  }

  void check_cut(uint64_t cut)
  {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(img.size));
    cut_ = cut;
    vesk_memdisk *disk = attach_cut(img, cut);
    {
      device_ptr dev(vesk_device_open(device.c_str()));
      vesk_fs *fs = dev ? vesk_fs_probe(dev.get()) : nullptr;
      if (!fs)
        expect_error("probe");
      vesk_errno = 0;
      // What another driver makes of the remains is not this manifest's.
      if (fs && m.fs == fs->name) {
        for (auto &[what, want] : m.volume) {
          if (older_state.count(m.name))
            break;
          if (what == "mtime") {
            int64_t t;
            if (fs->mtime(dev.get(), &t) == 0) {
              EXPECT_EQ(std::to_string(t), want) << what;
            }
          } else {
            char *text = nullptr;
            if ((what == "label" ? fs->label : fs->uuid)(dev.get(), &text) == 0) {
              EXPECT_STREQ(text, want.c_str()) << what;
            }
            vesk_free(text);
          }
          vesk_errno = 0;
        }
        // The shallowest directories, the root first.
        std::multimap<size_t, std::string> dirs;
        for (auto &e : m.entries)
          if (e.kind == "dir")
            dirs.emplace(std::count(e.path.begin(), e.path.end(), '/') - (e.path == "/"), e.path);
        int listed = 0;
        for (auto &[depth, path] : dirs)
          if (listed++ < 12)
            check_dir(dev.get(), fs, path);
        int files = 0;
        for (auto &e : m.entries) {
          if (e.kind == "file" && e.size <= (256u << 10) && files++ < 16)
            check_file(e.path, e);
          else if (e.kind == "symlink" && e.resolved[0] != '!') {
            auto target = m.by_path.find(e.resolved);
            if (target != m.by_path.end() && target->second.kind == "file"
                && target->second.size <= (256u << 10) && files++ < 16)
              check_file(e.path, target->second);
          }
        }
      }
    }
    vesk_memdisk_remove(disk);
    vesk_errno = 0;
  }

  vesk_manifest m;
  image img;
  uint64_t cut_ = 0;
  std::string device;
  bool ready = false;
};

// Every directory of fixtures is one test: a process per image would cost
// more than the cuts.
std::vector<std::string> fixture_dirs()
{
  std::set<std::string> dirs;
  for (auto &path : vesk_all_manifests())
    dirs.insert(std::filesystem::path(path).parent_path());
  return {dirs.begin(), dirs.end()};
}

class TruncationTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TruncationTest, EndsInErrorOrRightBytes)
{
  vesk_test_start_modules();
  for (auto &path : vesk_all_manifests())
    if (std::filesystem::path(path).parent_path() == GetParam())
    {
      sweep s;
      s.open(path);
      s.run();
    }
}

std::string test_name(const ::testing::TestParamInfo<std::string> &info)
{
  return std::filesystem::path(info.param).filename();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TruncationTest, ::testing::ValuesIn(fixture_dirs()), test_name);

// Where the file's last byte lies on its disk: the end of the last piece
// the disk core read of it (0 for a file that reads nothing).
uint64_t end_on_disk(const std::string &name)
{
  vesk_file *f = vesk_file_open(name.c_str(), 0);
  if (!f) {
    ADD_FAILURE() << name << ": " << vesk_errmsg;
    return 0;
  }
  uint64_t end = 0;
  f->read_notify = [](vesk_disk_addr_t sector, unsigned offset, unsigned length, void *data) {
    *(uint64_t *) data = sector * 512 + offset + length;
  };
  f->read_notify_data = &end;
  std::vector<char> buf(65536);
  while (vesk_file_read(f, buf.data(), buf.size()) > 0)
    ;
  EXPECT_EQ(vesk_errno, 0) << name << ": " << vesk_errmsg;
  vesk_file_close(f);
  return end;
}

// The file reads whole, with the manifest's bytes.
void expect_whole(const std::string &name, const vesk_manifest_entry &want)
{
  SCOPED_TRACE(name);
  vesk_errno = 0;
  vesk_file *f = vesk_file_open(name.c_str(), 0);
  ASSERT_NE(f, nullptr) << vesk_errmsg;
  EXPECT_EQ(f->size, want.size);
  vesk_test_sha256 sha;
  std::vector<char> buf(65536);
  vesk_ssize_t r;
  while ((r = vesk_file_read(f, buf.data(), buf.size())) > 0)
    sha.update(buf.data(), (size_t) r);
  EXPECT_EQ(r, 0) << vesk_errmsg;
  EXPECT_EQ(sha.hex(), want.sha256);
  vesk_file_close(f);
}

// Every file and directory of the manifest reads as made through `device`.
void expect_all(const std::string &device, const vesk_manifest &m)
{
  for (auto &e : m.entries) {
    if (e.kind == "file") {
      expect_whole("(" + device + ")" + e.path, e);
    } else if (e.kind == "dir") {
      SCOPED_TRACE(e.path);
      device_ptr dev(vesk_device_open(device.c_str()));
      ASSERT_TRUE(dev) << vesk_errmsg;
      vesk_fs *fs = vesk_fs_probe(dev.get());
      ASSERT_NE(fs, nullptr) << vesk_errmsg;
      std::set<std::string> got, want;
      ASSERT_EQ(fs->dir(dev.get(), e.path.c_str(), collect, &got), 0) << vesk_errmsg;
      got.erase(".");
      got.erase("..");
      const std::string prefix = e.path == "/" ? "/" : e.path + "/";
      for (auto &c : m.entries)
        if (c.path != "/" && c.path.compare(0, prefix.size(), prefix) == 0
            && c.path.find('/', prefix.size()) == std::string::npos)
          want.insert(c.path.substr(prefix.size()));
      got.erase("lost+found");
      want.erase("lost+found");
      EXPECT_EQ(got, want);
    }
  }
}

// Images the real tools made, ending inside a sector: cut short, or an
// intact volume with a few bytes appended. A read that reaches past the
// disk's last byte fails as one past its last sector does, through a
// partition and a loopback file too; everything before the end reads.
TEST(ImageEnd, ReadsPastTheLastByteFail)
{
  vesk_test_start_modules();
  vesk_errno = 0;
  enum rule {
    lose,      // the disk ends `n` bytes before the file's last byte ends
    at_end,    // the disk ends with the file's last byte
    appended,  // the whole image and `n` bytes after it
  };
  struct row {
    const char *manifest;
    const char *path;  // the file whose end the cut falls in
    rule how;
    uint64_t n;
  } rows[] = {
      // xorriso -R -no-pad: the last file's data ends the image's data.
      // bsdtar -x: "Truncated input file", status 1.
      {"oddsize/oddsize-iso", "/zz-last.txt", lose, 32},
      // An ISO of odd size that holds all its data: bsdtar unpacks it.
      {"oddsize/oddsize-iso", "/zz-last.txt", at_end, 0},
      {"oddsize/oddsize-iso", "", appended, 100},
      // mkfs.fat + mtools. mcopy copies the file a byte short, status 0;
      // fsck.fat fails ("Failed to read sector").
      {"fat/fat16", "/sizes/s6161.bin", lose, 1},
      {"fat/fat16", "/sizes/s6161.bin", at_end, 0},
      {"fat/fat16", "", appended, 3},
      // mke2fs -d, 1 KiB blocks. debugfs -R "cat /small" stops at the block
      // cut short ("short read"); Linux does not mount the volume.
      {"ext/ext4-1k", "/small", lose, 20},
      {"ext/ext4-1k", "/small", at_end, 0},
      {"ext/ext4-1k", "", appended, 20},
      // genromfs (no other reader of romfs here).
      {"romfs/romfs-default", "/blob.bin", lose, 1},
      {"romfs/romfs-default", "/blob.bin", at_end, 0},
      {"romfs/romfs-default", "", appended, 1},
      // A GPT partition whose end lies past the disk's last byte, and one
      // on a disk that holds a few bytes more than its sectors.
      {"ext/gpt-ext4-demo", "/boot/kernel.bin", lose, 20},
      {"ext/gpt-ext4-demo", "", appended, 100},
  };
  const std::string outside = "attempt to read or write outside of disk `cut'";
  for (const row &r : rows) {
    static const char *const rule_names[] = {"lose", "at_end", "appended"};
    SCOPED_TRACE(std::string(r.manifest) + " " + r.path + " " + rule_names[r.how] + " "
                 + std::to_string(r.n));
    vesk_manifest m = vesk_read_manifest(vesk_fixture_path(std::string(r.manifest) + ".manifest"));
    image img = load(vesk_fixture_image(m.image));
    ASSERT_GT(img.size, 0u);
    const std::string device = m.partition.empty() ? "cut" : "cut," + m.partition;
    const std::string name = "(" + device + ")" + r.path;
    uint64_t end = img.size + r.n;
    if (r.how != appended) {
      vesk_memdisk *whole = attach_cut(img, img.size);
      uint64_t file_end = end_on_disk(name);
      vesk_memdisk_remove(whole);
      ASSERT_GT(file_end, r.n);
      end = file_end - r.n;
    }
    ASSERT_NE(end % 512, 0u) << "a cut on a sector boundary shows nothing here";
    vesk_memdisk *disk = attach_cut(img, std::min(end, img.size));
    if (r.how == appended) {
      std::string tail(r.n, '\x5a');
      vesk_memdisk_end_at(disk, end);
      vesk_memdisk_put(disk, img.size, tail.data(), tail.size());
    }
    if (r.how == lose) {
      vesk_errno = 0;
      vesk_file *f = vesk_file_open(name.c_str(), 0);
      if (f) {
        std::vector<char> buf(65536);
        vesk_ssize_t got;
        while ((got = vesk_file_read(f, buf.data(), buf.size())) > 0)
          ;
        EXPECT_LT(got, 0) << "read to its end";
        vesk_file_close(f);
      }
      EXPECT_EQ(vesk_errno, vesk_err_range);
      EXPECT_EQ(vesk_errmsg, outside);
    } else if (end > last_data_byte(img)) {
      expect_all(device, m);  // all that the image holds lies before its end
    } else {
      expect_whole(name, m.by_path.at(r.path));
    }
    vesk_memdisk_remove(disk);
    vesk_errno = 0;
  }
}

// An ISO 9660 image cut short inside its last file, and one of odd size
// that holds all of its data, in an ext4 volume: through a loopback device
// over each, the read that reaches past the file's end fails, naming the
// loopback disk; the other image reads whole.
TEST(ImageEnd, LoopbackFilesEndWhereTheFileDoes)
{
  vesk_test_start_modules();
  vesk_errno = 0;
  ASSERT_EQ(vesk_hostdisk_attach(
                "hd0", vesk_fixture_image("oddsize/oddsize-iso-in-ext4.img.zst").c_str()),
            0);
  vesk_manifest iso = vesk_read_manifest(vesk_fixture_path("oddsize/oddsize-iso.manifest"));
  vesk_command *loopback = vesk_command_find("loopback");
  ASSERT_NE(loopback, nullptr);
  for (const char *file : {"cut", "odd"}) {
    SCOPED_TRACE(file);
    std::string dev = std::string(file) + "iso", path = "(hd0)/" + std::string(file) + ".iso";
    char *argv[] = {dev.data(), path.data(), nullptr};
    ASSERT_EQ(loopback->func(loopback, 2, argv), 0) << vesk_errmsg;
    if (std::string(file) == "odd") {
      expect_all(dev, iso);
      continue;
    }
    for (auto &e : iso.entries)
      if (e.kind == "file" && e.path != "/zz-last.txt")
        expect_whole("(" + dev + ")" + e.path, e);
    vesk_errno = 0;
    vesk_file *f = vesk_file_open(("(" + dev + ")/zz-last.txt").c_str(), 0);
    ASSERT_NE(f, nullptr) << vesk_errmsg;
    std::vector<char> buf(8192);
    EXPECT_LT(vesk_file_read(f, buf.data(), buf.size()), 0);
    EXPECT_EQ(vesk_errno, vesk_err_range);
    EXPECT_STREQ(vesk_errmsg, "attempt to read or write outside of disk `cutiso'");
    vesk_file_close(f);
    vesk_errno = 0;
  }
  for (const char *dev : {"cutiso", "oddiso"}) {
    std::string d = "-d", name = dev;
    char *argv[] = {d.data(), name.data(), nullptr};
    EXPECT_EQ(loopback->func(loopback, 2, argv), 0) << vesk_errmsg;
  }
  vesk_hostdisk_detach_all();
  vesk_errno = 0;
}

}  // namespace
