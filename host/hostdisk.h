// The host program's own disk drivers and cache helpers: image files and
// block devices attached under a name, and memory disks for tests (C++).
#ifndef VESK_HOST_HOSTDISK_H
#define VESK_HOST_HOSTDISK_H 1

#include <vesk/disk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Attaching image files (vesk_hostdisk_attach, vesk_hostdisk_detach_all).
#include <vesk/host.h>

// Attaches read-only.
inline int vesk_hostdisk_attach(const char *name, const char *path)
{
  return vesk_hostdisk_attach(name, path, 0);
}

// A block for disk reads to land in, `size` bytes starting on a cache line
// (64 bytes), released with vesk_free; null with "out of memory" when
// memory runs out. The host kernel's copy from its page cache into a
// buffer 8 or 16 bytes past a line (where malloc puts large blocks) runs
// several times slower on some processors: the sector cache's blocks and
// the buffers that large reads go straight into come from here, while
// vesk_malloc keeps the C library's own cost for everything else.
void *vesk_host_read_buffer(size_t size);

// The host disk driver's read of `count` native sectors from `sector` into
// the spans in turn (their sizes whole native sectors, summing to count of
// them): one positioned read of the image for all, where the disk core
// reads a run of sectors into several buffers. Null for another driver's
// disk.
using vesk_hostdisk_spans_reader = int (*)(struct vesk_disk *disk, vesk_disk_addr_t sector,
                                           size_t count, const struct vesk_disk_span *spans,
                                           size_t nspans);
vesk_hostdisk_spans_reader vesk_hostdisk_spans_reader_of(const struct vesk_disk *disk);

// The disk core's word that the host disk `id` was dropped: its image (and
// every other name of it) may have changed size, so the size is taken
// again, for its open handles too.
void vesk_hostdisk_dropped(uint64_t id);

// A disk held in memory: any sector size, a transfer limit, injected
// failures and a record of the driver calls. A dense disk holds all its
// bytes; a sparse one stores only the pages written into it, and the rest
// reads as zeros (a fuzz target serves a large disk from a small input
// this way without filling and copying megabytes per input).
struct vesk_memdisk {
  static constexpr size_t page_size = 4096;
  std::string name;
  std::vector<unsigned char> bytes;  // dense disks
  bool sparse = false;
  uint64_t sparse_size = 0;
  std::unordered_map<uint64_t, std::unique_ptr<unsigned char[]>> pages;  // by page number
  uint64_t size() const { return sparse ? sparse_size : bytes.size(); }
  unsigned sector_shift = 9;
  uint32_t transfer_limit = 0x7fff;
  bool size_known = true;
  uint64_t id = 0;
  // Driver calls as (first native sector, native count).
  std::vector<std::pair<uint64_t, uint64_t>> reads, writes;
  // A transfer that touches this native sector fails; a write writes the
  // sectors before it first, as a disk failing part way through does.
  uint64_t fail_sector = UINT64_MAX;
  // Non-zero: the open fails with this code.
  int fail_open = 0;
  // Called after every driver read with what it read, which it may change
  // (a disk that answers differently the second time).
  std::function<void(uint64_t sector, uint64_t count, char *buf)> after_read;
  // The handles open on it: removing the disk leaves them failing.
  std::vector<vesk_disk *> handles;
};

// Creates and registers a memory disk of `size` zero bytes (the size is a
// multiple of the sector size or rounded down to it for the driver).
vesk_memdisk *vesk_memdisk_add(const char *name, size_t size, unsigned sector_shift = 9);
vesk_memdisk *vesk_memdisk_add(const char *name, const void *data, size_t size,
                               unsigned sector_shift = 9);
// A sparse memory disk of `size` zero bytes.
vesk_memdisk *vesk_memdisk_add_sparse(const char *name, uint64_t size, unsigned sector_shift = 9);
// A sparse memory disk holding a copy of `data`: only its pages that are
// not all zeros take memory. Images of a hundred MiB are mostly zeros, and
// fresh memory for all of them costs more than the rest of a test.
vesk_memdisk *vesk_memdisk_add_sparse(const char *name, const void *data, uint64_t size,
                                      unsigned sector_shift = 9);
// Copies len bytes to byte `offset` of a memory disk (which must hold them).
void vesk_memdisk_put(vesk_memdisk *disk, uint64_t offset, const void *data, size_t len);
// Ends the disk at byte `end` (at most its size), as an image file cut at
// that byte: a last sector it holds in part reads with zeros past `end`,
// which are not the disk's (vesk_disk_set_bytes).
void vesk_memdisk_end_at(vesk_memdisk *disk, uint64_t end);
void vesk_memdisk_remove(vesk_memdisk *disk);

#endif
