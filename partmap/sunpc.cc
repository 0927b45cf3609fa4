// The "sunpc" partition map: the label of Solaris on PCs, sector 1, with 16
// partitions given in sectors. Partitions of id 5 describe the whole disk
// and are not reported.
#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/partition.h>
#include <vesk/partmap.h>

namespace {

// The label, little-endian, one sector.
constexpr uint64_t label_sector = 1;
constexpr size_t label_size = 512;
constexpr size_t label_partitions = 72;
constexpr size_t partition_size = 12;  // u16 id, u16 flags, u32 start, u32 sectors
constexpr size_t partition_id = 0;
constexpr size_t partition_start = 4;
constexpr size_t partition_sectors = 8;
constexpr int partition_count = 16;
constexpr size_t label_magic = 508;
constexpr uint16_t magic = 0xDABE;
static_assert(label_partitions + partition_count * partition_size <= label_magic);

constexpr uint16_t id_empty = 0;
constexpr uint16_t id_whole_disk = 5;

int sun_pc_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                 void *hook_data);

vesk_partition_map sunpc_map = {nullptr, nullptr, "sunpc", sun_pc_partition_map_iterate, nullptr};

// The XOR of the 256 16-bit words is zero (the last word is the checksum).
bool checksum_ok(const uint8_t *label)
{
  uint16_t x = 0;
  for (size_t i = 0; i < label_size; i += 2)
    x ^= vesk_le16(label + i);
  return x == 0;
}

int sun_pc_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                 void *hook_data)
{
  uint8_t label[label_size];
  if (int err = vesk_disk_read(disk, label_sector, 0, sizeof(label), label))
    return err;
  if (vesk_le16(label + label_magic) != magic)
    return vesk_error(vesk_err_no_partmap, "not a sun_pc partition table");
  if (!checksum_ok(label))
    return vesk_error(vesk_err_no_partmap, "invalid checksum");

  vesk_partition p = {};
  p.map = &sunpc_map;
  for (int i = 0; i < partition_count; i++) {
    const uint8_t *e = label + label_partitions + i * partition_size;
    uint16_t id = vesk_le16(e + partition_id);
    if (id == id_empty || id == id_whole_disk)
      continue;
    p.start = vesk_le32(e + partition_start);
    p.length = vesk_le32(e + partition_sectors);
    p.number = i;
    if (p.length == 0)
      continue;
    if (hook(disk, &p, hook_data))
      break;
  }
  return vesk_errno;
}

}  // namespace

extern "C" {

void vesk_part_sunpc_init(void) { vesk_partition_map_register(&sunpc_map); }

void vesk_part_sunpc_fini(void) { vesk_partition_map_unregister(&sunpc_map); }

}
