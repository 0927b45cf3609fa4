// Listings and lookups of archive drivers (cpio, CBFS) over the archive
// walker (<vesk/archelp.h>), which knows an archive only as a stream of
// entries read from its start. A caller that opens the entries of a
// listing one after another (ls -l does) would make every lookup read the
// archive from its start, and the whole listing quadratic. So a lookup
// starts where the last lookup in the same archive found its name, with
// the shared resume hint (lookup_hint.h), wrapping round to the start.
//
// Where it starts must not change what it finds. The walker takes the
// first entry of the name sought, after following any symbolic link on
// its way: a search that starts further on finds the same entry only if
// the name is stored once and no link stands on its path. Which names are
// stored more than once, and which entries are links, a listing learns as
// it reads the whole archive from its start; a lookup uses the hint only
// for a name that the last whole listing of the archive showed to be safe
// (ls -l lists before it opens). Every other lookup is the walker's own.
//
// A driver lends its cursor, its walker operations, and two more: one
// that sets the cursor so that the next find_file reads the entry at a
// position (0: the first), and one that tells the entry the last
// find_file read as the hint sees it (its position, where the next one
// starts, a fingerprint of its header and name).
#ifndef VESK_FS_ARCHIVE_LOOKUP_H
#define VESK_FS_ARCHIVE_LOOKUP_H 1

#include <vesk/archelp.h>
#include <vesk/disk.h>
#include <vesk/fs.h>

#include "lookup_hint.h"

#include <cstdint>

#pragma GCC visibility push(hidden)

namespace vesk_fs_internal {

struct archive_cursor {
  struct vesk_archelp_data *data;
  struct vesk_archelp_ops *ops;
  const char *driver;  // also the debug class of the hint's lines
  const struct vesk_disk *disk;
  void (*seek)(struct vesk_archelp_data *data, uint64_t position);
  hint_entry (*last)(struct vesk_archelp_data *data);
};

// vesk_archelp_dir, learning on the way which lookups may resume.
int archive_dir(const archive_cursor &c, const char *path, vesk_fs_dir_hook_t hook,
                void *hook_data);

// vesk_archelp_open: leaves the cursor on the entry named `path`.
int archive_open(const archive_cursor &c, const char *path);

// Drops what listings learnt of the archives of one driver (at its
// module's fini), or of all.
void forget_archives(const char *driver = nullptr);

}  // namespace vesk_fs_internal

#pragma GCC visibility pop

#endif
