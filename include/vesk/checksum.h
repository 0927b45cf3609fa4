/* Small checksums: Adler-32 and CRC-64 offered as digests of the crypto
   registry ("ADLER32", "CRC64"), and CRC-32C as a plain function. */
#ifndef VESK_CHECKSUM_H
#define VESK_CHECKSUM_H 1

#include <vesk/types.h>
#include <vesk/crypto.h>

VESK_BEGIN_DECLS

/* CRC-32C (Castagnoli, reflected) of size bytes at buf, going on from a
   value an earlier call returned (0 to start): the register starts as ~crc
   and is returned inverted. A size of 0 or less returns crc. */
VESK_EXPORT uint32_t vesk_getcrc32c(uint32_t crc, const void *buf, int32_t size);

/* The CRC-64 of the xz format (ECMA-182 polynomial, reflected, all-ones
   start and final XOR); its digest is the 8 bytes of the value, least
   significant first. Registered as "CRC64" by the module "crc64". */
extern VESK_EXPORT struct vesk_md_spec _gcry_digest_spec_crc64;

VESK_EXPORT void vesk_adler32_init(void);
VESK_EXPORT void vesk_adler32_fini(void);
VESK_EXPORT void vesk_crc64_init(void);
VESK_EXPORT void vesk_crc64_fini(void);

VESK_END_DECLS

#endif
