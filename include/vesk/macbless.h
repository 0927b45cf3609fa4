/* Blessing for Apple firmware: the catalog id of a file (Intel Macs boot
   it) or of a folder (PowerPC Macs boot the system in it) written into the
   Finder words of an HFS or HFS+ volume header. */
#ifndef VESK_MACBLESS_H
#define VESK_MACBLESS_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

struct vesk_device;

/* Blesses the file or folder at path (within the device's file system,
   "hfs" or "hfsplus"). Returns an error code. */
VESK_EXPORT int vesk_mac_bless_file(struct vesk_device *device, const char *path, int intel);
/* Writes id into Finder word 1 (intel) or word 0 of the volume header, or
   of the HFS+ volume an HFS wrapper holds. */
VESK_EXPORT int vesk_mac_bless_inode(struct vesk_device *device, uint32_t id, int is_dir,
                                     int intel);

VESK_EXPORT void vesk_macbless_init(void);
VESK_EXPORT void vesk_macbless_fini(void);

VESK_END_DECLS

#endif
