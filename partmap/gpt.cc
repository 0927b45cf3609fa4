// The "gpt" partition map: GUID partition tables behind a protective MBR.
// The header is looked for at every logical sector size from 512 to 32768
// bytes, so a table written for 4096-byte sectors is found on a handle that
// reports 512-byte ones.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/str.h>
#include <vesk/util.h>

namespace {

// Protective MBR.
constexpr size_t mbr_entries_offset = 446;
constexpr size_t mbr_entry_size = 16;
constexpr size_t mbr_entry_type = 4;
constexpr size_t mbr_signature_offset = 510;
constexpr uint8_t type_gpt_protective = 0xEE;

// Header.
constexpr size_t header_size = 92;
constexpr size_t header_entries_lba = 72;
constexpr size_t header_entry_count = 80;
constexpr size_t header_entry_size = 84;
static_assert(header_entry_size + 4 <= header_size);
constexpr unsigned max_size_exponent = 6;  // logical sectors up to 512 << 6

// Entry (the part of each entry that is read).
constexpr size_t entry_read_size = 128;
constexpr size_t entry_type_guid = 0;
constexpr size_t entry_first_lba = 32;
constexpr size_t entry_last_lba = 40;

// Limits on what a header may declare. Real tables use 128-byte entries
// (the format allows larger powers of two) and well under a MiB of them; a
// header outside these bounds is corrupt, and walking it would read outside
// any table or loop for billions of entries.
constexpr uint32_t min_entry_size = entry_read_size;
constexpr uint32_t max_entry_size = 65536;
constexpr uint64_t max_table_bytes = 64ULL << 20;

const uint8_t bios_boot_guid[16] = {'H', 'a', 'h', '!', 'I', 'd', 'o', 'n',
                                    't', 'N', 'e', 'e', 'd', 'E', 'F', 'I'};

bool guid_is_zero(const uint8_t *guid)
{
  for (int i = 0; i < 16; i++)
    if (guid[i])
      return false;
  return true;
}

int gpt_embed(vesk_disk *disk, unsigned *nsectors, unsigned max_nsectors,
              vesk_embed_type embed_type, vesk_disk_addr_t **sectors, int warn_short);

vesk_partition_map gpt_map = {nullptr, nullptr, "gpt", vesk_gpt_partition_map_iterate, gpt_embed};

struct bios_boot_find {
  uint64_t start = 0;
  uint64_t length = 0;
};

int find_bios_boot(vesk_disk *disk, const vesk_partition *part, void *data)
{
  auto *found = static_cast<bios_boot_find *>(data);
  uint8_t entry[entry_read_size];
  vesk_partition *saved = disk->partition;
  disk->partition = part->parent;
  int err = vesk_disk_read(disk, part->table_sector, (vesk_off_t) part->table_slot,
                           sizeof(entry), entry);
  disk->partition = saved;
  if (err != 0) {
    vesk_errno = 0;
    return 0;
  }
  if (vesk_memcmp(entry + entry_type_guid, bios_boot_guid, 16) != 0)
    return 0;
  found->start = part->start;
  found->length = part->length;
  return 1;
}

int gpt_embed(vesk_disk *disk, unsigned *nsectors, unsigned max_nsectors,
              vesk_embed_type embed_type, vesk_disk_addr_t **sectors, int)
{
  if (embed_type != VESK_EMBED_PCBIOS)
    return vesk_error(vesk_err_unsupported, "GPT currently supports only PC-BIOS embedding");
  bios_boot_find found;
  int err = vesk_gpt_partition_map_iterate(disk, find_bios_boot, &found);
  if (err != 0)
    return err;
  if (found.length == 0)
    return vesk_error(vesk_err_not_found,
                      "this GPT partition label contains no BIOS Boot Partition; embedding "
                      "won't be possible");
  if (found.length < 1900)
    vesk_util_warn("Your BIOS Boot Partition is under 1 MiB, please increase its size.");
  if (found.length < *nsectors)
    return vesk_error(vesk_err_range,
                      "your BIOS Boot Partition is too small; embedding won't be possible");
  unsigned count = found.length > max_nsectors ? max_nsectors : (unsigned) found.length;
  auto *list =
      static_cast<vesk_disk_addr_t *>(vesk_calloc(count ? count : 1, sizeof(vesk_disk_addr_t)));
  if (!list)
    return vesk_errno;
  for (unsigned i = 0; i < count; i++)
    list[i] = found.start + i;
  *nsectors = count;
  *sectors = list;
  return 0;
}

}  // namespace

extern "C" {

int vesk_gpt_partition_map_iterate(struct vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                   void *hook_data)
{
  uint8_t mbr[VESK_DISK_SECTOR_SIZE];
  if (int err = vesk_disk_read(disk, 0, 0, sizeof(mbr), mbr))
    return err;
  if (vesk_le16(mbr + mbr_signature_offset) != 0xAA55)
    return vesk_error(vesk_err_no_partmap, "no signature");
  bool protective = false;
  for (int slot = 0; slot < 4; slot++)
    if (mbr[mbr_entries_offset + slot * mbr_entry_size + mbr_entry_type] == type_gpt_protective)
      protective = true;
  if (!protective)
    return vesk_error(vesk_err_no_partmap, "no GPT partition map found");

  uint8_t header[header_size];
  unsigned k = 0;
  for (;; k++) {
    if (k > max_size_exponent)
      return vesk_error(vesk_err_no_partmap, "no valid GPT header");
    if (int err = vesk_disk_read(disk, 1ULL << k, 0, sizeof(header), header))
      return err;
    if (vesk_memcmp(header, "EFI PART", 8) == 0)
      break;
  }
  vesk_dprintf("gpt", "Read a valid GPT header\n");

  uint64_t entries_lba = vesk_le64(header + header_entries_lba);
  uint32_t count = vesk_le32(header + header_entry_count);
  uint32_t size = vesk_le32(header + header_entry_size);
  if (size < min_entry_size || size > max_entry_size)
    return vesk_error(vesk_err_no_partmap, "GPT entry size %u of `%s' is out of range (%u to %u)",
                      size, disk->name, min_entry_size, max_entry_size);
  if ((uint64_t) count * size > max_table_bytes)
    return vesk_error(vesk_err_no_partmap,
                      "GPT entry table of `%s' is too large (%u entries of %u bytes)", disk->name,
                      count, size);
  if (entries_lba > (UINT64_MAX >> k))
    return vesk_error(vesk_err_no_partmap, "GPT entry table of `%s' lies beyond any disk",
                      disk->name);

  vesk_partition p = {};
  p.map = &gpt_map;
  p.parent = disk->partition;
  uint64_t sector = entries_lba << k;
  uint64_t offset = 0;
  uint8_t entry[entry_read_size];
  for (uint32_t j = 0; j < count; j++) {
    if (int err = vesk_disk_read(disk, sector, offset, sizeof(entry), entry))
      return err;
    uint64_t first = vesk_le64(entry + entry_first_lba);
    uint64_t last = vesk_le64(entry + entry_last_lba);
    if (guid_is_zero(entry + entry_type_guid)) {
      // A free entry.
    } else if (last < first || last > (UINT64_MAX >> k) - 1) {
      // Its length (or its end in 512-byte units) would wrap: there is no
      // partition to offer, nor to probe.
      vesk_dprintf("gpt", "GPT entry %d of `%s' spans blocks %llu to %llu: not a partition,"
                   " skipped\n",
                   (int) j, disk->name, (unsigned long long) first, (unsigned long long) last);
    } else {
      p.number = (int) j;
      p.start = first << k;
      p.length = (last - first + 1) << k;
      // The entry's first byte, in 512-byte units from the table start.
      p.table_sector = sector + (offset >> VESK_DISK_SECTOR_BITS);
      p.table_slot = (int) (offset & (VESK_DISK_SECTOR_SIZE - 1));
      vesk_dprintf("gpt", "GPT entry %d: start=%lld, length=%lld\n", (int) j,
                   (long long) p.start, (long long) p.length);
      if (hook(disk, &p, hook_data))
        return vesk_errno;
    }
    offset += size;
    if (offset == VESK_DISK_SECTOR_SIZE) {
      offset = 0;
      sector++;
    }
  }
  return 0;
}

void vesk_part_gpt_init(void) { vesk_partition_map_register(&gpt_map); }

void vesk_part_gpt_fini(void) { vesk_partition_map_unregister(&gpt_map); }

}
