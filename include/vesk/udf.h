/* UDF: what the driver offers host tools beyond its file-system record. */
#ifndef VESK_UDF_H
#define VESK_UDF_H 1

#include <vesk/types.h>
#include <vesk/disk.h>

VESK_BEGIN_DECLS

/* Mounts the UDF volume of the disk; stores the logical block size in
   512-byte sectors in *sectors_per_block and returns the first logical
   block of the partition that partition map 0 refers to. 0 when the disk
   holds no UDF volume (the error is left set). */
VESK_EXPORT uint64_t vesk_udf_get_cluster_sector(struct vesk_disk *disk,
                                                 uint64_t *sectors_per_block);

VESK_END_DECLS

#endif
