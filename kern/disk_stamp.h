// Nothing kept outlives its bytes. Whatever is kept from a disk's bytes
// past one operation (a lookup hint, the notes of an archive, checked
// nodes and volumes, a probe's answer, a cluster chain's cursor and scout,
// a window of checksums, a loopback's open file, any open file) was made
// over a disk, told apart by its driver and id (never by its name, which
// a detach or `loopback -d` frees for another disk to take), as that disk
// read then: the disk core numbers the states of a disk's bytes with its
// write generation (<vesk/disk.h>), which moves on a write to the disk or
// to any disk under it, and on a drop. What is kept serves only while
// both hold, the same disk and the same generation; after that it is
// forgotten and made anew from the bytes there are now, or the operation
// fails saying so.
//
// The generation is read here and nowhere else in the libraries: a store
// or a handle keeps a disk_stamp (a disks_stamp for a volume over several
// disks), so it cannot keep what it learnt from a disk without one. A
// handle the disk core opened points at where the core keeps its disk's
// generation (write_generation): a check costs a load and a comparison,
// with no call, also once other disks were written.
//
//   vesk::disk_stamp made_over{disk};   // when the store is filled
//   ...
//   if (!made_over.holds(disk)) { ... forget it ... }
//   if (!made_over.follow(disk)) { ... forget it: the stamp is of now ... }
//
// An open file keeps its stamp in its record (vesk_file's opened_under,
// set by the file layer when it opens the file on a disk, and given to a
// filter's wrapper): vesk_file_read fails once it no longer holds ("file
// `NAME' changed under the open handle"), since what the driver learnt at
// open (a first cluster, an inode, a place in an archive) may no longer
// be the file's; a new open reads the bytes of now. A block list names
// sectors and learns nothing from their bytes: it follows no stamp (but
// holds its device's partition, as kern/held_source.h says). A wrapper
// that keeps bytes of its own (a buffered reader) serves them only while
// the file it wraps holds (open_file_holds).
//
// A device that keeps the disk it was made over for its whole life (an
// encrypted volume's source, a composite volume's member, a loopback's
// file) holds it as kern/held_source.h says: through a handle of its own,
// checked to be that disk (open_same_disk), under the same rule.
#ifndef VESK_KERN_DISK_STAMP_H
#define VESK_KERN_DISK_STAMP_H 1

#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/partition.h>

#include <cstdint>

namespace vesk {

// The disk's write generation now. A disk without a driver (made up by a
// caller, never written) has none to follow: 0.
inline uint64_t write_generation_of(const struct vesk_disk *disk)
{
  if (disk->write_generation) [[likely]]
    return *disk->write_generation;
  return disk->dev ? vesk_disk_generation(disk) : 0;
}

// Several disks as they read now (the devices of a volume over several):
// the newest of their generations, which moves on a change to any of
// them, since every generation comes from one clock that only moves on.
class disks_stamp {
 public:
  void add(const struct vesk_disk *disk)
  {
    const uint64_t g = write_generation_of(disk);
    newest_ = g > newest_ ? g : newest_;
  }
  bool operator==(const disks_stamp &) const = default;

 private:
  uint64_t newest_ = 0;
};

class disk_stamp {
 public:
  disk_stamp() = default;
  explicit disk_stamp(const struct vesk_disk *disk)
      : driver_id_(disk->dev ? disk->dev->id : 0), disk_id_(disk->id),
        generation_(write_generation_of(disk))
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

  // holds(disk), for a store kept over one disk that it fills again when
  // the disk changed: when the stamp does not hold, it becomes the disk's
  // as it reads now (the caller forgets what it kept).
  bool follow(const struct vesk_disk *disk)
  {
    const disk_stamp now(disk);
    if (holds(now))
      return true;
    *this = now;
    return false;
  }

  // An open file's stamp, kept in its C record; held is 0 in a record
  // that follows no disk.
  explicit disk_stamp(const struct vesk_file_stamp &kept)
      : driver_id_(kept.driver_id), disk_id_(kept.disk_id), generation_(kept.generation)
  {
  }
  struct vesk_file_stamp for_file() const
  {
    return {disk_id_, generation_, (uint32_t) driver_id_, 1};
  }

  // Whether what `file` learnt when it was opened still holds: its disk
  // reads as it did then (a file that follows no disk always holds). A
  // load and a comparison a read while its disk was not written.
  static bool open_file_holds(const struct vesk_file *file)
  {
    return open_file_seen_to_hold(file) || open_file_holds_slowly(file);
  }
  // open_file_holds without a call: true when the generation the file's
  // handle points at shows at once that the file holds; false leaves it
  // to open_file_holds. For a reader's fast path, which then keeps its
  // registers. The generation alone tells: a file reads the handle it
  // was stamped over for its whole life (a filter's wrapper shares it).
  static bool open_file_seen_to_hold(const struct vesk_file *file)
  {
    const struct vesk_file_stamp &kept = file->opened_under;
    if (!kept.held)
      return true;
    const uint64_t *now = file->device->disk->write_generation;
    return now && *now == kept.generation;
  }

 private:
  [[gnu::noinline, gnu::cold]] static bool open_file_holds_slowly(const struct vesk_file *file)
  {
    return disk_stamp(file->opened_under).holds(file->device->disk);
  }

  // 64 bits wide: a stamp has no padding, and compares byte by byte as
  // holds() does (a store may make it part of a key it compares so).
  uint64_t driver_id_ = 0;
  uint64_t disk_id_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace vesk

#endif
