// A small in-memory file system for the filter tests: files by path on one
// memory disk, served to the file layer so that each case can change a
// byte, see the inner reads, or make a read fail.
#ifndef VESK_TESTS_IO_MEMFS_H
#define VESK_TESTS_IO_MEMFS_H

#include <gtest/gtest.h>

#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>

#include "hostdisk.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace memfs {

using bytes = std::vector<uint8_t>;

struct state {
  std::map<std::string, bytes> files;
  uint64_t fail_from = UINT64_MAX;                  // reads reaching this offset fail
  std::vector<std::pair<uint64_t, size_t>> reads;   // (offset, length) of every read
  bool size_unknown = false;                        // files open with size all-ones
};

inline state &current()
{
  static state s;
  return s;
}

inline int dir(vesk_device *device, const char *, vesk_fs_dir_hook_t, void *)
{
  if (!device->disk || std::strcmp(device->disk->name, "memfs") != 0)
    return vesk_error(vesk_err_fs_invalid, "not a test disk");
  return 0;
}

inline int open(vesk_file *file, const char *path)
{
  auto it = current().files.find(path);
  if (it == current().files.end())
    return vesk_error(vesk_err_not_found, "file `%s' not found", path);
  file->data = &it->second;
  file->size = current().size_unknown ? ~0ull : it->second.size();
  return 0;
}

inline vesk_ssize_t read(vesk_file *file, char *buf, size_t len)
{
  auto *data = static_cast<bytes *>(file->data);
  if (file->offset + len > current().fail_from)
    return vesk_error(vesk_err_read_failed, "injected read failure"), -1;
  if (file->offset >= data->size())
    return 0;
  if (len > data->size() - file->offset)
    len = data->size() - file->offset;
  current().reads.push_back({file->offset, len});
  std::memcpy(buf, data->data() + file->offset, len);
  return (vesk_ssize_t) len;
}

inline int close(vesk_file *) { return 0; }

inline vesk_fs record = {nullptr, nullptr, "testmem", dir,     open, read, close,
                         nullptr, nullptr, nullptr,   nullptr, 0,    0};

// Registers the file system (probed first) on the disk "memfs" for the
// life of a test.
class Fixture : public ::testing::Test {
protected:
  void SetUp() override
  {
    vesk_errno = 0;
    current() = state();
    disk = vesk_memdisk_add("memfs", 4096);
    vesk_fs_register(&record);
  }
  void TearDown() override
  {
    vesk_fs_unregister(&record);
    vesk_memdisk_remove(disk);
    current() = state();
    vesk_errno = 0;
  }

  // Opens `content` stored as /NAME through the file layer.
  vesk_file *open_as(const std::string &name, const bytes &content, unsigned type = 0)
  {
    current().files["/" + name] = content;
    vesk_file *f = vesk_file_open(("(memfs)/" + name).c_str(), type);
    EXPECT_NE(f, nullptr) << vesk_errmsg;
    return f;
  }

  // Opens `content` stored as /NAME, which must fail: the message, with
  // the error state cleared.
  std::string open_error(const std::string &name, const bytes &content)
  {
    current().files["/" + name] = content;
    vesk_file *f = vesk_file_open(("(memfs)/" + name).c_str(), 0);
    if (f) {
      ADD_FAILURE() << name << " opened (as " << f->fs->name << ")";
      vesk_file_close(f);
      return "";
    }
    EXPECT_EQ(vesk_errno, vesk_err_decompress);
    std::string msg = vesk_errmsg;
    vesk_errno = 0;
    return msg;
  }

  // Reads [off, off + len) through the file layer; -1 on failure.
  static int64_t read_at(vesk_file *f, uint64_t off, bytes &out, size_t len)
  {
    out.assign(len, 0);
    if (vesk_file_seek(f, off) == (vesk_off_t) -1)
      return -1;
    int64_t n = vesk_file_read(f, out.data(), len);
    out.resize(n > 0 ? (size_t) n : 0);
    return n;
  }

  vesk_memdisk *disk = nullptr;
};

}  // namespace memfs

#endif
