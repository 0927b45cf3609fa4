// Listings and lookups of archive drivers (tar, cpio, CBFS) over the
// archive walker (<vesk/archelp.h>), which knows an archive only as a
// stream of entries read from its start. A caller that opens the entries
// of a listing one after another (ls -l does, from inside the listing)
// would make every lookup read the archive from its start, and the whole
// listing quadratic.
//
// A name may be stored more than once (tar -r appends a newer copy), and
// the copy that stands is the last one, as unpacking leaves it (in the
// archives of firmware, the first: D::last_copy says which): so a lookup
// must know the archive to its end before it knows where its name stands.
//
// So what reads an archive from its start (a listing, or a lookup) notes
// where each name stands, as long as it reads on from where the notes
// end: the notes cover the archive's first entries, without a gap, and
// stay for later operations on the same archive (a few archives at once,
// as lookup hints do). A lookup then
// - once the notes hold the whole archive (or where the first copy
//   stands, the name), reads the entry where the copy of its name that
//   stands lies, or fails without reading;
// - else reads on from where the notes end (and notes what it reads) to
//   the archive's end (or to the name), where a walk from the start
//   would go too;
// and hands the lookup to the walker whenever a copy of a name on its
// path is a link (the walker follows the copy that stands and starts
// over), or the entry read is not what the notes said.
//
// A listing reports its children once the walk has read the whole
// archive (a later copy may change a child's kind and time); the notes
// keep the last listings too, so that the probe, which lists the root at
// every open and stops at the first child, does not read the archive each
// time, and a lookup of a child of a kept listing (ls -l opens each from
// inside the listing) goes where the listing found the copy of its name
// that stands, wherever the notes end. The notes hold a bounded number of
// names (those past a table's cap in a more compact form, so that an
// archive of millions of names is still known whole): past them a lookup
// reads the archive once from its start.
//
// A walk reads the headers in windows past the sector cache
// (archive_read); a lookup that goes straight to a header reads it
// through the cache, which keeps the headers around it for the next.
//
// Notes belong to the disk they were read from: each operation first
// checks that it is the same disk (its driver and id) and that nothing was
// written to it or under it since, nor was it dropped (its write
// generation, vesk_disk_generation: see kern/disk_stamp.h), and drops
// notes that no longer match it.
//
// A driver's cursor begins with an archive_entry: its find_file starts
// reading at next_at, sets entry_at to where it started and next_at to
// where the entry after it begins, so that each entry read on starts where
// the one before it ended (records it passes over, such as a name it does
// not hand out, belong to the entry after them). The notes rely on that:
// they cover the archive without a gap. Every entry is checked against it
// as it is read (next_entry): one that does not start where the cursor
// stood makes the notes of that archive give way, and its lookups go to
// the walker, which reads the archive from its start, never answer from
// notes with a hole. Positions in the notes count from the archive's
// first entry (origin), wherever the archive lies on the disk.
//
// An archive cut short (the disk ends before the archive does, so that a
// find_file fails with error 11, a read past the disk's end) reads as
// tar -x, bsdtar -x and cpio -idu unpack it: what lies before the cut, and
// then a failure naming the cut (archive_cut), since the part lost may
// have held a later copy of any name. A listing lists the children met
// before the cut, then fails; a lookup of a name not met before it fails.
// An open of an entry whose data lie wholly before the cut succeeds, and
// the read that reaches the data's end hands out its bytes and leaves the
// error state set naming the cut (so cat writes the file, then fails);
// one whose data the cut took, or that has no bytes (no read reaches an
// end of none), fails at the open. Where a name stored twice stands as
// its first copy (D::last_copy false), the part lost cannot change what a
// lookup found before it: it reads with no error. The notes keep that the
// archive ends at a cut, and so do the listings kept.
//
// An entry whose data carry a sum of their bytes (newc's crc form: the
// driver sets `summed` and `sum`) is checked when a read reaches the
// data's end (archive_read_data): a sum that does not match fails that
// read, naming the file.
//
// Some archives store the data of a file with several names once, with
// one of its names (newc: GNU cpio with the last, other writers with the
// first), and the other names have none of their own. find_file says
// which file such an entry is of, and whether it carries the data or
// borrows them; an open of an entry that borrows reads those of the first
// entry of its file after it that carries them, else of the nearest
// before it (none: it is empty), as unpacking links the names: so a group
// of names appended again reads the data appended with it. The notes keep
// where the entries that carry such data lie, by their file, so that an
// open goes straight there: for as many entries as names, and on past
// where the names' notes end (ls -l opens the children of a kept listing
// there too); where they end before the archive does, an open reads on
// from their end. Where no entry after it carries them and the archive is
// cut, the open fails naming the cut: they may lie in the part lost.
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

// Whether an entry carries the data of its file, which other entries
// share, or borrows them (see above).
enum class archive_share : uint8_t { none, carries, borrows };

// What the cursor of an archive driver starts with: where the last entry
// read and the next one stand, where the data of the entry it stands on
// lie (byte offsets on the disk), and the path a listing walks.
struct archive_entry {
  struct vesk_disk *disk;
  uint64_t origin;    // where the archive's first entry starts
  uint64_t entry_at;  // where the last find_file started reading
  uint64_t next_at;   // where the next find_file starts (origin after mount)
  uint64_t data_at;
  uint64_t data_size;
  // The entry find_file read last shares its file's data with other
  // entries of the file (the driver's identity of the file: device and
  // inode numbers): it carries them, or borrows them.
  archive_share share;
  uint64_t file[2];
  // The entry find_file read last is a device node, a FIFO or a socket:
  // no bytes to read, so an open of its name fails.
  bool special;
  // Its data carry the sum of their bytes (modulo 2^32), sum.
  bool summed;
  uint32_t sum;
  // The archive as this operation read it ends at a cut (see above).
  bool cut;
  // What a read of an open entry's data summed so far: the bytes up to
  // summed_to, in order from the start.
  uint32_t running;
  uint64_t summed_to;
  const char *dir_path;
  // The time of the entry find_file read last, whole: the walker's time
  // has 32 bits, and a listing shows this one instead.
  int64_t mtime;
  // The bytes of the disk at window_at read last for headers (see
  // archive_read): window_len of them, valid within one listing or
  // lookup, while a walk reads the headers one after the other
  // (`walking`).
  bool walking;
  uint8_t *window;
  uint64_t window_at;
  size_t window_len;
};

// Reads len bytes at `at` of the disk for a driver's headers: while a
// walk reads them one after the other, a small read comes from a window
// of a cache block's size read straight from the disk (past the sector
// cache), so a walk over the headers of an archive pulls none of the data
// between them through the cache (a cache block filled for each header
// would cost more than the bytes read), and the headers of small members
// lie in one window. Other reads (a lookup that goes straight to a
// header: the cache keeps the headers around it for the next) go to
// vesk_disk_read. Returns an error code.
int archive_read(archive_entry *e, uint64_t at, size_t len, void *buf);

// Forgets the window (at the start of each operation: the disk may have
// changed since), or frees it.
void archive_forget_window(archive_entry *e);
void archive_free_window(archive_entry *e);

// Reads len bytes of the data of the entry an open stands on at the
// file's offset; the read that reaches the data's end checks their sum
// and, past a cut, leaves the cut's failure set (see above). Returns len,
// or -1.
vesk_ssize_t archive_read_data(archive_entry *e, struct vesk_file *file, char *buf, size_t len);

// The bytes of an open entry's data, as they lie on the disk (the file's
// read hook told of every sector read).
inline int archive_read_bytes(archive_entry *e, struct vesk_file *file, char *buf, size_t len)
{
  e->disk->read_notify = file->read_notify;
  e->disk->read_notify_data = file->read_notify_data;
  const int err = vesk_disk_read(e->disk, 0, e->data_at + file->offset, len, buf);
  e->disk->read_notify = nullptr;
  return err;
}

// The failure of an operation on an archive cut short (error 11), naming
// where the disk ends. Returns the error code.
int archive_cut(const archive_entry &e);

// The walker's rewind for every archive driver: back to the first entry.
int archive_rewind(struct vesk_archelp_data *data);

// A driver's cursor with its walker operations; the driver's name is
// also the debug class.
struct archive_cursor {
  archive_entry *entry;
  struct vesk_archelp_ops *ops;
  const char *driver;
  bool last_copy;  // a name stored twice is its last copy, else its first
};

// vesk_archelp_dir, noting where the names stand.
int archive_dir(const archive_cursor &c, const char *path, vesk_fs_dir_hook_t hook,
                void *hook_data);

// vesk_archelp_open: leaves the cursor on the entry named `path`, with
// the data it reads (those it borrows, when it does).
int archive_open(const archive_cursor &c, const char *path);

// Drops the notes of one driver's archives (at its module's fini), or all.
void forget_archives(const char *driver = nullptr);

// Sets the number of names noted per archive at most (0: the default, a
// test sets fewer), dropping every archive's notes.
void archive_notes_cap(size_t names);

// An archive driver on the driver shell: its volume is its cursor C (a
// struct beginning with archive_entry), which is also the node the walk
// finds. D gives its `name`, `row`, its walker operations `ops` (rewind
// being archive_rewind) and mount(device), and may give found(cursor),
// what an open does once the walker stands on the entry, and last_copy.
template <class D, class C> struct archive_shell;

template <class D, class C> archive_cursor archive_walker(C *c)
{
  return {c, &D::ops, D::name, D::last_copy};
}

template <class D, class C>
constexpr shell_hooks<C, C> archive_hooks = {
  .name = "archive",  // the records are the drivers' own: archive_shell::record
  .row = D::row,
  .mount = D::mount,
  .unmount = [](C *c) {
    archive_free_window(c);
    vesk_free(c);
  },
  // A listing is one walk of the archive, which finds the directory on
  // the way: find only notes the path for it.
  .find = [](C *c, const char *path, int kind, C **node) -> int {
    *node = c;
    if (kind == vesk_fshelp_kind_dir) {
      c->dir_path = path;
      return vesk_err_success;
    }
    if (int err = archive_open(archive_walker<D>(c), path))
      return err;
    if (c->special)
      return vesk_not_regular_file(path);
    return D::found(c);
  },
  .free_node = node_in_volume,  // the cursor, which is the volume
  .list = [](C *c, C *, vesk_fs_dir_hook_t hook, void *hook_data) {
    archive_dir(archive_walker<D>(c), c->dir_path, hook, hook_data);
  },
  .open_found = [](C *c, C *, struct vesk_file *file) -> int {
    file->size = c->data_size;
    c->running = 0;
    c->summed_to = 0;
    return vesk_err_success;
  },
  // The entry's data lie as they are on the disk.
  .read = [](C *c, C *, struct vesk_file *file, char *buf, size_t len) -> vesk_ssize_t {
    // Most entries carry no sum and lie before any cut: their bytes are
    // the disk's, read here without a call (a read a byte at a time pays
    // for every instruction on this path).
    archive_entry *e = c;
    if (e->summed || e->cut) [[unlikely]]
      return archive_read_data(e, file, buf, len);
    return archive_read_bytes(e, file, buf, len) ? -1 : (vesk_ssize_t) len;
  },
};

template <class D, class C> struct archive_shell {
  // (shell<archive_hooks<D, C>> is named only inside the functions: D is
  // not yet complete where this class is.)
  static int found(auto *) { return vesk_err_success; }
  // A name stored twice reads as its last copy: archivers append newer
  // copies, and unpacking leaves the last.
  static constexpr bool last_copy = true;

  static int dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
                 void *hook_data)
  {
    return shell<archive_hooks<D, C>>::dir(device, path, hook, hook_data);
  }
  static int open(struct vesk_file *file, const char *path)
  {
    return shell<archive_hooks<D, C>>::open(file, path);
  }
  static vesk_ssize_t read(struct vesk_file *file, char *buf, size_t len)
  {
    return shell<archive_hooks<D, C>>::read(file, buf, len);
  }
  // Returns the error state, as the archive drivers always have (a read
  // that reached the end of an entry before a cut left it set).
  static int close(struct vesk_file *file)
  {
    shell<archive_hooks<D, C>>::close(file);
    return vesk_errno;
  }

  // The record of the archive driver (named D::name unless a name is
  // given), and its module's init and fini (which forgets the notes of its
  // archives).
  static constexpr struct vesk_fs record(const char *name = D::name)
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
