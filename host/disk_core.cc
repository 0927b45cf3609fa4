// The disk core of the host program: the driver list, opening and closing
// disk handles (with their partition part), the sector cache and reads.
//
// Small reads are served from 32 KiB cache blocks. A large read (a cache
// block or more) goes straight from the driver into the caller's buffer in
// runs of up to the disk's transfer limit, whatever its alignment: only the
// partial native sectors at its ends come from the cache. So reading a big
// file costs a few large transfers, not one cache fill and copy per block.
// The pieces a composite volume reads from its members for such a read go
// straight too, whatever their size.
//
// Every fill of a cache block gets a number never given before; a read
// served whole from one block can learn it (vesk_disk_read_stamped), so
// that a reader that found some bytes sound knows them unchanged without
// looking at them again: a block is served only while its bytes are those
// the disk reads now, and filled anew under a new number otherwise.
//
// What a disk reads can change in three ways, and the core sees each:
// - a write to the disk (vesk_disk_write empties the blocks it wrote, and
//   tells the core, vesk_disk_written);
// - a write to a disk under it: a disk of a stacked driver (an encrypted
//   volume, a composite volume, a loopback file) reads the disks it lies
//   on, and its cached blocks hold what they held. The core learns what
//   lies under a disk from the reads its driver makes of other disks
//   while it reads its own (any driver, with no help from it), and from
//   drivers that say so (vesk_disk_stack: loopback, whose bytes come
//   through a file system, which may serve them from what it kept);
// - a disk dropped (vesk_disk_cache_drop): its bytes replaced behind the
//   stack's back, or its number given to another disk. (A host disk takes
//   its size again then: the image may have grown or shrunk.)
// Each such change raises the write generation of the disk, and of every
// disk over it at any depth (vesk_disk_generation): numbers from one
// clock that only moves on, 0 while nothing was ever written. Every
// handle the core opens points at its disk's generation (write_generation),
// which the core keeps current, so that a reader compares it with what it
// kept at the cost of a load, also while other disks are written. A cached
// block is served only when no disk under its own was written since its
// fill; other stores built from disk bytes (the file-system probe's last
// answer, the Btrfs node store, the archive notes, lookup hints, a
// loopback's open file) keep the disk and the generation they were read
// under (kern/disk_stamp.h) and serve only while both hold. Until the first
// write this costs a read a comparison or two.
//
// A stacking the core cannot record (memory short) leaves it unsure of
// what lies under what: from then on every write counts as a write under
// every disk.
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/str.h>

#include "hostdisk.h"

#include <cstdlib>
#include <new>
#include <unordered_map>
#include <vector>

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

// Write generations.

struct disk_key {
  uint32_t driver_id;
  uint64_t disk_id;
  bool operator==(const disk_key &o) const
  {
    return driver_id == o.driver_id && disk_id == o.disk_id;
  }
};

struct disk_key_hash {
  size_t operator()(const disk_key &k) const
  {
    return (size_t) ((k.disk_id * 0x9E3779B97F4A7C15ull) ^ k.driver_id);
  }
};

disk_key key_of(const vesk_disk *disk) { return {disk->dev->id, disk->id}; }

// What the core knows of one disk's changes: clock values, 0 for none.
struct disk_changes {
  // Its generation: the last change of it, or under it, or (everything
  // counted as changed) of any disk; what its handles point at.
  uint64_t generation = 0;
  uint64_t under = 0;  // the last write or drop of a disk under it
  std::vector<disk_changes *> uppers;  // the disks that read it
};

// The clock: raised by every write and drop. Filling a cache block notes
// its value, so that a block is stale when a disk under its own was
// written later.
uint64_t write_clock;
// Set when a stacking could not be recorded; then every write raises
// `all_under` to its clock value, as a write under every disk.
bool stacking_lost;
uint64_t all_under;
// Disks that were opened or written, or that lie over or under another
// (the elements stay where they are as the map grows, and are never
// erased: open handles point into them).
std::unordered_map<disk_key, disk_changes, disk_key_hash> changes;

// The bytes of the disks whose last sector is partial (vesk_disk_set_bytes).
std::unordered_map<disk_key, uint64_t, disk_key_hash> partial_tails;

disk_changes *changes_of(const disk_key &k)
{
  try {
    auto [it, made] = changes.try_emplace(k);
    if (made)
      it->second.generation = all_under;
    return &it->second;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// Every disk counted as changed at `now` (what lies under what is not
// known for sure).
void everything_changed(uint64_t now)
{
  all_under = now;
  for (auto &[key, c] : changes)
    c.generation = now;
}

const disk_changes *known_changes(const disk_key &k)
{
  auto it = changes.find(k);
  return it == changes.end() ? nullptr : &it->second;
}

// Records that `upper` reads `lower`.
[[gnu::noinline]] void note_stacked(const disk_key &upper, const disk_key &lower)
{
  if (upper == lower)
    return;
  // Reads of a stacked disk reach the same disks under it again and again
  // (a striped volume's members in turn): the last few stackings noted are
  // known without a look-up (none is ever forgotten).
  struct stacking {
    disk_key upper, lower;
  };
  constexpr unsigned recent_count = 8;
  static stacking recent[recent_count];
  static unsigned recent_used, recent_next;
  for (unsigned i = 0; i < recent_used; i++)
    if (recent[i].upper == upper && recent[i].lower == lower)
      return;
  disk_changes *up = changes_of(upper);
  disk_changes *low = up ? changes_of(lower) : nullptr;
  if (!low) {
    stacking_lost = true;
    return;
  }
  bool known = false;
  for (const disk_changes *u : low->uppers)
    known = known || u == up;
  if (!known) {
    try {
      low->uppers.push_back(up);
    } catch (const std::bad_alloc &) {
      stacking_lost = true;
      return;
    }
  }
  recent[recent_next] = {upper, lower};
  recent_next = (recent_next + 1) % recent_count;
  if (recent_used < recent_count)
    recent_used++;
}

// The disk `k` changed: a new clock value for it, and for every disk over
// it at any depth (a disk met again, through a loop of stackings that
// reused numbers make, is passed over: it already has the value).
void raise_generation(const disk_key &k)
{
  const uint64_t now = ++write_clock;
  if (stacking_lost)
    everything_changed(now);
  disk_changes *d = changes_of(k);
  if (!d) {
    everything_changed(now);
    return;
  }
  d->generation = now;
  try {
    std::vector<disk_changes *> todo(d->uppers);
    while (!todo.empty()) {
      disk_changes *u = todo.back();
      todo.pop_back();
      if (u->under == now)
        continue;
      u->under = now;
      u->generation = now;
      todo.insert(todo.end(), u->uppers.begin(), u->uppers.end());
    }
  } catch (const std::bad_alloc &) {
    everything_changed(now);
  }
}

// The disk whose driver reads now (the innermost one, reads nest through
// stacked drivers): a disk read meanwhile lies under it. And whether the
// core sent that driver read straight into its caller's buffer (not into
// a cache block).
const disk_key *reading;
bool reading_straight;

// `read` (a call into disk's driver) with disk as the one whose driver
// reads now.
template <class Read>
int as_reader(vesk_disk *disk, bool straight, Read read)
{
  const disk_key me = key_of(disk);
  const disk_key *outer = reading;
  const bool outer_straight = reading_straight;
  reading = &me;
  reading_straight = straight;
  int err = read();
  reading = outer;
  reading_straight = outer_straight;
  return err;
}

// Never inlined: in the read path it crowds the registers of the cache
// hit, which then pays a few more instructions on every read.
[[gnu::noinline]] int driver_read(vesk_disk *disk, uint64_t sector, size_t count, char *buf,
                                  bool straight = false)
{
  return as_reader(disk, straight, [&] { return disk->dev->read(disk, sector, count, buf); });
}

// Whether a read made now is part of a composite volume's straight read:
// the volume's driver reads each piece of it from its member straight into
// its place in the caller's buffer, once. Such a piece goes straight too,
// whatever its size: the partial chunks at a request's ends (a 16 KiB head
// or tail of a 64 KiB chunk) would otherwise fill a cache block each, the
// host copying twice their bytes and the core copying them once more,
// for bytes no later read asks of the member's cache (the next request
// takes the rest of the chunk straight). Other stacked drivers keep the
// cache for what they read meanwhile: a loopback device's file system
// reads the same metadata for every read of its file.
inline bool part_of_straight_read()
{
  return reading_straight && reading->driver_id == VESK_DISK_DEVICE_DISKFILTER_ID;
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
  vesk_unique_ptr<char> tmp(static_cast<char *>(vesk_host_read_buffer(count << shift)));
  if (!tmp)
    return vesk_errno;
  int err = driver_read(disk, first, count, tmp.get());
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

// The write clock when each entry was filled, or last found current.
uint64_t filled_at[VESK_DISK_CACHE_NUM];

// Whether the block in `slot` (of `disk`) still holds what the disk reads:
// nothing under the disk was written since it was filled. The disk's own
// writes empty the blocks they wrote and leave the others. Apart, and
// never inlined, so that the test of every cache hit stays a comparison.
[[gnu::noinline, gnu::cold]] bool current_after_writes(unsigned slot, const vesk_disk *disk)
{
  uint64_t under = all_under;
  if (const disk_changes *d = known_changes(key_of(disk)))
    under = under > d->under ? under : d->under;
  if (under > filled_at[slot])
    return false;
  filled_at[slot] = write_clock;
  return true;
}

inline bool still_current(unsigned slot, const vesk_disk *disk)
{
  return write_clock == 0 || filled_at[slot] == write_clock || current_after_writes(slot, disk);
}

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
      if (!still_current(slot, disk)) {
        // Filled anew in place, under a new number.
        victim = slot;
        break;
      }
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
    data = static_cast<char *>(vesk_host_read_buffer(VESK_DISK_CACHE_SIZE));
    if (!data) {
      entry->lock = 0;
      vesk_errno = 0;
      return nullptr;
    }
  }
  const unsigned shift = disk->sector_shift;
  const size_t bytes = (size_t) held << VESK_DISK_SECTOR_BITS;
  // The clock before the driver reads: a write while it reads (none is
  // made today) would leave the block stale, never current.
  const uint64_t clock = write_clock;
  if (driver_read(disk, block >> (shift - VESK_DISK_SECTOR_BITS), bytes >> shift, data) != 0) {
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
  filled_at[victim] = clock;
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

void *vesk_host_read_buffer(size_t size)
{
  constexpr size_t line = 64;
  // aligned_alloc wants a multiple of the alignment; free (vesk_free)
  // releases what it gives.
  void *p = size <= SIZE_MAX - (line - 1) ? std::aligned_alloc(line, (size + line - 1) & ~(line - 1))
                                          : nullptr;
  if (!p)
    vesk_error(vesk_err_nomem, "out of memory");
  return p;
}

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
  // Short of memory, no record: the handle's readers then ask for the
  // generation (vesk_disk_generation).
  if (const disk_changes *d = changes_of(key_of(disk.get())))
    disk->write_generation = &d->generation;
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
  bool straight = false;
  if (reading) [[unlikely]] {
    note_stacked(*reading, key_of(disk));
    straight = part_of_straight_read();
  }
  if (vesk_disk_adjust_range(disk, &sector, &offset, size) != 0)
    return vesk_errno;

  char *out = static_cast<char *>(buf);
  const unsigned shift = disk->sector_shift;
  const unsigned native_bits = shift - VESK_DISK_SECTOR_BITS;
  const size_t native_size = (size_t) 1 << shift;
  unsigned off = (unsigned) offset;
  // A large read (or a composite volume's piece of one) takes the partial
  // native sectors at its ends from the cache and everything between
  // straight from the driver into the caller's buffer, whatever its
  // alignment to the cache blocks; a small one goes through the cache
  // block by block.
  const bool direct = size >= VESK_DISK_CACHE_SIZE || straight;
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
      int err = driver_read(disk, sector >> native_bits, len >> shift, out, true);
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

int vesk_disk_read_spans(struct vesk_disk *disk, vesk_disk_addr_t sector,
                         const struct vesk_disk_span *spans, size_t count)
{
  const unsigned shift = disk->sector_shift;
  const size_t native_size = (size_t) 1 << shift;
  size_t total = 0;
  bool whole = true;
  for (size_t i = 0; i < count; i++) {
    if (spans[i].size > SIZE_MAX - total)
      return vesk_error(vesk_err_range, "attempt to read or write outside of disk `%s'", disk->name);
    total += spans[i].size;
    whole = whole && (spans[i].size & (native_size - 1)) == 0;
  }
  // Whole native sectors of an image that go straight (a composite
  // volume's pieces, or a large read) go to the driver in one call.
  vesk_hostdisk_spans_reader reader =
      count > 1 && whole && !disk->read_notify ? vesk_hostdisk_spans_reader_of(disk) : nullptr;
  if (reader) {
    bool straight = false;
    if (reading) {
      note_stacked(*reading, key_of(disk));
      straight = part_of_straight_read();
    }
    vesk_disk_addr_t at = sector;
    vesk_off_t offset = 0;
    if (vesk_disk_adjust_range(disk, &at, &offset, total) != 0)
      return vesk_errno;
    const unsigned native_bits = shift - VESK_DISK_SECTOR_BITS;
    if (offset == 0 && (at & ((1ULL << native_bits) - 1)) == 0 && total <= max_transfer(disk)
        && (straight || total >= VESK_DISK_CACHE_SIZE)) {
      int err = as_reader(disk, true,
                          [&] { return reader(disk, at >> native_bits, total >> shift, spans, count); });
      return err ? driver_failure(disk, err) : 0;
    }
  }
  // Span by span, each where the one before ended; spans that follow one
  // another in memory too as one read.
  uint64_t at = 0;
  for (size_t i = 0; i < count;) {
    char *buf = static_cast<char *>(spans[i].buf);
    size_t size = spans[i].size;
    for (i++; i < count && spans[i].buf == buf + size; i++)
      size += spans[i].size;
    if (vesk_disk_read(disk, sector, (vesk_off_t) at, size, buf) != 0)
      return vesk_errno;
    at += size;
  }
  return 0;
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
  raise_generation({driver_id, disk_id});
  if (driver_id == VESK_DISK_DEVICE_HOSTDISK_ID)
    vesk_hostdisk_dropped(disk_id);
}

void vesk_disk_set_bytes(uint32_t driver_id, uint64_t disk_id, uint64_t bytes)
{
  try {
    if (bytes == UINT64_MAX || bytes % VESK_DISK_SECTOR_SIZE == 0)
      partial_tails.erase({driver_id, disk_id});
    else
      partial_tails[{driver_id, disk_id}] = bytes;
  } catch (const std::bad_alloc &) {
    // Not noted: the disk's tail reads as whole sectors, as before.
  }
}

uint64_t vesk_disk_bytes(struct vesk_disk *disk)
{
  const uint64_t sectors = vesk_disk_native_sectors(disk);
  if (sectors > (UINT64_MAX >> VESK_DISK_SECTOR_BITS))
    return UINT64_MAX;
  const uint64_t bytes = sectors << VESK_DISK_SECTOR_BITS;
  if (partial_tails.empty() || !disk->dev)
    return bytes;
  auto tail = partial_tails.find(key_of(disk));
  if (tail == partial_tails.end())
    return bytes;
  const uint64_t start = disk->partition ? vesk_partition_get_start(disk->partition) : 0;
  if (start > (UINT64_MAX >> VESK_DISK_SECTOR_BITS))
    return 0;
  const uint64_t first = start << VESK_DISK_SECTOR_BITS;
  const uint64_t left = tail->second > first ? tail->second - first : 0;
  return left < bytes ? left : bytes;
}

void vesk_disk_written(const struct vesk_disk *disk)
{
  raise_generation(key_of(disk));
}

void vesk_disk_stack(uint32_t driver_id, uint64_t disk_id, const struct vesk_disk *lower)
{
  note_stacked({driver_id, disk_id}, key_of(lower));
}

uint64_t vesk_disk_generation(const struct vesk_disk *disk)
{
  if (write_clock == 0)
    return 0;
  const disk_changes *d = known_changes(key_of(disk));
  return d ? d->generation : all_under;
}

}
