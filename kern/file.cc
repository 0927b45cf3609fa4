// The file layer: opens "(device)path" names through the device layer and
// the file-system probe, applies the file-filter slots, and keeps the
// offset of every read.
//
// A file is stamped with the disk it was opened over, as that disk read
// then (kern/disk_stamp.h); its reads are served only while the stamp
// holds. What a driver learnt at open (where the file starts, its inode,
// its place in an archive) is of the bytes of then: after a write to the
// disk or under it, or a drop, it may name another file's bytes, and a
// read of them would look whole. Such a read fails, naming the file; a
// new open finds the file as the disk holds it now.
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "disk_stamp.h"

extern "C" {
vesk_file_filter_t vesk_file_filters[vesk_file_filter_count];
vesk_disk_read_hook_t vesk_file_progress_hook;
void (*vesk_vesknet_fini)(void);
}

extern "C" char *vesk_file_get_device_name(const char *name)
{
  if (name[0] != '(')
    return nullptr;
  const char *end = vesk_strchr(name, ')');
  if (!end) {
    vesk_error(vesk_err_name_syntax, "missing `%c' symbol", ')');
    return nullptr;
  }
  return vesk_strndup(name + 1, (size_t) (end - name - 1));
}

namespace {

// The part of a file's name after its device part.
const char *path_of(const char *name)
{
  if (name[0] == '(') {
    const char *end = vesk_strchr(name, ')');
    if (end)
      return end + 1;
  }
  return name;
}

// The file `name` names, opened on `device` before any filter; null when it
// cannot be, the device left open either way.
struct vesk_file *open_on_device(struct vesk_device *device, const char *name)
{
  const char *path = path_of(name);
  auto *file = (struct vesk_file *) vesk_zalloc(sizeof(struct vesk_file));
  if (!file)
    return nullptr;
  file->device = device;
  // Named before the driver opens it: what it keeps for the file's life
  // (a block list's hold on its partition) names the file.
  file->name = vesk_strdup(name);
  if (!file->name) {
    vesk_free(file);
    return nullptr;
  }

  struct vesk_fs *fs;
  if (device->disk && path[0] != '/' && vesk_strcmp(device->disk->name, "host") != 0) {
    fs = &vesk_fs_blocklist;
  } else {
    // Stamped before the driver reads anything: a change while it opens
    // the file fails the first read.
    if (device->disk)
      file->opened_under = vesk::disk_stamp(device->disk).for_file();
    fs = vesk_fs_probe(device);
  }
  if (!fs || fs->open(file, path) != vesk_err_success) {
    vesk_free(file->name);
    vesk_free(file);
    return nullptr;
  }
  file->fs = fs;
  vesk_errno = vesk_err_success;
  return file;
}

// The refusal of a read whose file changed under its handle.
[[gnu::cold]] vesk_ssize_t changed_under_handle(const struct vesk_file *file)
{
  if (file->name)
    vesk_error(vesk_err_file_read, "file `%s' changed under the open handle", file->name);
  else
    vesk_error(vesk_err_file_read, "a file of disk `%s' changed under the open handle",
               file->device->disk->name);
  return -1;
}

}  // namespace

extern "C" struct vesk_file *vesk_file_open_on(struct vesk_device *device, const char *name)
{
  return open_on_device(device, name);
}

extern "C" int vesk_file_close_on(struct vesk_file *file)
{
  file->device = nullptr;
  return vesk_file_close(file);
}

extern "C" struct vesk_file *vesk_file_open(const char *name, unsigned type)
{
  char *device_name = vesk_file_get_device_name(name);
  if (vesk_errno) {
    vesk_free(device_name);
    return nullptr;
  }

  struct vesk_device *device = vesk_device_open(device_name);
  vesk_free(device_name);
  if (!device)
    return nullptr;

  struct vesk_file *file = open_on_device(device, name);
  if (!file) {
    // Keep the error across the close.
    vesk_error_push();
    vesk_device_close(device);
    vesk_error_pop();
    return nullptr;
  }

  struct vesk_file *last = file;
  for (int slot = 0; slot < vesk_file_filter_count && file; slot++) {
    if (!vesk_file_filters[slot])
      continue;
    file = vesk_file_filters[slot](last, type);
    if (file && file != last) {
      vesk_free(file->name);
      file->name = vesk_strdup(name);
      // What the wrapper decodes and keeps is of the wrapped file's bytes.
      file->opened_under = last->opened_under;
      vesk_errno = vesk_err_success;
    }
    if (!file) {
      vesk_error_push();
      vesk_file_close(last);
      vesk_error_pop();
      return nullptr;
    }
    last = file;
  }
  return file;
}

namespace {

// A read of a file whose stamp holds.
inline vesk_ssize_t read_unchanged(struct vesk_file *file, void *buf, size_t length)
{
  if (file->offset > file->size) {
    vesk_error(vesk_err_range, "attempt to read past the end of file");
    return -1;
  }
  if (length == 0)
    return 0;
  uint64_t len = length;
  if (len > file->size - file->offset)
    len = file->size - file->offset;
  if ((int64_t) len < 0)
    len >>= 1;
  if (len == 0)
    return 0;

  vesk_disk_read_hook_t saved_notify = file->read_notify;
  void *saved_data = file->read_notify_data;
  if (!file->read_notify) {
    file->read_notify = vesk_file_progress_hook;
    file->read_notify_data = file;
    file->progress_start = file->offset;
  }
  vesk_ssize_t r = file->fs->read(file, (char *) buf, (size_t) len);
  file->read_notify = saved_notify;
  file->read_notify_data = saved_data;
  if (r > 0)
    file->offset += (uint64_t) r;
  return r;
}

// A read whose stamp could not be seen to hold at once: its disk was
// written, or its handle was not made by the disk core.
[[gnu::noinline, gnu::cold]] vesk_ssize_t read_checked(struct vesk_file *file, void *buf,
                                                      size_t length)
{
  if (!vesk::disk_stamp::open_file_holds(file))
    return changed_under_handle(file);
  return read_unchanged(file, buf, length);
}

}  // namespace

extern "C" vesk_ssize_t vesk_file_read(struct vesk_file *file, void *buf, size_t length)
{
  // First: the size and the end of the file are what the driver learnt at
  // open too, and a file read at its old end may hold bytes now.
  if (!vesk::disk_stamp::open_file_seen_to_hold(file)) [[unlikely]]
    return read_checked(file, buf, length);
  return read_unchanged(file, buf, length);
}

extern "C" vesk_off_t vesk_file_seek(struct vesk_file *file, vesk_off_t offset)
{
  if (offset > file->size) {
    vesk_error(vesk_err_range, "attempt to seek outside of the file");
    return (vesk_off_t) -1;
  }
  vesk_off_t old = file->offset;
  file->offset = offset;
  return old;
}

extern "C" int vesk_file_close(struct vesk_file *file)
{
  if (file->fs && file->fs->close)
    file->fs->close(file);
  if (file->device)
    vesk_device_close(file->device);
  vesk_free(file->name);
  vesk_free(file);
  return vesk_errno;
}
