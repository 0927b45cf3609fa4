// One file held in memory, served as "(fz)/f" by a file system of its own
// that the probe asks first, so that a fuzz target can put the file layer
// and its filters over arbitrary bytes.
#ifndef VESK_FUZZ_MEMFILE_H
#define VESK_FUZZ_MEMFILE_H

#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>

#include "hostdisk.h"

#include <cstring>

namespace fuzz_memfile {

struct content {
  const uint8_t *data;
  size_t size;
};

inline content &current()
{
  static content c;
  return c;
}

inline int dir(vesk_device *device, const char *, vesk_fs_dir_hook_t, void *)
{
  if (!device->disk || std::strcmp(device->disk->name, "fz") != 0)
    return vesk_error(vesk_err_fs_invalid, "not the fuzz disk");
  return 0;
}

inline int open(vesk_file *file, const char *path)
{
  if (std::strcmp(path, "/f") != 0)
    return vesk_error(vesk_err_not_found, "file `%s' not found", path);
  file->size = current().size;
  return 0;
}

inline vesk_ssize_t read(vesk_file *file, char *buf, size_t len)
{
  if (file->offset >= current().size)
    return 0;
  if (len > current().size - file->offset)
    len = current().size - file->offset;
  std::memcpy(buf, current().data + file->offset, len);
  return (vesk_ssize_t) len;
}

inline int close(vesk_file *) { return 0; }

inline vesk_fs record = {nullptr, nullptr, "fuzzmem", dir, open, read, close, nullptr, nullptr, nullptr, nullptr, 0, 0};

// Registers the file system and the disk "fz" once.
inline void setup()
{
  static bool done = [] {
    vesk_fs_register(&record);
    vesk_memdisk_add("fz", 4096);
    return true;
  }();
  (void) done;
}

// Opens the bytes as "(fz)/f" with the open type given.
inline vesk_file *open_bytes(const uint8_t *data, size_t size, unsigned type = 0)
{
  setup();
  current() = content{data, size};
  return vesk_file_open("(fz)/f", type);
}

}  // namespace fuzz_memfile

#endif
