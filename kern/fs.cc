// File-system registry, the probe that finds a device's driver, and the
// block-list pseudo file system.
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/str.h>

#include "disk_stamp.h"
#include "held_source.h"

extern "C" {
struct vesk_fs *vesk_fs_list;
int (*vesk_fs_autoload_hook)(void);
}

namespace {

int autoload_running;

// Set by vesk_fs_recognised while a driver is asked.
bool recognised;

// The reasons of the drivers that found their own signature on the device
// and refused the volume all the same, in the order they were asked:
// what "unknown filesystem" says after its text. A driver that found no
// signature adds nothing, so a device that none recognises gets the
// plain message. Where several did (a stale signature of an earlier
// format beside the volume there now), each is named with its reason, so
// that neither hides the other: when they do not all fit the message,
// each reason is cut to its share of the room.
struct refusals {
  static constexpr unsigned max = 4;
  struct {
    const char *driver;
    char reason[VESK_MAX_ERRMSG];
  } item[max];
  unsigned count = 0;

  void add(const char *driver, const char *reason)
  {
    if (count == max)
      return;
    item[count].driver = driver;
    vesk_strncpy(item[count].reason, reason, sizeof item[count].reason - 1);
    item[count].reason[sizeof item[count].reason - 1] = '\0';
    count++;
  }

  // Sets error 8 with the message.
  void report() const
  {
    static const char lead[] = "unknown filesystem";
    char msg[VESK_MAX_ERRMSG];
    const size_t room = sizeof msg - 1;
    size_t fixed = sizeof lead - 1, reasons = 0;
    for (unsigned i = 0; i < count; i++) {
      fixed += 2 + vesk_strlen(item[i].driver) + 2;  // ": " or "; ", the name, ": "
      reasons += vesk_strlen(item[i].reason);
    }
    size_t share = SIZE_MAX;
    if (fixed + reasons > room)
      share = fixed < room ? (room - fixed) / count : 0;
    size_t len = 0;
    auto put = [&](const char *text, size_t n) {
      if (n > room - len)
        n = room - len;
      vesk_memcpy(msg + len, text, n);
      len += n;
    };
    put(lead, sizeof lead - 1);
    for (unsigned i = 0; i < count; i++) {
      put(i ? "; " : ": ", 2);
      put(item[i].driver, vesk_strlen(item[i].driver));
      put(": ", 2);
      size_t r = vesk_strlen(item[i].reason);
      put(item[i].reason, r < share ? r : share);
    }
    msg[len] = '\0';
    vesk_error(vesk_err_no_fs, "%s", msg);
  }
};

int stop_at_first_entry(const char *, const struct vesk_dir_entry_info *, void *)
{
  return 1;
}

// Asks one driver whether the device holds its file system. Returns 1 when
// it does, 0 when it refused (codes 9 and 11, cleared; the reason kept in
// *why when the driver had recognised its signature), -1 on another error
// (left set).
int ask(struct vesk_fs *fs, struct vesk_device *device, refusals *why)
{
  vesk_dprintf("fs", "Detecting %s...\n", fs->name);
  bool outer = recognised;
  recognised = false;
  if (vesk_strcmp(fs->name, "btrfs") == 0) {
    char *uuid = nullptr;
    if (fs->uuid)
      fs->uuid(device, &uuid);
    vesk_free(uuid);
  } else if (fs->dir) {
    fs->dir(device, "/", stop_at_first_entry, nullptr);
  }
  bool mine = recognised;
  recognised = outer;
  if (vesk_errno == vesk_err_success)
    return 1;
  vesk_error_push();
  // The driver's own reason (the message stays in place while pushed).
  vesk_dprintf("fs", "%s: %s\n", fs->name, vesk_errmsg);
  vesk_dprintf("fs", "%s detection failed.\n", fs->name);
  vesk_error_pop();
  if (vesk_errno != vesk_err_fs_invalid && vesk_errno != vesk_err_range)
    return -1;
  if (mine)
    why->add(fs->name, vesk_errmsg);
  vesk_errno = vesk_err_success;
  return 0;
}

// The probe's last answer, with the disk and partition it was for and the
// drivers that refused before it. Opening many files of one volume (a long
// listing opens every entry by its path) then asks that driver alone
// instead of every one ahead of it on the list. The answer holds while the
// disk keeps the write generation it had (nothing written to it or under
// it, see vesk_disk_generation), the drivers ahead of it are the same ones
// in the same order, and the driver still recognises the device (it is
// asked again each time): then the full probe, asking in order, would have
// come to the same driver.
struct last_answer {
  struct vesk_fs *fs = nullptr;
  vesk::disk_stamp disk;
  uint64_t start = 0, length = 0;
  static constexpr unsigned max_ahead = 64;
  struct vesk_fs *ahead[max_ahead] = {};
  unsigned ahead_count = 0;
} last;

void place_of(const struct vesk_device *device, uint64_t *start, uint64_t *length)
{
  const vesk_partition *part = device->disk->partition;
  *start = part ? vesk_partition_get_start(part) : 0;
  *length = part ? part->length : UINT64_MAX;
}

bool last_answer_holds(const struct vesk_device *device)
{
  if (!last.fs || !last.disk.holds(device->disk))
    return false;
  uint64_t start, length;
  place_of(device, &start, &length);
  if (start != last.start || length != last.length)
    return false;
  struct vesk_fs *fs = vesk_fs_list;
  for (unsigned i = 0; i < last.ahead_count; i++, fs = fs->next)
    if (!fs || fs != last.ahead[i])
      return false;
  return fs == last.fs;
}

}  // namespace

extern "C" void vesk_fs_recognised(void) { recognised = true; }

extern "C" struct vesk_fs *vesk_fs_probe(struct vesk_device *device)
{
  refusals why;
  if (device->disk) {
    if (last_answer_holds(device)) {
      int r = ask(last.fs, device, &why);
      if (r > 0)
        return last.fs;
      if (r < 0)
        return nullptr;
      why.count = 0;  // the probe in order asks it again
    }
    last.fs = nullptr;
    unsigned asked = 0;
    for (struct vesk_fs *fs = vesk_fs_list; fs; fs = fs->next, asked++) {
      int r = ask(fs, device, &why);
      if (r > 0) {
        if (asked <= last_answer::max_ahead) {
          last.fs = fs;
          last.disk = vesk::disk_stamp(device->disk);
          place_of(device, &last.start, &last.length);
          last.ahead_count = asked;
        }
        return fs;
      }
      if (r < 0)
        return nullptr;
      if (asked < last_answer::max_ahead)
        last.ahead[asked] = fs;
    }
    if (vesk_fs_autoload_hook && !autoload_running) {
      autoload_running++;
      while (vesk_fs_autoload_hook()) {
        struct vesk_fs *fs = vesk_fs_list;
        if (!fs)
          continue;
        int r = ask(fs, device, &why);
        if (r != 0) {
          autoload_running--;
          return r > 0 ? fs : nullptr;
        }
      }
      autoload_running--;
    }
  } else if (device->net && device->net->name) {
    // A network device names its file system; none of ours does.
  }
  why.report();
  return nullptr;
}

// Block lists: runs of sectors given as "start+length,..." (a missing start
// is 0, a missing length runs to the end of the disk).
//
// A block list names sectors and learns nothing from their bytes, so it
// reads whatever they hold now. Its device's handle learnt one thing when
// it was opened, though: where its partition lies. A held block list
// holds that partition as every holder of a disk does (kern/held_source.h):
// once the disk changed (the host program may have rewritten the
// partition map), it looks again for the partition by its name and fails,
// naming the file, unless it lies where it lay; it never reads the old
// place as the partition's.
namespace {

struct block_run {
  uint64_t start;
  uint64_t length;
};

struct block_list {
  vesk::held_source held;  // the device's disk, and its partition
  block_run *runs;         // ended by a run of length 0
};

void free_block_list(block_list *list)
{
  list->held.release();
  vesk_free(list->runs);
  vesk_free(list);
}

int blocklist_open(struct vesk_file *file, const char *path)
{
  size_t runs = 1;
  for (const char *p = path; *p; p++)
    if (*p == ',')
      runs++;
  // Zeroed: the held source watches nothing yet.
  auto *kept = (block_list *) vesk_zalloc(sizeof(block_list));
  auto *list = kept ? (block_run *) vesk_calloc(runs + 1, sizeof(block_run)) : nullptr;
  if (!list) {
    vesk_free(kept);
    return vesk_errno;
  }
  kept->runs = list;

  struct vesk_disk *disk = file->device->disk;
  uint64_t limit = disk->sector_count;
  if (disk->sector_shift > 9) {
    unsigned s = disk->sector_shift - 9;
    limit = s >= 64 || (limit >> (64 - s)) ? UINT64_MAX : limit << s;
  }

  const char *p = path;
  uint64_t size = 0;
  for (size_t i = 0; i < runs; i++) {
    uint64_t start = 0, length;
    if (*p != '+') {
      start = vesk_strtoull(p, &p, 0);
      if (vesk_errno || *p != '+') {
        vesk_error(vesk_err_name_syntax, "invalid file name `%s'", path);
        goto fail;
      }
    }
    p++;
    if (*p == '\0' || *p == ',') {
      length = start <= limit ? limit - start : 0;
    } else {
      length = vesk_strtoul(p, &p, 0);
      if (vesk_errno || length == 0 || (*p && *p != ',' && !vesk_isspace((unsigned char) *p))) {
        vesk_error(vesk_err_name_syntax, "invalid file name `%s'", path);
        goto fail;
      }
    }
    if (length == 0 || start > limit || length > limit - start) {
      // "990+" past the end leaves no sectors either.
      if (length == 0 && start <= limit) {
        vesk_error(vesk_err_name_syntax, "invalid file name `%s'", path);
        goto fail;
      }
      vesk_error(vesk_err_name_syntax, "beyond the total sectors");
      goto fail;
    }
    if (length > (UINT64_MAX - size) >> VESK_DISK_SECTOR_BITS) {
      vesk_error(vesk_err_range, "overflow is detected");
      goto fail;
    }
    list[i].start = start;
    list[i].length = length;
    size += length << VESK_DISK_SECTOR_BITS;
    if (*p == ',')
      p++;
    else
      break;  // anything after a blank at the end is ignored
  }
  if (kept->held.watch(disk, disk->partition, "file `%s'", file->name ? file->name : path) != 0)
    goto fail;
  file->size = size;
  file->data = kept;
  return vesk_err_success;

fail:
  free_block_list(kept);
  return vesk_errno;
}

vesk_ssize_t blocklist_read(struct vesk_file *file, char *buf, size_t len)
{
  auto *kept = (block_list *) file->data;
  if (kept->held.check() != 0)
    return -1;
  block_run *run = kept->runs;
  struct vesk_disk *disk = file->device->disk;
  uint64_t sector = file->offset >> VESK_DISK_SECTOR_BITS;
  unsigned offset = (unsigned) (file->offset & (VESK_DISK_SECTOR_SIZE - 1));
  vesk_ssize_t done = 0;

  if (file->offset > file->size)
    return vesk_error(vesk_err_range, "attempt to read past the end of file"), -1;
  if (len > file->size - file->offset)
    len = file->size - file->offset;
  for (; len > 0 && run->length; run++) {
    if (sector >= run->length) {
      sector -= run->length;
      continue;
    }
    uint64_t room = ((run->length - sector) << VESK_DISK_SECTOR_BITS) - offset;
    size_t chunk = len < room ? len : (size_t) room;
    disk->read_notify = file->read_notify;
    disk->read_notify_data = file->read_notify_data;
    int err = vesk_disk_read(disk, run->start + sector, offset, chunk, buf + done);
    disk->read_notify = nullptr;
    if (err)
      return -1;
    done += chunk;
    len -= chunk;
    sector = 0;
    offset = 0;
  }
  return done;
}

int blocklist_close(struct vesk_file *file)
{
  free_block_list((block_list *) file->data);
  file->data = nullptr;
  return vesk_err_success;
}

}  // namespace

struct vesk_fs vesk_fs_blocklist = {
  nullptr, nullptr, "blocklist", nullptr, blocklist_open, blocklist_read, blocklist_close,
  nullptr, nullptr, nullptr, nullptr, 0, 0,
};
