// The "dfly" partition map: the 64-bit disklabel of DragonFly BSD in sector
// 1 of the area, whose entries give byte offsets and sizes.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/partition.h>
#include <vesk/partmap.h>

namespace {

// The label, little-endian, at byte 0 of sector 1.
constexpr uint64_t label_sector = 1;
constexpr uint32_t label_magic = 0xC4464C59;
constexpr size_t label_entry_count = 12;
constexpr size_t label_header_read = 16;
constexpr uint64_t label_entries = label_sector * VESK_DISK_SECTOR_SIZE + 200;
static_assert(label_entries == 712);

// One entry (64 bytes; the offset and the size are read).
constexpr size_t entry_size = 64;
constexpr size_t entry_offset = 0;
constexpr size_t entry_bytes = 8;
constexpr size_t entry_read = 16;

// Most entries a label may claim. DragonFly writes 16; the bound keeps a
// hostile count from walking billions of entries over a large disk.
constexpr uint32_t max_entries = 4096;

int dfly_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                               void *hook_data);

vesk_partition_map dfly_map = {nullptr, nullptr, "dfly", dfly_partition_map_iterate, nullptr};

int dfly_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                               void *hook_data)
{
  uint8_t header[label_header_read];
  if (int err = vesk_disk_read(disk, label_sector, 0, sizeof(header), header))
    return err;
  uint32_t magic = vesk_le32(header);
  if (magic != label_magic) {
    vesk_dprintf("partition", "bad magic (found 0x%x; wanted 0x%x)\n", magic, label_magic);
    return vesk_error(vesk_err_no_partmap, "disklabel64 not found");
  }
  uint32_t count = vesk_le32(header + label_entry_count);
  if (count > max_entries)
    return vesk_error(vesk_err_no_partmap, "disklabel64 of `%s' claims %u partitions, at most %u",
                      disk->name, count, max_entries);

  vesk_partition p = {};
  p.map = &dfly_map;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t pos = label_entries + (uint64_t) i * entry_size;
    uint8_t entry[entry_read];
    if (int err = vesk_disk_read(disk, pos >> VESK_DISK_SECTOR_BITS,
                                 pos & (VESK_DISK_SECTOR_SIZE - 1), sizeof(entry), entry))
      return err;
    uint64_t offset = vesk_le64(entry + entry_offset);
    uint64_t bytes = vesk_le64(entry + entry_bytes);
    vesk_dprintf("partition", "partition %2d: offset 0x%llx, size 0x%llx\n", (int) i,
                 (unsigned long long) offset, (unsigned long long) bytes);
    if (bytes == 0)
      continue;
    p.number = (int) i;
    p.start = offset >> VESK_DISK_SECTOR_BITS;
    p.length = bytes >> VESK_DISK_SECTOR_BITS;
    p.table_sector = pos >> VESK_DISK_SECTOR_BITS;
    p.table_slot = (int) (pos & (VESK_DISK_SECTOR_SIZE - 1));
    if (hook(disk, &p, hook_data))
      return vesk_errno;
  }
  return 0;
}

}  // namespace

extern "C" {

void vesk_part_dfly_init(void) { vesk_partition_map_register(&dfly_map); }

void vesk_part_dfly_fini(void) { vesk_partition_map_unregister(&dfly_map); }

}
