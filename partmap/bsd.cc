// BSD disklabels, under three map names: "bsd" (a label in sector 1 of the
// disk, of a partition of another map, or of an MBR slice of type 0xA5),
// "netbsd" and "openbsd" (the label inside the first MBR slice of type 0xA9
// or 0xA6 that holds one, with partitions placed on the disk that holds the
// MBR). Labels inside MBR slices give offsets from the start of the disk;
// the bsd map makes them relative to the slice through entry 2, which
// describes the whole slice and is never reported itself.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/partmap.h>
#include <vesk/str.h>
#include <vesk/util.h>

namespace {

// The label, little-endian, at byte 0 of its sector.
constexpr uint32_t label_magic = 0x82564557;
constexpr size_t label_entry_count = 138;
constexpr size_t label_entries = 148;
constexpr size_t label_header_read = label_entries;

// One entry (16 bytes; the size and the offset are used).
constexpr size_t entry_size = 16;
constexpr size_t entry_sectors = 0;
constexpr size_t entry_offset = 4;

constexpr int whole_slice_entry = 2;

constexpr uint8_t type_freebsd = 0xA5;
constexpr uint8_t type_openbsd = 0xA6;
constexpr uint8_t type_netbsd = 0xA9;

int bsd_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                              void *hook_data);
int netbsd_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                 void *hook_data);
int openbsd_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                  void *hook_data);

vesk_partition_map bsd_map = {nullptr, nullptr, "bsd", bsd_partition_map_iterate, nullptr};
vesk_partition_map netbsd_map = {nullptr, nullptr, "netbsd", netbsd_partition_map_iterate,
                                 nullptr};
vesk_partition_map openbsd_map = {nullptr, nullptr, "openbsd", openbsd_partition_map_iterate,
                                  nullptr};

bool is_bsd_family(const vesk_partition_map *map)
{
  return map == &bsd_map || map == &netbsd_map || map == &openbsd_map;
}

bool is_msdos(const vesk_partition *part)
{
  return part && part->map && vesk_strcmp(part->map->name, "msdos") == 0;
}

struct entry {
  uint32_t sectors, offset;
};

int read_entry(vesk_disk *disk, uint64_t pos, entry &e)
{
  uint8_t raw[entry_size];
  if (int err = vesk_disk_read(disk, pos >> VESK_DISK_SECTOR_BITS,
                               pos & (VESK_DISK_SECTOR_SIZE - 1), sizeof(raw), raw))
    return err;
  e = {vesk_le32(raw + entry_sectors), vesk_le32(raw + entry_offset)};
  return 0;
}

// Reads the label at `label_sector` of the handle's area and reports its
// partitions as belonging to `map`; with `relative` set, starts count from
// the offset of entry 2 (the slice the label lies in).
int bsd_label_scan(vesk_disk *disk, uint64_t label_sector, bool relative, vesk_partition_map *map,
                   vesk_partition_iterate_hook_t hook, void *hook_data)
{
  uint8_t header[label_header_read];
  if (int err = vesk_disk_read(disk, label_sector, 0, sizeof(header), header))
    return err;
  if (vesk_le32(header) != label_magic)
    return vesk_error(vesk_err_no_partmap, "no signature");
  const unsigned count = vesk_le16(header + label_entry_count);
  const uint64_t base = label_sector * VESK_DISK_SECTOR_SIZE + label_entries;

  uint32_t delta = 0;
  if (relative && count > whole_slice_entry) {
    entry slice;
    if (int err = read_entry(disk, base + whole_slice_entry * entry_size, slice))
      return err;
    delta = slice.offset;
  }

  vesk_partition p = {};
  p.map = map;
  // A count beyond the area ends with the read error of the first entry
  // past its end; the count is a u16, so the walk is short either way.
  for (unsigned i = 0; i < count; i++) {
    if (i == whole_slice_entry)
      continue;
    uint64_t pos = base + i * entry_size;
    entry e;
    if (int err = read_entry(disk, pos, e))
      return err;
    if (e.sectors == 0)
      continue;
    if (e.offset < delta) {
      char *outer = vesk_partition_get_name(disk->partition);
      vesk_util_warn("Discarding improperly nested partition (%s,%s,%s%d)", disk->name,
                     outer ? outer : "", map->name, (int) i + 1);
      vesk_free(outer);
      vesk_errno = 0;
      continue;
    }
    p.number = (int) i;
    p.start = e.offset - delta;
    p.length = e.sectors;
    p.table_sector = pos >> VESK_DISK_SECTOR_BITS;
    p.table_slot = (int) (pos & (VESK_DISK_SECTOR_SIZE - 1));
    if (hook(disk, &p, hook_data))
      return vesk_errno;
  }
  return 0;
}

int bsd_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                              void *hook_data)
{
  const vesk_partition *area = disk->partition;
  if (is_msdos(area) && area->mbr_type == type_freebsd)
    return bsd_label_scan(disk, 1, true, &bsd_map, hook, hook_data);
  if (is_msdos(area) || (area && is_bsd_family(area->map)))
    return vesk_error(vesk_err_no_partmap, "no embedding supported");
  return bsd_label_scan(disk, 1, false, &bsd_map, hook, hook_data);
}

struct slice_walk {
  uint8_t type;
  vesk_partition_map *map;
  vesk_partition_iterate_hook_t hook;
  void *hook_data;
  int labels;
};

int slice_hook(vesk_disk *disk, const vesk_partition *slice, void *data)
{
  auto *walk = static_cast<slice_walk *>(data);
  if (slice->mbr_type != walk->type)
    return 0;
  int err = bsd_label_scan(disk, slice->start + 1, false, walk->map, walk->hook, walk->hook_data);
  if (err == 0) {
    walk->labels++;
    return 1;
  }
  if (err == vesk_err_no_partmap)
    vesk_errno = 0;
  else
    vesk_print_error();
  return 0;
}

// The label of the first MBR slice of `type` that holds one; its partitions
// lie where the label says, relative to the area that holds the MBR.
int slice_label_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook, void *hook_data,
                        uint8_t type, vesk_partition_map *map)
{
  if (is_msdos(disk->partition))
    return vesk_error(vesk_err_no_partmap, "no embedding supported");
  slice_walk walk = {type, map, hook, hook_data, 0};
  if (int err = vesk_partition_msdos_iterate(disk, slice_hook, &walk))
    return err;
  if (walk.labels == 0)
    return vesk_error(vesk_err_no_partmap, "no bsdlabel found");
  return 0;
}

int netbsd_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                 void *hook_data)
{
  return slice_label_iterate(disk, hook, hook_data, type_netbsd, &netbsd_map);
}

int openbsd_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                  void *hook_data)
{
  return slice_label_iterate(disk, hook, hook_data, type_openbsd, &openbsd_map);
}

}  // namespace

extern "C" {

void vesk_part_bsd_init(void)
{
  vesk_partition_map_register(&bsd_map);
  vesk_partition_map_register(&netbsd_map);
  vesk_partition_map_register(&openbsd_map);
}

void vesk_part_bsd_fini(void)
{
  vesk_partition_map_unregister(&bsd_map);
  vesk_partition_map_unregister(&netbsd_map);
  vesk_partition_map_unregister(&openbsd_map);
}

}
