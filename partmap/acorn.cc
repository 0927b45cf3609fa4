// The "acorn" partition map: a Linux partition table inside an Acorn ADFS
// disc. The ADFS boot block (sector 6) says where the Linux area begins, in
// cylinders of the disc record's geometry; the table at its first sector
// lists up to 42 partitions relative to it.
#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/partition.h>
#include <vesk/partmap.h>

namespace {

// Boot block.
constexpr uint64_t boot_sector = 6;
constexpr size_t boot_size = 512;
constexpr size_t boot_sectors_per_track = 449;
constexpr size_t boot_heads = 450;
constexpr size_t boot_low_sector = 456;
constexpr uint8_t low_sector_extra_head = 0x40;
constexpr size_t boot_type = 508;
constexpr uint8_t type_linux = 9;
constexpr size_t boot_start_cylinder = 509;
constexpr size_t boot_checksum = 511;

// Linux partition table.
constexpr int table_entries = 42;
constexpr size_t table_entry_size = 12;  // u32 magic, u32 start, u32 size
constexpr size_t table_size = table_entries * table_entry_size;
static_assert(table_size == 504);
constexpr uint32_t magic_linux = 0xDEAFA1DE;
constexpr uint32_t magic_swap = 0xDEAFAB1E;

int acorn_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                void *hook_data);

vesk_partition_map acorn_map = {nullptr, nullptr, "acorn", acorn_partition_map_iterate, nullptr};

bool checksum_ok(const uint8_t *boot)
{
  uint32_t s = 0;
  for (size_t i = 0; i < boot_checksum; i++)
    s = (s >> 8) + (s & 0xFF) + boot[i];
  return (s & 0xFF) == boot[boot_checksum];
}

// Finds the Linux table: its sector, and its entries in `table`.
int acorn_partition_map_find(vesk_disk *disk, uint8_t *table, uint64_t &map_sector)
{
  uint8_t boot[boot_size];
  if (int err = vesk_disk_read(disk, boot_sector, 0, sizeof(boot), boot))
    return err;
  if ((boot[boot_type] & 0x0F) != type_linux || !checksum_ok(boot))
    return vesk_error(vesk_err_no_partmap, "Linux/ADFS partition map not found");
  unsigned heads = boot[boot_heads] + ((boot[boot_low_sector] & low_sector_extra_head) ? 1 : 0);
  // 64 bits: 255 sectors by 256 heads by 65535 cylinders passes 2^32.
  map_sector = (uint64_t) vesk_le16(boot + boot_start_cylinder) * boot[boot_sectors_per_track]
               * heads;
  return vesk_disk_read(disk, map_sector, 0, table_size, table);
}

int acorn_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                void *hook_data)
{
  uint8_t table[table_size];
  uint64_t map_sector = 0;
  if (int err = acorn_partition_map_find(disk, table, map_sector))
    return err;
  vesk_partition p = {};
  p.map = &acorn_map;
  p.table_sector = boot_sector;
  for (int i = 0; i < table_entries; i++) {
    const uint8_t *e = table + i * table_entry_size;
    uint32_t magic = vesk_le32(e);
    if (magic != magic_linux && magic != magic_swap)
      break;
    p.number = i;
    p.table_slot = i;
    p.start = map_sector + vesk_le32(e + 4);
    p.length = vesk_le32(e + 8);
    if (hook(disk, &p, hook_data))
      return vesk_errno;
  }
  return 0;
}

}  // namespace

extern "C" {

void vesk_part_acorn_init(void) { vesk_partition_map_register(&acorn_map); }

void vesk_part_acorn_fini(void) { vesk_partition_map_unregister(&acorn_map); }

}
