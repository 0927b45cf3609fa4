/* Start and stop of every module built into the two libraries. */
#ifndef VESK_STARTUP_H
#define VESK_STARTUP_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Calls every module's init in ascending order of module names; once, before
   any device or file is opened. */
VESK_EXPORT void vesk_init_all(void);
/* Calls every module's fini, in the same order. */
VESK_EXPORT void vesk_fini_all(void);

VESK_END_DECLS

#endif
