// The pseudo disk "proc" and its file system "procfs": every registered
// entry is a file of the root directory whose text its module produces when
// the file is opened. The entry list is walked as an archive-style stream.
#include <vesk/procfs.h>
#include <vesk/archelp.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/str.h>

extern "C" {
VESK_EXPORT struct vesk_procfs_entry *vesk_procfs_entries;
}

namespace {

constexpr const char disk_name[] = "proc";
// A regular file without a time.
constexpr uint32_t entry_mode = VESK_ARCHELP_ATTR_NOTIME | VESK_ARCHELP_ATTR_FILE;

struct stream {
  vesk_procfs_entry *current;
  vesk_procfs_entry *next;
};

stream &of(vesk_archelp_data *data)
{
  return *reinterpret_cast<stream *>(data);
}

vesk_archelp_data *as_data(stream *s)
{
  return reinterpret_cast<vesk_archelp_data *>(s);
}

int vesk_procfs_rewind(vesk_archelp_data *data)
{
  of(data).current = nullptr;
  of(data).next = vesk_procfs_entries;
  return vesk_err_success;
}

int vesk_procfs_find_file(vesk_archelp_data *data, char **name, int32_t *mtime, uint32_t *mode)
{
  stream &s = of(data);
  s.current = s.next;
  if (!s.current) {
    *mode = VESK_ARCHELP_ATTR_END;
    return vesk_err_success;
  }
  s.next = s.current->next;
  *name = vesk_strdup(s.current->name);
  if (!*name)
    return vesk_errno;
  *mtime = 0;
  *mode = entry_mode;
  return vesk_err_success;
}

vesk_archelp_ops arcops = {vesk_procfs_find_file, nullptr, vesk_procfs_rewind};

int vesk_procdev_iterate(vesk_disk_dev_iterate_hook_t hook, void *hook_data, int pull)
{
  if (pull != VESK_DISK_PULL_NONE)
    return 0;
  return hook(disk_name, hook_data);
}

int vesk_procdev_open(const char *name, vesk_disk *disk)
{
  if (vesk_strcmp(name, disk_name) != 0)
    return vesk_error(vesk_err_no_device, "not a procfs disk");
  disk->sector_count = 0;
  disk->id = 0;
  disk->data = nullptr;
  return vesk_err_success;
}

void vesk_procdev_close(vesk_disk *)
{
}

int vesk_procdev_read(vesk_disk *, vesk_disk_addr_t, size_t, char *)
{
  return vesk_err_range;
}

int vesk_procdev_write(vesk_disk *, vesk_disk_addr_t, size_t, const char *)
{
  return vesk_err_range;
}

int vesk_procfs_dir(vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
                    void *hook_data)
{
  if (!device->disk || vesk_strcmp(device->disk->name, disk_name) != 0)
    return vesk_error(vesk_err_fs_invalid, "not a procfs");
  stream s;
  vesk_procfs_rewind(as_data(&s));
  return vesk_archelp_dir(as_data(&s), &arcops, path, hook, hook_data);
}

int vesk_procfs_open(vesk_file *file, const char *path)
{
  stream s;
  vesk_procfs_rewind(as_data(&s));
  int err = vesk_archelp_open(as_data(&s), &arcops, path);
  if (err != vesk_err_success)
    return err;
  uint64_t size = 0;
  char *text = s.current->read_contents(&size);
  if (!text) {
    // An entry that fails must say why; one that does not still fails.
    if (vesk_errno == vesk_err_success)
      vesk_error(vesk_err_file_read, "cannot read `%s'", s.current->name);
    return vesk_errno;
  }
  file->data = text;
  file->size = size;
  return vesk_err_success;
}

vesk_ssize_t vesk_procfs_read(vesk_file *file, char *buf, size_t length)
{
  // The file layer has cut the length to the size already.
  if (file->offset > file->size)
    return 0;
  if (length > file->size - file->offset)
    length = (size_t) (file->size - file->offset);
  vesk_memcpy(buf, static_cast<const char *>(file->data) + file->offset, length);
  return (vesk_ssize_t) length;
}

int vesk_procfs_close(vesk_file *file)
{
  vesk_free(file->data);
  file->data = nullptr;
  return vesk_err_success;
}

vesk_disk_dev vesk_procfs_dev = {
    disk_name,          VESK_DISK_DEVICE_PROCFS_ID, vesk_procdev_iterate, vesk_procdev_open,
    vesk_procdev_close, vesk_procdev_read,          vesk_procdev_write,   nullptr,
    nullptr,            nullptr,
};

vesk_fs vesk_procfs_fs = {
    nullptr, nullptr, "procfs", vesk_procfs_dir, vesk_procfs_open, vesk_procfs_read,
    vesk_procfs_close, nullptr, nullptr, nullptr, nullptr, 0, 0,
};

}  // namespace

extern "C" {

void vesk_procfs_init(void)
{
  // A second start must not link the driver records twice.
  if (vesk_procfs_fs.prev)
    return;
  vesk_disk_dev_register(&vesk_procfs_dev);
  vesk_fs_register(&vesk_procfs_fs);
}

void vesk_procfs_fini(void)
{
  vesk_disk_dev_unregister(&vesk_procfs_dev);
  vesk_fs_unregister(&vesk_procfs_fs);
}

}  // extern "C"
