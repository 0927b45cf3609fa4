// Every module at once over one disk: the file-system probe, every file
// system's mount code, every partition map and composite-volume detector
// meet whatever the input holds (probe_walk.h says what is asked). The
// input gives the disk's size and sector size and the sectors it holds
// (the rest reads as zeros), so the fuzzer also cuts volumes short, moves
// one format's blocks under another's superblock and grows or shrinks
// the disk under a volume.
#include <vesk/diskfilter.h>
#include <vesk/err.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include "hostdisk.h"
#include "probe_walk.h"

#include <cstdint>

namespace {

void silence(const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = [] {
    vesk_init_all();
    // Listings and debug lines are not what is being fuzzed. Warnings about
    // partitions that lie outside their parent go to standard error: run
    // with -close_fd_mask=2.
    vesk_xputs = silence;
    return true;
  }();
  (void) started;
  if (size < probe_walk::header_size)
    return 0;
  probe_walk::geometry g = probe_walk::read_geometry(data);
  vesk_memdisk *disk = vesk_memdisk_add_sparse("fz", g.sectors << 9, g.shift);
  for (size_t at = probe_walk::header_size; at + probe_walk::record_size <= size;
       at += probe_walk::record_size) {
    uint64_t sector = vesk_le32(data + at) % g.sectors;
    vesk_memdisk_put(disk, sector << 9, data + at + 4, 512);
  }
  probe_walk::ctx c;
  vesk_device *dev = vesk_device_open("fz");
  if (dev) {
    probe_walk::file_systems(c, dev, "fz", true);
    vesk_device_close(dev);
  }
  vesk_errno = 0;
  probe_walk::devices(c, "fz");
  // Volume groups found on this input must not meet the next one.
  vesk_diskfilter_fini();
  vesk_diskfilter_init();
  vesk_memdisk_remove(disk);
  vesk_errno = 0;
  return 0;
}
