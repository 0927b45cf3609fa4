// What something kept past one operation (a lookup hint, notes of an
// archive, checked nodes, a probe's answer, a loopback's open file) was
// made over: a disk, told apart by its driver and id (never by its name,
// which a detach or `loopback -d` frees for another disk to take), and
// that disk's write generation then (vesk_disk_generation). What it
// stamps serves only while both hold: the same disk, with nothing written
// to it or under it since, and not dropped.
//
//   vesk::disk_stamp made_over{disk};  // when the store is filled
//   ...
//   if (!made_over.holds(disk)) { ... forget it ... }
#ifndef VESK_KERN_DISK_STAMP_H
#define VESK_KERN_DISK_STAMP_H 1

#include <vesk/disk.h>
#include <vesk/partition.h>

#include <cstdint>

namespace vesk {

class disk_stamp {
 public:
  disk_stamp() = default;
  // A disk without a driver (made up by a caller, never written) has no
  // generation to follow: it stays at 0.
  explicit disk_stamp(const struct vesk_disk *disk)
      : driver_id_(disk->dev ? disk->dev->id : 0), disk_id_(disk->id),
        generation_(disk->dev ? vesk_disk_generation(disk) : 0)
  {
  }
  disk_stamp(uint32_t driver_id, uint64_t disk_id, uint64_t generation)
      : driver_id_(driver_id), disk_id_(disk_id), generation_(generation)
  {
  }

  // Made over this disk, whatever was written since.
  bool same_disk(const struct vesk_disk *disk) const
  {
    return same_disk(disk_stamp(disk));
  }
  bool same_disk(const disk_stamp &other) const
  {
    return driver_id_ == other.driver_id_ && disk_id_ == other.disk_id_;
  }

  // Made over this disk as it reads now.
  bool holds(const struct vesk_disk *disk) const { return holds(disk_stamp(disk)); }
  bool holds(const disk_stamp &now) const
  {
    return same_disk(now) && generation_ == now.generation_;
  }

 private:
  uint32_t driver_id_ = 0;
  uint64_t disk_id_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace vesk

#endif
