// Image files and host block devices as disks, under the names the host
// tool gives them (hd0, hd1 ...). The descriptor stays open from attach to
// detach; reads and writes are positioned (pread/pwrite).
//
// One image may be attached under two names (hd0 and hd1 both on A): each
// name is a disk of its own, with its own number and cached blocks, but a
// write through one changes what the other reads. So the disk core is told
// that each reads the other's bytes (vesk_disk_stack): a write or drop on
// one gives both a new write generation, and the other's cached blocks and
// whatever was kept from its bytes are read anew. The same image is the
// same file (device and inode), or the same block device.
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/hostdev.h>
#include <vesk/str.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "hostdisk.h"

namespace {

struct host_image {
  std::string name;
  std::string path;
  int fd = -1;
  uint64_t id = 0;
  uint64_t size = 0;
  unsigned sector_shift = 9;
  // What the image is on the host: the file's device and inode, or the
  // block device's number.
  bool block = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool same_file(const host_image &o) const
  {
    return block == o.block && dev == o.dev && (block || ino == o.ino);
  }
};

// Each image on its own allocation: open disk handles point to it, so
// attaching another disk must not move it.
std::vector<std::unique_ptr<host_image>> images;
uint64_t next_id = 1;

const host_image *find(const char *name)
{
  for (const auto &img : images)
    if (img->name == name)
      return img.get();
  return nullptr;
}

int hostdisk_iterate(vesk_disk_dev_iterate_hook_t hook, void *data, int pull)
{
  if (pull != VESK_DISK_PULL_NONE)
    return 0;
  for (const auto &img : images)
    if (hook(img->name.c_str(), data))
      return 1;
  return 0;
}

int hostdisk_open(const char *name, vesk_disk *disk)
{
  const host_image *img = find(name);
  if (!img)
    return vesk_error(vesk_err_no_device, "not a host disk");
  vesk_dprintf("hostdisk", "opening `%s' as `%s'\n", img->path.c_str(), name);
  disk->sector_shift = img->sector_shift;
  // An image whose size is not a whole number of sectors keeps its tail:
  // the last sector is partial and reads with zeros past the file's end.
  uint64_t unit = 1ULL << img->sector_shift;
  disk->sector_count = img->size / unit + (img->size % unit != 0);
  disk->id = img->id;
  disk->data = const_cast<host_image *>(img);
  return 0;
}

int hostdisk_read(vesk_disk *disk, vesk_disk_addr_t sector, size_t count, char *buf)
{
  auto *img = static_cast<host_image *>(disk->data);
  size_t len = count << disk->sector_shift;
  uint64_t pos = sector << disk->sector_shift;
  // Bytes the image holds; the rest of the last, partial sector is zeros.
  size_t have = pos >= img->size ? 0 : img->size - pos < len ? (size_t) (img->size - pos) : len;
  vesk_memset(buf + have, 0, len - have);
  while (have > 0) {
    ssize_t r = pread(img->fd, buf, have, (off_t) pos);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return vesk_error(vesk_err_read_failed, "cannot read `%s': %s", img->path.c_str(),
                        strerror(errno));
    if (r == 0)
      return vesk_error(vesk_err_read_failed, "cannot read `%s': %s", img->path.c_str(),
                        "unexpected end of file");
    buf += r;
    have -= (size_t) r;
    pos += (uint64_t) r;
  }
  return 0;
}

int hostdisk_write(vesk_disk *disk, vesk_disk_addr_t sector, size_t count, const char *buf)
{
  auto *img = static_cast<host_image *>(disk->data);
  size_t len = count << disk->sector_shift;
  off_t pos = (off_t) (sector << disk->sector_shift);
  // The zeros past the end of a partial last sector are not the image's
  // to grow by.
  if ((uint64_t) pos > img->size || len > img->size - (uint64_t) pos)
    return vesk_error(vesk_err_range, "cannot write `%s': sector %llu runs past its end",
                      img->path.c_str(), (unsigned long long) sector);
  while (len > 0) {
    ssize_t r = pwrite(img->fd, buf, len, pos);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return vesk_error(vesk_err_io_failure, "cannot write `%s': %s", img->path.c_str(),
                        r < 0 ? strerror(errno) : "nothing written");
    buf += r;
    len -= (size_t) r;
    pos += r;
  }
  return 0;
}

vesk_disk_dev hostdisk_dev = {
    "hostdisk", VESK_DISK_DEVICE_HOSTDISK_ID, hostdisk_iterate, hostdisk_open, nullptr,
    hostdisk_read, hostdisk_write, nullptr, nullptr, nullptr,
};
bool registered = false;

// Each earlier attachment of the same image and the new one read each
// other's bytes.
void stack_same_images(const host_image &img)
{
  for (const auto &other : images) {
    if (other.get() == &img || !other->same_file(img))
      continue;
    vesk_disk a{}, b{};
    a.dev = b.dev = &hostdisk_dev;
    a.id = img.id;
    b.id = other->id;
    vesk_disk_stack(VESK_DISK_DEVICE_HOSTDISK_ID, img.id, &b);
    vesk_disk_stack(VESK_DISK_DEVICE_HOSTDISK_ID, other->id, &a);
  }
}

}  // namespace

extern "C" int vesk_hostdisk_attach(const char *name, const char *path, int writable)
{
  if (find(name))
    return vesk_error(vesk_err_invalid_arg, "disk `%s' is already attached", name);
  // Only an image file or a block device is a disk; anything else is
  // refused here, once, rather than at every read. (A FIFO would not even
  // open without a writer.)
  struct stat st;
  if (stat(path, &st) != 0)
    return vesk_error(vesk_err_io_failure, "cannot attach `%s' as %s: %s", path, name,
                      strerror(errno));
  if (S_ISDIR(st.st_mode))
    return vesk_error(vesk_err_io_failure, "cannot attach `%s' as %s: %s", path, name,
                      strerror(EISDIR));
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    return vesk_error(vesk_err_io_failure,
                      "cannot attach `%s' as %s: not an image file or block device", path, name);
  int fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0)
    return vesk_error(vesk_err_io_failure, "cannot attach `%s' as %s: %s", path, name,
                      strerror(errno));
  host_image img;
  img.name = name;
  img.path = path;
  img.fd = fd;
  img.id = next_id++;
  // The descriptor's own file: the path may have changed since stat.
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return vesk_error(vesk_err_io_failure, "cannot stat `%s': %s", path, strerror(e));
  }
  img.block = S_ISBLK(st.st_mode);
  img.dev = img.block ? st.st_rdev : st.st_dev;
  img.ino = st.st_ino;
  unsigned shift = 9;
  uint64_t size = vesk_util_get_fd_size_os(fd, path, &shift);
  if (size == UINT64_MAX) {
    size = (uint64_t) st.st_size;
    shift = 9;
  }
  img.size = size;
  img.sector_shift = shift;
  images.push_back(std::make_unique<host_image>(img));
  stack_same_images(*images.back());
  if (!registered) {
    vesk_disk_dev_register(&hostdisk_dev);
    registered = true;
  }
  return 0;
}

extern "C" void vesk_hostdisk_detach_all(void)
{
  for (const auto &img : images) {
    vesk_disk_cache_drop(VESK_DISK_DEVICE_HOSTDISK_ID, img->id);
    close(img->fd);
  }
  images.clear();
  if (registered) {
    vesk_disk_dev_unregister(&hostdisk_dev);
    registered = false;
  }
}
