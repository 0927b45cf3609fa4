// The held-source piece shared by the loopback, encrypted and composite
// devices: the rule is stated once, in held_source.h.
#include "held_source.h"

#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include <cstdarg>

#include "saved_error.h"

namespace vesk {

namespace {

void free_chain(struct vesk_partition *part)
{
  while (part) {
    struct vesk_partition *parent = part->parent;
    vesk_free(part);
    part = parent;
  }
}

}  // namespace

struct vesk_disk *open_same_disk(const struct vesk_disk *caller, const char *name)
{
  struct vesk_disk *disk = vesk_disk_open(name);
  if (!disk)
    return nullptr;
  const uint64_t start = disk->partition ? vesk_partition_get_start(disk->partition) : 0;
  const uint64_t caller_start = caller->partition ? vesk_partition_get_start(caller->partition) : 0;
  if (disk_stamp(disk).same_disk(caller) && (!disk->partition || start == caller_start))
    return disk;
  vesk_disk_close(disk);
  vesk_error(vesk_err_no_device, "disk `%s' stands for another disk now", name);
  return nullptr;
}

int held_source::watch(struct vesk_disk *disk, const struct vesk_partition *part,
                       const char *holder, ...)
{
  va_list args;
  va_start(args, holder);
  char *holder_text = vesk_xvasprintf(holder, args);
  va_end(args);
  char *part_name = holder_text && part ? vesk_partition_get_name(part) : nullptr;
  if (!holder_text || (part && !part_name)) {
    vesk_free(holder_text);
    return vesk_errno;  // watching what it watched
  }
  release();
  holder_ = holder_text;
  part_name_ = part_name;
  disk_ = disk;
  part_start_ = part ? vesk_partition_get_start(part) : 0;
  part_length_ = part ? vesk_partition_get_len(part) : 0;
  if (disk)
    checked_ = disk_stamp(disk);
  return 0;
}

void held_source::release()
{
  vesk_free(holder_);
  vesk_free(part_name_);
  holder_ = part_name_ = nullptr;
  disk_ = nullptr;
  checked_ = disk_stamp();
}

int held_source::fail() const
{
  return error_of(holder());
}

int held_source::look_again()
{
  // A driver under the held disk that looks a name up again may open or
  // read the holder while it looks (and the holder look again, endlessly).
  if (looking_)
    return vesk_error(vesk_err_device_unusable, "%s would lie on itself", holder());
  looking_ = true;
  const int err = look_again_once();
  looking_ = false;
  return err;
}

int held_source::look_again_once()
{
  const disk_stamp now(disk_);
  if (part_name_) {
    // Found as a fresh open finds it: by its name, from the whole disk.
    vesk_partition *own = disk_->partition;
    disk_->partition = nullptr;
    vesk_errno = vesk_err_success;
    vesk_partition *found = vesk_partition_probe(disk_, part_name_);
    disk_->partition = own;
    if (!found) {
      if (vesk_errno == vesk_err_success)
        vesk_error(vesk_err_no_device, "no such partition `%s' on disk `%s'", part_name_,
                   disk_->name);
      return fail();
    }
    const uint64_t start = vesk_partition_get_start(found), length = found->length;
    free_chain(found);
    if (start != part_start_ || length != part_length_) {
      vesk_error(vesk_err_no_device,
                 "partition `%s' on disk `%s' now lies at %llu+%llu, not %llu+%llu",
                 part_name_, disk_->name, (unsigned long long) start, (unsigned long long) length,
                 (unsigned long long) part_start_, (unsigned long long) part_length_);
      return fail();
    }
  } else if (vesk_disk_native_sectors(disk_) != 0) {
    // A disk that went (detached, removed) fails every read.
    char first;
    if (vesk_disk_read(disk_, 0, 0, 1, &first) != 0)
      return fail();
  }
  checked_ = now;
  return 0;
}

}  // namespace vesk
