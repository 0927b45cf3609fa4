/* Windows dynamic disks (LDM): the "ldm" composite-disk detector reads a
   member's private header and the disk group's configuration database and
   offers every dynamic volume as "ldm/GROUP-GUID/VOLUME-NAME". */
#ifndef VESK_LDM_H
#define VESK_LDM_H 1

#include <vesk/types.h>
#include <vesk/err.h>
#include <vesk/partition.h>

VESK_BEGIN_DECLS

struct vesk_disk;

/* 1 when the disk (or the partition its handle covers) carries an LDM
   private header, of any version; 0 otherwise (read errors cleared). */
VESK_EXPORT int vesk_util_is_ldm(struct vesk_disk *disk);
/* The open name of the dynamic volume made of the single partition that
   starts at absolute 512-byte sector `start` of this member, or null. The
   caller frees it. */
VESK_EXPORT char *vesk_util_get_ldm(struct vesk_disk *disk, vesk_disk_addr_t start);
/* Offers the sectors of the group's embedding volume on this member: in
   *nsectors the count needed, out the count given (at most max_nsectors),
   and a new array of absolute 512-byte sectors. */
VESK_EXPORT int vesk_util_ldm_embed(struct vesk_disk *disk, unsigned *nsectors,
                                    unsigned max_nsectors, enum vesk_embed_type embed_type,
                                    vesk_disk_addr_t **sectors);

VESK_EXPORT void vesk_ldm_init(void);
VESK_EXPORT void vesk_ldm_fini(void);

VESK_END_DECLS

#endif
