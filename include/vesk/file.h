/* Files: a name made of a device in parentheses and a path, opened through
   the file-system probe (or read as a block list), then offered to the
   file-filter slots. */
#ifndef VESK_FILE_H
#define VESK_FILE_H 1

#include <vesk/types.h>
#include <vesk/err.h>
#include <vesk/disk.h>

VESK_BEGIN_DECLS

struct vesk_device;
struct vesk_fs;

/* What an open file's reads rely on: the disk it was opened over (its
   driver and id) and that disk's write generation then (vesk_disk_generation;
   kern/disk_stamp.h keeps the rule). */
struct vesk_file_stamp {
  uint64_t disk_id;
  uint64_t generation;
  uint32_t driver_id;
  uint32_t held; /* 0: the file follows no disk's bytes */
};

struct vesk_file {
  char *name; /* the full name the file was opened by */
  /* A filter's wrapper holds the device of the file it wraps; its close
     clears this field (and the name) after closing the inner file. */
  struct vesk_device *device;
  struct vesk_fs *fs;
  vesk_off_t offset;
  vesk_off_t progress_start; /* where vesk_file_read installed the progress hook */
  /* Room for a progress reporter. */
  uint64_t progress_stamp_ms;
  uint64_t progress_stamp_offset;
  uint64_t speed_estimate;
  vesk_off_t size; /* all-ones when not known */
  int slow_seek;   /* 1 when seeking is expensive (decompressing wrappers) */
  void *data;      /* the driver's */
  /* Disk-level read notification that drivers pass to the disk handle
     while they read for this file. */
  vesk_disk_read_hook_t read_notify;
  void *read_notify_data;
  /* Set by the file layer on a file it opens on a disk, and on a wrapper
     of it (a filter's, the buffered reader's); zero on a block list
     (which names sectors and learns nothing from their bytes) and on a
     record made otherwise. Once the disk changed (a write to it or under
     it, a drop), what the driver learnt at open (the size too) may no
     longer be the file's: vesk_file_read then fails with error 6, "file
     `NAME' changed under the open handle", before it looks at the offset
     or the size, and a new open reads the file as it is now. */
  struct vesk_file_stamp opened_under;
};
typedef struct vesk_file *vesk_file_t;

/* Open type: the low bits name the purpose of the open (passed to the
   filters untouched); vesk_file_raw asks that no filter change the file. */
enum {
  vesk_file_type_mask = 0xffff,
  vesk_file_raw = 0x20000
};

/* A filter returns a new file wrapping the given one, the same file when it
   does not apply (after clearing the error and seeking back to 0), or null
   on failure, leaving the given file open. */
typedef struct vesk_file *(*vesk_file_filter_t)(struct vesk_file *file, unsigned type);

enum vesk_file_filter_slot {
  vesk_file_filter_gzio = 1,
  vesk_file_filter_xzio = 2,
  vesk_file_filter_lzopio = 3,
  vesk_file_filter_count = 4
};
extern VESK_EXPORT vesk_file_filter_t vesk_file_filters[vesk_file_filter_count];

static inline void vesk_file_filter_register(enum vesk_file_filter_slot slot,
                                             vesk_file_filter_t filter)
{
  vesk_file_filters[slot] = filter;
}

static inline void vesk_file_filter_unregister(enum vesk_file_filter_slot slot)
{
  vesk_file_filters[slot] = 0;
}

/* Installed by vesk_file_read as the read notification of files without
   one. Set by no module. */
extern VESK_EXPORT vesk_disk_read_hook_t vesk_file_progress_hook;
/* Defined for host programs; used by no code of the libraries. */
extern VESK_EXPORT void (*vesk_vesknet_fini)(void);

/* Copy of the text between '(' and the first ')', or null (without error
   when the name has no device part). */
VESK_EXPORT char *vesk_file_get_device_name(const char *name);
VESK_EXPORT struct vesk_file *vesk_file_open(const char *name, unsigned type);
/* Opens the file `name` names on `device`, an open device, raw (no filter
   is offered it): as vesk_file_open opens it on the device its device part
   names now, which `device` need not be (its name may have been freed and
   taken by another device since it was opened). The file reads the device
   but does not hold it: the caller keeps it open while the file is open,
   and closes the file with vesk_file_close_on, which leaves the device
   open. For what must read one disk for its whole life, whatever its name
   comes to mean. */
VESK_EXPORT struct vesk_file *vesk_file_open_on(struct vesk_device *device, const char *name);
VESK_EXPORT int vesk_file_close_on(struct vesk_file *file);
VESK_EXPORT vesk_ssize_t vesk_file_read(struct vesk_file *file, void *buf, size_t length);
/* Previous offset, or -1 with error 11 beyond the size. */
VESK_EXPORT vesk_off_t vesk_file_seek(struct vesk_file *file, vesk_off_t offset);
VESK_EXPORT int vesk_file_close(struct vesk_file *file);

static inline vesk_off_t vesk_file_size(const struct vesk_file *file)
{
  return file->size;
}

static inline vesk_off_t vesk_file_tell(const struct vesk_file *file)
{
  return file->offset;
}

VESK_END_DECLS

#endif
