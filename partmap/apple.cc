// The "apple" partition map of Mac disks: a driver descriptor in sector 0
// gives the block size, and the map's entries follow one per block from
// block 1. The first entry says how many entries the map has.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/partition.h>
#include <vesk/partmap.h>
#include <vesk/str.h>

namespace {

// Driver descriptor (sector 0).
constexpr uint16_t descriptor_signature = 0x4552;  // "ER"
constexpr size_t descriptor_block_size = 2;
constexpr size_t descriptor_read = 4;

// One map entry (one block; the first 512 bytes are read).
constexpr uint16_t entry_signature = 0x504D;  // "PM"
constexpr size_t entry_size = 512;
constexpr size_t entry_map_count = 4;
constexpr size_t entry_first_block = 8;
constexpr size_t entry_block_count = 12;
constexpr size_t entry_name = 16;
constexpr size_t entry_type = 48;
constexpr size_t entry_text = 32;
static_assert(entry_type + entry_text <= entry_size);

int apple_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                void *hook_data);

vesk_partition_map apple_map = {nullptr, nullptr, "apple", apple_partition_map_iterate, nullptr};

int not_found() { return vesk_error(vesk_err_no_partmap, "Apple partition map not found"); }

// A name or type field: up to 32 bytes, not always NUL-terminated.
void copy_text(char (&out)[entry_text + 1], const uint8_t *field)
{
  vesk_memcpy(out, field, entry_text);
  out[entry_text] = '\0';
}

int apple_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                void *hook_data)
{
  uint8_t descriptor[descriptor_read];
  if (int err = vesk_disk_read(disk, 0, 0, sizeof(descriptor), descriptor))
    return err;
  uint16_t magic = vesk_be16(descriptor);
  if (magic != descriptor_signature) {
    vesk_dprintf("partition", "bad magic (found 0x%x; wanted 0x%x)\n", magic,
                 descriptor_signature);
    return not_found();
  }
  // Entries are 512 bytes, one per block: a block size of 0 would read the
  // same entry forever, and one that is not a whole number of sectors
  // describes no disk.
  uint32_t block_size = vesk_be16(descriptor + descriptor_block_size);
  if (block_size == 0 || block_size % VESK_DISK_SECTOR_SIZE != 0)
    return vesk_error(vesk_err_no_partmap,
                      "Apple partition map of `%s' has block size %u, not a multiple of 512",
                      disk->name, block_size);

  // The entries the area can hold: a count beyond them is cut there, so a
  // hostile count never walks past the area's end.
  uint64_t area = vesk_disk_native_sectors(disk);
  uint64_t room = UINT64_MAX;
  if (area != VESK_DISK_SIZE_UNKNOWN && area <= (UINT64_MAX >> VESK_DISK_SECTOR_BITS)) {
    uint64_t bytes = area << VESK_DISK_SECTOR_BITS;
    room = bytes < block_size + entry_size ? 0 : (bytes - entry_size) / block_size;
  }

  vesk_partition p = {};
  p.map = &apple_map;
  uint64_t pos = block_size;  // 64 bits: a 32-bit position would wrap and loop
  uint32_t count = 0;
  uint32_t i = 0;
  do {
    uint8_t entry[entry_size];
    if (int err = vesk_disk_read(disk, pos >> VESK_DISK_SECTOR_BITS,
                                 pos & (VESK_DISK_SECTOR_SIZE - 1), sizeof(entry), entry))
      return err;
    uint16_t entry_magic = vesk_be16(entry);
    if (entry_magic != entry_signature) {
      vesk_dprintf("partition", "partition %d: bad magic (found 0x%x; wanted 0x%x)\n", (int) i,
                   entry_magic, entry_signature);
      break;
    }
    if (i == 0) {
      count = vesk_be32(entry + entry_map_count);
      if (count > room) {
        vesk_dprintf("partition", "map of `%s' claims %u entries, room for %llu\n", disk->name,
                     count, (unsigned long long) room);
        count = (uint32_t) room;
      }
    }
    uint32_t first = vesk_be32(entry + entry_first_block);
    uint32_t blocks = vesk_be32(entry + entry_block_count);
    p.number = (int) i;
    p.start = (uint64_t) first * block_size / VESK_DISK_SECTOR_SIZE;
    p.length = (uint64_t) blocks * block_size / VESK_DISK_SECTOR_SIZE;
    // The entry's byte position, as this map has always recorded it.
    p.table_sector = pos;
    p.table_slot = (int) i;
    char name[entry_text + 1], type[entry_text + 1];
    copy_text(name, entry + entry_name);
    copy_text(type, entry + entry_type);
    vesk_dprintf("partition", "partition %d: name %s, type %s, start 0x%x, len 0x%x\n", (int) i,
                 name, type, first, blocks);
    if (hook(disk, &p, hook_data))
      return vesk_errno;
    pos += block_size;
    i++;
  } while (i < count);

  if (i == 0)
    return not_found();
  return 0;
}

}  // namespace

extern "C" {

void vesk_part_apple_init(void) { vesk_partition_map_register(&apple_map); }

void vesk_part_apple_fini(void) { vesk_partition_map_unregister(&apple_map); }

}
