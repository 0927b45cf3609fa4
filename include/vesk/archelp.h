/* Archive walker: directory listings and file lookups over a flat stream of
   entries with full path names (cpio, tar, firmware flash archives). A
   driver supplies a cursor over its entries and the operations below; the
   walker never reads the disk itself.

   Every name is brought to a canonical form before it is compared: runs of
   '/' count as one, leading ones are dropped, "." components are dropped and
   ".." removes the component before it (or is dropped at the start), so no
   name and no link target ever leads outside the archive. */
#ifndef VESK_ARCHELP_H
#define VESK_ARCHELP_H 1

#include <vesk/types.h>
#include <vesk/fs.h>

VESK_BEGIN_DECLS

/* Mode bits of an entry. */
#define VESK_ARCHELP_ATTR_TYPE 0160000u
#define VESK_ARCHELP_ATTR_FILE 0100000u
#define VESK_ARCHELP_ATTR_DIR 0040000u
#define VESK_ARCHELP_ATTR_LNK 0120000u
/* With the link type: a hard link. Its target names an entry stored
   before it, and means the copy of that name stored before the link (a
   later copy replaced the name, not the file the link shares). */
#define VESK_ARCHELP_ATTR_HARDLINK 0x40000000u
/* The entry has no modification time. */
#define VESK_ARCHELP_ATTR_NOTIME 0x80000000u
/* The stream has ended (no name is returned with it). */
#define VESK_ARCHELP_ATTR_END 0xffffffffu

/* The driver's own cursor, passed through unchanged. */
struct vesk_archelp_data;

struct vesk_archelp_ops {
  /* Advances to the next entry: its name as a new text (the walker frees
     it), its time (Unix seconds) and its mode; mode VESK_ARCHELP_ATTR_END at
     the end of the stream. */
  int (*find_file)(struct vesk_archelp_data *data, char **name, int32_t *mtime, uint32_t *mode);
  /* Target of the current entry (a symbolic link) as a new text, or null
     with vesk_errno set. May be null when the format has no links. */
  char *(*resolve_link)(struct vesk_archelp_data *data);
  /* Restarts the stream at its first entry. */
  int (*rewind)(struct vesk_archelp_data *data);
};

/* A name stored more than once is its first copy, in listings, in lookups
   and where it lies on the way to another name (the tar and cpio drivers
   take the last, as unpacking leaves it).

   Lists the directory `path` (absolute); the hook gets every child, once
   the stream has ended, and a non-zero hook result ends the listing.
   Returns vesk_errno. */
VESK_EXPORT int vesk_archelp_dir(struct vesk_archelp_data *data, struct vesk_archelp_ops *ops,
                                 const char *path, vesk_fs_dir_hook_t hook, void *hook_data);

/* Leaves the stream on the entry named `path` (absolute), following links
   on the way; error 5 when the stream holds no such entry. */
VESK_EXPORT int vesk_archelp_open(struct vesk_archelp_data *data, struct vesk_archelp_ops *ops,
                                  const char *path);

VESK_END_DECLS

#endif
