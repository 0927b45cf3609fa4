// The "sun" partition map: the disk label of Sun workstations, sector 0,
// with eight partitions placed by cylinder. Partitions of id 5 describe the
// whole disk and are not reported.
#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/partition.h>
#include <vesk/partmap.h>

namespace {

// The label, big-endian, one sector.
constexpr size_t label_size = 512;
constexpr size_t label_infos = 142;  // per partition: u16 id, u16 flags
constexpr size_t info_size = 4;
constexpr size_t info_id_low = 1;    // only the id's low byte counts
constexpr size_t label_heads = 436;
constexpr size_t label_sectors_per_track = 438;
constexpr size_t label_maps = 444;   // per partition: u32 start cylinder, u32 sectors
constexpr size_t map_size = 8;
constexpr size_t label_magic = 508;
constexpr uint16_t magic = 0xDABE;
constexpr int partition_count = 8;
static_assert(label_maps + partition_count * map_size == label_magic);

constexpr uint8_t id_empty = 0;
constexpr uint8_t id_whole_disk = 5;

int sun_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                              void *hook_data);

vesk_partition_map sun_map = {nullptr, nullptr, "sun", sun_partition_map_iterate, nullptr};

// The XOR of the 256 16-bit words is zero (the last word is the checksum).
bool checksum_ok(const uint8_t *label)
{
  uint16_t x = 0;
  for (size_t i = 0; i < label_size; i += 2)
    x ^= vesk_be16(label + i);
  return x == 0;
}

int sun_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                              void *hook_data)
{
  uint8_t label[label_size];
  if (int err = vesk_disk_read(disk, 0, 0, sizeof(label), label))
    return err;
  if (vesk_be16(label + label_magic) != magic)
    return vesk_error(vesk_err_no_partmap, "not a sun partition table");
  if (!checksum_ok(label))
    return vesk_error(vesk_err_no_partmap, "invalid checksum");

  const uint64_t per_cylinder =
      (uint64_t) vesk_be16(label + label_heads) * vesk_be16(label + label_sectors_per_track);
  vesk_partition p = {};
  p.map = &sun_map;
  for (int i = 0; i < partition_count; i++) {
    uint8_t id = label[label_infos + i * info_size + info_id_low];
    if (id == id_empty || id == id_whole_disk)
      continue;
    const uint8_t *m = label + label_maps + i * map_size;
    p.start = vesk_be32(m) * per_cylinder;
    p.length = vesk_be32(m + 4);
    p.number = i;
    p.table_slot = i;
    if (p.length == 0)
      continue;
    if (hook(disk, &p, hook_data))
      break;
  }
  return vesk_errno;
}

}  // namespace

extern "C" {

void vesk_part_sun_init(void) { vesk_partition_map_register(&sun_map); }

void vesk_part_sun_fini(void) { vesk_partition_map_unregister(&sun_map); }

}
