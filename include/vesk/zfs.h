/* ZFS: the name-value list lookups of the pool labels, the label and
   dataset queries of the information commands, the checksums and block
   decoders of the pool format, and the hooks through which the encryption
   module decrypts blocks and loads dataset keys. */
#ifndef VESK_ZFS_H
#define VESK_ZFS_H 1

#include <vesk/types.h>
#include <vesk/crypto.h>

VESK_BEGIN_DECLS

struct vesk_device;

/* Name-value lists (XDR-encoded, as stored in the labels). Every list these
   functions hand out is a new block (free it with vesk_free) that carries
   its own length in place of the list version, bytes 4 to 7, big-endian;
   the lookups read no byte beyond that length, so they take only lists
   from vesk_zfs_fetch_nvlist and from these lookups. */
VESK_EXPORT int vesk_zfs_nvlist_lookup_uint64(const char *nvlist, const char *name,
                                              uint64_t *value);
VESK_EXPORT char *vesk_zfs_nvlist_lookup_string(const char *nvlist, const char *name);
VESK_EXPORT char *vesk_zfs_nvlist_lookup_nvlist(const char *nvlist, const char *name);
VESK_EXPORT int vesk_zfs_nvlist_lookup_nvlist_array_get_nelm(const char *nvlist,
                                                             const char *name);
VESK_EXPORT char *vesk_zfs_nvlist_lookup_nvlist_array(const char *nvlist, const char *name,
                                                      size_t index);

/* The label list of the device (mounting its pool to find the label the
   mount accepts). */
VESK_EXPORT int vesk_zfs_fetch_nvlist(struct vesk_device *device, char **nvlist);
/* The MOS object number of the dataset that `fsname` names. */
VESK_EXPORT int vesk_zfs_getmdnobj(struct vesk_device *device, const char *fsname,
                                   uint64_t *mdnobj);

/* Checksums as the pool stores them: four 64-bit words, read from and
   stored in the given byte order (non-zero: little-endian). */
typedef struct vesk_zfs_cksum {
  uint64_t word[4];
} vesk_zfs_cksum_t;
VESK_EXPORT void fletcher_2(const void *buf, uint64_t size, int little_endian,
                            vesk_zfs_cksum_t *out);
VESK_EXPORT void fletcher_4(const void *buf, uint64_t size, int little_endian,
                            vesk_zfs_cksum_t *out);
VESK_EXPORT void zio_checksum_SHA256(const void *buf, uint64_t size, int little_endian,
                                     vesk_zfs_cksum_t *out);

/* Block decoders: (input, output, input size, output size) -> error code.
   The output holds exactly the output size. */
VESK_EXPORT int lz4_decompress(void *in, void *out, size_t in_size, size_t out_size);
VESK_EXPORT int lzjb_decompress(void *in, void *out, size_t in_size, size_t out_size);

/* Set by the encryption module while it runs. decrypt works in place on
   the block's physical data; nonce points at the 16 bytes of the block
   pointer that carry the block's nonce, mac at the three 32-bit words of
   its authentication tag (as stored, maybe unaligned). */
typedef int (*vesk_zfs_decrypt_t)(vesk_cipher_handle_t cipher, uint64_t algo, void *nonce,
                                  char *buf, size_t size, const void *mac, int little_endian);
typedef vesk_cipher_handle_t (*vesk_zfs_load_key_t)(const void *key, size_t keysize,
                                                    uint64_t salt, uint64_t algo);
extern VESK_EXPORT vesk_zfs_decrypt_t vesk_zfs_decrypt;
extern VESK_EXPORT vesk_zfs_load_key_t vesk_zfs_load_key;

/* The encryption module: imports a wrapping key (a raw key, cut to 32
   bytes, or a passphrase) that dataset keys are tried with, newest
   first. Keys stay for the life of the process. */
VESK_EXPORT int vesk_zfs_add_key(const uint8_t *key, size_t keylen, int is_passphrase);

VESK_EXPORT void vesk_zfs_init(void);
VESK_EXPORT void vesk_zfs_fini(void);
VESK_EXPORT void vesk_zfscrypt_init(void);
VESK_EXPORT void vesk_zfscrypt_fini(void);
VESK_EXPORT void vesk_zfsinfo_init(void);
VESK_EXPORT void vesk_zfsinfo_fini(void);

VESK_END_DECLS

#endif
