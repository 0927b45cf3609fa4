/* The partition maps of the modules library, besides the MBR and GPT maps
   of the kernel core library: one module each, except part_bsd, which
   registers "bsd", "netbsd" and "openbsd". None has an embed operation. */
#ifndef VESK_PARTMAP_H
#define VESK_PARTMAP_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

VESK_EXPORT void vesk_part_acorn_init(void);
VESK_EXPORT void vesk_part_acorn_fini(void);
VESK_EXPORT void vesk_part_amiga_init(void);
VESK_EXPORT void vesk_part_amiga_fini(void);
VESK_EXPORT void vesk_part_apple_init(void);
VESK_EXPORT void vesk_part_apple_fini(void);
VESK_EXPORT void vesk_part_bsd_init(void);
VESK_EXPORT void vesk_part_bsd_fini(void);
VESK_EXPORT void vesk_part_dfly_init(void);
VESK_EXPORT void vesk_part_dfly_fini(void);
VESK_EXPORT void vesk_part_dvh_init(void);
VESK_EXPORT void vesk_part_dvh_fini(void);
VESK_EXPORT void vesk_part_plan_init(void);
VESK_EXPORT void vesk_part_plan_fini(void);
VESK_EXPORT void vesk_part_sun_init(void);
VESK_EXPORT void vesk_part_sun_fini(void);
VESK_EXPORT void vesk_part_sunpc_init(void);
VESK_EXPORT void vesk_part_sunpc_fini(void);

VESK_END_DECLS

#endif
