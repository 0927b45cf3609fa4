/* Exports of the FAT and exFAT driver: where the cluster area of a volume
   starts (for install tools). The calendar conversion of the drivers'
   timestamps is in <vesk/datetime.h>. */
#ifndef VESK_FAT_H
#define VESK_FAT_H 1

#include <vesk/types.h>
#include <vesk/datetime.h>

VESK_BEGIN_DECLS

struct vesk_disk;

/* Mount the volume and return the 512-byte sector of cluster 2, storing the
   cluster size in 512-byte sectors; 0 (output untouched, error set) when the
   disk holds no such volume. */
VESK_EXPORT vesk_disk_addr_t vesk_fat_get_cluster_sector(struct vesk_disk *disk,
                                                        uint64_t *sectors_per_cluster);
VESK_EXPORT vesk_disk_addr_t vesk_exfat_get_cluster_sector(struct vesk_disk *disk,
                                                          uint64_t *sectors_per_cluster);

VESK_EXPORT void vesk_fat_init(void);
VESK_EXPORT void vesk_fat_fini(void);
VESK_EXPORT void vesk_exfat_init(void);
VESK_EXPORT void vesk_exfat_fini(void);

VESK_END_DECLS

#endif
