// Linux md RAID members with a version-0.90 superblock, in the last whole
// 64 KiB block of the member. The superblock is written in the byte order of
// the machine that made the array, so the detector is built twice: "mdraid09"
// reads little-endian superblocks and "mdraid09_be" big-endian ones.
#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/mdraid.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "../kern/held_source.h"

namespace {

constexpr uint32_t sb_magic = 0xa92b4efc;
constexpr size_t sb_bytes = 4096;
constexpr uint64_t sb_block_sectors = 128;  // 64 KiB

// Superblock fields, u32 words in the array's byte order.
constexpr size_t sb_magic_off = 0;
constexpr size_t sb_major_off = 4;          // 0
constexpr size_t sb_minor_off = 8;          // 90
constexpr size_t sb_uuid0_off = 20;
constexpr size_t sb_level_off = 28;         // i32
constexpr size_t sb_size_off = 32;          // KiB per member
constexpr size_t sb_raid_disks_off = 40;
constexpr size_t sb_md_minor_off = 44;
constexpr size_t sb_uuid1_off = 52;
constexpr size_t sb_uuid2_off = 56;
constexpr size_t sb_uuid3_off = 60;
constexpr size_t sb_events_off = 156;       // two words: the update count
constexpr size_t sb_layout_off = 256;
constexpr size_t sb_chunk_off = 260;        // bytes
constexpr size_t sb_this_disk_off = 3968;   // number of this member
static_assert(sb_this_disk_off + 4 <= sb_bytes);

// A 0.90 superblock describes at most 27 devices.
constexpr uint32_t max_raid_disks = 27;

constexpr int32_t level_multipath = -4;
constexpr uint32_t not_a_member[] = {0xffff, 0xfffe};

bool level_supported(int32_t level)
{
  return level == 0 || level == 1 || level == 4 || level == 5 || level == 6 || level == 10;
}

template <bool big_endian>
uint32_t word(const uint8_t *sb, size_t off)
{
  return big_endian ? vesk_be32(sb + off) : vesk_le32(sb + off);
}

// The container's superblock into `buf` (sb_bytes) and where it lies:
// 1, 0 when there is none in this byte order, or -1 after an error.
template <bool big_endian>
int read_superblock(vesk_disk *disk, vesk_unique_ptr<uint8_t> &buf, uint64_t *sector)
{
  uint64_t n = vesk_disk_native_sectors(disk);
  if (n == VESK_DISK_SIZE_UNKNOWN || n < sb_block_sectors)
    return 0;
  *sector = (n & ~(sb_block_sectors - 1)) - sb_block_sectors;
  buf.reset(static_cast<uint8_t *>(vesk_malloc(sb_bytes)));
  if (!buf || vesk_disk_read(disk, *sector, 0, sb_bytes, buf.get()) != 0)
    return -1;
  const uint8_t *sb = buf.get();
  auto w = [sb](size_t off) { return word<big_endian>(sb, off); };
  return w(sb_magic_off) == sb_magic && w(sb_major_off) == 0 && w(sb_minor_off) == 90
         && (uint64_t) w(sb_size_off) * 2 < n;
}

// What a group takes from a member (vesk_diskfilter_note_identity): the
// array, this member's number, the layout and the update count, which
// md raises at every change of the array's state.
template <bool big_endian>
int read_identity(vesk_disk *disk, unsigned char *out, size_t room, size_t *len)
{
  vesk::identity_writer id(out, room, len);
  vesk_unique_ptr<uint8_t> buf;
  uint64_t sector;
  int found = read_superblock<big_endian>(disk, buf, &sector);
  if (found <= 0)
    return found < 0 ? vesk_errno : 0;
  const uint8_t *sb = buf.get();
  for (size_t off : {sb_uuid0_off, sb_uuid1_off, sb_uuid2_off, sb_uuid3_off, sb_this_disk_off,
                     sb_level_off, sb_size_off, sb_raid_disks_off, sb_md_minor_off,
                     sb_layout_off, sb_chunk_off})
    id.bytes(sb + off, 4);
  id.bytes(sb + sb_events_off, 8);
  return 0;
}

template <bool big_endian>
vesk_diskfilter_vg *vesk_mdraid_detect(vesk_disk *disk, vesk_diskfilter_pv_key *key,
                                       uint64_t *start)
{
  vesk_unique_ptr<uint8_t> buf;
  uint64_t sector;
  if (read_superblock<big_endian>(disk, buf, &sector) <= 0)
    return nullptr;
  const uint8_t *sb = buf.get();
  auto w = [sb](size_t off) { return word<big_endian>(sb, off); };

  int32_t level = (int32_t) w(sb_level_off);
  if (level == level_multipath)
    level = 1;
  if (!level_supported(level)) {
    vesk_error(vesk_err_unsupported, "unsupported RAID level: %d", level);
    return nullptr;
  }

  uint32_t number = w(sb_this_disk_off);
  for (uint32_t no : not_a_member)
    if (number == no)
      return nullptr;
  uint32_t raid_disks = w(sb_raid_disks_off);
  if (raid_disks > max_raid_disks)
    return nullptr;

  char *uuid = static_cast<char *>(vesk_malloc(16));
  if (!uuid)
    return nullptr;
  // Each word with its bytes in the reverse of their order on the disk: a
  // little-endian array's uuid reads as the hexadecimal words md shows.
  const size_t uuid_words[] = {sb_uuid0_off, sb_uuid1_off, sb_uuid2_off, sb_uuid3_off};
  for (unsigned i = 0; i < 4; i++)
    vesk_put_be32(uuid + 4 * i, vesk_le32(sb + uuid_words[i]));

  char name[32];
  vesk_snprintf(name, sizeof(name), "md%d", (int) w(sb_md_minor_off));

  uint64_t member_size = (uint64_t) w(sb_size_off) * 2;
  if (member_size == 0)
    member_size = sector;

  key->id = (int32_t) number;
  key->uuid_size = 0;
  *start = 0;
  vesk_diskfilter_note_identity(read_identity<big_endian>, "md superblock");
  return vesk_diskfilter_make_raid(16, uuid, (int32_t) raid_disks, name, member_size,
                                   w(sb_chunk_off) >> 9, (int32_t) w(sb_layout_off), level);
}

vesk_diskfilter mdraid09_detector = {nullptr, nullptr, "mdraid09", vesk_mdraid_detect<false>};
vesk_diskfilter mdraid09_be_detector = {nullptr, nullptr, "mdraid09_be",
                                        vesk_mdraid_detect<true>};

}  // namespace

extern "C" {

void vesk_mdraid09_init(void)
{
  vesk_diskfilter_register_front(&mdraid09_detector);
}

void vesk_mdraid09_fini(void)
{
  vesk_diskfilter_unregister(&mdraid09_detector);
}

void vesk_mdraid09_be_init(void)
{
  vesk_diskfilter_register_front(&mdraid09_be_detector);
}

void vesk_mdraid09_be_fini(void)
{
  vesk_diskfilter_unregister(&mdraid09_be_detector);
}

}
