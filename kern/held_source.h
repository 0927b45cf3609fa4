// A device made over another disk holds that disk for its whole life: a
// loopback device the disk its file lies on, an encrypted volume its
// source, a composite volume each member it found. What it holds is a disk
// handle and the place of a partition on it, kept past every operation;
// so, like every other store (kern/disk_stamp.h), it serves only what the
// disk holds now. The whole rule, for every such holder:
//
// - The same disk. A holder takes a handle of its own on the disk a
//   caller's handle is open on (open_same_disk), checked to be that disk
//   (the same driver and id, and the same partition start), never the
//   disk a name comes to mean later: a detach or `loopback -d` frees the
//   name for another disk to take. A composite group that finds a member
//   again (a rescan) puts the new handle in the place of the one it holds
//   only when the new one is on the same disk: a smaller container, or
//   any once the one held no longer reads where it was found.
//
// - Re-entry. A holder whose reads come back to itself (through a driver
//   under it that looks a name up again) fails them, "loopback `L' would
//   lie on itself", and a stack of holders deeper than its bound fails at
//   the bound, before the stack of calls runs out (busy_scope).
//
// - Naming. Every failure of what a holder holds is told as the holder's
//   own: "cryptodisk `crypto0': disk `hd0' is detached". An open of a
//   holder that fails so answers error 13, never 12: the disk core takes
//   12 from a driver's open for "not a name of mine" and would answer
//   "disk `crypto0' not found" (open_refusal).
//
// - A moved partition. While the write generation of the held disk stays
//   where it was, a read pays one comparison (check). Once it moved (a
//   write, a drop: the host program may have rewritten the partition
//   map), the holder looks again, through the disk it holds, for its
//   partition by its name (msdos1) and fails unless it lies at the same
//   start with the same length: "partition `msdos1' on disk `hd0' now
//   lies at 4096+6144, not 2048+6144". It never reads a partition's old
//   place as its bytes, nor follows it by itself: a new loopback device
//   or encrypted volume reads the moved partition, and a composite
//   group's rescan finds the member there (above). Moved back, the holder
//   reads again.
//
// - What was learnt. A holder made from the held disk's metadata (an md
//   member's role and the array's layout, an LVM group's metadata, an
//   encrypted volume's key, which fits one header only) keeps that as
//   kept state too: its maker gives a reader of the metadata (learn), and
//   whenever the held disk's generation moved the holder reads it again
//   before it serves a read, and compares it, byte for byte, with what it
//   was made from. When they differ (another image copied over the
//   member, members swapped, another volume formatted in place), the
//   holder fails for good, naming itself and the metadata: "diskfilter
//   `md/md0': the md superblock on `hd0' changed since it was read". It
//   never serves what it learnt over bytes that say otherwise; the next
//   scan of its kind (a device listing, cryptomount) passes over it and
//   makes the volume anew from what the disks say now, as a fresh process
//   would. A read while nothing changed still pays one comparison.
//
// - Detach and attach again. A held handle whose disk was detached (or
//   removed) fails every read: the holder fails, naming itself, and its
//   opens fail (so a device listing or a rescan, which open every device,
//   pass over it quietly). The host disk driver takes such a handle up
//   again when the same file is attached again (host/hostdisk.cc): the
//   disk comes back under its old number with a new generation, and the
//   holder, looking again, reads on. Another file attached under the old
//   name is another disk: it never comes to be read through the holder.
//
//   vesk::held_source held;                      // zeroed: holds nothing
//   held.watch(handle, handle->partition, "cryptodisk `crypto%lu'", id);
//   held.learn(note, handle->partition);         // what the backend read
//   ...
//   vesk::busy_scope busy(held);
//   if (int err = busy.error() ? busy.error() : held.check()) return err;
//   if (vesk_disk_read(handle, ...) != 0) return held.fail();
#ifndef VESK_KERN_HELD_SOURCE_H
#define VESK_KERN_HELD_SOURCE_H 1

#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/partition.h>

#include <cstddef>
#include <cstdint>

#include "disk_stamp.h"

namespace vesk {

// Reads what a holder was made from off `disk` (a handle whose partition
// is the one the holder reads): the fields of the metadata the holder
// relies on, one after another (identity_writer), at most `room` bytes
// into `out`, their length into *len; *len 0 when the metadata is not
// there any more. 0, or the error of a read.
using identity_reader = int (*)(struct vesk_disk *disk, unsigned char *out, size_t room,
                                size_t *len);

// The room a holder keeps for what it was made from.
constexpr size_t identity_room = 256;

// Writes fields for an identity_reader; what passes the room is left out.
class identity_writer {
 public:
  identity_writer(unsigned char *out, size_t room, size_t *len) : out_(out), room_(room), len_(len)
  {
    *len_ = 0;
  }
  identity_writer &bytes(const void *data, size_t size)
  {
    const auto *from = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size && *len_ < room_; i++)
      out_[(*len_)++] = from[i];
    return *this;
  }
  identity_writer &u64(uint64_t v)
  {
    unsigned char b[8];
    for (unsigned i = 0; i < 8; i++)
      b[i] = (unsigned char) (v >> (8 * i));
    return bytes(b, sizeof b);
  }

 private:
  unsigned char *out_;
  size_t room_;
  size_t *len_;
};

// What a holder's maker (a detector, an encrypted-volume backend) says it
// was made from, from the moment it recognised the disk until the holder
// is made (take): a layer keeps one, cleared before each maker is asked.
class identity_note {
 public:
  void set(identity_reader read, const char *what)
  {
    read_ = read;
    what_ = what;
  }
  void clear() { set(nullptr, nullptr); }
  identity_reader reader() const { return read_; }
  const char *what() const { return what_; }

 private:
  identity_reader read_ = nullptr;
  const char *what_ = nullptr;
};

// A handle of the holder's own on the disk that `caller` is open on,
// opened by `name`, which names that disk now (the caller opened `caller`
// by it in the same operation), and checked to be that disk: the same
// driver and id, and when `name` has a partition part, the same start.
// Null, with error 12, when the name stands for another disk already.
struct vesk_disk *open_same_disk(const struct vesk_disk *caller, const char *name);

class held_source {
 public:
  held_source() = default;
  held_source(const held_source &) = delete;
  held_source &operator=(const held_source &) = delete;

  // Starts watching `disk`, a handle the holder keeps open for its life,
  // and `part`, the partition whose bytes the holder reads: the handle's
  // own, or, for a handle on the whole disk that reads a container of it
  // (a composite volume's member), that container; null for the whole
  // disk. `holder` (printf-style) names the holder in errors; it may be
  // set without a disk (a loopback device on a network device). 0, or
  // error 3 when memory runs out (then it watches what it watched).
  int watch(struct vesk_disk *disk, const struct vesk_partition *part, const char *holder, ...)
      VESK_PRINTF(4, 5);
  // Stops watching and frees what watch took (not the handle).
  void release();

  // What the holder was made from (What was learnt, above), as the note
  // says: read now from the disk watched, `part` (the partition given to
  // watch) set on it, and read again whenever the disk changed; the note's
  // `what` names it in errors. A note without a reader: nothing learnt. 0,
  // or the read's error, told as the holder's (then nothing is learnt).
  int learn(const identity_note &note, struct vesk_partition *part);

  // The metadata the holder was made from reads otherwise now: it fails
  // for good.
  bool changed() const { return changed_; }

  struct vesk_disk *disk() const { return disk_; }
  const char *holder() const { return holder_ ? holder_ : "held disk"; }

  // 0 while what the holder reads is where it was: at the cost of one
  // comparison while nothing changed under the held disk, else after
  // looking again (its partition, and that it reads at all). Otherwise
  // the failure, told as the holder's.
  int check()
  {
    if (!disk_ || checked_.holds(disk_)) [[likely]]
      return 0;
    return look_again();
  }

  // The failure in the error state (of a read of the held disk) told as
  // the holder's; returned.
  int fail() const;

  // Reading through what it holds (busy_scope).
  bool busy() const { return busy_; }

 private:
  friend class busy_scope;
  int look_again();
  int look_again_once();
  int compare_identity(struct vesk_partition *container);
  int changed_failure() const;

  struct vesk_disk *disk_ = nullptr;
  bool busy_ = false;
  bool looking_ = false;  // looking again: a read reached the holder's own look
  char *holder_ = nullptr;
  char *part_name_ = nullptr;  // msdos1, msdos5,bsd1; null: the whole disk
  uint64_t part_start_ = 0;    // absolute, 512-byte sectors
  uint64_t part_length_ = 0;
  disk_stamp checked_;  // the held disk as it read when last found sound
  bool changed_ = false;
  identity_reader read_identity_ = nullptr;
  const char *identity_what_ = nullptr;
  size_t identity_len_ = 0;
  unsigned char identity_[identity_room] = {};
};

// How deep holders of one kind may lie within one another; `depth` counts
// those busy now.
struct nesting_bound {
  unsigned depth;
  unsigned limit;
  const char *what;  // "loopback devices"
};

// Marks a holder busy for a scope, or says why it cannot be: its reads
// reached the holder itself, or holders lie deeper than `bound` allows.
// No address of the scope is kept anywhere: the mark is the holder's.
class busy_scope {
 public:
  explicit busy_scope(held_source &held, nesting_bound *bound = nullptr)
      : held_(held), bound_(bound)
  {
    if (held.busy_)
      err_ = vesk_error(vesk_err_device_unusable, "%s would lie on itself", held.holder());
    else if (bound && bound->depth >= bound->limit)
      err_ = vesk_error(vesk_err_device_unusable, "%s lies under more than %u %s",
                        held.holder(), bound->limit, bound->what);
    if (err_ != 0)
      return;
    held.busy_ = true;
    if (bound)
      bound->depth++;
  }
  ~busy_scope()
  {
    if (err_ != 0)
      return;
    held_.busy_ = false;
    if (bound_)
      bound_->depth--;
  }
  busy_scope(const busy_scope &) = delete;
  busy_scope &operator=(const busy_scope &) = delete;
  int error() const { return err_; }

 private:
  held_source &held_;
  nesting_bound *bound_;
  int err_ = 0;
};

// The result of a holder's open that failed: error 12 becomes 13, the
// message kept (see "Naming" above).
inline int open_refusal(int err)
{
  if (err != vesk_err_no_device)
    return err;
  vesk_errno = vesk_err_device_unusable;
  return vesk_err_device_unusable;
}

}  // namespace vesk

#endif
