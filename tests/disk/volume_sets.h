// Sets of member images that make one composite volume, with the manifest of
// the file tree inside the volume (made by the fixture scripts of md RAID,
// NVIDIA RAID and LDM), and the checks every such set shares.
#ifndef VESK_TESTS_VOLUME_SETS_H
#define VESK_TESTS_VOLUME_SETS_H

#include <gtest/gtest.h>

#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/err.h>
#include <vesk/file.h>

#include "../fixtures/image.h"
#include "../fixtures/sha256.h"
#include "hostdisk.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

struct vesk_volume_set {
  std::string name;                 // manifest file name without extension
  std::vector<std::string> images;  // relative to tests/fixtures
  std::string volume;               // the name it is offered by
  std::string uuid;                 // a second name, or empty
  unsigned tolerate = 0;            // members that may be missing
  unsigned spares = 0;              // trailing images that are no members
  std::vector<vesk_manifest_entry> files;
  // Sets that hold a pattern rather than a file tree: the partition of the
  // volume it lies in (or empty), its length and the SHA-256 of its bytes.
  std::string partition;
  uint64_t pattern_size = 0;
  std::string pattern_sha256;

  unsigned members() const { return (unsigned) images.size() - spares; }
};

inline vesk_volume_set vesk_read_volume_set(const std::string &path)
{
  namespace fs = std::filesystem;
  vesk_volume_set s;
  fs::path p(path);
  s.name = p.stem();
  std::string dir =
      fs::relative(p.parent_path(), std::string(VESK_SOURCE_DIR) + "/tests/fixtures");
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    auto f = vesk_split_tabs(line);
    f.resize(7);
    if (f[0] == "image")
      s.images.push_back(dir + "/" + f[1]);
    else if (f[0] == "volume")
      s.volume = f[1];
    else if (f[0] == "uuid")
      s.uuid = f[1];
    else if (f[0] == "tolerate")
      s.tolerate = (unsigned) std::stoul(f[1]);
    else if (f[0] == "spares")
      s.spares = (unsigned) std::stoul(f[1]);
    else if (f[0] == "partition")
      s.partition = f[1];
    else if (f[0] == "pattern") {
      s.pattern_size = std::stoull(f[1]);
      s.pattern_sha256 = f[2];
    }
    else if (f[0] == "file") {
      vesk_manifest_entry e;
      e.kind = f[0];
      e.path = f[1];
      e.size = std::stoull(f[2]);
      e.sha256 = f[3];
      s.files.push_back(e);
    }
  }
  return s;
}

// Every manifest with this extension under tests/fixtures/DIR, sorted.
inline std::vector<std::string> vesk_volume_sets(const std::string &dir, const std::string &ext)
{
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (auto &e : fs::directory_iterator(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/" + dir))
    if (e.path().extension() == ext)
      out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string vesk_volume_set_param_name(const testing::TestParamInfo<std::string> &info)
{
  std::string n = std::filesystem::path(info.param).stem();
  for (auto &c : n)
    if (!isalnum((unsigned char) c))
      c = '_';
  return n;
}

// Attached disks and assembled groups live for one test.
class VolumeSetTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_errno = 0;
  }
  void TearDown() override { reset(); }

  // Forgets every group and detaches every disk.
  void reset()
  {
    vesk_diskfilter_fini();
    vesk_diskfilter_init();
    vesk_hostdisk_detach_all();
    vesk_errno = 0;
    next_disk = 0;
  }

  // Attaches the images of a set, except those in `skip`.
  void attach(const vesk_volume_set &s, const std::set<unsigned> &skip = {})
  {
    for (unsigned i = 0; i < s.images.size(); i++) {
      if (skip.count(i))
        continue;
      std::string name = "hd" + std::to_string(next_disk++);
      ASSERT_EQ(vesk_hostdisk_attach(name.c_str(), vesk_fixture_image(s.images[i]).c_str()), 0)
          << vesk_errmsg;
    }
  }

  // Reads a file whole, in pieces of changing sizes.
  static void expect_file(const std::string &name, const vesk_manifest_entry &want)
  {
    SCOPED_TRACE(name);
    vesk_file *f = vesk_file_open(name.c_str(), 0);
    ASSERT_NE(f, nullptr) << vesk_errmsg;
    EXPECT_EQ(f->size, want.size);
    vesk_test_sha256 sha;
    std::vector<char> buf(200000);
    static const size_t pieces[] = {1, 4095, 131072 + 7, 512, 65536, 3};
    uint64_t total = 0;
    for (unsigned i = 0;; i++) {
      vesk_ssize_t r = vesk_file_read(f, buf.data(), pieces[i % 6]);
      if (r < 0)
        ADD_FAILURE() << vesk_errmsg;
      if (r <= 0)
        break;
      sha.update(buf.data(), (size_t) r);
      total += (uint64_t) r;
    }
    vesk_file_close(f);
    EXPECT_EQ(total, want.size);
    EXPECT_EQ(sha.hex(), want.sha256);
  }

  // The first `size` bytes of a file (fewer when it is shorter), read in
  // pieces of changing sizes.
  static std::vector<char> read_head(const std::string &name, size_t size)
  {
    SCOPED_TRACE(name);
    std::vector<char> out(size);
    vesk_file *f = vesk_file_open(name.c_str(), 0);
    if (!f) {
      ADD_FAILURE() << vesk_errmsg;
      return {};
    }
    static const size_t pieces[] = {1, 4095, 131072 + 7, 512, 65536, 3};
    size_t at = 0;
    for (unsigned i = 0; at < size; i++) {
      vesk_ssize_t r = vesk_file_read(f, out.data() + at, std::min(pieces[i % 6], size - at));
      if (r < 0)
        ADD_FAILURE() << vesk_errmsg;
      if (r <= 0)
        break;
      at += (size_t) r;
    }
    vesk_file_close(f);
    out.resize(at);
    return out;
  }

  // Every file of the set's tree, read through the volume `volume`.
  static void expect_files(const vesk_volume_set &s, const std::string &volume)
  {
    for (auto &e : s.files)
      expect_file("(" + volume + ")" + e.path, e);
  }

  // Names the composite-disk driver lists, in order, after a rescan.
  static std::vector<std::string> listed_volumes()
  {
    std::vector<std::string> out;
    for (vesk_disk_dev *d = vesk_disk_dev_list; d; d = d->next)
      if (d->id == VESK_DISK_DEVICE_DISKFILTER_ID)
        for (int pull : {VESK_DISK_PULL_RESCAN, VESK_DISK_PULL_NONE}) {
          out.clear();
          d->iterate(
              [](const char *name, void *data) {
                static_cast<std::vector<std::string> *>(data)->push_back(name);
                return 0;
              },
              &out, pull);
        }
    return out;
  }

  // The detector registered under this name.
  static vesk_diskfilter *detector(const char *name)
  {
    for (vesk_diskfilter *d = vesk_diskfilter_list; d; d = d->next)
      if (std::string(d->name) == name)
        return d;
    return nullptr;
  }

  unsigned next_disk = 0;
};

#endif
