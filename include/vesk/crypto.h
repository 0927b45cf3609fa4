/* Crypto registry: cipher and digest descriptions registered by name, and
   the operations built on them (one-shot digests, ECB and CBC over whole
   blocks, HMAC, PBKDF2, the anti-forensic merge, constant-time compare).
   The descriptions of the cipher library are served by libgcrypt; the
   registry itself implements no cipher or digest. */
#ifndef VESK_CRYPTO_H
#define VESK_CRYPTO_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Statuses of the cipher code, separate from vesk_err_code;
   vesk_crypto_gcry_error turns any non-zero one into error 30. */
typedef enum vesk_cipher_status {
  vesk_cipher_ok = 0,
  vesk_cipher_bad_arg = 10,
  vesk_cipher_bad_keylen = 13,
  vesk_cipher_not_implemented = 24,
  vesk_cipher_no_op = 25,
  vesk_cipher_weak_key = 30,
  vesk_cipher_nomem = 33,
  vesk_cipher_too_short = 34
} vesk_cipher_status;

/* Largest digest the key-derivation code and the keyed IVs handle. */
#define VESK_CRYPTO_MAX_MDLEN 64
/* Largest digest context vesk_crypto_hash keeps on its stack. */
#define VESK_CRYPTO_MAX_MD_CONTEXT 256
/* Largest cipher block of CBC decryption, PCBC and the sector engine. */
#define VESK_CRYPTO_MAX_CIPHER_BLOCKSIZE 16

/* A digest description, filled by its provider. */
struct vesk_md_spec {
  const char *name;                 /* upper case as registered ("SHA256") */
  const unsigned char *asnoid;      /* ASN.1 DigestInfo prefix */
  int asnlen;
  const char *const *oids;          /* null-ended */
  size_t mdlen;                     /* digest length in bytes */
  void (*init)(void *context);
  void (*write)(void *context, const void *buf, size_t len);
  void (*final)(void *context);
  unsigned char *(*read)(void *context); /* finished digest, inside context */
  size_t contextsize;
  size_t blocksize;                 /* input block of the digest */
  const char *modname;              /* provider ("gcry_sha256") */
  struct vesk_md_spec *next;        /* written by the registry */
};
typedef struct vesk_md_spec vesk_md_spec_t;

enum vesk_cipher_oid_mode {
  vesk_cipher_oid_mode_ecb = 1,
  vesk_cipher_oid_mode_cfb = 2,
  vesk_cipher_oid_mode_cbc = 3,
  vesk_cipher_oid_mode_stream = 4,
  vesk_cipher_oid_mode_ofb = 5
};

struct vesk_cipher_oid {
  const char *oid;
  int mode;
};

/* A cipher description. encrypt and decrypt transform one block; out may
   equal in. */
struct vesk_cipher_spec {
  const char *name;
  const char *const *aliases;       /* null-ended, or null */
  const struct vesk_cipher_oid *oids; /* ended by an entry with a null oid, or null */
  size_t blocksize;
  unsigned keylen;                  /* nominal key size in bits */
  size_t contextsize;
  vesk_cipher_status (*setkey)(void *context, const unsigned char *key, unsigned keylen);
  void (*encrypt)(void *context, unsigned char *out, const unsigned char *in);
  void (*decrypt)(void *context, unsigned char *out, const unsigned char *in);
  /* Stream ciphers only; the registry never calls these. */
  void (*stencrypt)(void *context, unsigned char *out, const unsigned char *in, size_t n);
  void (*stdecrypt)(void *context, unsigned char *out, const unsigned char *in, size_t n);
  const char *modname;
  struct vesk_cipher_spec *next;    /* written by the registry */
};
typedef struct vesk_cipher_spec vesk_cipher_spec_t;

/* One allocation: the description, then the cipher's context. Released
   with vesk_free, which also closes and wipes the library state behind a
   context of the cipher library. */
struct vesk_cipher_handle {
  const struct vesk_cipher_spec *cipher;
  unsigned char ctx[] __attribute__((aligned(16)));
};
typedef struct vesk_cipher_handle *vesk_cipher_handle_t;

/* State of one HMAC computation. */
struct vesk_crypto_hmac {
  const struct vesk_md_spec *md;
  void *ctx;              /* inner digest context, fed with the inner key block */
  unsigned char *opad;    /* outer key block: key XOR 0x5c, block-size bytes */
};
typedef struct vesk_crypto_hmac vesk_crypto_hmac_t;

extern VESK_EXPORT struct vesk_cipher_spec *vesk_cipher_list;
extern VESK_EXPORT struct vesk_md_spec *vesk_md_list;

typedef void (*vesk_crypto_autoload_hook_t)(const char *name);
extern VESK_EXPORT vesk_crypto_autoload_hook_t vesk_crypto_autoload_hook;

VESK_EXPORT void vesk_cipher_register(struct vesk_cipher_spec *spec);
VESK_EXPORT void vesk_cipher_unregister(struct vesk_cipher_spec *spec);
VESK_EXPORT void vesk_md_register(struct vesk_md_spec *spec);
VESK_EXPORT void vesk_md_unregister(struct vesk_md_spec *spec);

VESK_EXPORT const struct vesk_md_spec *vesk_crypto_lookup_md_by_name(const char *name);
VESK_EXPORT const struct vesk_cipher_spec *vesk_crypto_lookup_cipher_by_name(const char *name);

VESK_EXPORT vesk_cipher_handle_t vesk_crypto_cipher_open(const struct vesk_cipher_spec *spec);
VESK_EXPORT vesk_cipher_status vesk_crypto_cipher_set_key(vesk_cipher_handle_t handle,
                                                          const unsigned char *key,
                                                          unsigned keylen);
VESK_EXPORT vesk_cipher_status vesk_crypto_ecb_encrypt(vesk_cipher_handle_t handle, void *out,
                                                       const void *in, size_t size);
VESK_EXPORT vesk_cipher_status vesk_crypto_ecb_decrypt(vesk_cipher_handle_t handle, void *out,
                                                       const void *in, size_t size);
VESK_EXPORT vesk_cipher_status vesk_crypto_cbc_encrypt(vesk_cipher_handle_t handle, void *out,
                                                       const void *in, size_t size, void *iv);
VESK_EXPORT vesk_cipher_status vesk_crypto_cbc_decrypt(vesk_cipher_handle_t handle, void *out,
                                                       const void *in, size_t size, void *iv);

/* The digest of len bytes into out (mdlen bytes of the digest
   description). 10 (bad argument, error 18 recorded, out untouched) for a
   description whose context is larger than VESK_CRYPTO_MAX_MD_CONTEXT. */
VESK_EXPORT vesk_cipher_status vesk_crypto_hash(const struct vesk_md_spec *spec, void *out,
                                                const void *in, size_t len);
VESK_EXPORT struct vesk_crypto_hmac *vesk_crypto_hmac_init(const struct vesk_md_spec *spec,
                                                           const void *key, size_t keylen);
VESK_EXPORT void vesk_crypto_hmac_write(struct vesk_crypto_hmac *hmac, const void *data,
                                        size_t len);
VESK_EXPORT vesk_cipher_status vesk_crypto_hmac_fini(struct vesk_crypto_hmac *hmac, void *out);
VESK_EXPORT vesk_cipher_status vesk_crypto_hmac_buffer(const struct vesk_md_spec *spec,
                                                       const void *key, size_t keylen,
                                                       const void *data, size_t datalen,
                                                       void *out);

VESK_EXPORT vesk_cipher_status vesk_crypto_pbkdf2(const struct vesk_md_spec *md,
                                                  const uint8_t *password, size_t password_len,
                                                  const uint8_t *salt, size_t salt_len,
                                                  unsigned int iterations, uint8_t *out,
                                                  size_t out_len);
VESK_EXPORT vesk_cipher_status AF_merge(const struct vesk_md_spec *hash, const uint8_t *src,
                                        uint8_t *dst, size_t blocksize, size_t blocknumbers);

VESK_EXPORT int vesk_crypto_memcmp(const void *a, const void *b, size_t n);
VESK_EXPORT void vesk_crypto_xor(void *out, const void *a, const void *b, size_t size);
VESK_EXPORT int vesk_crypto_gcry_error(vesk_cipher_status status);
VESK_EXPORT void vesk_burn_stack(size_t size);

/* The cipher library's start-up list: registers every description below in
   alphabetical module order, and unregisters them again. fini also closes
   every library state still held for a context. The descriptions work
   without registration when referred to directly. */
VESK_EXPORT void vesk_gcry_init_all(void);
VESK_EXPORT void vesk_gcry_fini_all(void);

/* Descriptions of the cipher library that other modules refer to directly. */
extern VESK_EXPORT struct vesk_md_spec _gcry_digest_spec_crc32;
extern VESK_EXPORT struct vesk_md_spec _gcry_digest_spec_md5;
extern VESK_EXPORT struct vesk_md_spec _gcry_digest_spec_sha1;
extern VESK_EXPORT struct vesk_cipher_spec _gcry_cipher_spec_aes;

/* Entry points the cipher library calls back. */
VESK_EXPORT void _gcry_burn_stack(int size);
/* Records error 38 naming the failed assertion; the program goes on. */
VESK_EXPORT void _gcry_assert_failed(const char *expr, const char *file, int line,
                                     const char *func);
VESK_EXPORT void _gcry_log_error(const char *fmt, ...) VESK_PRINTF(1, 2);

VESK_END_DECLS

#endif
