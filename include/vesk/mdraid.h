/* Detectors of RAID member metadata that hand each array to the
   composite-disk layer (see diskfilter.h): Linux md superblocks of version
   1.x ("mdraid1x") and 0.90 in either byte order ("mdraid09",
   "mdraid09_be"), and the metadata of NVIDIA motherboard RAID
   ("dmraid_nv"). Each init pushes its detector at the head of
   vesk_diskfilter_list; each fini unlinks it. */
#ifndef VESK_MDRAID_H
#define VESK_MDRAID_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

VESK_EXPORT void vesk_mdraid1x_init(void);
VESK_EXPORT void vesk_mdraid1x_fini(void);
VESK_EXPORT void vesk_mdraid09_init(void);
VESK_EXPORT void vesk_mdraid09_fini(void);
VESK_EXPORT void vesk_mdraid09_be_init(void);
VESK_EXPORT void vesk_mdraid09_be_fini(void);
VESK_EXPORT void vesk_dm_nv_init(void);
VESK_EXPORT void vesk_dm_nv_fini(void);

VESK_END_DECLS

#endif
