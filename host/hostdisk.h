// The host program's own disk drivers and cache helpers: image files and
// block devices attached under a name, and memory disks for tests.
#ifndef VESK_HOST_HOSTDISK_H
#define VESK_HOST_HOSTDISK_H 1

#include <vesk/disk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Attaches an image file or a block device as the disk `name` (hd0 ...).
// Returns 0, or an error code with the error state set.
int vesk_hostdisk_attach(const char *name, const char *path, bool writable = false);
// Detaches every attached disk and closes its descriptor.
void vesk_hostdisk_detach_all();

// Empties every cache entry of one disk.
void vesk_disk_cache_drop(uint32_t driver_id, uint64_t disk_id);

// A disk held in memory: any sector size, a transfer limit, injected
// failures and a record of the driver calls.
struct vesk_memdisk {
  std::string name;
  std::vector<unsigned char> bytes;
  unsigned sector_shift = 9;
  uint32_t transfer_limit = 0x7fff;
  bool size_known = true;
  uint64_t id = 0;
  // Driver calls as (first native sector, native count).
  std::vector<std::pair<uint64_t, uint64_t>> reads, writes;
  // A transfer that touches this native sector fails.
  uint64_t fail_sector = UINT64_MAX;
  // Non-zero: the open fails with this code.
  int fail_open = 0;
  // Called after every driver read with what it read, which it may change
  // (a disk that answers differently the second time).
  std::function<void(uint64_t sector, uint64_t count, char *buf)> after_read;
};

// Creates and registers a memory disk of `size` zero bytes (the size is a
// multiple of the sector size or rounded down to it for the driver).
vesk_memdisk *vesk_memdisk_add(const char *name, size_t size, unsigned sector_shift = 9);
vesk_memdisk *vesk_memdisk_add(const char *name, const void *data, size_t size,
                               unsigned sector_shift = 9);
void vesk_memdisk_remove(vesk_memdisk *disk);

#endif
