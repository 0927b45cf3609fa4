// Shared by the ZFS pool fuzz targets: stamps the label checksums of the
// pool on a memory disk (each label's name-value list and every uberblock
// slot carry an embedded SHA-256 whose verifier is the area's place on the
// device), so that a changed byte in a label is read instead of refused at
// its checksum. Blocks reached through block pointers keep their
// checksums as written: those live in the parent block pointer, inside
// parents that are compressed and, in encrypted datasets, authenticated,
// so a harness could only restamp them by writing the pool anew.
#ifndef VESK_FUZZ_ZFS_SEAL_H
#define VESK_FUZZ_ZFS_SEAL_H

#include <vesk/byteorder.h>
#include <vesk/zfs.h>

#include "../fs/zfs/zfs.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz_zfs {

// Stamps the embedded checksum of the area of `size` bytes at `at`, when
// its trailer's magic says its byte order.
inline void seal_area(std::vector<unsigned char> &disk, uint64_t at, size_t size)
{
  using namespace vesk::zfs;
  if (at > disk.size() || size > disk.size() - at || size < trailer_size)
    return;
  unsigned char *area = disk.data() + at;
  unsigned char *magic = area + size - trailer_size;
  int little;
  if (vesk_le64(magic) == trailer_magic)
    little = 1;
  else if (vesk_be64(magic) == trailer_magic)
    little = 0;
  else
    return;
  unsigned char *field = area + size - 32;
  memset(field, 0, 32);
  if (little)
    vesk_put_le64(field, at);
  else
    vesk_put_be64(field, at);
  vesk_zfs_cksum_t sum;
  zio_checksum_SHA256(area, size, little, &sum);
  memcpy(field, &sum, 32);
}

// The four labels: two at the front, two at the end of the disk.
inline void seal_labels(std::vector<unsigned char> &disk)
{
  using namespace vesk::zfs;
  const uint64_t label = label_sectors << 9;
  if (disk.size() < 4 * label)
    return;
  const uint64_t end = disk.size() / label * label;
  for (uint64_t start : {uint64_t(0), label, end - 2 * label, end - label}) {
    const uint64_t list = start + (list_sector_offset << 9);
    seal_area(disk, list, label_list_size);
    // Uberblock slots of 1 KiB to 8 KiB: a slot starts with the uberblock's
    // magic and its size is where its trailer's magic lies.
    const uint64_t ring = list + label_list_size;
    for (uint64_t at = 0; at < ring_size; at += 1024) {
      const unsigned char *slot = disk.data() + ring + at;
      if (vesk_le64(slot) != uberblock_magic && vesk_be64(slot) != uberblock_magic)
        continue;
      for (size_t size = 1024; size <= 8192 && at % size == 0 && at + size <= ring_size;
           size *= 2) {
        const unsigned char *m = slot + size - trailer_size;
        if (vesk_le64(m) == trailer_magic || vesk_be64(m) == trailer_magic) {
          seal_area(disk, ring + at, size);
          break;
        }
      }
    }
  }
}

}  // namespace fuzz_zfs

#endif
