// Listings and lookups of archive drivers (cpio, CBFS) over the archive
// walker (<vesk/archelp.h>), which knows an archive only as a stream of
// entries read from its start. A caller that opens the entries of a
// listing one after another (ls -l does, from inside the listing) would
// make every lookup read the archive from its start, and the whole
// listing quadratic.
//
// So what reads an archive from its start (a listing, or a lookup) notes
// where each name stands, as long as it reads on from where the notes
// end: the notes cover the archive's first entries, without a gap, and
// stay for later operations on the same archive (a few archives at once,
// as lookup hints do). A lookup then
// - of a name the notes hold, reads the entry where its first record
//   stands: the walker takes the first record of a name;
// - of a name they do not hold, reads on from where the notes end (and
//   notes what it reads), which is where a walk from the start would
//   find it too;
// and hands the lookup to the walker whenever a symbolic link stands on
// the name's path before the name (the walker follows it and starts
// over), or the entry read is not what the notes said.
//
// A driver lends its cursor, its walker operations, and two more: one
// that sets the cursor so that the next find_file starts reading at a
// position (0: the archive's first entry), and one that tells where the
// last find_file started reading and where the entry after it begins.
#ifndef VESK_FS_ARCHIVE_LOOKUP_H
#define VESK_FS_ARCHIVE_LOOKUP_H 1

#include <vesk/archelp.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include "driver_shell.h"

#include <cstdint>

#pragma GCC visibility push(hidden)

namespace vesk_fs_internal {

// Where an entry stands: a find_file started at `position` reads it;
// `next` is where the next find_file starts.
struct archive_place {
  uint64_t position;
  uint64_t next;
};

struct archive_cursor {
  struct vesk_archelp_data *data;
  struct vesk_archelp_ops *ops;
  const char *driver;  // also the debug class
  const struct vesk_disk *disk;
  void (*seek)(struct vesk_archelp_data *data, uint64_t position);
  archive_place (*last)(struct vesk_archelp_data *data);
};

// vesk_archelp_dir, noting where the names stand.
int archive_dir(const archive_cursor &c, const char *path, vesk_fs_dir_hook_t hook,
                void *hook_data);

// vesk_archelp_open: leaves the cursor on the entry named `path`.
int archive_open(const archive_cursor &c, const char *path);

// Drops the notes of one driver's archives (at its module's fini), or all.
void forget_archives(const char *driver = nullptr);

// What the cursor of an archive driver starts with: where the data of the
// entry it stands on lie, and the path a listing walks.
struct archive_entry {
  struct vesk_disk *disk;
  uint64_t data_at;
  uint64_t data_size;
  const char *dir_path;
};

// An archive driver on the driver shell: its volume is its cursor (a
// struct beginning with archive_entry), which is also the node the walk
// finds. D gives mount(device) and walker(cursor), and may give
// found(cursor), what an open does once the walker stands on the entry.
template <class D> struct archive_shell;

template <class D, class C = typename D::volume>
constexpr shell_hooks<C, C> archive_hooks = {
  .name = "archive",  // the records are the drivers' own: archive_shell::record
  .row = D::row,
  .mount = D::mount,
  // A listing is one walk of the archive, which finds the directory on
  // the way: find only notes the path for it.
  .find = [](C *c, const char *path, int kind, C **node) -> int {
    *node = c;
    if (kind == vesk_fshelp_kind_dir) {
      c->dir_path = path;
      return vesk_err_success;
    }
    int err = archive_open(D::walker(c), path);
    return err ? err : D::found(c);
  },
  .free_node = node_in_volume,  // the cursor, which is the volume
  .list = [](C *c, C *, vesk_fs_dir_hook_t hook, void *hook_data) {
    archive_dir(D::walker(c), c->dir_path, hook, hook_data);
  },
  .open_found = [](C *c, C *, struct vesk_file *file) -> int {
    file->size = c->data_size;
    return vesk_err_success;
  },
  // The entry's data lie as they are on the disk.
  .read = [](C *c, C *, struct vesk_file *file, char *buf, size_t len) -> vesk_ssize_t {
    archive_entry *e = c;
    e->disk->read_notify = file->read_notify;
    e->disk->read_notify_data = file->read_notify_data;
    int err = vesk_disk_read(e->disk, 0, e->data_at + file->offset, len, buf);
    e->disk->read_notify = nullptr;
    return err ? -1 : (vesk_ssize_t) len;
  },
};

template <class D> struct archive_shell {
  static int found(auto *) { return vesk_err_success; }

  static int dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
                 void *hook_data)
  {
    return shell<archive_hooks<D>>::dir(device, path, hook, hook_data);
  }
  static int open(struct vesk_file *file, const char *path)
  {
    return shell<archive_hooks<D>>::open(file, path);
  }
  static vesk_ssize_t read(struct vesk_file *file, char *buf, size_t len)
  {
    return shell<archive_hooks<D>>::read(file, buf, len);
  }
  // Returns the error state, as the archive drivers always have.
  static int close(struct vesk_file *file)
  {
    shell<archive_hooks<D>>::close(file);
    return vesk_errno;
  }

  // The record of an archive driver named `name`, and its module's init
  // and fini (which forgets the notes of its archives).
  static constexpr struct vesk_fs record(const char *name)
  {
    return {nullptr, nullptr, name,    dir,     open,    read, close,
            nullptr, nullptr, nullptr, nullptr, 0,       0};
  }
  static void start(struct vesk_fs *fs) { vesk_fs_register(fs); }
  static void stop(struct vesk_fs *fs)
  {
    vesk_fs_unregister(fs);
    forget_archives(fs->name);
  }
};

}  // namespace vesk_fs_internal

#pragma GCC visibility pop

#endif
