// The loopback disk: the command "loopback" opens a file and lists it under
// a device name; the disk driver "loopback" then opens that name as a disk
// whose 512-byte sectors are the file's bytes, read only. The file is opened
// raw, so a compressed image is seen as its compressed bytes.
//
// Deleting a device that still has open disk handles (a file open on one of
// its partitions, say) takes its name off the list at once, so the name can
// be used again, but keeps the device and its file until the last handle
// closes: a handle never points to freed memory.
//
// The file stays open from one read to the next, and with it what its file
// system read at open: where the file's bytes lie. A change to the disk
// under it may move them (a copy-on-write volume writes every change
// elsewhere), so the open file would go on reading the old place. The
// device keeps the write generation it opened its file under; once the
// disk core gives it another (a write or drop on any disk under it), the
// file is opened anew, through a fresh mount, as a new device would open
// it, and its size taken again. Until then a read costs a comparison more.
// A file that cannot be opened again fails the reads (it never serves what
// it held before) until it can; a read of a handle past the file's new end
// fails as a new handle's would.
//
// The file is opened anew on the device it was first opened on, which the
// device holds for its whole life (kern/held_source.h), never on what the
// name of that device means now: names are freed (`loopback -d`, a detach)
// while their disk lives on, and taken by others. (A device opened anew by
// name could come to lie on itself: loop1 over a file of loop0, loop0
// deleted and made again over a file of loop1.) Before it opens its file
// anew, the device looks again at the partition it was made over: moved,
// or its disk detached, the device fails, naming itself, until it is back
// where it was (the same image attached again). Drivers under a device may
// still look names up again; a device whose reads reach itself fails them
// with an error naming it, and stacks deeper than `max_nesting` devices
// fail too, before the stack of calls runs out.
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/env.h>
#include <vesk/extcmd.h>
#include <vesk/file.h>
#include <vesk/loopback.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "../kern/disk_stamp.h"
#include "../kern/held_source.h"

namespace {

// Loopback devices read through one another at most this deep.
constexpr unsigned max_nesting = 32;

struct loopback_entry {
  char *name;
  char *path;           // the file's name, its device part as given
  vesk_device *under;   // the device the file lies on, open for the entry's life
  vesk::held_source held;  // under's disk; busy while opening or reading the file
  vesk_file *file;      // on `under`; null while it could not be opened again
  vesk::disk_stamp opened_under;  // the device's disk as it read when the file was opened
  loopback_entry *next;
  uint64_t id;
  unsigned open_handles;  // disk handles opened on this entry
  bool deleted;           // off the list; freed by the last close
};

loopback_entry *entries;  // newest first
uint64_t next_id;
vesk_extcmd *loopback_cmd;
extern vesk_disk_dev vesk_loopback_dev;
// Entries busy now, one within another.
vesk::nesting_bound nesting{0, max_nesting, "loopback devices"};

void free_entry(loopback_entry *entry)
{
  if (entry->file)
    vesk_file_close_on(entry->file);
  vesk_device_close(entry->under);
  entry->held.release();
  vesk_disk_set_bytes(VESK_DISK_DEVICE_LOOPBACK_ID, entry->id, UINT64_MAX);
  vesk_free(entry->path);
  vesk_free(entry->name);
  vesk_free(entry);
}

// The device's disk as it reads now (every handle of it shares it).
vesk::disk_stamp entry_stamp(const loopback_entry *entry)
{
  vesk_disk disk{};
  disk.dev = &vesk_loopback_dev;
  disk.id = entry->id;
  return vesk::disk_stamp(&disk);
}

// Opens the device's file (again) on the device under it, and notes the
// generation it was opened under. The disk reads the file's disk through a
// file system, which may serve its bytes from what it kept without reading
// that disk: the disk core is told what lies under this one, so that a
// write there reaches it.
int open_file(loopback_entry *entry)
{
  vesk::busy_scope busy(entry->held, &nesting);
  if (busy.error())
    return busy.error();
  if (entry->file) {
    vesk_error_push();
    vesk_file_close_on(entry->file);
    vesk_error_pop();
    entry->file = nullptr;
  }
  vesk_file *file = vesk_file_open_on(entry->under, entry->path);
  if (!file)
    return vesk_errno ? vesk_errno
                      : vesk_error(vesk_err_not_found, "cannot open `%s'", entry->path);
  if (entry->under->disk)
    vesk_disk_stack(VESK_DISK_DEVICE_LOOPBACK_ID, entry->id, entry->under->disk);
  entry->file = file;
  entry->opened_under = entry_stamp(entry);
  // The last sector of a file that is no whole number of sectors reads
  // with zeros past its end, which are not the device's.
  vesk_disk_set_bytes(VESK_DISK_DEVICE_LOOPBACK_ID, entry->id,
                      file->size == (vesk_off_t) -1 ? UINT64_MAX : (uint64_t) file->size);
  return 0;
}

// The device's file as a new device would open it now: opened anew when
// the bytes under it changed since it was opened, on the partition it was
// made over if that is still where it was. A file that cannot be opened
// again fails with what the device is called.
int current_file(loopback_entry *entry)
{
  // The file's own stamp too: a change under the device while its file
  // was being opened leaves the file behind the device's stamp.
  if (entry->file && entry->opened_under.holds(entry_stamp(entry))
      && vesk::disk_stamp::open_file_holds(entry->file)) [[likely]]
    return 0;
  int err = entry->held.check();
  if (err == 0 && open_file(entry) == 0)
    return 0;
  if (err != 0 && entry->file) {
    // Never read again through what the partition held before.
    vesk_error_push();
    vesk_file_close_on(entry->file);
    vesk_error_pop();
    entry->file = nullptr;
  }
  return err != 0 ? err : entry->held.fail();
}

uint64_t sectors_of(const vesk_file *file)
{
  vesk_off_t size = file->size;
  return size == (vesk_off_t) -1
             ? VESK_DISK_SIZE_UNKNOWN
             : ((uint64_t) size + VESK_DISK_SECTOR_SIZE - 1) >> VESK_DISK_SECTOR_BITS;
}

loopback_entry *find_entry(const char *name)
{
  for (loopback_entry *e = entries; e; e = e->next)
    if (vesk_strcmp(e->name, name) == 0)
      return e;
  return nullptr;
}

int delete_loopback(const char *name)
{
  for (loopback_entry **link = &entries; *link; link = &(*link)->next) {
    loopback_entry *entry = *link;
    if (vesk_strcmp(entry->name, name) != 0)
      continue;
    *link = entry->next;
    entry->next = nullptr;
    if (entry->open_handles == 0) {
      // Closing the file may clear an error the caller wants kept.
      vesk_error_push();
      free_entry(entry);
      vesk_error_pop();
    } else {
      entry->deleted = true;
    }
    return 0;
  }
  return vesk_error(vesk_err_device_unusable, "device not found");
}

enum { opt_delete };

const vesk_arg_desc options[] = {
    {"delete", 'd', 0, "Delete the specified loopback drive.", nullptr, vesk_argk_none},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

int vesk_cmd_loopback(vesk_extcmd_invocation *ctxt, int argc, char **args)
{
  if (argc < 1)
    return vesk_error(vesk_err_invalid_arg, "device name required");
  if (ctxt->state[opt_delete].set)
    return delete_loopback(args[0]);
  if (argc < 2)
    return vesk_error(vesk_err_invalid_arg, "filename expected");
  if (find_entry(args[0]))
    return vesk_error(vesk_err_invalid_arg, "device name already exists");

  // The name keeps its device: a name without one is on the root device
  // of now, and opening it anew must find the same file.
  vesk_unique_ptr<char> path;
  if (args[1][0] == '(') {
    path.reset(vesk_strdup(args[1]));
  } else {
    const char *root = vesk_env_get("root");
    if (!root || !*root)
      return vesk_error(vesk_err_device_unusable, "variable `%s' isn't set", "root");
    path.reset(vesk_xasprintf("(%s)%s", root, args[1]));
  }
  if (!path)
    return vesk_errno;
  vesk_unique_ptr<char> device_name(vesk_file_get_device_name(path.get()));
  if (!device_name)
    return vesk_errno;
  auto *entry = static_cast<loopback_entry *>(vesk_zalloc(sizeof(loopback_entry)));
  char *name = entry ? vesk_strdup(args[0]) : nullptr;
  if (!name) {
    vesk_free(entry);
    return vesk_errno;
  }
  entry->name = name;
  entry->path = path.release();
  // A device that could not be made takes no number.
  entry->id = next_id;
  entry->under = vesk_device_open(device_name.get());
  int err = entry->under ? entry->held.watch(entry->under->disk,
                                             entry->under->disk ? entry->under->disk->partition
                                                                : nullptr,
                                             "loopback `%s'", name)
                         : vesk_errno;
  if (err == 0)
    err = open_file(entry);
  if (err != 0) {
    vesk_error_push();
    free_entry(entry);
    vesk_error_pop();
    return err;
  }
  next_id++;
  entry->next = entries;
  entries = entry;
  return 0;
}

int vesk_loopback_iterate(vesk_disk_dev_iterate_hook_t hook, void *hook_data, int pull)
{
  if (pull != VESK_DISK_PULL_NONE)
    return 0;
  for (loopback_entry *e = entries; e; e = e->next)
    if (hook(e->name, hook_data))
      return 1;
  return 0;
}

int vesk_loopback_open(const char *name, vesk_disk *disk)
{
  loopback_entry *entry = find_entry(name);
  if (!entry)
    return vesk_error(vesk_err_no_device, "can't open device");
  if (entry->held.busy())
    return vesk::busy_scope(entry->held).error();
  if (int err = current_file(entry))
    return vesk::open_refusal(err);
  disk->sector_count = sectors_of(entry->file);
  disk->transfer_limit = 0x4000;
  disk->id = entry->id;
  disk->data = entry;
  entry->open_handles++;
  return 0;
}

void vesk_loopback_close(vesk_disk *disk)
{
  auto *entry = static_cast<loopback_entry *>(disk->data);
  if (--entry->open_handles == 0 && entry->deleted) {
    vesk_error_push();
    free_entry(entry);
    vesk_error_pop();
  }
}

int vesk_loopback_read(vesk_disk *disk, vesk_disk_addr_t sector, size_t count, char *buf)
{
  auto *entry = static_cast<loopback_entry *>(disk->data);
  if (entry->held.busy())
    return vesk::busy_scope(entry->held).error();
  if (int err = current_file(entry))
    return err;
  vesk::busy_scope busy(entry->held, &nesting);
  if (busy.error())
    return busy.error();
  vesk_file *file = entry->file;
  // A handle opened before the file was opened anew takes its new size
  // (for its next reads: the disk core checked this one against the old),
  // and past the new end fails as a new handle would.
  disk->sector_count = sectors_of(file);
  if (count > (UINT64_MAX >> VESK_DISK_SECTOR_BITS)
      || sector > (UINT64_MAX >> VESK_DISK_SECTOR_BITS) - count
      || (disk->sector_count != VESK_DISK_SIZE_UNKNOWN && sector + count > disk->sector_count))
    return vesk_error(vesk_err_range, "attempt to read or write outside of disk `%s'", disk->name);
  const uint64_t pos = sector << VESK_DISK_SECTOR_BITS;
  const size_t want = count << VESK_DISK_SECTOR_BITS;
  // Past the file's end (the last partial sector) the disk reads zeros.
  size_t have = want;
  if (file->size != (vesk_off_t) -1)
    have = pos >= (uint64_t) file->size ? 0
           : (uint64_t) file->size - pos < want ? (size_t) ((uint64_t) file->size - pos)
                                                : want;
  size_t done = 0;
  if (have > 0) {
    if (vesk_file_seek(file, pos) == (vesk_off_t) -1)
      return vesk_errno;
    while (done < have) {
      vesk_ssize_t n = vesk_file_read(file, buf + done, have - done);
      if (n < 0 || vesk_errno)
        return vesk_errno ? vesk_errno
                          : vesk_error(vesk_err_read_failed, "cannot read `%s'", file->name);
      if (n == 0)
        break;
      done += (size_t) n;
    }
    // A file of unknown size ends where its reads do; one of known size
    // that ends early has lost bytes, and zeros would hide that.
    if (done < have && file->size != (vesk_off_t) -1)
      return vesk_error(vesk_err_read_failed, "`%s' ended after %llu of its %llu bytes",
                        file->name, (unsigned long long) (pos + done),
                        (unsigned long long) file->size);
  }
  vesk_memset(buf + done, 0, want - done);
  return 0;
}

int vesk_loopback_write(vesk_disk *, vesk_disk_addr_t, size_t, const char *)
{
  return vesk_error(vesk_err_unsupported, "loopback write is not supported");
}

vesk_disk_dev vesk_loopback_dev = {
    "loopback",           VESK_DISK_DEVICE_LOOPBACK_ID, vesk_loopback_iterate, vesk_loopback_open,
    vesk_loopback_close,  vesk_loopback_read,           vesk_loopback_write,   nullptr,
    nullptr,              nullptr,
};

}  // namespace

extern "C" {

void vesk_loopback_init(void)
{
  loopback_cmd = vesk_register_extcmd("loopback", vesk_cmd_loopback, 0, "[-d] DEVICENAME FILE.",
                                      "Make a virtual drive from a file.", options);
  vesk_disk_dev_register(&vesk_loopback_dev);
}

void vesk_loopback_fini(void)
{
  if (loopback_cmd)
    vesk_unregister_extcmd(loopback_cmd);
  loopback_cmd = nullptr;
  vesk_disk_dev_unregister(&vesk_loopback_dev);
}

}
