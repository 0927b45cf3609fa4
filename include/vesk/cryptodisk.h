/* Encrypted volumes: the record of one volume (built by a backend, served
   as a disk), the backend record, the choice of cipher, chaining and IV
   mode from a mode text, key installation and the sector engine. */
#ifndef VESK_CRYPTODISK_H
#define VESK_CRYPTODISK_H 1

#include <vesk/crypto.h>
#include <vesk/list.h>
#include <vesk/types.h>

VESK_BEGIN_DECLS

struct vesk_disk;

/* Chaining modes (chain_mode). */
typedef enum vesk_cryptodisk_mode {
  VESK_CRYPTODISK_MODE_ECB = 0,
  VESK_CRYPTODISK_MODE_CBC = 1,
  VESK_CRYPTODISK_MODE_PCBC = 2,
  VESK_CRYPTODISK_MODE_XTS = 3,
  VESK_CRYPTODISK_MODE_LRW = 4
} vesk_cryptodisk_mode_t;

/* IV modes (iv_mode). */
typedef enum vesk_cryptodisk_mode_iv {
  VESK_CRYPTODISK_MODE_IV_NULL = 0,
  VESK_CRYPTODISK_MODE_IV_PLAIN = 1,
  VESK_CRYPTODISK_MODE_IV_PLAIN64 = 2,
  VESK_CRYPTODISK_MODE_IV_ESSIV = 3,
  VESK_CRYPTODISK_MODE_IV_BENBI = 4,
  VESK_CRYPTODISK_MODE_IV_BYTECOUNT64 = 5,
  VESK_CRYPTODISK_MODE_IV_BYTECOUNT64_HASH = 6
} vesk_cryptodisk_mode_iv_t;

#define VESK_CRYPTODISK_MAX_UUID_LENGTH 71
#define VESK_CRYPTODISK_MAX_KEYLEN 128
#define VESK_CRYPTODISK_GF_BYTES 16
#define VESK_CRYPTODISK_MAX_IV_HEAD 64
#define VESK_CRYPTODISK_MAX_REKEY_KEY 64

struct vesk_cryptodisk;
typedef vesk_cipher_status (*vesk_cryptodisk_rekey_func_t)(struct vesk_cryptodisk *dev,
                                                            uint64_t zone);

/* One recognised or opened encrypted volume, allocated zeroed by a
   backend's scan. Fields in this order. */
struct vesk_cryptodisk {
  struct vesk_cryptodisk *next;
  struct vesk_cryptodisk **prev;
  char *source_name;
  vesk_disk_addr_t data_offset;   /* in volume sectors */
  uint64_t data_sectors;          /* in volume sectors */
  struct vesk_disk *source_handle;
  int open_count;
  vesk_cipher_handle_t cipher;
  vesk_cipher_handle_t tweak_cipher;
  vesk_cipher_handle_t essiv_cipher;
  const struct vesk_md_spec *essiv_digest;
  const struct vesk_md_spec *kdf_digest;
  const struct vesk_md_spec *iv_digest;
  uint32_t chain_mode;            /* vesk_cryptodisk_mode_t */
  uint32_t iv_mode;               /* vesk_cryptodisk_mode_iv_t */
  int benbi_shift;
  unsigned long id;
  uint64_t source_disk_id;
  uint32_t source_driver_id;
  char uuid[VESK_CRYPTODISK_MAX_UUID_LENGTH + 1];
  uint8_t lrw_key[VESK_CRYPTODISK_GF_BYTES];
  uint8_t *lrw_table;             /* 2^sector_shift bytes */
  uint8_t iv_head[VESK_CRYPTODISK_MAX_IV_HEAD];
  size_t iv_head_len;
  uint8_t key[VESK_CRYPTODISK_MAX_KEYLEN];
  size_t key_len;
  char *cheat_path;
  int cheat_handle;
  const char *module_name;
  int sector_shift;
  vesk_cryptodisk_rekey_func_t rekey_func;
  int rekey_zone_shift;
  uint8_t rekey_base_key[VESK_CRYPTODISK_MAX_REKEY_KEY];
  uint64_t current_zone;
  int rekey_len;
  uint64_t source_start;
};
typedef struct vesk_cryptodisk *vesk_cryptodisk_t;

/* One backend (LUKS1, LUKS2, GELI). */
struct vesk_cryptodisk_dev {
  struct vesk_cryptodisk_dev *next;
  struct vesk_cryptodisk_dev **prev;
  vesk_cryptodisk_t (*scan)(struct vesk_disk *disk, const char *check_uuid, int boot_only);
  int (*recover_key)(struct vesk_disk *source, vesk_cryptodisk_t dev);
};
typedef struct vesk_cryptodisk_dev *vesk_cryptodisk_dev_t;

extern VESK_EXPORT struct vesk_cryptodisk_dev *vesk_cryptodisk_list;

/* Whether two volume identifiers are the same, ignoring '-' and ASCII case
   on both sides: a user may give one as the tools print it (dashed) or as
   the volume list keeps it. */
VESK_EXPORT int vesk_cryptodisk_uuid_equal(const char *a, const char *b);

/* Chooses cipher, chaining mode and IV mode ("cbc-essiv:sha256",
   "xts-plain64", ...). Records an error and changes nothing on failure. */
VESK_EXPORT int vesk_cryptodisk_setcipher(vesk_cryptodisk_t crypt, const char *ciphername,
                                          const char *ciphermode);
/* Installs a volume key (and the sub-keys of XTS, LRW and ESSIV). */
VESK_EXPORT vesk_cipher_status vesk_cryptodisk_setkey(vesk_cryptodisk_t dev, const uint8_t *key,
                                                      size_t keysize);
/* Decrypts len bytes in place: consecutive sectors of 2^log_sector_size
   bytes, the first numbered `sector`. */
VESK_EXPORT vesk_cipher_status vesk_cryptodisk_decrypt(vesk_cryptodisk_t dev, uint8_t *data,
                                                       size_t len, vesk_disk_addr_t sector,
                                                       size_t log_sector_size);

static inline void vesk_cryptodisk_dev_register(struct vesk_cryptodisk_dev *cr)
{
  vesk_list_push(VESK_AS_LIST_P(&vesk_cryptodisk_list), VESK_AS_LIST(cr));
}

static inline void vesk_cryptodisk_dev_unregister(struct vesk_cryptodisk_dev *cr)
{
  vesk_list_remove(VESK_AS_LIST(cr));
}

VESK_END_DECLS

#endif
