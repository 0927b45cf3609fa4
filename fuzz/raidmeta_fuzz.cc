// The RAID and dynamic-disk detectors (md 1.x, md 0.90 in both byte orders,
// NVIDIA, LDM) over an image given as bytes: the composite-disk layer scans
// the memory disk and its partitions, every volume it offers is opened and
// read at both ends, and the LDM host helpers run on the member.
#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/err.h>
#include <vesk/ldm.h>
#include <vesk/mdraid.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/util.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostdisk.h"

namespace {

void silence(const char *) {}

int collect(const char *name, void *data)
{
  auto *names = static_cast<std::vector<std::string> *>(data);
  if (names->size() < 32)
    names->push_back(name);
  return 0;
}

vesk_disk_dev *composite_driver()
{
  for (vesk_disk_dev *d = vesk_disk_dev_list; d; d = d->next)
    if (d->id == VESK_DISK_DEVICE_DISKFILTER_ID)
      return d;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = [] {
    vesk_part_gpt_init();
    vesk_part_msdos_init();
    vesk_diskfilter_init();
    vesk_raid5rec_init();
    vesk_raid6rec_init();
    vesk_dm_nv_init();
    vesk_ldm_init();
    vesk_mdraid09_init();
    vesk_mdraid09_be_init();
    vesk_mdraid1x_init();
    vesk_xputs = silence;
    return true;
  }();
  (void) started;
  if (size > (4u << 20))
    return 0;
  vesk_memdisk *mem = vesk_memdisk_add("fz", data, size);
  std::vector<std::string> names;
  vesk_disk_dev *df = composite_driver();
  df->iterate(collect, &names, VESK_DISK_PULL_RESCAN);
  df->iterate(collect, &names, VESK_DISK_PULL_NONE);
  for (const std::string &n : names) {
    vesk_disk *d = vesk_disk_open(n.c_str());
    if (d) {
      char buf[4096];
      vesk_disk_read(d, 0, 0, sizeof(buf), buf);
      if (d->sector_count > 8 && d->sector_count != UINT64_MAX)
        vesk_disk_read(d, d->sector_count - 8, 0, sizeof(buf), buf);
      vesk_disk_close(d);
    }
    vesk_errno = 0;
  }
  if (vesk_disk *d = vesk_disk_open("fz")) {
    vesk_util_is_ldm(d);
    vesk_free(vesk_util_get_ldm(d, 63));
    unsigned n = 1;
    vesk_disk_addr_t *sectors = nullptr;
    if (vesk_util_ldm_embed(d, &n, 16, VESK_EMBED_PCBIOS, &sectors) == 0)
      vesk_free(sectors);
    vesk_disk_close(d);
  }
  vesk_memdisk_remove(mem);
  vesk_diskfilter_fini();
  vesk_diskfilter_init();
  vesk_errno = 0;
  return 0;
}
