// The disk core of the host program: the driver list, opening and closing
// disk handles (with their partition part), the sector cache and reads.
//
// Small reads are served from 32 KiB cache blocks. A large read (a cache
// block or more) goes straight from the driver into the caller's buffer in
// runs of up to the disk's transfer limit, whatever its alignment: only the
// partial native sectors at its ends come from the cache. So reading a big
// file costs a few large transfers, not one cache fill and copy per block.
//
// Every fill of a cache block gets a number never given before; a read
// served whole from one block can learn it (vesk_disk_read_stamped), so
// that a reader that found some bytes sound knows them unchanged without
// looking at them again: a block's bytes stay as filled until the block is
// emptied (a write, a dropped disk) and filled anew under a new number.
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/str.h>

#include "hostdisk.h"

extern "C" {
VESK_EXPORT struct vesk_disk_cache_entry vesk_disk_cache_table[VESK_DISK_CACHE_NUM];
VESK_EXPORT struct vesk_disk_dev *vesk_disk_dev_list;
VESK_EXPORT vesk_disk_write_fn vesk_disk_write_weak;
}

namespace {

constexpr uint32_t default_transfer_limit = 0x7fff;
// Native sector sizes the core handles: 512 bytes up to one cache block.
constexpr unsigned min_sector_shift = 9;
constexpr unsigned max_sector_shift = 15;
constexpr uint64_t block_sectors = 1ULL << VESK_DISK_CACHE_BITS;
// The longest piece reported to a read notification (its length is an
// unsigned int): 1 GiB, a multiple of every native sector size.
constexpr uint64_t max_notify_piece = 1ULL << 30;

void free_partition_chain(vesk_partition *part)
{
  while (part) {
    vesk_partition *parent = part->parent;
    vesk_free(part);
    part = parent;
  }
}

// A driver that failed without setting the error state still fails.
int driver_failure(vesk_disk *disk, int err)
{
  if (vesk_errno != 0)
    return vesk_errno;
  return vesk_error(vesk_err_read_failed, "cannot read `%s' (driver code %d)", disk->name, err);
}

uint64_t disk_sectors_512(const vesk_disk *disk)
{
  unsigned shift = disk->sector_shift - VESK_DISK_SECTOR_BITS;
  if (disk->sector_count == VESK_DISK_SIZE_UNKNOWN || disk->sector_count > (UINT64_MAX >> shift))
    return VESK_DISK_SIZE_UNKNOWN;
  return disk->sector_count << shift;
}

// Reads `len` bytes at absolute 512-byte sector `sector` plus `offset`
// (< 512) with the smallest run of native sectors that covers them: what
// the cache could not be filled with (a disk of unknown size that ends
// inside a block, a block with a sector that cannot be read).
int read_uncached(vesk_disk *disk, uint64_t sector, unsigned offset, size_t len, char *out)
{
  const unsigned shift = disk->sector_shift;
  const uint64_t per_native = 1ULL << (shift - VESK_DISK_SECTOR_BITS);
  uint64_t first = sector >> (shift - VESK_DISK_SECTOR_BITS);
  size_t skip = ((sector & (per_native - 1)) << VESK_DISK_SECTOR_BITS) + offset;
  size_t count = (skip + len + (1ULL << shift) - 1) >> shift;
  vesk_unique_ptr<char> tmp(static_cast<char *>(vesk_malloc(count << shift)));
  if (!tmp)
    return vesk_errno;
  int err = disk->dev->read(disk, first, count, tmp.get());
  if (err != 0)
    return driver_failure(disk, err);
  vesk_memcpy(out, tmp.get() + skip, len);
  return 0;
}

// When each entry of the cache was last used (a count of uses), so that a
// fill replaces the way of its set that has gone longest unused.
uint64_t last_use[VESK_DISK_CACHE_NUM];
uint64_t use_count;

// The number of each entry's fill (meaningful while it holds a block), and
// the last number given. A stamp is the fill's number times the block size
// plus the place of the bytes in the block, so fill numbers stop being
// given (and reads go unstamped) before that could overflow: after 2^49
// fills, centuries at any rate a disk can fill them.
uint64_t fill_number[VESK_DISK_CACHE_NUM];
uint64_t fills;
constexpr uint64_t max_fill = UINT64_MAX / VESK_DISK_CACHE_SIZE;

// The cache block that starts at `block` (512-byte sector, multiple of 64),
// filled from the driver when not cached; null when it cannot be filled,
// with the error state cleared. The last block of a disk whose size is not
// a multiple of the block holds what the disk has and zeros after it (no
// read gets past the disk's end to see them).
//
// A block may lie in any of the ways of its set (vesk_disk_cache_way); a
// fill takes an empty way, else the least recently used one, and takes
// over its buffer, so a warm cache reads without allocating. The entry is
// locked and empty while the driver reads into it: a driver that reads
// other disks through this cache (encrypted and composite volumes) fills
// other ways meanwhile, and no reader finds it half overwritten. When every
// way of the set is being filled so, the block is read around the cache.
//
// *fill is set to the number of the block's fill, 0 when it has none.
const char *cached_block(vesk_disk *disk, uint64_t block, uint64_t *fill)
{
  *fill = 0;
  uint64_t total = disk_sectors_512(disk);
  if (total != VESK_DISK_SIZE_UNKNOWN && block >= total)
    return nullptr;
  // 512-byte sectors of the block that the disk holds.
  uint64_t held = block_sectors;
  if (total != VESK_DISK_SIZE_UNKNOWN && total - block < block_sectors)
    held = total - block;
  const uint32_t driver_id = disk->dev->id;
  const unsigned index = vesk_disk_cache_get_index(driver_id, disk->id, block);
  unsigned victim = VESK_DISK_CACHE_NUM;
  for (unsigned way = 0; way < VESK_DISK_CACHE_WAYS; way++) {
    const unsigned slot = vesk_disk_cache_way(index, way);
    const vesk_disk_cache_entry &e = vesk_disk_cache_table[slot];
    if (e.data && e.first_sector == block && e.disk_id == disk->id && e.driver_id == driver_id) {
      last_use[slot] = ++use_count;
      *fill = fill_number[slot];
      return e.data;
    }
    if (e.lock)
      continue;
    if (victim == VESK_DISK_CACHE_NUM
        || (vesk_disk_cache_table[victim].data
            && (!e.data || last_use[slot] < last_use[victim])))
      victim = slot;
  }
  if (victim == VESK_DISK_CACHE_NUM)
    return nullptr;

  vesk_disk_cache_entry *entry = &vesk_disk_cache_table[victim];
  entry->lock = 1;
  char *data = entry->data;
  entry->data = nullptr;
  if (!data) {
    data = static_cast<char *>(vesk_malloc(VESK_DISK_CACHE_SIZE));
    if (!data) {
      entry->lock = 0;
      vesk_errno = 0;
      return nullptr;
    }
  }
  const unsigned shift = disk->sector_shift;
  const size_t bytes = (size_t) held << VESK_DISK_SECTOR_BITS;
  if (disk->dev->read(disk, block >> (shift - VESK_DISK_SECTOR_BITS), bytes >> shift, data) != 0) {
    vesk_free(data);
    entry->lock = 0;
    vesk_errno = 0;
    return nullptr;
  }
  if (bytes < VESK_DISK_CACHE_SIZE)
    vesk_memset(data + bytes, 0, VESK_DISK_CACHE_SIZE - bytes);
  entry->driver_id = driver_id;
  entry->disk_id = disk->id;
  entry->first_sector = block;
  entry->data = data;
  last_use[victim] = ++use_count;
  fill_number[victim] = fills < max_fill ? ++fills : 0;
  *fill = fill_number[victim];
  entry->lock = 0;
  return data;
}

// Reads `len` bytes at absolute 512-byte sector `sector` plus `offset`
// (< 512) through the cache; the bytes lie in one cache block. *stamp is
// set to the stamp of the bytes (0 when they were not read from a block).
int read_cached(vesk_disk *disk, uint64_t sector, unsigned offset, size_t len, char *out,
                uint64_t *stamp)
{
  uint64_t block = sector & ~(block_sectors - 1);
  uint64_t fill;
  const char *data = cached_block(disk, block, &fill);
  *stamp = 0;
  if (!data)
    return read_uncached(disk, sector, offset, len, out);
  const size_t at = ((sector - block) << VESK_DISK_SECTOR_BITS) + offset;
  vesk_memcpy(out, data + at, len);
  if (fill != 0)
    *stamp = fill * VESK_DISK_CACHE_SIZE + at;
  return 0;
}

// The longest piece one driver read takes, in bytes: the transfer limit
// (times 32 KiB), at least one cache block, and small enough that the
// length of a piece fits the read notification.
uint64_t max_transfer(const vesk_disk *disk)
{
  uint64_t run = (uint64_t) disk->transfer_limit << 15;
  if (run < VESK_DISK_CACHE_SIZE)
    run = VESK_DISK_CACHE_SIZE;
  if (run > max_notify_piece)
    run = max_notify_piece;
  return run;
}

}  // namespace

extern "C" {

void vesk_disk_dev_register(struct vesk_disk_dev *dev)
{
  dev->next = vesk_disk_dev_list;
  vesk_disk_dev_list = dev;
}

void vesk_disk_dev_unregister(struct vesk_disk_dev *dev)
{
  for (vesk_disk_dev **p = &vesk_disk_dev_list; *p; p = &(*p)->next)
    if (*p == dev) {
      *p = dev->next;
      dev->next = nullptr;
      return;
    }
}

struct vesk_disk *vesk_disk_open(const char *name)
{
  const char *comma = vesk_strchr(name, ',');
  vesk_unique_ptr<vesk_disk> disk(static_cast<vesk_disk *>(vesk_zalloc(sizeof(vesk_disk))));
  if (!disk)
    return nullptr;
  disk->name = comma ? vesk_strndup(name, comma - name) : vesk_strdup(name);
  if (!disk->name)
    return nullptr;
  vesk_dprintf("disk", "Opening `%s'...\n", disk->name);

  for (vesk_disk_dev *dev = vesk_disk_dev_list; dev; dev = dev->next) {
    disk->sector_shift = VESK_DISK_SECTOR_BITS;
    disk->sector_count = VESK_DISK_SIZE_UNKNOWN;
    disk->transfer_limit = default_transfer_limit;
    int err = dev->open(disk->name, disk.get());
    if (err == 0) {
      disk->dev = dev;
      break;
    }
    if (err != vesk_err_no_device) {
      if (vesk_errno == 0)
        vesk_error(vesk_err_no_device, "cannot open disk `%s'", disk->name);
      vesk_free(disk->name);
      return nullptr;
    }
    vesk_errno = 0;
  }
  if (!disk->dev) {
    vesk_error(vesk_err_no_device, "disk `%s' not found", disk->name);
    vesk_free(disk->name);
    return nullptr;
  }
  if (disk->sector_shift < min_sector_shift || disk->sector_shift > max_sector_shift) {
    vesk_error(vesk_err_device_unusable, "disk `%s' has an unsupported sector size 2^%u",
               disk->name, disk->sector_shift);
    vesk_disk_close(disk.release());
    return nullptr;
  }

  if (comma) {
    disk->partition = vesk_partition_probe(disk.get(), comma + 1);
    if (!disk->partition) {
      if (vesk_errno == 0)
        vesk_error(vesk_err_no_device, "no such partition `%s' on disk `%s'", comma + 1,
                   disk->name);
      vesk_disk_close(disk.release());
      return nullptr;
    }
  }
  return disk.release();
}

void vesk_disk_close(struct vesk_disk *disk)
{
  if (!disk)
    return;
  vesk_dprintf("disk", "Closing `%s'.\n", disk->name);
  if (disk->dev && disk->dev->close)
    disk->dev->close(disk);
  free_partition_chain(disk->partition);
  vesk_free(disk->name);
  vesk_free(disk);
}

uint64_t vesk_disk_native_sectors(struct vesk_disk *disk)
{
  if (disk->partition)
    return disk->partition->length;
  return disk_sectors_512(disk);
}

int vesk_disk_read(struct vesk_disk *disk, vesk_disk_addr_t sector, vesk_off_t offset, size_t size,
                   void *buf)
{
  uint64_t stamp;
  return vesk_disk_read_stamped(disk, sector, offset, size, buf, &stamp);
}

int vesk_disk_read_stamped(struct vesk_disk *disk, vesk_disk_addr_t sector, vesk_off_t offset,
                           size_t size, void *buf, uint64_t *stamp)
{
  *stamp = 0;
  if (vesk_disk_adjust_range(disk, &sector, &offset, size) != 0)
    return vesk_errno;

  char *out = static_cast<char *>(buf);
  const unsigned shift = disk->sector_shift;
  const unsigned native_bits = shift - VESK_DISK_SECTOR_BITS;
  const size_t native_size = (size_t) 1 << shift;
  unsigned off = (unsigned) offset;
  // A large read takes the partial native sectors at its ends from the
  // cache and everything between straight from the driver into the
  // caller's buffer, whatever its alignment to the cache blocks; a small
  // one goes through the cache block by block.
  const bool direct = size >= VESK_DISK_CACHE_SIZE;
  const uint64_t max_run = max_transfer(disk);
  // Stamped only when one piece, from the cache, covers the whole read.
  bool first = true;

  while (size > 0) {
    size_t in_native = ((sector & ((1ULL << native_bits) - 1)) << VESK_DISK_SECTOR_BITS) + off;
    size_t len;
    if (direct && in_native == 0 && size >= native_size) {
      len = size & ~(native_size - 1);
      if (len > max_run)
        len = (size_t) max_run;
      int err = disk->dev->read(disk, sector >> native_bits, len >> shift, out);
      if (err != 0)
        return driver_failure(disk, err);
    } else {
      // Up to the end of the cache block, or for a large read the end of
      // the native sector.
      size_t in_block = ((sector & (block_sectors - 1)) << VESK_DISK_SECTOR_BITS) + off;
      len = direct ? native_size - in_native : VESK_DISK_CACHE_SIZE - in_block;
      if (len > size)
        len = size;
      uint64_t piece_stamp;
      int err = read_cached(disk, sector, off, len, out, &piece_stamp);
      if (err != 0)
        return err;
      if (first && len == size)
        *stamp = piece_stamp;
    }
    first = false;
    if (disk->read_notify)
      disk->read_notify(sector, off, (unsigned) len, disk->read_notify_data);
    uint64_t advance = off + len;
    sector += advance >> VESK_DISK_SECTOR_BITS;
    off = advance & (VESK_DISK_SECTOR_SIZE - 1);
    out += len;
    size -= len;
  }
  return 0;
}

}

void vesk_disk_cache_drop(uint32_t driver_id, uint64_t disk_id)
{
  for (vesk_disk_cache_entry &entry : vesk_disk_cache_table)
    if (entry.data && entry.driver_id == driver_id && entry.disk_id == disk_id) {
      entry.lock = 1;
      vesk_free(entry.data);
      entry.data = nullptr;
      entry.lock = 0;
    }
}
