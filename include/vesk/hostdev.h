/* Host device lookups, supplied by the host program and called by name by
   the kernel core library's host OS layer. */
#ifndef VESK_HOSTDEV_H
#define VESK_HOSTDEV_H 1

#include <sys/types.h>
#include <vesk/types.h>

VESK_BEGIN_DECLS

/* New path of the block device with that device number under `dir`, or
   null. */
VESK_EXPORT char *vesk_find_device(const char *dir, dev_t dev);
/* Makes a host device and its members known. */
VESK_EXPORT void vesk_util_pull_device(const char *path);
/* New internal device name for a host path (freed with vesk_free), or null. */
VESK_EXPORT char *vesk_util_get_vesk_dev(const char *path);

enum vesk_dev_abstraction {
  VESK_DEV_ABSTRACTION_NONE = 0,
  VESK_DEV_ABSTRACTION_LVM = 1,
  VESK_DEV_ABSTRACTION_LUKS = 3
};
VESK_EXPORT int vesk_util_get_dev_abstraction(const char *path);

/* Bytes of an open block device, storing its sector shift; all-ones when
   not known (the caller then takes the file size and shift 9). */
VESK_EXPORT uint64_t vesk_util_get_fd_size_os(int fd, const char *name, unsigned *sector_shift);

VESK_EXPORT void vesk_find_zpool_from_dir(const char *dir, char **pool, char **dataset);
VESK_EXPORT char *vesk_make_system_path_relative_to_its_root_os(const char *path);

VESK_END_DECLS

#endif
