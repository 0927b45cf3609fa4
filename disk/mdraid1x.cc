// Linux md RAID members with a version-1 superblock. The superblock lies at
// one of three places (minor versions 0, 1 and 2: 8 KiB before the end on a
// 4 KiB boundary, the first sector, 4 KiB in) and records the place it was
// written to, so a copy of another member's superblock found elsewhere (an
// image of a whole array inside a volume) is not taken for this member's.
#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/mdraid.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "../kern/held_source.h"

namespace {

constexpr uint32_t sb_magic = 0xa92b4efc;

// Superblock fields, little-endian.
constexpr size_t sb_magic_off = 0;         // u32
constexpr size_t sb_major_off = 4;         // u32: 1
constexpr size_t sb_uuid_off = 16;         // 16 bytes
constexpr size_t sb_name_off = 32;         // 32 bytes, NUL-ended or full
constexpr size_t sb_name_len = 32;
constexpr size_t sb_level_off = 72;        // i32
constexpr size_t sb_layout_off = 76;       // u32
constexpr size_t sb_size_off = 80;         // u64: used sectors per member, 0 = data size
constexpr size_t sb_chunk_off = 88;        // u32: sectors
constexpr size_t sb_raid_disks_off = 92;   // u32
constexpr size_t sb_data_offset_off = 128; // u64
constexpr size_t sb_data_size_off = 136;   // u64
constexpr size_t sb_super_offset_off = 144;// u64: where this superblock belongs
constexpr size_t sb_dev_number_off = 160;  // u32: slot of this device
constexpr size_t sb_events_off = 200;      // u64: the update count
constexpr size_t sb_max_dev_off = 220;     // u32: slots in the role table
constexpr size_t sb_size = 256;            // the role table follows
static_assert(sb_max_dev_off + 4 <= sb_size);
static_assert(sb_name_off + sb_name_len <= sb_level_off);

// The largest role table a 4 KiB superblock can hold; a count above it does
// not come from md and would only size an absurd array.
constexpr uint32_t max_raid_disks = (4096 - sb_size) / 2;

constexpr int32_t level_multipath = -4;

bool level_supported(int32_t level)
{
  return level == 0 || level == 1 || level == 4 || level == 5 || level == 6 || level == 10;
}

// The container's superblock into `sb` and where it lies: 1, 0 when
// there is none, -1 after a read error.
int find_superblock(vesk_disk *disk, uint8_t sb[sb_size], vesk_disk_addr_t *at)
{
  uint64_t n = vesk_disk_native_sectors(disk);
  vesk_disk_addr_t sector = 0;
  bool found = false;
  for (int minor = 0; minor < 3 && !found; minor++) {
    switch (minor) {
    case 0:
      if (n == VESK_DISK_SIZE_UNKNOWN || n < 16)
        continue;
      sector = (n - 16) & ~(uint64_t) 7;
      break;
    case 1:
      sector = 0;
      break;
    default:
      sector = 8;
      break;
    }
    if (vesk_disk_read(disk, sector, 0, sb_size, sb) != 0)
      return -1;
    found = vesk_le32(sb + sb_magic_off) == sb_magic
            && vesk_le64(sb + sb_super_offset_off) == sector;
  }
  *at = sector;
  return found && vesk_le32(sb + sb_major_off) == 1;
}

// What a group takes from a member (vesk_diskfilter_note_identity): the
// array, this device's role, the layout, where the data lie and the
// update count, which md raises at every change of the array's state.
int read_identity(vesk_disk *disk, unsigned char *out, size_t room, size_t *len)
{
  vesk::identity_writer id(out, room, len);
  uint8_t sb[sb_size];
  vesk_disk_addr_t sector;
  int found = find_superblock(disk, sb, &sector);
  if (found <= 0)
    return found < 0 ? vesk_errno : 0;
  id.u64(sector).bytes(sb + sb_uuid_off, sb_level_off - sb_uuid_off);  // uuid, name
  id.bytes(sb + sb_level_off, sb_raid_disks_off + 4 - sb_level_off);    // level .. raid_disks
  id.bytes(sb + sb_data_offset_off, sb_super_offset_off + 8 - sb_data_offset_off);
  id.bytes(sb + sb_dev_number_off, 4).bytes(sb + sb_events_off, 8);
  uint32_t dev_number = vesk_le32(sb + sb_dev_number_off);
  if (dev_number < vesk_le32(sb + sb_max_dev_off) && dev_number < max_raid_disks) {
    uint8_t role[2];
    if (vesk_disk_read(disk, sector, sb_size + 2 * (vesk_off_t) dev_number, 2, role) != 0)
      return vesk_errno;
    id.bytes(role, sizeof role);
  }
  return 0;
}

vesk_diskfilter_vg *vesk_mdraid_detect(vesk_disk *disk, vesk_diskfilter_pv_key *key,
                                       uint64_t *start)
{
  uint8_t sb[sb_size];
  vesk_disk_addr_t sector;
  if (find_superblock(disk, sb, &sector) <= 0)
    return nullptr;

  int32_t stored_level = (int32_t) vesk_le32(sb + sb_level_off);
  int32_t level = stored_level == level_multipath ? 1 : stored_level;
  if (!level_supported(level)) {
    vesk_error(vesk_err_unsupported, "Unsupported RAID level: %d", stored_level);
    return nullptr;
  }

  uint32_t dev_number = vesk_le32(sb + sb_dev_number_off);
  if (dev_number >= vesk_le32(sb + sb_max_dev_off))
    return nullptr;
  uint8_t role_bytes[2];
  if (vesk_disk_read(disk, sector, sb_size + 2 * (vesk_off_t) dev_number, 2, role_bytes) != 0)
    return nullptr;
  uint16_t role = vesk_le16(role_bytes);
  uint32_t raid_disks = vesk_le32(sb + sb_raid_disks_off);
  // Spares (0xffff) and faulty devices (0xfffe) hold no role below the count.
  if (role >= raid_disks || raid_disks > max_raid_disks)
    return nullptr;

  char *uuid = static_cast<char *>(vesk_malloc(16));
  if (!uuid)
    return nullptr;
  vesk_memcpy(uuid, sb + sb_uuid_off, 16);

  char name[sb_name_len + 1];
  vesk_memcpy(name, sb + sb_name_off, sb_name_len);
  name[sb_name_len] = '\0';

  uint64_t member_size = vesk_le64(sb + sb_size_off);
  if (member_size == 0)
    member_size = vesk_le64(sb + sb_data_size_off);

  key->id = role;
  key->uuid_size = 0;
  *start = vesk_le64(sb + sb_data_offset_off);
  vesk_diskfilter_note_identity(read_identity, "md superblock");
  return vesk_diskfilter_make_raid(16, uuid, (int32_t) raid_disks, name, member_size,
                                   vesk_le32(sb + sb_chunk_off),
                                   (int32_t) vesk_le32(sb + sb_layout_off), level);
}

vesk_diskfilter mdraid1x_detector = {nullptr, nullptr, "mdraid1x", vesk_mdraid_detect};

}  // namespace

extern "C" {

void vesk_mdraid1x_init(void)
{
  vesk_diskfilter_register_front(&mdraid1x_detector);
}

void vesk_mdraid1x_fini(void)
{
  vesk_diskfilter_unregister(&mdraid1x_detector);
}

}
