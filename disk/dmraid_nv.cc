// Members of RAID sets made by NVIDIA motherboard firmware: a metadata block
// in the second-to-last sector of the whole disk names the set, this disk's
// place in it, the level and the stripe size.
#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/mdraid.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "../kern/held_source.h"

namespace {

constexpr size_t nv_bytes = 116;
constexpr size_t nv_vendor_off = 0;     // "NVIDIA"
constexpr size_t nv_version_off = 16;   // u16
constexpr size_t nv_unit_off = 18;      // u8: this disk's place
constexpr size_t nv_capacity_off = 20;  // u32: sectors of the set
constexpr size_t nv_signature_off = 56; // 16 bytes: the set's identity
constexpr size_t nv_members_off = 74;   // u8
constexpr size_t nv_level_off = 76;     // u32
constexpr size_t nv_stripe_off = 80;    // u32: sectors
static_assert(nv_stripe_off + 4 <= nv_bytes);

constexpr uint16_t nv_version = 100;
constexpr uint32_t nv_level_0 = 0x80;
constexpr uint32_t nv_level_1 = 0x81;
constexpr uint32_t nv_level_5 = 0x85;

// The metadata block of a whole disk: 1, 0 when there is none, -1 after
// a read error.
int read_block(vesk_disk *disk, uint8_t nv[nv_bytes])
{
  // The firmware describes whole disks only.
  if (disk->partition)
    return 0;
  uint64_t n = vesk_disk_native_sectors(disk);
  if (n == VESK_DISK_SIZE_UNKNOWN || n < 2)
    return 0;
  if (vesk_disk_read(disk, n - 2, 0, nv_bytes, nv) != 0)
    return -1;
  return vesk_memcmp(nv + nv_vendor_off, "NVIDIA", 6) == 0;
}

// What a group takes from a member (vesk_diskfilter_note_identity): the
// set, this disk's place in it and the set's shape.
int read_identity(vesk_disk *disk, unsigned char *out, size_t room, size_t *len)
{
  vesk::identity_writer id(out, room, len);
  uint8_t nv[nv_bytes];
  int found = read_block(disk, nv);
  if (found <= 0)
    return found < 0 ? vesk_errno : 0;
  id.bytes(nv + nv_signature_off, 16).bytes(nv + nv_version_off, 2).bytes(nv + nv_unit_off, 1);
  id.bytes(nv + nv_capacity_off, 4).bytes(nv + nv_members_off, 1);
  id.bytes(nv + nv_level_off, 8);  // level, stripe size
  return 0;
}

vesk_diskfilter_vg *vesk_dmraid_nv_detect(vesk_disk *disk, vesk_diskfilter_pv_key *key,
                                          uint64_t *start)
{
  uint8_t nv[nv_bytes];
  if (read_block(disk, nv) <= 0)
    return nullptr;
  uint16_t version = vesk_le16(nv + nv_version_off);
  if (version != nv_version) {
    vesk_error(vesk_err_unsupported, "unknown version: %d.%d", version >> 8, version & 0xff);
    return nullptr;
  }

  uint32_t members = nv[nv_members_off];
  uint32_t capacity = vesk_le32(nv + nv_capacity_off);
  uint32_t level_code = vesk_le32(nv + nv_level_off);
  int32_t level;
  uint64_t member_size;
  switch (level_code) {
  case nv_level_0:
    if (members == 0)
      return nullptr;
    level = 0;
    member_size = capacity / members;
    break;
  case nv_level_1:
    level = 1;
    member_size = capacity;
    break;
  case nv_level_5:
    if (members < 2)
      return nullptr;
    level = 5;
    member_size = capacity / (members - 1);
    break;
  default:
    vesk_error(vesk_err_unsupported, "unsupported RAID level: %d", (int) level_code);
    return nullptr;
  }

  char *uuid = static_cast<char *>(vesk_malloc(16));
  if (!uuid)
    return nullptr;
  vesk_memcpy(uuid, nv + nv_signature_off, 16);
  key->id = nv[nv_unit_off];
  key->uuid_size = 0;
  *start = 0;
  vesk_diskfilter_note_identity(read_identity, "NVIDIA RAID metadata");
  return vesk_diskfilter_make_raid(16, uuid, (int32_t) members, "nv", member_size,
                                   vesk_le32(nv + nv_stripe_off), 0, level);
}

vesk_diskfilter nv_detector = {nullptr, nullptr, "dmraid_nv", vesk_dmraid_nv_detect};

}  // namespace

extern "C" {

void vesk_dm_nv_init(void)
{
  vesk_diskfilter_register_front(&nv_detector);
}

void vesk_dm_nv_fini(void)
{
  vesk_diskfilter_unregister(&nv_detector);
}

}
