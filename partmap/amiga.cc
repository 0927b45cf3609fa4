// The "amiga" partition map: the Rigid Disk Block of Amiga disks, found in
// one of the first 15 sectors, and the chain of PART blocks it starts. Every
// block is 512 bytes and carries a checksum; block numbers are sectors.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/partition.h>
#include <vesk/partmap.h>
#include <vesk/str.h>

namespace {

constexpr size_t block_size = 512;
constexpr unsigned rdsk_search = 15;  // the RDSK block lies in sectors 0 to 14
constexpr uint32_t no_block = 0xFFFFFFFF;

// Both kinds of block.
constexpr size_t block_id = 0;
constexpr size_t block_longs = 4;  // size in longs, the checksummed part
constexpr size_t max_checksum_longs = block_size / 4;

// RDSK.
constexpr size_t rdsk_part_list = 28;

// PART.
constexpr size_t part_next = 16;
constexpr size_t part_surfaces = 140;
constexpr size_t part_blocks_per_track = 148;
constexpr size_t part_low_cylinder = 164;
constexpr size_t part_high_cylinder = 168;
static_assert(part_high_cylinder + 4 <= block_size);

// Longest PART chain followed. Real disks hold a handful of partitions; the
// bound keeps the cycle check (every block against those before) cheap.
constexpr unsigned max_part_blocks = 1024;

int amiga_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                void *hook_data);

vesk_partition_map amiga_map = {nullptr, nullptr, "amiga", amiga_partition_map_iterate, nullptr};

// The wrapping sum of the first min(size, 128) longs is zero.
bool checksum_ok(const uint8_t *block)
{
  uint32_t longs = vesk_be32(block + block_longs);
  if (longs > max_checksum_longs)
    longs = max_checksum_longs;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < longs; i++)
    sum += vesk_be32(block + 4 * i);
  return sum == 0;
}

bool is_block(const uint8_t *block, const char *id)
{
  return vesk_memcmp(block + block_id, id, 4) == 0 && checksum_ok(block);
}

int amiga_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                void *hook_data)
{
  uint8_t block[block_size];
  bool found = false;
  // Every partition of every disk is asked, and almost none holds an RDSK
  // block: the sectors searched are read at once where the disk has them
  // all, else one by one up to the first that cannot be read.
  uint8_t first[rdsk_search * block_size];
  const bool whole = vesk_disk_read(disk, 0, 0, sizeof first, first) == vesk_err_success;
  vesk_errno = vesk_err_success;
  for (unsigned sector = 0; sector < rdsk_search && !found; sector++) {
    if (!whole) {
      if (int err = vesk_disk_read(disk, sector, 0, sizeof(block), block))
        return err;
    } else if (vesk_memcmp(first + sector * block_size + block_id, "RDSK", 4) == 0) {
      vesk_memcpy(block, first + sector * block_size, block_size);
    } else {
      continue;
    }
    found = is_block(block, "RDSK");
  }
  if (!found)
    return vesk_error(vesk_err_no_partmap, "Amiga partition map not found");

  uint32_t visited[max_part_blocks];
  unsigned count = 0;
  vesk_partition p = {};
  p.map = &amiga_map;
  for (uint32_t next = vesk_be32(block + rdsk_part_list); next != no_block;
       next = vesk_be32(block + part_next)) {
    for (unsigned i = 0; i < count; i++)
      if (visited[i] == next)
        return vesk_error(vesk_err_no_partmap,
                          "loop detected in Amiga partition map of `%s' (PART block %u again)",
                          disk->name, next);
    if (count == max_part_blocks)
      return vesk_error(vesk_err_no_partmap,
                        "Amiga partition map of `%s' has more than %u PART blocks", disk->name,
                        max_part_blocks);
    visited[count] = next;

    if (int err = vesk_disk_read(disk, next, 0, sizeof(block), block))
      return err;
    if (!is_block(block, "PART"))
      return vesk_error(vesk_err_no_partmap, "invalid Amiga partition map");
    // 64-bit products: in 32 bits a partition beyond 2 TiB would wrap to
    // the wrong place on the disk.
    uint64_t per_cylinder =
        (uint64_t) vesk_be32(block + part_surfaces) * vesk_be32(block + part_blocks_per_track);
    uint32_t low = vesk_be32(block + part_low_cylinder);
    uint32_t high = vesk_be32(block + part_high_cylinder);
    uint64_t start, length;
    if (high < low || __builtin_mul_overflow(low, per_cylinder, &start)
        || __builtin_mul_overflow((uint64_t) high - low + 1, per_cylinder, &length)) {
      // A length that wraps, or a place no disk has: not a partition.
      vesk_dprintf("partition",
                   "PART block %u of `%s': cylinders %u to %u of %llu sectors each\n", next,
                   disk->name, low, high, (unsigned long long) per_cylinder);
    } else {
      p.number = (int) count;
      p.start = start;
      p.length = length;
      p.table_sector = next;
      p.table_slot = 0;
      if (hook(disk, &p, hook_data))
        return vesk_errno;
    }
    count++;
  }
  return 0;
}

}  // namespace

extern "C" {

void vesk_part_amiga_init(void) { vesk_partition_map_register(&amiga_map); }

void vesk_part_amiga_fini(void) { vesk_partition_map_unregister(&amiga_map); }

}
