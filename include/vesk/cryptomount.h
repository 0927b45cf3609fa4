/* Unlocked encrypted volumes: the list of volumes that the disk driver
   "cryptodisk" serves as crypto0, crypto1 ... (and cryptouuid/UUID), the
   host build's mount of volumes the host has already decrypted, and the
   host queries of install tools about a volume. The module "cryptodisk"
   registers the driver, the command "cryptomount" and the /proc-style entry
   "luks_script".

   Passphrase input is in <vesk/password.h>; the backends' entry points are
   in <vesk/luks.h> and <vesk/geli.h>. */
#ifndef VESK_CRYPTOMOUNT_H
#define VESK_CRYPTOMOUNT_H 1

#include <vesk/cryptodisk.h>
#include <vesk/types.h>

VESK_BEGIN_DECLS

struct vesk_disk;

/* Takes the record onto the volume list (newest first) under the next
   volume number (never given before in the process), with a handle of its
   own on the source disk, which it keeps for its whole life: `name`, the
   name the caller opened `source` by, must name that disk now (error 12
   otherwise); once taken, the volume reads that disk whatever the name
   comes to mean. On failure the record, its cipher handles and its key
   are released. */
VESK_EXPORT int vesk_cryptodisk_insert(vesk_cryptodisk_t dev, const char *name,
                                       struct vesk_disk *source);
/* The volume with that identifier (ASCII case ignored), or null. */
VESK_EXPORT vesk_cryptodisk_t vesk_cryptodisk_get_by_uuid(const char *uuid);
/* The volume unlocked from this disk (same driver, disk and partition
   start), or null. */
VESK_EXPORT vesk_cryptodisk_t vesk_cryptodisk_get_by_source_disk(struct vesk_disk *disk);

/* Host build: a volume the host has already decrypted; reads come from
   the host path, without decryption. The source is kept as by
   vesk_cryptodisk_insert; on failure the record stays the caller's. */
VESK_EXPORT int vesk_cryptodisk_cheat_insert(vesk_cryptodisk_t newdev, const char *name,
                                             struct vesk_disk *source, const char *cheat);
VESK_EXPORT int vesk_cryptodisk_cheat_mount(const char *sourcedev, const char *cheat);

/* Host queries for install tools: the modules a volume needs, and its
   identifier (owned by the volume). */
VESK_EXPORT void vesk_util_cryptodisk_get_abstraction(struct vesk_disk *disk,
                                                      void (*cb)(const char *name, void *data),
                                                      void *data);
VESK_EXPORT const char *vesk_util_cryptodisk_get_uuid(struct vesk_disk *disk);

VESK_EXPORT void vesk_cryptodisk_init(void);
VESK_EXPORT void vesk_cryptodisk_fini(void);

VESK_END_DECLS

#endif
