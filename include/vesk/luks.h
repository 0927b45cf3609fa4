/* LUKS1 and LUKS2 encrypted volumes: the backends' module entry points. */
#ifndef VESK_LUKS_H
#define VESK_LUKS_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Push the "luks" and "luks2" backends on the encrypted-volume backend
   list, and remove them again. */
VESK_EXPORT void vesk_luks_init(void);
VESK_EXPORT void vesk_luks_fini(void);
VESK_EXPORT void vesk_luks2_init(void);
VESK_EXPORT void vesk_luks2_fini(void);

VESK_END_DECLS

#endif
