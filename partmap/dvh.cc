// The "dvh" partition map: the volume header of SGI disks, sector 0, with a
// table of 16 partitions. Entry 10 describes the whole volume and is never
// reported.
#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/partition.h>
#include <vesk/partmap.h>

namespace {

// The header, big-endian, one sector.
constexpr size_t header_size = 512;
constexpr uint32_t header_magic = 0x0BE5A941;
constexpr size_t header_entries = 312;
constexpr int entry_count = 16;
constexpr size_t entry_size = 12;
constexpr size_t entry_blocks = 0;
constexpr size_t entry_first = 4;
static_assert(header_entries + entry_count * entry_size <= header_size);

constexpr int whole_volume_entry = 10;

int dvh_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                              void *hook_data);

vesk_partition_map dvh_map = {nullptr, nullptr, "dvh", dvh_partition_map_iterate, nullptr};

// The wrapping sum of the 128 big-endian words is zero.
bool checksum_ok(const uint8_t *header)
{
  uint32_t sum = 0;
  for (size_t i = 0; i < header_size; i += 4)
    sum += vesk_be32(header + i);
  return sum == 0;
}

int dvh_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                              void *hook_data)
{
  uint8_t header[header_size];
  if (int err = vesk_disk_read(disk, 0, 0, sizeof(header), header))
    return err;
  if (vesk_be32(header) != header_magic)
    return vesk_error(vesk_err_no_partmap, "not a dvh partition table");
  if (!checksum_ok(header))
    return vesk_error(vesk_err_no_partmap, "invalid checksum");

  vesk_partition p = {};
  p.map = &dvh_map;
  for (int i = 0; i < entry_count; i++) {
    const uint8_t *e = header + header_entries + i * entry_size;
    uint32_t blocks = vesk_be32(e + entry_blocks);
    if (blocks == 0 || i == whole_volume_entry)
      continue;
    p.number = i;
    p.table_slot = i;
    p.start = vesk_be32(e + entry_first);
    p.length = blocks;
    if (hook(disk, &p, hook_data))
      break;
  }
  return vesk_errno;
}

}  // namespace

extern "C" {

void vesk_part_dvh_init(void) { vesk_partition_map_register(&dvh_map); }

void vesk_part_dvh_fini(void) { vesk_partition_map_unregister(&dvh_map); }

}
