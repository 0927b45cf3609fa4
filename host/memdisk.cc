// Memory disks: the test double of a disk driver. A disk removed while
// handles are open on it (a volume keeps its source open) leaves them
// failing every transfer, as a detached host disk does.
#include <vesk/disk.h>
#include <vesk/str.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "hostdisk.h"

namespace {

std::vector<std::unique_ptr<vesk_memdisk>> memdisks;
uint64_t next_id = 1;  // ids are never reused, so a new disk never meets old cache entries

// A linear scan; when two disks share a name, the one added first wins.
vesk_memdisk *find(const char *name)
{
  for (auto &d : memdisks)
    if (d->name == name)
      return d.get();
  return nullptr;
}

// Lists names only when no pull is asked for; a hook that returns non-zero stops the walk, and the
// call then returns 1.
int memdisk_iterate(vesk_disk_dev_iterate_hook_t hook, void *data, int pull)
{
  if (pull != VESK_DISK_PULL_NONE)
    return 0;
  for (auto &d : memdisks)
    if (hook(d->name.c_str(), data))
      return 1;
  return 0;
}

// Looks the name up, copies the disk's geometry into the handle and records the handle so that
// removal can cut it off. The sector count rounds down: 1000 bytes with a shift of 9 give 1
// sector. A disk with size_known false reports VESK_DISK_SIZE_UNKNOWN instead.
int memdisk_open(const char *name, vesk_disk *disk)
{
  vesk_memdisk *m = find(name);
  if (!m)
    return vesk_error(vesk_err_no_device, "not a memory disk");
  if (m->fail_open)
    return vesk_error(static_cast<vesk_err_code>(m->fail_open), "memory disk `%s' refused", name);
  disk->sector_shift = m->sector_shift;
  disk->sector_count = m->size_known ? m->size() >> m->sector_shift : VESK_DISK_SIZE_UNKNOWN;
  disk->transfer_limit = m->transfer_limit;
  disk->id = m->id;
  m->handles.push_back(disk);
  disk->data = m;
  return 0;
}

// A handle whose disk was removed has null data, so there is nothing to unlink.
void memdisk_close(vesk_disk *disk)
{
  auto *m = static_cast<vesk_memdisk *>(disk->data);
  if (m)
    m->handles.erase(std::remove(m->handles.begin(), m->handles.end(), disk), m->handles.end());
}

int removed(const vesk_disk *disk)
{
  return vesk_error(vesk_err_no_device, "memory disk `%s' is removed", disk->name);
}

// Tests the end without overflow: `sector` against the total first, then `count` against what is
// left. With 8 sectors, sector 6 and count 3 fail, since 3 > 8 - 6. The injected failure hits when
// fail_sector lies in [sector, sector + count): sector 4, count 4 and fail 6 give 2 < 4.
int check_range(vesk_disk *disk, vesk_memdisk *m, uint64_t sector, size_t count, const char *what)
{
  uint64_t total = m->size() >> m->sector_shift;
  if (sector > total || count > total - sector)
    return vesk_error(vesk_err_read_failed, "%s beyond the end of memory disk `%s'", what,
                      disk->name);
  if (m->fail_sector >= sector && m->fail_sector - sector < count)
    return vesk_error(vesk_err_read_failed, "injected %s failure on `%s'", what, disk->name);
  return 0;
}

// Copies between a sparse disk's pages and a buffer, page by page; reads
// of pages never written give zeros.
void sparse_read(const vesk_memdisk *m, uint64_t at, size_t len, char *out)
{
  // Splits the range at page edges: at 4000 with len 200 it copies 96 bytes from page 0, then 104
  // from page 1.
  while (len > 0) {
    uint64_t page = at / vesk_memdisk::page_size;
    size_t in_page = (size_t) (at % vesk_memdisk::page_size);
    size_t n = std::min(len, vesk_memdisk::page_size - in_page);
    auto it = m->pages.find(page);
    if (it == m->pages.end())
      memset(out, 0, n);
    else
      memcpy(out, it->second.get() + in_page, n);
    at += n;
    out += n;
    len -= n;
  }
}

void sparse_write(vesk_memdisk *m, uint64_t at, size_t len, const char *in)
{
  while (len > 0) {
    uint64_t page = at / vesk_memdisk::page_size;
    size_t in_page = (size_t) (at % vesk_memdisk::page_size);
    size_t n = std::min(len, vesk_memdisk::page_size - in_page);
    // operator[] creates an empty entry for a new page; the reset fills it with a zeroed page, so
    // the bytes around the copy read as zeros.
    auto &p = m->pages[page];
    if (!p)
      p.reset(new unsigned char[vesk_memdisk::page_size]());
    memcpy(p.get() + in_page, in, n);
    at += n;
    in += n;
    len -= n;
  }
}

int memdisk_read(vesk_disk *disk, vesk_disk_addr_t sector, size_t count, char *buf)
{
  auto *m = static_cast<vesk_memdisk *>(disk->data);
  if (!m)
    return removed(disk);
  // Logged before the checks, so the record also holds reads that fail.
  m->reads.emplace_back(sector, count);
  if (int err = check_range(disk, m, sector, count, "read"))
    return err;
  if (m->sparse)
    sparse_read(m, sector << m->sector_shift, count << m->sector_shift, buf);
  else
    memcpy(buf, m->bytes.data() + (sector << m->sector_shift), count << m->sector_shift);
  // Runs only after a read that succeeded, on the bytes just copied out.
  if (m->after_read)
    m->after_read(sector, count, buf);
  return 0;
}

int memdisk_write(vesk_disk *disk, vesk_disk_addr_t sector, size_t count, const char *buf)
{
  auto *m = static_cast<vesk_memdisk *>(disk->data);
  if (!m)
    return removed(disk);
  // Logged before the checks, as reads are, so failed writes are recorded too.
  m->writes.emplace_back(sector, count);
  int err = check_range(disk, m, sector, count, "write");
  // Repeats the range test to tell a range error, which writes nothing, from the injected failure.
  // For the injected failure, sector 4, count 4 and fail 6 write sectors 4 and 5, then still
  // return the error.
  if (err) {
    if (sector > m->size() >> m->sector_shift
        || count > (m->size() >> m->sector_shift) - sector)
      return err;
    // The injected failure, part way: the sectors before it are written.
    count = m->fail_sector - sector;
  }
  if (m->sparse)
    sparse_write(m, sector << m->sector_shift, count << m->sector_shift, buf);
  else
    memcpy(m->bytes.data() + (sector << m->sector_shift), buf, count << m->sector_shift);
  return err;
}

vesk_disk_dev memdisk_dev = {
    "memdisk", VESK_DISK_DEVICE_MEMDISK_ID, memdisk_iterate, memdisk_open, memdisk_close,
    memdisk_read, memdisk_write, nullptr, nullptr, nullptr,
};
bool registered = false;

// Gives each disk a fresh id and registers the driver once, with the first disk.
vesk_memdisk *add(std::unique_ptr<vesk_memdisk> m)
{
  m->id = next_id++;
  if (!registered) {
    vesk_disk_dev_register(&memdisk_dev);
    registered = true;
  }
  memdisks.push_back(std::move(m));
  return memdisks.back().get();
}

}  // namespace

namespace {

// A null `data` gives `size` zero bytes.
vesk_memdisk *add_dense(const char *name, const unsigned char *data, size_t size,
                        unsigned sector_shift)
{
  auto m = std::make_unique<vesk_memdisk>();
  m->name = name;
  // Copied in one pass: images of a hundred MiB are attached many times
  // over in the tests.
  if (data)
    m->bytes.assign(data, data + size);
  else
    m->bytes.assign(size, 0);
  m->sector_shift = sector_shift;
  return add(std::move(m));
}

}  // namespace

vesk_memdisk *vesk_memdisk_add(const char *name, size_t size, unsigned sector_shift)
{
  return add_dense(name, nullptr, size, sector_shift);
}

vesk_memdisk *vesk_memdisk_add_sparse(const char *name, uint64_t size, unsigned sector_shift)
{
  auto m = std::make_unique<vesk_memdisk>();
  m->name = name;
  m->sparse = true;
  m->sparse_size = size;
  m->sector_shift = sector_shift;
  return add(std::move(m));
}

vesk_memdisk *vesk_memdisk_add_sparse(const char *name, const void *data, uint64_t size,
                                      unsigned sector_shift)
{
  // Compares each page with zeros, the last partial page over its `n` bytes only, and stores just
  // the pages that differ.
  static const unsigned char zeros[vesk_memdisk::page_size] = {};
  vesk_memdisk *m = vesk_memdisk_add_sparse(name, size, sector_shift);
  const auto *bytes = static_cast<const unsigned char *>(data);
  for (uint64_t at = 0; at < size; at += vesk_memdisk::page_size) {
    size_t n = (size_t) std::min<uint64_t>(vesk_memdisk::page_size, size - at);
    if (memcmp(bytes + at, zeros, n) != 0)
      sparse_write(m, at, n, reinterpret_cast<const char *>(bytes + at));
  }
  return m;
}

void vesk_memdisk_put(vesk_memdisk *disk, uint64_t offset, const void *data, size_t len)
{
  if (disk->sparse)
    sparse_write(disk, offset, len, static_cast<const char *>(data));
  else
    memcpy(disk->bytes.data() + offset, data, len);
}

void vesk_memdisk_end_at(vesk_memdisk *disk, uint64_t end)
{
  const uint64_t unit = 1ULL << disk->sector_shift;
  // Rounds `end` up to a whole sector: an end of 1000 with a shift of 9 gives 1024.
  const uint64_t size = (end + unit - 1) / unit * unit;
  if (disk->sparse) {
    static const char zeros[vesk_memdisk::page_size] = {};
    // Zeros the stored bytes from `end` onward, so the tail of a partial last sector reads as
    // zeros; pages never stored already read that way.
    for (uint64_t at = end; at < disk->sparse_size;) {
      size_t n = (size_t) std::min<uint64_t>(vesk_memdisk::page_size - at % vesk_memdisk::page_size,
                                             disk->sparse_size - at);
      if (disk->pages.count(at / vesk_memdisk::page_size))
        sparse_write(disk, at, n, zeros);
      at += n;
    }
    disk->sparse_size = size;
  } else {
    // Cuts the bytes to `end`, then pads with zeros to the sector boundary: 4096 bytes ended at
    // 1000 keep 1000 and grow to 1024.
    disk->bytes.resize((size_t) end);
    disk->bytes.resize((size_t) size, 0);
  }
  // Cached sectors of this id may hold the old bytes, so they are dropped before the new end is
  // given to the core.
  vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, disk->id);
  vesk_disk_set_bytes(VESK_DISK_DEVICE_MEMDISK_ID, disk->id, end);
}

vesk_memdisk *vesk_memdisk_add(const char *name, const void *data, size_t size,
                               unsigned sector_shift)
{
  // With no bytes, `data` is never read.
  if (!size)
    return add_dense(name, nullptr, 0, sector_shift);
  return add_dense(name, static_cast<const unsigned char *>(data), size, sector_shift);
}

void vesk_memdisk_remove(vesk_memdisk *disk)
{
  // Drops the disk's cache entries and passes UINT64_MAX to vesk_disk_set_bytes before the disk
  // goes.
  vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, disk->id);
  vesk_disk_set_bytes(VESK_DISK_DEVICE_MEMDISK_ID, disk->id, UINT64_MAX);
  // Each handle still open now takes the removed() path on its next transfer, and close skips it.
  for (vesk_disk *handle : disk->handles)
    handle->data = nullptr;
  memdisks.erase(std::remove_if(memdisks.begin(), memdisks.end(),
                                [disk](const auto &d) { return d.get() == disk; }),
                 memdisks.end());
  // The driver stays registered while any memory disk exists, and is registered again by the next
  // add.
  if (memdisks.empty() && registered) {
    vesk_disk_dev_unregister(&memdisk_dev);
    registered = false;
  }
}
