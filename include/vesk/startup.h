/* Start and stop of every module built into the two libraries. */
#ifndef VESK_STARTUP_H
#define VESK_STARTUP_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Starts the cipher library's list (vesk_gcry_init_all: the digests and
   ciphers the drivers look up by name), then calls every module's init in
   ascending order of module names; once, before any device or file is
   opened. */
VESK_EXPORT void vesk_init_all(void);
/* Calls every module's fini, in the same order, then stops the cipher
   library's list (vesk_gcry_fini_all). */
VESK_EXPORT void vesk_fini_all(void);

VESK_END_DECLS

#endif
