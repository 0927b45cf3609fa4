// The library's disk write and the range check it shares with the disk
// core's read. The write splits a byte range into whole native sectors,
// written in runs bounded by the disk's transfer limit, and read-modify-write
// pieces at either end; every sector written leaves the cache, and each
// driver write gives the disk, and the disks over it, a new generation
// (vesk_disk_written).
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/str.h>

namespace {

// Largest disk size the range check believes, in 512-byte sectors.
constexpr uint64_t max_disk_sectors = 1ULL << 51;
// 512-byte sectors in the largest native sector the disk core opens (a
// cache block, 32 KiB).
constexpr uint64_t max_native_sectors = 1ULL << VESK_DISK_CACHE_BITS;

// Sectors of 512 bytes touched by `size` bytes that begin `offset` (< 512)
// bytes into a sector; written so that no sum can wrap.
uint64_t sectors_spanned(vesk_off_t offset, size_t size)
{
  return (uint64_t) (size >> VESK_DISK_SECTOR_BITS)
         + ((offset + (size & (VESK_DISK_SECTOR_SIZE - 1)) + VESK_DISK_SECTOR_SIZE - 1)
            >> VESK_DISK_SECTOR_BITS);
}

// The disk's size in 512-byte sectors, capped.
uint64_t disk_sectors(const struct vesk_disk *disk)
{
  const unsigned shift = disk->sector_shift - VESK_DISK_SECTOR_BITS;
  if (disk->sector_count > (max_disk_sectors >> shift))
    return max_disk_sectors;
  return disk->sector_count << shift;
}

// The result of a failed step: the error state's code, or a generic one
// when a driver failed without saying why (never 0, which means success).
int failure(int err)
{
  if (vesk_errno != 0)
    return vesk_errno;
  return vesk_error(vesk_err_io_failure, "disk write failed (code %d)", err);
}

// The rest of the range check, for a range that ends less than a cache
// block (the largest native sector the disk core opens) before the disk's
// end, or past it; `sector` is absolute and `offset` folded. A disk whose
// bytes end inside its last native sector (an image cut at any byte)
// reads that sector with zeros past its end: they are not the disk's, and
// a range that reaches them fails as one past the last sector does. Apart
// and cold, so that the check of every other range stays the comparison
// it was.
[[gnu::noinline, gnu::cold]] int check_disk_end(struct vesk_disk *disk, uint64_t sector,
                                                vesk_off_t offset, size_t size, uint64_t total,
                                                uint64_t needed)
{
  if (total <= sector || total - sector < needed)
    return vesk_error(vesk_err_range, "attempt to read or write outside of disk `%s'", disk->name);
  if (total - sector - needed >= 1ULL << (disk->sector_shift - VESK_DISK_SECTOR_BITS))
    return 0;  // before the last native sector
  // Bytes from the start of the handle's partition: below 2^60, as the
  // range lies within the capped disk size.
  const uint64_t within = sector - vesk_partition_get_start(disk->partition);
  const uint64_t end = (within << VESK_DISK_SECTOR_BITS) + offset + size;
  if (end > vesk_disk_bytes(disk))
    return vesk_error(vesk_err_range, "attempt to read or write outside of disk `%s'", disk->name);
  return 0;
}

}  // namespace

extern "C" {

int vesk_disk_adjust_range(struct vesk_disk *disk, vesk_disk_addr_t *sector, vesk_off_t *offset,
                           size_t size)
{
  uint64_t extra = *offset >> VESK_DISK_SECTOR_BITS;
  if (*sector + extra < *sector)
    return vesk_error(vesk_err_range, "attempt to read or write outside of disk `%s'", disk->name);
  *sector += extra;
  *offset &= VESK_DISK_SECTOR_SIZE - 1;
  uint64_t needed = sectors_spanned(*offset, size);

  for (const vesk_partition *part = disk->partition; part; part = part->parent) {
    if (*sector >= part->length || part->length - *sector < needed)
      return vesk_error(vesk_err_range, "attempt to read or write outside of partition");
    if (*sector + part->start < *sector)
      return vesk_error(vesk_err_range, "attempt to read or write outside of partition");
    *sector += part->start;
  }

  const uint64_t total = disk_sectors(disk);
  // Ends a cache block or more before the disk's end, so before its last
  // native sector (needed is below 2^56: no sum wraps): within the disk
  // and its bytes.
  if (*sector < total && total - *sector >= needed + max_native_sectors) [[likely]]
    return 0;
  return check_disk_end(disk, *sector, *offset, size, total, needed);
}

void vesk_disk_cache_invalidate(uint32_t driver_id, uint64_t disk_id, vesk_disk_addr_t sector)
{
  sector &= ~((vesk_disk_addr_t) (1 << VESK_DISK_CACHE_BITS) - 1);
  unsigned index = vesk_disk_cache_get_index(driver_id, disk_id, sector);
  // Every way of the block's set, past the first match too: nothing
  // cached of the sector may stay.
  for (unsigned way = 0; way < VESK_DISK_CACHE_WAYS; way++) {
    vesk_disk_cache_entry *entry = &vesk_disk_cache_table[vesk_disk_cache_way(index, way)];
    if (entry->driver_id == driver_id && entry->disk_id == disk_id
        && entry->first_sector == sector && entry->data) {
      entry->lock = 1;
      vesk_free(entry->data);
      entry->data = nullptr;
      entry->lock = 0;
    }
  }
}

int vesk_disk_write(struct vesk_disk *disk, vesk_disk_addr_t sector, vesk_off_t offset,
                    size_t size, const void *buf)
{
  vesk_dprintf("disk", "Writing `%s'...\n", disk->name);
  if (vesk_disk_adjust_range(disk, &sector, &offset, size) != 0)
    return -1;

  const unsigned shift = disk->sector_shift;
  const uint64_t native_size = 1ULL << shift;
  const uint64_t per_native = 1ULL << (shift - VESK_DISK_SECTOR_BITS);
  // Round down to a native sector; the bytes skipped join the offset.
  uint64_t aligned = sector & ~(per_native - 1);
  offset += (sector - aligned) << VESK_DISK_SECTOR_BITS;
  sector = aligned;

  uint64_t max_run = (uint64_t) disk->transfer_limit << (15 - shift);
  if (max_run == 0)
    max_run = 1;  // a driver that set no limit still makes progress

  const char *src = static_cast<const char *>(buf);
  while (size > 0) {
    if (offset != 0 || size < native_size) {
      vesk_unique_ptr<char> tmp(static_cast<char *>(vesk_malloc(native_size)));
      if (!tmp)
        return vesk_errno;
      vesk_partition *saved = disk->partition;
      disk->partition = nullptr;
      // Of a last sector the disk holds only in part, the bytes it holds
      // (the range check let the write through: it ends before them).
      size_t held = (size_t) native_size;
      const uint64_t disk_end = vesk_disk_bytes(disk);
      if (disk_end - (sector << VESK_DISK_SECTOR_BITS) < native_size) {
        held = (size_t) (disk_end - (sector << VESK_DISK_SECTOR_BITS));
        vesk_memset(tmp.get() + held, 0, native_size - held);
      }
      int err = vesk_disk_read(disk, sector, 0, held, tmp.get());
      disk->partition = saved;
      if (err != 0)
        return failure(err);
      size_t len = native_size - offset;
      if (len > size)
        len = size;
      vesk_memcpy(tmp.get() + offset, src, len);
      vesk_disk_cache_invalidate(disk->dev->id, disk->id, sector);
      int written = disk->dev->write(disk, sector >> (shift - VESK_DISK_SECTOR_BITS), 1, tmp.get());
      vesk_disk_written(disk);
      if (written != 0)
        return failure(-1);
      sector += per_native;
      src += len;
      size -= len;
      offset = 0;
    } else {
      uint64_t n = size >> shift;
      if (n > max_run)
        n = max_run;
      int written = disk->dev->write(disk, sector >> (shift - VESK_DISK_SECTOR_BITS), n, src);
      vesk_disk_written(disk);
      // Also when the driver failed: it may have written some of them.
      for (uint64_t i = 0; i < n; i++) {
        vesk_disk_cache_invalidate(disk->dev->id, disk->id, sector);
        sector += per_native;
      }
      if (written != 0)
        return failure(-1);
      src += n << shift;
      size -= n << shift;
    }
  }
  return 0;
}

void vesk_disk_init(void) { vesk_disk_write_weak = vesk_disk_write; }

void vesk_disk_fini(void) { vesk_disk_write_weak = nullptr; }

}
