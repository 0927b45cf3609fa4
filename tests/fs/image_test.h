// What the tests of one driver on changed copies of real-tool images share:
// the image's bytes, a memory disk holding a changed copy, listing and
// reading through it, and the checks that a driver claims its own images
// only.
#ifndef VESK_TESTS_FS_IMAGE_TEST_H
#define VESK_TESTS_FS_IMAGE_TEST_H

#include <gtest/gtest.h>

#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include "../fixtures/capture.h"
#include "../fixtures/image.h"
#include "hostdisk.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct vesk_test_device_closer {
  void operator()(vesk_device *d) const { vesk_device_close(d); }
};
using vesk_test_device_ptr = std::unique_ptr<vesk_device, vesk_test_device_closer>;
struct vesk_test_file_closer {
  void operator()(vesk_file *f) const { vesk_file_close(f); }
};
using vesk_test_file_ptr = std::unique_ptr<vesk_file, vesk_test_file_closer>;

inline vesk_fs *vesk_test_fs(const char *name)
{
  return (vesk_fs *) vesk_named_list_find((vesk_named_list_t) vesk_fs_list, name);
}

// The first `limit` bytes of a fixture image (all of it by default).
inline std::vector<unsigned char> vesk_image_bytes(const std::string &rel, size_t limit = SIZE_MAX)
{
  return vesk_fixture_bytes(rel, limit);
}

inline int vesk_test_collect(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  (*(std::map<std::string, bool> *) data)[name] = info->is_dir;
  return 0;
}

// What `steps` print to the debug class `cls` (the lookup hint's lines
// go to the driver's class).
inline std::string vesk_debug_lines(const char *cls, const std::function<void()> &steps)
{
  vesk_console_capture out;
  vesk_env_set("debug", cls);
  steps();
  vesk_env_unset("debug");
  return out.take();
}

// Every offset of `bytes` where `field` stands `gap` bytes after the end of
// `anchor` (a neighbouring field that tells the structure, such as a
// file's size beside its time): where a test changes the field.
inline std::vector<size_t> vesk_field_offsets(const std::vector<unsigned char> &bytes,
                                              const std::vector<unsigned char> &anchor,
                                              size_t gap,
                                              const std::vector<unsigned char> &field)
{
  std::vector<size_t> out;
  const size_t span = anchor.size() + gap + field.size();
  for (size_t at = 0; at + span <= bytes.size(); at++)
    if (std::equal(anchor.begin(), anchor.end(), bytes.begin() + (ptrdiff_t) at)
        && std::equal(field.begin(), field.end(),
                      bytes.begin() + (ptrdiff_t) (at + anchor.size() + gap)))
      out.push_back(at + anchor.size() + gap);
  return out;
}

// The bytes of a number in either byte order, for vesk_field_offsets.
inline std::vector<unsigned char> vesk_le_bytes(uint64_t v, size_t n)
{
  std::vector<unsigned char> out;
  for (size_t i = 0; i < n; i++)
    out.push_back((unsigned char) (v >> (8 * i)));
  return out;
}
inline std::vector<unsigned char> vesk_be_bytes(uint64_t v, size_t n)
{
  std::vector<unsigned char> out = vesk_le_bytes(v, n);
  std::reverse(out.begin(), out.end());
  return out;
}

// A driver on memory disk "mx" holding the bytes given.
class DriverImageTest : public ::testing::Test {
 protected:
  explicit DriverImageTest(const char *fs_name) : fs_name(fs_name) {}
  void SetUp() override
  {
    vesk_test_start_modules();
    vesk_errno = 0;
    ASSERT_NE(fs(), nullptr);
  }
  void TearDown() override
  {
    if (mem)
      vesk_memdisk_remove(mem);
    vesk_hostdisk_detach_all();
    vesk_errno = 0;
  }
  vesk_fs *fs() { return vesk_test_fs(fs_name); }
  void attach(const std::vector<unsigned char> &bytes)
  {
    if (mem)
      vesk_memdisk_remove(mem);
    mem = vesk_memdisk_add_sparse("mx", bytes.data(), bytes.size());
    vesk_errno = 0;
  }
  // The driver's dir on the path: its entries, the result in *err.
  std::map<std::string, bool> list(const std::string &path, int *err)
  {
    vesk_errno = 0;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    std::map<std::string, bool> got;
    *err = dev ? fs()->dir(dev.get(), path.c_str(), vesk_test_collect, &got) : -1;
    return got;
  }
  // The driver's dir on the path, each entry to hook; the result.
  int dir(const char *path, vesk_fs_dir_hook_t hook, void *data)
  {
    vesk_errno = 0;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    return dev ? fs()->dir(dev.get(), path, hook, data) : -1;
  }
  // Lists path into *listed, in the order listed, each name behind "-"
  // when it comes without its time; the listing's result.
  int list_marking_times(const char *path, std::vector<std::string> *listed)
  {
    return dir(
        path,
        [](const char *name, const vesk_dir_entry_info *info, void *data) {
          ((std::vector<std::string> *) data)
              ->push_back((info->has_mtime ? "" : "-") + std::string(name));
          return 0;
        },
        listed);
  }
  // Writes bytes at `offset` of the memory disk, through the disk layer
  // (so the sector cache forgets what it held there).
  int write(uint64_t offset, const void *bytes, size_t len)
  {
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    return vesk_disk_write(dev->disk, offset / 512, offset % 512, len, bytes);
  }
  // A structure of the attached image (bytes, as attached) that `run`
  // reads whole, changed in the byte at `at` (XORed with flip) through the
  // disk, or by attaching the changed bytes (reopen): run fails twice with
  // a message beginning with `refused`, and once the byte is put back it
  // gives what it gave first. What was found sound before is no pass for
  // other bytes.
  void expect_change_refused(std::vector<unsigned char> &bytes, size_t at, unsigned char flip,
                             bool reopen, const std::function<std::string()> &run,
                             const std::string &refused)
  {
    const std::string whole = run();
    ASSERT_NE(whole.rfind("!", 0), 0u) << whole;
    const unsigned char intact = bytes[at];
    bytes[at] ^= flip;
    if (reopen)
      attach(bytes);
    else
      ASSERT_EQ(write(at, &bytes[at], 1), 0) << vesk_errmsg;
    for (int again = 0; again < 2; again++) {
      std::string got = run();
      EXPECT_EQ(vesk_errno, vesk_err_fs_invalid) << got;
      EXPECT_EQ(got.rfind("!" + refused, 0), 0u) << got;
    }
    bytes[at] = intact;
    if (reopen)
      attach(bytes);
    else
      ASSERT_EQ(write(at, &intact, 1), 0) << vesk_errmsg;
    EXPECT_EQ(run(), whole);
  }
  // What an open file learnt of the structures under it (its chain, its
  // extents) serves only while the disk is not written. `path` is opened
  // over `bytes` and read whole; then the bytes at `at` are changed to
  // `changed` behind it, through the disk (a write) or on the host (the
  // memory disk's bytes, and the sector cache dropped). The same open file
  // then fails, naming itself, where it would read what it learnt before;
  // the driver's own open file, read directly (as the fuzz targets read
  // it), gives what a fresh open of the changed bytes gives. A change that
  // the driver must see: the two reads differ.
  void expect_open_file_follows_change(const std::vector<unsigned char> &bytes,
                                       const std::string &path, size_t at,
                                       const std::vector<unsigned char> &changed)
  {
    std::vector<unsigned char> after = bytes;
    std::copy(changed.begin(), changed.end(), after.begin() + (ptrdiff_t) at);
    attach(after);
    const std::string fresh = read_all(path);
    const std::string name = "(mx)" + path;
    for (bool on_host : {false, true}) {
      SCOPED_TRACE(on_host ? "rewritten on the host" : "written through the disk");
      attach(bytes);
      vesk_test_file_ptr f(vesk_file_open(name.c_str(), 0));
      ASSERT_TRUE(f) << vesk_errmsg;
      vesk_test_device_ptr dev(vesk_device_open("mx"));
      vesk_file direct{};
      direct.name = const_cast<char *>(name.c_str());  // as messages name the file
      direct.device = dev.get();
      direct.fs = fs();
      ASSERT_EQ(fs()->open(&direct, path.c_str()), 0) << vesk_errmsg;
      auto read_from_start = [&](vesk_file *file, bool layer) {
        std::string out(file->size, '\0');
        vesk_errno = 0;
        file->offset = 0;
        vesk_ssize_t got = layer ? vesk_file_read(file, out.data(), out.size())
                                 : fs()->read(file, out.data(), out.size());
        return got < 0 ? "!" + std::string(vesk_errmsg) : out.substr(0, (size_t) got);
      };
      const std::string before = read_from_start(f.get(), true);
      EXPECT_NE(before, fresh);
      EXPECT_EQ(read_from_start(&direct, false), before);
      if (on_host) {
        vesk_memdisk_put(mem, at, changed.data(), changed.size());
        vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, mem->id);
      } else {
        ASSERT_EQ(write(at, changed.data(), changed.size()), 0) << vesk_errmsg;
      }
      EXPECT_EQ(read_from_start(f.get(), true),
                "!file `" + name + "' changed under the open handle");
      EXPECT_EQ(vesk_errno, vesk_err_file_read);
      EXPECT_EQ(read_from_start(&direct, false), fresh);
      fs()->close(&direct);
    }
  }
  // The time of each entry the driver lists (none where it reports no
  // time), the result in *err.
  std::map<std::string, std::optional<int64_t>> times(const std::string &path, int *err)
  {
    vesk_errno = 0;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    std::map<std::string, std::optional<int64_t>> got;
    auto keep = [](const char *name, const struct vesk_dir_entry_info *info, void *data) {
      auto &m = *(std::map<std::string, std::optional<int64_t>> *) data;
      m[name] = info->has_mtime ? std::optional<int64_t>(info->mtime) : std::nullopt;
      return 0;
    };
    *err = dev ? fs()->dir(dev.get(), path.c_str(), keep, &got) : -1;
    return got;
  }
  // "listed", or "!" and the error message of the listing.
  std::string list_result(const std::string &path)
  {
    int err;
    list(path, &err);
    return err ? "!" + std::string(vesk_errmsg) : std::string("listed");
  }
  // The whole file, or "!" and the error message; a read that hands out
  // the whole file and leaves an error set (an archive cut after it) gives
  // its bytes, "!" and the message.
  std::string read_all(const std::string &path)
  {
    vesk_errno = 0;
    vesk_test_file_ptr f(vesk_file_open(("(mx)" + path).c_str(), 0));
    if (!f)
      return "!" + std::string(vesk_errmsg);
    std::string out(f->size, '\0');
    if (vesk_file_read(f.get(), out.data(), out.size()) != (vesk_ssize_t) out.size())
      return "!" + std::string(vesk_errmsg);
    if (vesk_errno)
      return out + "!" + vesk_errmsg;
    return out;
  }
  // The file read through one open file `piece` bytes at a time from its
  // start: the bytes of the reads that succeeded, then "!" and the message
  // of the first that failed (nothing more where none did). Where a chain
  // is refused, this shows which bytes went out before.
  std::string read_in_pieces(const std::string &path, size_t piece)
  {
    vesk_errno = 0;
    vesk_test_file_ptr f(vesk_file_open(("(mx)" + path).c_str(), 0));
    if (!f)
      return "!" + std::string(vesk_errmsg);
    std::string out, buf(piece, '\0');
    for (;;) {
      vesk_ssize_t got = vesk_file_read(f.get(), buf.data(), piece);
      if (got < 0)
        return out + "!" + vesk_errmsg;
      if (got == 0)
        return out;
      out.append(buf, 0, (size_t) got);
    }
  }
  // The names of a directory in the order the driver lists them, "." and
  // ".." left out; the listing must succeed.
  std::vector<std::string> names_in_order(const std::string &path)
  {
    vesk_errno = 0;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    std::vector<std::string> out;
    auto keep = [](const char *name, const struct vesk_dir_entry_info *, void *data) {
      if (std::string(name) != "." && std::string(name) != "..")
        ((std::vector<std::string> *) data)->push_back(name);
      return 0;
    };
    EXPECT_EQ(dev ? fs()->dir(dev.get(), path.c_str(), keep, &out) : -1, 0) << vesk_errmsg;
    return out;
  }
  // What reading a missing file gives: the path walk names the whole path.
  virtual std::string not_found(const std::string &path, const std::string &)
  {
    return "!file `" + path + "' not found";
  }
  // Opens dir/NAME for every name, in the order given (the listing's) and
  // then in three other orders, each file's bytes checked by `content`;
  // the names in `missing` must not be found. The driver's debug class
  // `debug` is on throughout: the log of the first pass is returned, and
  // no lookup may have met a stale resume hint.
  std::string read_every_name(const std::string &dir, const std::vector<std::string> &names,
                              const std::function<std::string(const std::string &)> &content,
                              const char *debug, const std::vector<std::string> &missing)
  {
    vesk_console_capture out;
    vesk_env_set("debug", debug);
    auto read_each = [&](size_t first, size_t step) {
      for (size_t k = 0, i = first; k < names.size(); k++, i = (i + step) % names.size())
        if (read_all(dir + "/" + names[i]) != content(names[i])) {
          ADD_FAILURE() << dir << "/" << names[i] << " (step " << step << ")";
          return;
        }
    };
    read_each(0, 1);
    std::string log = out.take();
    if (!names.empty())
      for (size_t step : {names.size() - 1, size_t(7), names.size() / 2})
        read_each(11 % names.size(), step);
    for (auto &m : missing)
      EXPECT_EQ(read_all(dir + "/" + m), not_found(dir + "/" + m, m));
    vesk_env_unset("debug");
    EXPECT_EQ(vesk_count_in(log + out.take(), "no longer matches"), 0u);
    return log;
  }
  // The first `limit` bytes of a fixture image, read once per test: rows
  // that each change a copy of one image share its bytes.
  const std::vector<unsigned char> &original(const std::string &rel, size_t limit = SIZE_MAX)
  {
    auto &bytes = originals[rel];
    if (bytes.empty())
      bytes = vesk_image_bytes(rel, limit);
    return bytes;
  }
  // The label operation's text, or "!" and the error message.
  std::string label()
  {
    vesk_errno = 0;
    vesk_test_device_ptr dev(vesk_device_open("mx"));
    char *text = nullptr;
    int err = fs()->label(dev.get(), &text);
    std::string out = err ? "!" + std::string(vesk_errmsg) : text ? text : "(none)";
    vesk_free(text);
    return out;
  }

  const char *fs_name;
  vesk_memdisk *mem = nullptr;
  std::map<std::string, std::vector<unsigned char>> originals;
};

// Every image of the driver is refused by every other driver, and the
// driver refuses every other fixture image (the partition the manifest
// names, where it names one: a hybrid disk holds other volumes beside).
inline void vesk_expect_claims_own_images_only(const char *fs_name)
{
  vesk_fs *own = vesk_test_fs(fs_name);
  ASSERT_NE(own, nullptr);
  for (auto &m : vesk_all_manifests()) {
    auto man = vesk_read_manifest(m);
    if (man.image.empty() || man.refuse_code)
      continue;
    SCOPED_TRACE(man.name);
    vesk_hostdisk_detach_all();
    ASSERT_EQ(vesk_hostdisk_attach("hd1", vesk_fixture_image(man.image).c_str()), 0);
    std::string name = man.partition.empty() ? "hd1" : "hd1," + man.partition;
    vesk_test_device_ptr dev(vesk_device_open(name.c_str()));
    ASSERT_TRUE(dev);
    auto reads = [&](const char *driver) {
      return man.fs == driver
             || std::find(man.also.begin(), man.also.end(), driver) != man.also.end();
    };
    for (vesk_fs *fs = vesk_fs_list; fs; fs = fs->next) {
      // Only its own images for the driver, only others' for the rest.
      if (reads(fs_name) ? reads(fs->name) : fs != own)
        continue;
      vesk_errno = 0;
      std::map<std::string, bool> got;
      int err = fs->dir(dev.get(), "/", vesk_test_collect, &got);
      // A refusal the probe passes over to the next driver: any other
      // code would end the probe there, with that driver's error.
      EXPECT_TRUE(err == vesk_err_fs_invalid || err == vesk_err_range)
          << fs->name << ": " << err << " " << vesk_errmsg;
      EXPECT_TRUE(got.empty()) << fs->name;
    }
  }
  vesk_hostdisk_detach_all();
  vesk_errno = 0;
}

#endif
