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
  changed_ = false;
  read_identity_ = nullptr;
  identity_what_ = nullptr;
  identity_len_ = 0;
}

int held_source::learn(const identity_note &note, vesk_partition *part)
{
  read_identity_ = nullptr;
  if (!disk_ || !note.reader())
    return 0;
  size_t len = 0;
  vesk_partition *own = disk_->partition;
  disk_->partition = part;
  vesk_errno = vesk_err_success;
  const int err = note.reader()(disk_, identity_, sizeof identity_, &len);
  disk_->partition = own;
  if (err)
    return fail();
  if (len == 0 || len > sizeof identity_)
    return vesk_error(vesk_err_device_unusable, "%s: no %s on `%s' to read it from", holder(),
                      note.what(), disk_->name);
  identity_len_ = len;
  identity_what_ = note.what();
  read_identity_ = note.reader();
  return 0;
}

int held_source::changed_failure() const
{
  return vesk_error(vesk_err_device_unusable, "%s: the %s on `%s%s%s' changed since it was read",
                    holder(), identity_what_, disk_->name, part_name_ ? "," : "",
                    part_name_ ? part_name_ : "");
}

// Reads what the holder was made from off the container as it lies now,
// and compares.
int held_source::compare_identity(vesk_partition *container)
{
  unsigned char now[identity_room];
  size_t len = 0;
  vesk_partition *own = disk_->partition;
  disk_->partition = container;
  vesk_errno = vesk_err_success;
  const int err = read_identity_(disk_, now, sizeof now, &len);
  disk_->partition = own;
  if (err)
    return fail();
  if (len == identity_len_ && vesk_memcmp(now, identity_, len) == 0)
    return 0;
  // For good: the stamp it keeps never holds again, and every check
  // comes to say so.
  changed_ = true;
  checked_ = disk_stamp();
  return changed_failure();
}

int held_source::fail() const
{
  return error_of(holder());
}

int held_source::look_again()
{
  if (changed_)
    return changed_failure();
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
    if (start != part_start_ || length != part_length_) {
      free_chain(found);
      vesk_error(vesk_err_no_device,
                 "partition `%s' on disk `%s' now lies at %llu+%llu, not %llu+%llu",
                 part_name_, disk_->name, (unsigned long long) start, (unsigned long long) length,
                 (unsigned long long) part_start_, (unsigned long long) part_length_);
      return fail();
    }
    const int err = read_identity_ ? compare_identity(found) : 0;
    free_chain(found);
    if (err)
      return err;
  } else {
    // A disk that went (detached, removed) fails every read.
    char first;
    if (vesk_disk_native_sectors(disk_) != 0 && vesk_disk_read(disk_, 0, 0, 1, &first) != 0)
      return fail();
    if (int err = read_identity_ ? compare_identity(nullptr) : 0)
      return err;
  }
  checked_ = now;
  return 0;
}

}  // namespace vesk
