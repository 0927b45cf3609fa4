// Every fixture image cut short: just past the first sector that holds
// anything (the boot sector, superblock or label area), at a quarter, half
// and three quarters of its length, one sector before its end, and among
// its data. Read through the file layer, every listing and every file must
// end either in an error that names itself (a code and a message) or in
// what the manifest says: a listing that succeeds lists every name of the
// directory, and a file read to its end has the manifest's size and bytes.
// A volume on several devices is cut on its first device only.
#include <gtest/gtest.h>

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

// A memory disk holding the first `cut` bytes of the image.
vesk_memdisk *attach_cut(const image &img, uint64_t cut)
{
  vesk_memdisk *disk = vesk_memdisk_add_sparse("cut", cut);
  for (auto &e : img.extents)
    if (e.offset < cut)
      vesk_memdisk_put(disk, e.offset, e.bytes.data(),
                       (size_t) std::min<uint64_t>(e.bytes.size(), cut - e.offset));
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
    // anything, and just before that sector.
    uint64_t len = img.size & ~(uint64_t) 511, last = last_data_sector(img);
    std::set<uint64_t> cuts = {first_data_sector(img) + 512, len / 4 & ~(uint64_t) 511,
                               len / 2 & ~(uint64_t) 511, len * 3 / 4 & ~(uint64_t) 511,
                               len - 512, last / 2 & ~(uint64_t) 511, last};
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
    if (r < 0) {
      expect_error("read");
    } else if (earlier_copies.count(m.name) && sha.hex() != want.sha256) {
      EXPECT_EQ(vesk_errno, 0) << vesk_errmsg;
      EXPECT_EQ(f->size, total);
      std::string kept(cut_, '\0');
      img.read(0, kept.size(), kept.data());
      EXPECT_NE(kept.find(bytes), std::string::npos)
          << "bytes read whole are no copy stored before the cut";
    } else {
      EXPECT_EQ(vesk_errno, 0) << vesk_errmsg;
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

}  // namespace
