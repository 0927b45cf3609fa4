// Internal interface between the registry's operations and the descriptions
// served by libgcrypt. Not installed, not exported.
#ifndef VESK_LIB_CRYPTO_INTERNAL_H
#define VESK_LIB_CRYPTO_INTERNAL_H 1

#include <vesk/crypto.h>

namespace vesk::crypto {

// True when the cipher description is one of ours over libgcrypt; its
// contexts then accept whole runs of blocks in one call.
bool is_library_cipher(const vesk_cipher_spec *spec);

// Transforms `size` bytes (a multiple of the block size) of a library
// cipher's context in one call. out may equal in.
vesk_cipher_status library_ecb(void *context, unsigned char *out, const unsigned char *in,
                               size_t size, bool encrypt);

// Gives a library cipher's context an XTS handle keyed with `key` (its own
// key followed by the tweak cipher's), for whole sectors in one call. False
// when that is not possible; the caller then works block by block.
bool library_xts_bind(void *data_ctx, const void *tweak_ctx, const unsigned char *key,
                      size_t keylen);

// XTS over len bytes (whole blocks) with the bound handle and the 16-byte
// IV as tweak: a cipher status, or -1 when no binding is valid for these two
// contexts with their current keys.
int library_xts_crypt(void *data_ctx, const void *tweak_ctx, unsigned char *buf, size_t len,
                      const unsigned char *iv, bool encrypt);

// libgcrypt's algorithm number behind a digest description of ours, or 0.
int library_md_algo(const vesk_md_spec *spec);

// The digest of len bytes through libgcrypt's one-shot call, for a digest
// description of ours: no handle, no context, nothing allocated (the
// library hashes a buffer with the digest's state on its stack). False,
// out untouched, for any other description or when the library refuses.
bool library_md_hash(const vesk_md_spec *spec, void *out, const void *in, size_t len);

// Makes sure libgcrypt is initialised; cheap after the first call.
void ensure_library();

// Maps a libgcrypt error code onto a cipher status.
vesk_cipher_status status_from_library(unsigned int gcry_code);

// Library handles currently held for contexts (digests in progress and
// keyed ciphers); for tests that check handles are given back.
size_t live_library_handles();

}  // namespace vesk::crypto

#endif
