// The "msdos" partition map: PC master boot record tables and the chain of
// extended boot records behind them, and the embed operation that finds the
// free sectors between the MBR and the first partition.
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/mm.h>
#include <vesk/byteorder.h>
#include <vesk/partition.h>
#include <vesk/str.h>
#include <vesk/util.h>

namespace {

// One table sector.
constexpr size_t table_size = 512;
constexpr size_t entries_offset = 446;
constexpr size_t entry_size = 16;
constexpr size_t signature_offset = 510;
constexpr uint16_t signature = 0xAA55;
static_assert(entries_offset + 4 * entry_size == signature_offset);

// One entry.
constexpr size_t entry_flag = 0;
constexpr size_t entry_type = 4;
constexpr size_t entry_start = 8;
constexpr size_t entry_length = 12;

constexpr uint8_t type_empty = 0x00;
constexpr uint8_t type_gpt_protective = 0xEE;
constexpr uint8_t type_nested = 0x81;

// Only these three types are treated as extended partitions: they are followed as chain links and
// never offered to the hook.
bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

struct entry {
  uint8_t flag, type;
  uint32_t start, length;
};

// Slot is 0 to 3. Start and length are little-endian 32-bit counts of the disk's own logical
// sectors, not yet shifted to 512-byte units.
entry read_entry(const uint8_t *table, int slot)
{
  const uint8_t *e = table + entries_offset + slot * entry_size;
  return {e[entry_flag], e[entry_type], vesk_le32(e + entry_start), vesk_le32(e + entry_length)};
}

// The walk state shared by the iterate and the embed: Brent-style cycle
// detection remembers the table sector at every power-of-two step, so a
// chain that loops is caught within about three passes of its length.
struct chain_walk {
  // The table sector being read, in 512-byte units. It starts at 0, the MBR.
  uint64_t sector = 0;
  // Set on the first follow to the sector of the first extended partition. Every later link is
  // taken relative to it, not to the EBR that holds it.
  uint64_t extended_base = 0;
  uint64_t remembered = 0;
  uint64_t counter = 0;

  // The sector is remembered when the counter becomes 1, 2, 4, 8 and so on. The first call only
  // records sector 0. A later call reports a loop when the current sector equals the last
  // remembered one.
  bool looped()
  {
    if (counter != 0 && sector == remembered)
      return true;
    counter++;
    if ((counter & (counter - 1)) == 0)
      remembered = sector;
    return false;
  }

  // Follows the first extended entry; false at the end of the chain.
  bool follow(const uint8_t *table, unsigned shift)
  {
    for (int slot = 0; slot < 4; slot++) {
      entry e = read_entry(table, slot);
      if (is_extended(e.type)) {
        sector = extended_base + ((uint64_t) e.start << shift);
        if (extended_base == 0)
          extended_base = sector;
        return true;
      }
    }
    return false;
  }
};

int read_table(vesk_disk *disk, chain_walk &walk, uint8_t *table)
{
  return vesk_disk_read(disk, walk.sector, 0, table_size, table);
}

// Checks one table of the chain; error 19 for what is not one.
int check_table(chain_walk &walk, const uint8_t *table)
{
  if (walk.looped())
    return vesk_error(vesk_err_no_partmap, "loop detected");
  if (vesk_le16(table + signature_offset) != signature)
    return vesk_error(vesk_err_no_partmap, "no signature");
  for (int slot = 0; slot < 4; slot++)
    if (read_entry(table, slot).flag & 0x7f)
      return vesk_error(vesk_err_no_partmap, "bad boot flag");
  return 0;
}

int msdos_embed(vesk_disk *disk, unsigned *nsectors, unsigned max_nsectors,
                vesk_embed_type embed_type, vesk_disk_addr_t **sectors, int warn_short);

// The same map serves as parent for nested tables, which the iterate recognises by comparing a
// partition's map with this address.
vesk_partition_map msdos_map = {nullptr, nullptr, "msdos", vesk_partition_msdos_iterate,
                                msdos_embed};

const uint8_t sig_zisd[] = {'Z', 'I', 'S', 'D'};
const uint8_t sig_flexnet1[] = {0xd4, 0x41, 0xa0, 0xf5, 0x03, 0x00, 0x03, 0x00};
const uint8_t sig_flexnet2[] = {0xd8, 0x41, 0xa0, 0xf5, 0x02, 0x00, 0x02, 0x00};
const uint8_t sig_hp[] = {0x70, 0x8a, 0x5d, 0x46, 0x35, 0xc5, 0x1b, 0x93,
                          0xae, 0x3d, 0x86, 0xfd, 0xb1, 0x55, 0x3e, 0xe0};
const uint8_t sig_highpoint[] = {'y', 'c', 'g', 'l'};
const uint8_t sig_acer[] = "GREGRegDone.Tag";
static_assert(sizeof(sig_acer) == 16);

}  // namespace

extern "C" {

// Each sector of the gap is compared at byte 0 against these prefixes. The last field picks the
// message_warn entry: 0 for a program, 1 for a raid controller. The Acer entry's length of 16
// includes the literal's terminating NUL.
const struct vesk_embed_signature embed_signatures[6] = {
    {"ZISD", sig_zisd, 4, 0},
    {"FlexNet", sig_flexnet1, 8, 0},
    {"FlexNet", sig_flexnet2, 8, 0},
    {"HP Backup and Recovery Manager (?)", sig_hp, 16, 0},
    {"HighPoint RAID controller", sig_highpoint, 4, 1},
    {"Acer registration utility (?)", sig_acer, 16, 0},
};

// Each format takes the sector number first, then the signature's name.
const char message_warn[2][200] = {
    "Sector %llu is already in use by the program `%s'; avoiding it.  This software may cause "
    "boot or other problems in future.  Please ask its authors not to store data in the boot "
    "track",
    "Sector %llu is already in use by raid controller `%s'; avoiding it.  Please ask the "
    "manufacturer not to store data in MBR gap",
};

int vesk_partition_msdos_iterate(struct vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                 void *hook_data)
{
  // Entry values are in the disk's logical sectors. With 4096-byte sectors the shift is 3, so an
  // entry start of 256 becomes 2048 in 512-byte units.
  const unsigned shift = disk->sector_shift - VESK_DISK_SECTOR_BITS;
  uint64_t delta = 0;
  // Inside an msdos partition, only type 0x81 may hold a table. Its start is subtracted from every
  // computed start.
  if (disk->partition && disk->partition->map == &msdos_map) {
    if (disk->partition->mbr_type != type_nested)
      return vesk_error(vesk_err_no_partmap, "no embedding supported");
    delta = disk->partition->start;
  }

  vesk_partition p = {};
  // Numbering starts at -1. Each of the MBR's four slots uses one number, 0 to 3, even when empty
  // or extended, so the first logical partition is always 4. After that, empty and extended
  // entries use no number, because the count is already 3 or more.
  p.number = -1;
  p.map = &msdos_map;
  chain_walk walk;
  uint8_t table[table_size];
  for (;;) {
    if (int err = read_table(disk, walk, table))
      return err;
    // A protective entry in any MBR slot makes this a GPT disk, which this map refuses. EBR
    // sectors are not checked for it.
    if (walk.sector == 0)
      for (int slot = 0; slot < 4; slot++)
        if (read_entry(table, slot).type == type_gpt_protective)
          return vesk_error(vesk_err_no_partmap, "dummy mbr");
    if (int err = check_table(walk, table))
      return err;

    for (int slot = 0; slot < 4; slot++) {
      entry e = read_entry(table, slot);
      // Entry starts are relative to the table that holds them: sector 0 for the MBR, the EBR's
      // own sector for logical partitions.
      p.start = walk.sector + ((uint64_t) e.start << shift) - delta;
      p.length = (uint64_t) e.length << shift;
      p.mbr_type = e.type;
      p.table_slot = slot;
      p.table_sector = walk.sector;
      vesk_dprintf("partition", "partition %d: flag 0x%x, type 0x%x, start 0x%llx, len 0x%llx\n",
                   slot, e.flag, e.type, (unsigned long long) p.start,
                   (unsigned long long) p.length);
      if (e.type == type_empty || is_extended(e.type)) {
        if (p.number < 3)
          p.number++;
      } else {
        p.number++;
        if (hook(disk, &p, hook_data))
          return vesk_errno;
      }
    }
    if (!walk.follow(table, shift))
      break;
  }
  return vesk_errno;
}

void vesk_part_msdos_init(void) { vesk_partition_map_register(&msdos_map); }

void vesk_part_msdos_fini(void) { vesk_partition_map_unregister(&msdos_map); }

}

namespace {

int msdos_embed(vesk_disk *disk, unsigned *nsectors, unsigned max_nsectors,
                vesk_embed_type embed_type, vesk_disk_addr_t **sectors, int warn_short)
{
  if (embed_type != VESK_EMBED_PCBIOS)
    return vesk_error(vesk_err_unsupported,
                      "PC-style partitions currently support only PC-BIOS embedding");
  if (disk->partition)
    return vesk_error(vesk_err_range, "Embedding on MSDOS subpartition isn't supported");

  const unsigned shift = disk->sector_shift - VESK_DISK_SECTOR_BITS;
  // Ends as the lowest start of any non-empty entry in the whole chain, extended links included;
  // with none, it stays at the maximum.
  uint64_t end = ~0ULL;
  chain_walk walk;
  uint8_t table[table_size];
  for (;;) {
    if (int err = read_table(disk, walk, table))
      return err;
    if (int err = check_table(walk, table))
      return err;
    for (int slot = 0; slot < 4; slot++) {
      entry e = read_entry(table, slot);
      if (e.type == type_empty)
        continue;
      // Here only slot 0 is checked for the protective type, unlike the iterate, which checks all
      // four.
      if (slot == 0 && e.type == type_gpt_protective)
        return vesk_error(vesk_err_no_partmap, "dummy mbr");
      uint64_t start = walk.sector + ((uint64_t) e.start << shift);
      if (start < end)
        end = start;
    }
    if (!walk.follow(table, shift))
      break;
  }

  // Sectors 1 to end-1 are the gap, so it must hold nsectors of them. Example: a first partition
  // at 2048 leaves 2047 sectors.
  if (end < (uint64_t) *nsectors + 1) {
    if (end < 1900 && warn_short)
      vesk_util_warn("You have a short MBR gap and use advanced config. Please increase "
                     "post-MBR gap.");
    // An end of 0 or 1 means no gap at all. A larger end means a gap that is too small, and the
    // message depends on whether more than 62 sectors were asked for.
    if (end > 1)
      return vesk_error(vesk_err_range, "%s",
                        *nsectors > 62
                            ? "your core.img is unusually large.  It won't fit in the embedding "
                              "area"
                            : "your embedding area is unusually small.  core.img won't fit in "
                              "it.");
    return vesk_error(vesk_err_not_found,
                      "this msdos-style partition label has no post-MBR gap; embedding won't be "
                      "possible");
  }

  const unsigned needed = *nsectors;
  // A gap beyond what 32 bits count is offered as the largest count.
  unsigned avail = end - 1 > 0xffffffffULL ? 0xffffffffU : (unsigned) (end - 1);
  // The list starts as sectors 1 to count. calloc gets at least one element, so a count of zero
  // still yields a list.
  unsigned count = avail < max_nsectors ? avail : max_nsectors;
  vesk_disk_addr_t *list =
      static_cast<vesk_disk_addr_t *>(vesk_calloc(count ? count : 1, sizeof(vesk_disk_addr_t)));
  // The list is stored in *sectors before the scan, so the later returns leave it there.
  if (!list)
    return vesk_errno;
  *sectors = list;
  for (unsigned i = 0; i < count; i++)
    list[i] = i + 1;

  vesk_unique_ptr<uint8_t> scratch(static_cast<uint8_t *>(vesk_malloc(VESK_DISK_SECTOR_SIZE)));
  if (!scratch)
    return vesk_errno;
  // A sector that cannot be read counts as free and its error is cleared.
  for (unsigned i = 0; i < count;) {
    if (vesk_disk_read(disk, list[i], 0, VESK_DISK_SECTOR_SIZE, scratch.get()) != 0) {
      vesk_errno = 0;
      i++;
      continue;
    }
    const vesk_embed_signature *match = nullptr;
    for (const vesk_embed_signature &sig : embed_signatures)
      if (vesk_memcmp(scratch.get(), sig.signature, (size_t) sig.signature_length) == 0) {
        match = &sig;
        break;
      }
    if (!match) {
      i++;
      continue;
    }
    // A matched sector is skipped: the gap loses one sector and every entry from i up moves one
    // sector on. i is not advanced, so the new list[i] is checked too. Example: with count 10 and
    // avail 10, a match on sector 3 at i 2 leaves count 9 and the list 1, 2, 4 to 10.
    vesk_util_warn(message_warn[match->type], (unsigned long long) list[i], match->name);
    avail--;
    if (avail < count)
      count = avail;
    for (unsigned j = i; j < count; j++)
      list[j]++;
    // Once the shrunken gap cannot hold the request, further scanning cannot help.
    if (avail < needed)
      break;
  }
  *nsectors = count;
  // *nsectors already holds the shortened count when this fails.
  if (count < needed)
    return vesk_error(vesk_err_range,
                      "other software is using the embedding area, and there is not enough room "
                      "for core.img.  Such software is often trying to store data in a way that "
                      "avoids detection.  We recommend you investigate");
  return 0;
}

}  // namespace
