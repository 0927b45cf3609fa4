// The sector engine in both directions, for the encrypted-disk driver's
// read and write. Not installed.
#ifndef VESK_DISK_CRYPTODISK_INTERNAL_H
#define VESK_DISK_CRYPTODISK_INTERNAL_H 1

#include <vesk/cryptodisk.h>

extern "C" vesk_cipher_status vesk_cryptodisk_endecrypt(vesk_cryptodisk_t dev, uint8_t *data,
                                                        size_t len, vesk_disk_addr_t sector,
                                                        size_t log_sector_size, int do_encrypt);

#endif
