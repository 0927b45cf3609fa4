/* GELI encrypted volumes: the backend's module entry points and the host
   query for a volume's identifier. */
#ifndef VESK_GELI_H
#define VESK_GELI_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Pushes the "geli" backend on the encrypted-volume backend list, and
   removes it again. */
VESK_EXPORT void vesk_geli_init(void);
VESK_EXPORT void vesk_geli_fini(void);

/* Host build: the identifier of the volume on the host device or image at
   path (64 lower-case hexadecimal digits, from vesk_malloc, freed by the
   caller), or null with the error set: the path cannot be opened (29), its
   last sector cannot be read (14, "couldn't read ELI metadata"), it holds
   no GELI metadata (45, "wrong ELI magic or version"), or SHA256 is not
   registered (5). */
VESK_EXPORT char *vesk_util_get_geli_uuid(const char *path);

VESK_END_DECLS

#endif
