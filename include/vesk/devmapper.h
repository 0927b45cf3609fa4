/* Linux device-mapper nodes under a host path: what a node is (an LVM
   logical volume, a LUKS1 mapping or something else), its members, the name
   the storage stack gives it, and the disk under a partition mapping.

   The root lookup lives in the kernel core library; the host-disk queries
   (vesk_device_mapper_supported and below) are the object devmapper-hostdisk,
   which a host program links beside the library. */
#ifndef VESK_DEVMAPPER_H
#define VESK_DEVMAPPER_H 1

#include <stdarg.h>
#include <sys/stat.h>
#include <vesk/types.h>

VESK_BEGIN_DECLS

enum vesk_dm_abstraction {
  VESK_DM_ABSTRACTION_NONE = 0,
  VESK_DM_ABSTRACTION_LVM = 1,
  VESK_DM_ABSTRACTION_LUKS = 3
};

/* Root lookup (kernel core library). */
VESK_EXPORT int vesk_util_get_dm_abstraction(const char *path);
/* Makes the node's members known; for a LUKS1 mapping registers the
   decrypted volume, and when that fails leaves the error set ("can't mount
   encrypted volume `MEMBER': WHY"). */
VESK_EXPORT void vesk_util_pull_devmapper(const char *path);
/* New text: the disk under a linear partition mapping (is_part 1), or a copy
   of path (is_part 0). Null when the disk has no node under /dev, or when
   memory runs out (error 3). */
VESK_EXPORT char *vesk_util_devmapper_part_to_disk(struct stat *st, int *is_part, const char *path);
/* New text ("lvmid/VG/LV" or "cryptouuid/UUID") or null. */
VESK_EXPORT char *vesk_util_get_devmapper_vesk_dev(const char *path);
/* New text: the dashed volume-group uuid of an LVM node, or null. */
VESK_EXPORT char *vesk_util_get_vg_uuid(const char *path);
VESK_EXPORT void vesk_util_devmapper_cleanup(void);

/* Host-disk queries (object devmapper-hostdisk). */
VESK_EXPORT int vesk_device_mapper_supported(void);
VESK_EXPORT int vesk_util_device_is_mapped(const char *path);
VESK_EXPORT int vesk_util_device_is_mapped_stat(struct stat *st);
/* Follows linear first targets from the node with device number dev; 1 with
   the lowest device reached and the summed start (512-byte sectors) stored
   through the pointers given, 0 when no linear mapping was followed. */
VESK_EXPORT int vesk_util_get_dm_node_linear_info(uint64_t dev, uint32_t *major, uint32_t *minor,
                                                  uint64_t *start);
VESK_EXPORT void device_mapper_null_log(int level, const char *file, int line, int dm_errno,
                                        const char *format, ...);

VESK_END_DECLS

#endif
