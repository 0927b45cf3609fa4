// The LVM2 detector on a physical volume whose metadata text is the input
// (after one control byte that chooses where the text lies in the ring,
// possibly wrapping round its end). Every volume the text describes is then
// opened through the composite-disk layer and read at both ends.
#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/util.h>

#include <cstdint>
#include <cstring>

#include "hostdisk.h"

namespace {

constexpr size_t disk_size = 1 << 20;
constexpr size_t label_sector = 1;
constexpr size_t mda_offset = 4096;
constexpr size_t mda_size = 32768;
constexpr int max_opens = 16;

void silence(const char *) {}

// A sparse disk of disk_size bytes: only the label and the metadata area
// are stored, so an input costs what it holds, not a megabyte of zeros.
vesk_memdisk *make_pv(const uint8_t *text, size_t len, uint8_t where)
{
  vesk_memdisk *m = vesk_memdisk_add_sparse("fz", disk_size);
  uint8_t l[512] = {};
  memcpy(l, "LABELONE", 8);
  vesk_put_le64(l + 8, label_sector);
  vesk_put_le32(l + 20, 32);
  memcpy(l + 24, "LVM2 001", 8);
  uint8_t *pvh = l + 32;
  memcpy(pvh, "Fuzz00AAAABBBBCCCCDDDDEEEEFFzzzz", 32);
  vesk_put_le64(pvh + 32, disk_size);
  vesk_put_le64(pvh + 40, 1 << 16);
  vesk_put_le64(pvh + 72, mda_offset);
  vesk_put_le64(pvh + 80, mda_size);
  vesk_memdisk_put(m, label_sector * 512, l, sizeof l);
  uint8_t mda[512] = {};
  memcpy(mda + 4, " LVM2 x[5A%r0N*>", 16);
  vesk_put_le32(mda + 20, 1);
  vesk_put_le64(mda + 32, mda_size);
  // where 0: right after the header; otherwise that many 64-byte steps
  // before the ring's end, wrapping the rest to its start.
  size_t room = mda_size - 512;
  if (len > room)
    len = room;
  size_t at = where == 0 ? 512 : mda_size - (size_t) where * 64;
  if (at < 512)
    at = 512;
  size_t first = len < mda_size - at ? len : mda_size - at;
  vesk_memdisk_put(m, mda_offset + at, text, first);
  vesk_memdisk_put(m, mda_offset + 512, text + first, len - first);
  vesk_put_le64(mda + 40, at);
  vesk_put_le64(mda + 48, len);
  vesk_memdisk_put(m, mda_offset, mda, sizeof mda);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = [] {
    vesk_xputs = silence;
    vesk_diskfilter_init();
    vesk_lvm_init();
    vesk_raid5rec_init();
    vesk_raid6rec_init();
    return true;
  }();
  (void) started;
  if (size < 1)
    return 0;
  vesk_memdisk *mem = make_pv(data + 1, size - 1, data[0]);
  vesk_disk *disk = vesk_disk_open("fz");
  if (disk) {
    vesk_diskfilter_pv_key key = {};
    uint64_t start = 0;
    vesk_diskfilter_vg *vg = vesk_lvm_probe_member(disk, &key, &start);
    vesk_disk_close(disk);
    vesk_errno = 0;
    if (vg) {
      vesk_free(key.uuid);
      int opens = 0;
      for (vesk_diskfilter_lv *lv = vg->lv_list; lv && opens < max_opens; lv = lv->next, opens++) {
        if (!lv->open_name)
          continue;
        vesk_disk *v = vesk_disk_open(lv->open_name);
        if (v) {
          char buf[1024];
          vesk_disk_read(v, 0, 0, sizeof(buf), buf);
          if (v->sector_count > 2)
            vesk_disk_read(v, v->sector_count - 2, 0, sizeof(buf), buf);
          vesk_disk_close(v);
        }
        vesk_errno = 0;
      }
    }
  }
  vesk_diskfilter_fini();
  vesk_diskfilter_init();
  vesk_memdisk_remove(mem);
  vesk_errno = 0;
  return 0;
}
