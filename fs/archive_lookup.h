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
#include <vesk/fs.h>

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

}  // namespace vesk_fs_internal

#pragma GCC visibility pop

#endif
