/* Host files for the host tools: descriptors with whole-length reads and
   writes, syncs a program can switch off, sizes of files and block devices,
   file-kind tests, temporary files and directories, and the path of a host
   file relative to the root of the file system that holds it.

   Failures a tool cannot go on after (a size that cannot be examined, a
   temporary name that cannot be made, a path that cannot be resolved) are
   the operation's error: all ones or null with the error state set (error
   29 with the host's text, or 3 when memory runs out); the others return
   the host's indication (-1, 0 or null) and leave errno for
   vesk_util_fd_strerror. Texts returned are the caller's (vesk_free or
   free). */
#ifndef VESK_HOSTFILE_H
#define VESK_HOSTFILE_H 1

#include <stdio.h>
#include <vesk/types.h>
#include <vesk/hostdev.h> /* the host program services these call by name */

VESK_BEGIN_DECLS

typedef int vesk_util_fd_t;

/* Opens with close-on-exec and large-file added; created files get 0644. */
VESK_EXPORT vesk_util_fd_t vesk_util_fd_open(const char *path, int flags);
VESK_EXPORT int vesk_util_fd_close(vesk_util_fd_t fd);
/* 0 when the absolute seek lands exactly at off, else -1. */
VESK_EXPORT int vesk_util_fd_seek(vesk_util_fd_t fd, uint64_t off);
/* Loop until len bytes are done, retrying interrupted calls. A short count
   means end of file; -1 an error (errno kept). */
VESK_EXPORT vesk_ssize_t vesk_util_fd_read(vesk_util_fd_t fd, char *buf, size_t len);
VESK_EXPORT vesk_ssize_t vesk_util_fd_write(vesk_util_fd_t fd, const char *buf, size_t len);
VESK_EXPORT const char *vesk_util_fd_strerror(void);

VESK_EXPORT int vesk_util_fd_sync(vesk_util_fd_t fd);
VESK_EXPORT int vesk_util_file_sync(FILE *f);
/* Switches syncing off for the rest of the process. */
VESK_EXPORT void vesk_util_disable_fd_syncs(void);

/* Size in bytes of a regular file or block device; stores the sector shift
   (the device's own, or 9) when sector_shift is not null. All ones with
   error 29 ("cannot stat `NAME': ...") when the descriptor cannot be
   examined. */
VESK_EXPORT uint64_t vesk_util_get_fd_size(vesk_util_fd_t fd, const char *name,
                                           uint32_t *sector_shift);

/* New text, or null when the path cannot be resolved (errno kept) or memory
   runs out (error 3). */
VESK_EXPORT char *vesk_canonicalize_file_name(const char *path);
VESK_EXPORT FILE *vesk_util_fopen(const char *path, const char *mode);

VESK_EXPORT int vesk_util_is_directory(const char *path);
VESK_EXPORT int vesk_util_is_regular(const char *path);
/* 1 for anything but a regular file or a directory, examined without
   following a link; also 1 when the path cannot be examined. */
VESK_EXPORT int vesk_util_is_special_file(const char *path);
/* Modification time in seconds since 1970, 0 when the path cannot be
   examined. The result is an int by contract: only the low 32 bits of the
   time survive, so times from 2038 on come out wrapped. */
VESK_EXPORT int vesk_util_get_mtime(const char *path);

/* Names of a newly made empty file / directory under $TMPDIR (or /tmp);
   the caller owns the name (free) and removes what it names. Null with
   error 29 ("cannot make temporary file: ..." / "... directory: ...") when
   none can be made. */
VESK_EXPORT char *vesk_util_make_temporary_file(void);
VESK_EXPORT char *vesk_util_make_temporary_dir(void);

VESK_EXPORT void vesk_millisleep(uint32_t ms);

/* Path of a host file below the mount point of the file system that holds
   it, without trailing '/'; "" for the mount point itself; on a ZFS dataset
   "/DATASET/@PATH". New text; null with the error set (29 "failed to get
   canonical path of `PATH'", "cannot stat `PATH': ...", or 3) when the path
   cannot be followed up to its mount point. */
VESK_EXPORT char *vesk_make_system_path_relative_to_its_root(const char *path);

VESK_END_DECLS

#endif
