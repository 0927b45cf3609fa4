/* The loopback disk: a file that the file layer can open (an image on the
   host or inside another volume) used as a read-only disk, created and
   deleted by the command "loopback". */
#ifndef VESK_LOOPBACK_H
#define VESK_LOOPBACK_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Registers the command "loopback" and the disk driver "loopback". */
VESK_EXPORT void vesk_loopback_init(void);
/* Unregisters both; devices still listed stay open (a new start finds
   them again). */
VESK_EXPORT void vesk_loopback_fini(void);

VESK_END_DECLS

#endif
