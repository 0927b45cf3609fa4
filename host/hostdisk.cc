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
// same file (device and inode), or the same block device, or a loop device
// and the file it shows (LOOP_GET_STATUS64 names the file's device and
// inode; taken again at every drop, since an installer may switch the file
// under a loop device, LOOP_CHANGE_FD). The host keeps pages of a block
// device apart from those of the file a loop device shows: a write to a
// block device that another name shows is sent on at once (fdatasync),
// and a block device whose bytes may have changed under it (its
// generation moved) has its pages dropped before it is read again.
//
// A disk's size is taken when it is attached, and again when it is
// dropped (vesk_disk_cache_drop: a host program that rewrote the image
// says so), for the handles open on it too: a handle reads up to the end
// the image has now, and past it fails as a new handle would.
//
// Detaching closes the descriptor; handles still open on the image (the
// disks that loopback devices, encrypted and composite volumes hold: see
// kern/held_source.h) fail every transfer, "disk `hd0' is detached". The
// next attachment of the same file (its device and inode, and its birth
// time where the host keeps one; the same block device, showing the same
// file if it is a loop device) takes them up again: the image comes back
// under its old number, with a new write generation, so they read on
// what it holds now. Each attachment takes up one detached image of the
// file: the one of its own name, else the one detached first. Another
// file attached under the old name is another disk, with a number of its
// own: what was held never reads it.
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/hostdev.h>
#include <vesk/str.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <memory>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "../kern/disk_stamp.h"
#include "hostdisk.h"

namespace {

// A file on the host (its device and inode) or a block device (its
// number).
struct host_object {
  bool block = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const host_object &o) const
  {
    return block == o.block && dev == o.dev && (block || ino == o.ino);
  }
};

struct host_image {
  std::string name;
  std::string path;
  int fd = -1;  // -1 once detached
  uint64_t id = 0;
  uint64_t size = 0;
  unsigned sector_shift = 9;
  // What the image is on the host; a loop device also shows a file.
  host_object object;
  bool shows_file = false;
  host_object shown;
  // A file's birth time, where the host keeps one: a file made anew may
  // take the inode number of one deleted.
  bool born_known = false;
  int64_t born_sec = 0;
  uint32_t born_nsec = 0;
  // The handles open on it (their size follows the image's).
  std::vector<vesk_disk *> handles;
  // Attached under another name too (a link, a loop device and its file).
  bool shared = false;
  // A shared block device: the disk as it read when its pages were last
  // known current.
  vesk::disk_stamp pages_current;
  bool attached() const { return fd >= 0; }
  bool same_file(const host_image &o) const
  {
    return object == o.object || (shows_file && shown == o.object)
           || (o.shows_file && o.shown == object) || (shows_file && o.shows_file && shown == o.shown);
  }
  // The very image a detached one was: what its handles read.
  bool takes_up(const host_image &gone) const
  {
    return object == gone.object && shows_file == gone.shows_file
           && (!shows_file || shown == gone.shown) && sector_shift == gone.sector_shift
           && (!born_known || !gone.born_known
               || (born_sec == gone.born_sec && born_nsec == gone.born_nsec));
  }
};

// Each image on its own allocation: open disk handles point to it, so
// attaching another disk must not move it.
std::vector<std::unique_ptr<host_image>> images;
// Detached images that handles are still open on, the first detached
// first; each goes once its last handle closes or an attachment of the
// same file takes it up.
std::vector<std::unique_ptr<host_image>> detached_images;
uint64_t next_id = 1;

const host_image *find(const char *name)
{
  for (const auto &img : images)
    if (img->name == name)
      return img.get();
  return nullptr;
}

// Native sectors of an image of `size` bytes: an image whose size is not a
// whole number of sectors keeps its tail, the last sector partial (it reads
// with zeros past the file's end).
uint64_t sectors_of(const host_image &img)
{
  const uint64_t unit = 1ULL << img.sector_shift;
  return img.size / unit + (img.size % unit != 0);
}

// The size of the open image: a block device's own, a file's length.
uint64_t size_now(int fd, const char *path, const struct stat &st, unsigned *shift)
{
  uint64_t size = vesk_util_get_fd_size_os(fd, path, shift);
  if (size == UINT64_MAX) {
    size = (uint64_t) st.st_size;
    *shift = 9;
  }
  return size;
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
  auto *image = const_cast<host_image *>(img);
  try {
    image->handles.push_back(disk);
  } catch (const std::bad_alloc &) {
    return vesk_error(vesk_err_nomem, "out of memory");
  }
  disk->sector_shift = img->sector_shift;
  disk->sector_count = sectors_of(*img);
  disk->id = img->id;
  disk->data = image;
  return 0;
}

// A handle kept open past vesk_hostdisk_detach_all, until the same file is
// attached again.
int detached(const vesk_disk *disk)
{
  return vesk_error(vesk_err_no_device, "disk `%s' is detached", disk->name);
}

void hostdisk_close(vesk_disk *disk)
{
  auto *img = static_cast<host_image *>(disk->data);
  if (!img)
    return;
  auto it = std::find(img->handles.begin(), img->handles.end(), disk);
  if (it != img->handles.end())
    img->handles.erase(it);
  if (!img->attached() && img->handles.empty())
    detached_images.erase(std::find_if(detached_images.begin(), detached_images.end(),
                                       [img](const auto &d) { return d.get() == img; }));
}

// Reads count native sectors from `sector` into the spans in turn (their
// sizes summing to the sectors' bytes) with positioned reads of the image,
// as many spans a call as the host takes.
int read_image(vesk_disk *disk, vesk_disk_addr_t sector, size_t count,
               const vesk_disk_span *spans, size_t nspans)
{
  auto *img = static_cast<host_image *>(disk->data);
  if (!img || !img->attached())
    return detached(disk);
  // The sizes of all handles follow the image's (hostdisk_dropped); a read
  // checked against a size taken before a drop may reach past the end.
  if (sector > sectors_of(*img) || count > sectors_of(*img) - sector)
    return vesk_error(vesk_err_range, "attempt to read or write outside of disk `%s'",
                      disk->name);
  // Pages of a block device the host kept may be older than the file a
  // loop device shows, or another name of the image, was written since.
  if (img->object.block && img->shared && !img->pages_current.holds(disk)) {
    posix_fadvise(img->fd, 0, 0, POSIX_FADV_DONTNEED);
    img->pages_current = vesk::disk_stamp(disk);
  }
  constexpr size_t max_iov = 64;
  iovec iov[max_iov];
  uint64_t pos = sector << disk->sector_shift;
  size_t i = 0;
  while (i < nspans) {
    // Bytes the image holds; the rest of the last, partial sector, and
    // anything past it, is zeros.
    size_t n = 0;
    size_t want = 0;
    for (; i < nspans && n < max_iov; i++) {
      size_t size = spans[i].size;
      size_t have = pos + want >= img->size ? 0
                    : img->size - (pos + want) < size ? (size_t) (img->size - (pos + want))
                                                       : size;
      vesk_memset((char *) spans[i].buf + have, 0, size - have);
      if (have)
        iov[n++] = {spans[i].buf, have};
      want += size;
      if (have < size) {
        i++;
        break;
      }
    }
    size_t first = 0;
    uint64_t at = pos;
    while (first < n) {
      // One piece: pread, which spares the kernel copying in a vector.
      ssize_t r = n - first == 1
                      ? pread(img->fd, iov[first].iov_base, iov[first].iov_len, (off_t) at)
                      : preadv(img->fd, iov + first, (int) (n - first), (off_t) at);
      if (r < 0 && errno == EINTR)
        continue;
      if (r < 0)
        return vesk_error(vesk_err_read_failed, "cannot read `%s': %s", img->path.c_str(),
                          strerror(errno));
      if (r == 0)
        return vesk_error(vesk_err_read_failed, "cannot read `%s': %s", img->path.c_str(),
                          "unexpected end of file");
      at += (uint64_t) r;
      for (size_t done = (size_t) r; done > 0;) {
        if (done >= iov[first].iov_len) {
          done -= iov[first].iov_len;
          first++;
        } else {
          iov[first].iov_base = (char *) iov[first].iov_base + done;
          iov[first].iov_len -= done;
          done = 0;
        }
      }
    }
    pos += want;
  }
  return 0;
}

int hostdisk_read(vesk_disk *disk, vesk_disk_addr_t sector, size_t count, char *buf)
{
  const vesk_disk_span whole{buf, count << disk->sector_shift};
  return read_image(disk, sector, count, &whole, 1);
}

int hostdisk_write(vesk_disk *disk, vesk_disk_addr_t sector, size_t count, const char *buf)
{
  auto *img = static_cast<host_image *>(disk->data);
  if (!img || !img->attached())
    return detached(disk);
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
  // A block device keeps what is written to it in pages of its own: the
  // file a loop device shows, attached under another name, would read the
  // old bytes until they were written back.
  if (img->object.block && img->shared && fdatasync(img->fd) != 0)
    return vesk_error(vesk_err_io_failure, "cannot write `%s': %s", img->path.c_str(),
                      strerror(errno));
  return 0;
}

vesk_disk_dev hostdisk_dev = {
    "hostdisk",    VESK_DISK_DEVICE_HOSTDISK_ID, hostdisk_iterate, hostdisk_open, hostdisk_close,
    hostdisk_read, hostdisk_write,               nullptr,          nullptr,       nullptr,
};
bool registered = false;

// Each other attachment of the same image and this one read each other's
// bytes.
void stack_same_images(host_image &img)
{
  for (const auto &other : images) {
    if (other.get() == &img || !other->same_file(img))
      continue;
    img.shared = other->shared = true;
    vesk_disk a{}, b{};
    a.dev = b.dev = &hostdisk_dev;
    a.id = img.id;
    b.id = other->id;
    vesk_disk_stack(VESK_DISK_DEVICE_HOSTDISK_ID, img.id, &b);
    vesk_disk_stack(VESK_DISK_DEVICE_HOSTDISK_ID, other->id, &a);
  }
}

// What a block device shows: the file of a loop device.
void take_loop_status(host_image &img)
{
  struct loop_info64 loop;
  img.shows_file = img.object.block && ioctl(img.fd, LOOP_GET_STATUS64, &loop) == 0;
  img.shown = {};
  if (img.shows_file) {
    img.shown.dev = (dev_t) loop.lo_device;
    img.shown.ino = (ino_t) loop.lo_inode;
  }
}

// The loop devices attached, paired anew with the files they show now.
// One that shows another file since it was last looked at reads other
// bytes: it is dropped (and joins the names of its new file).
void pair_loop_devices()
{
  for (const auto &img : images) {
    if (!img->object.block)
      continue;
    const bool shows_file = img->shows_file;
    const host_object shown = img->shown;
    take_loop_status(*img);
    if (img->shows_file == shows_file && (!shows_file || img->shown == shown))
      continue;
    stack_same_images(*img);
    vesk_disk_cache_drop(VESK_DISK_DEVICE_HOSTDISK_ID, img->id);
  }
}

// The detached image that an attachment of `img` takes up: the one of the
// same name, else the one detached first; null for none.
host_image *detached_of(const host_image &img)
{
  host_image *first = nullptr;
  for (const auto &gone : detached_images) {
    if (!img.takes_up(*gone))
      continue;
    if (gone->name == img.name)
      return gone.get();
    if (!first)
      first = gone.get();
  }
  return first;
}

}  // namespace

vesk_hostdisk_spans_reader vesk_hostdisk_spans_reader_of(const struct vesk_disk *disk)
{
  return disk->dev == &hostdisk_dev ? read_image : nullptr;
}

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
  auto img = std::make_unique<host_image>();
  img->name = name;
  img->path = path;
  img->fd = fd;
  // The descriptor's own file: the path may have changed since stat.
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return vesk_error(vesk_err_io_failure, "cannot stat `%s': %s", path, strerror(e));
  }
  img->object.block = S_ISBLK(st.st_mode);
  img->object.dev = img->object.block ? st.st_rdev : st.st_dev;
  img->object.ino = st.st_ino;
  struct statx born;
  if (!img->object.block && statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &born) == 0
      && (born.stx_mask & STATX_BTIME)) {
    img->born_known = true;
    img->born_sec = born.stx_btime.tv_sec;
    img->born_nsec = born.stx_btime.tv_nsec;
  }
  take_loop_status(*img);
  unsigned shift = 9;
  img->size = size_now(fd, path, st, &shift);
  img->sector_shift = shift;
  // The handles held on the same image when it was detached read it again,
  // under its old number.
  host_image *gone = detached_of(*img);
  try {
    images.push_back(std::move(img));
  } catch (const std::bad_alloc &) {
    close(fd);
    return vesk_error(vesk_err_nomem, "out of memory");
  }
  host_image &now = *images.back();
  now.id = gone ? gone->id : next_id++;
  if (gone) {
    now.handles.swap(gone->handles);
    for (vesk_disk *handle : now.handles)
      handle->data = &now;
    detached_images.erase(std::find_if(detached_images.begin(), detached_images.end(),
                                       [gone](const auto &d) { return d.get() == gone; }));
  }
  vesk_disk_set_bytes(VESK_DISK_DEVICE_HOSTDISK_ID, now.id, now.size);
  stack_same_images(now);
  if (!registered) {
    vesk_disk_dev_register(&hostdisk_dev);
    registered = true;
  }
  // What the image holds now may differ from what it held when detached;
  // the drop also gives the handles taken up its size.
  if (gone)
    vesk_disk_cache_drop(VESK_DISK_DEVICE_HOSTDISK_ID, now.id);
  return 0;
}

void vesk_hostdisk_dropped(uint64_t id)
{
  // The loop devices' drops below come back here.
  static bool pairing;
  if (!pairing) {
    pairing = true;
    pair_loop_devices();
    pairing = false;
  }
  const host_image *dropped = nullptr;
  for (const auto &img : images)
    if (img->id == id)
      dropped = img.get();
  if (!dropped)
    return;
  for (const auto &img : images) {
    if (img.get() != dropped && !img->same_file(*dropped))
      continue;
    struct stat st;
    if (fstat(img->fd, &st) != 0)
      continue;  // the descriptor is open: this does not fail
    unsigned shift = img->sector_shift;
    img->size = size_now(img->fd, img->path.c_str(), st, &shift);
    vesk_disk_set_bytes(VESK_DISK_DEVICE_HOSTDISK_ID, img->id, img->size);
    for (vesk_disk *handle : img->handles)
      handle->sector_count = sectors_of(*img);
  }
}

extern "C" void vesk_hostdisk_detach_all(void)
{
  for (const auto &img : images) {
    vesk_disk_cache_drop(VESK_DISK_DEVICE_HOSTDISK_ID, img->id);
    vesk_disk_set_bytes(VESK_DISK_DEVICE_HOSTDISK_ID, img->id, UINT64_MAX);
  }
  for (auto &img : images) {
    close(img->fd);
    img->fd = -1;
    if (img->handles.empty())
      continue;
    try {
      detached_images.push_back(std::move(img));
    } catch (const std::bad_alloc &) {
      // Not kept to be taken up: its handles are detached for good.
      for (vesk_disk *handle : img->handles)
        handle->data = nullptr;
    }
  }
  images.clear();
  if (registered) {
    vesk_disk_dev_unregister(&hostdisk_dev);
    registered = false;
  }
}
