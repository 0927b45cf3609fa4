// The ZFS driver's own interface between its files: the mount context, the
// vdev tree, dnode copies, block reads, objects and ZAP. Not installed; the
// tests include it to check the pool layers below the file system.
#ifndef VESK_FS_ZFS_ZFS_H
#define VESK_FS_ZFS_ZFS_H 1

#include <vesk/crypto.h>
#include <vesk/mm.h>
#include <vesk/types.h>
#include <vesk/zfs.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct vesk_device;
struct vesk_dir_entry_info;

namespace vesk::zfs {

constexpr const char *debug_class = "zfs";

// Sizes of the label and its parts.
constexpr size_t label_list_size = 0x1C000;   // name-value list area
constexpr size_t ring_size = 0x20000;         // uberblock ring
constexpr uint64_t label_sectors = 512;       // 256 KiB per label
constexpr uint64_t list_sector_offset = 32;   // list area inside a label
constexpr uint64_t ring_from_list = 224;      // ring sectors after the list
constexpr uint64_t front_bytes = 0x400000;    // labels 0 and 1 and the boot area
constexpr size_t uberblock_keep = 168;        // magic to root block pointer
constexpr size_t trailer_size = 40;           // embedded checksum trailer
constexpr uint64_t trailer_magic = 0x0210DA7AB10C7A11ull;
constexpr uint64_t uberblock_magic = 0x00BAB10Cull;

// Uberblock fields.
constexpr size_t ub_magic = 0;
constexpr size_t ub_version = 8;
constexpr size_t ub_txg = 16;
constexpr size_t ub_timestamp = 32;
constexpr size_t ub_rootbp = 40;
static_assert(ub_rootbp + 128 == uberblock_keep);

// Allocation units the format allows (512 bytes to 64 KiB).
constexpr unsigned min_ashift = 9;
constexpr unsigned max_ashift = 16;

// Block pointer.
constexpr size_t bp_size = 128;
constexpr size_t bp_prop = 48;
constexpr size_t bp_birth = 80;
constexpr size_t bp_cksum = 96;
constexpr size_t embedded_max = 112;

// Dnodes.
constexpr size_t dnode_size = 512;
constexpr size_t dn_type = 0;
constexpr size_t dn_indblkshift = 1;
constexpr size_t dn_nlevels = 2;
constexpr size_t dn_nblkptr = 3;
constexpr size_t dn_bonustype = 4;
constexpr size_t dn_flags = 7;
constexpr size_t dn_datablkszsec = 8;
constexpr size_t dn_bonuslen = 10;
constexpr size_t dn_blkptr = 64;
constexpr size_t dn_bonus = 192;  // plus 128 for each block pointer after the first
constexpr size_t dn_spill = 384;
static_assert(dn_spill + bp_size == dnode_size);
constexpr uint8_t dnode_flag_spill = 4;

// Object types.
enum : uint8_t {
  ot_object_directory = 1,
  ot_dsl_dir = 12,
  ot_dsl_dir_child_map = 13,
  ot_dsl_ds_snap_map = 14,
  ot_dsl_props = 15,
  ot_dsl_dataset = 16,
  ot_plain_file = 19,
  ot_directory = 20,
  ot_master_node = 21,
  ot_keychain = 54,
  // Metadata ZAP objects of newer pools, among them the feature lists and
  // directory and dataset objects turned into ZAPs (their own type then
  // stays as the bonus type).
  ot_zap_metadata = 196,
};
constexpr uint8_t bonus_znode = 17;
constexpr uint8_t bonus_sa = 44;

// A dnode copy and the byte order of the block it came from.
struct zfs_object {
  uint8_t dnode[dnode_size];
  int little;
};

enum vdev_kind { vdev_leaf = 0, vdev_mirror = 1, vdev_raidz = 2 };

struct zfs_vdev {
  vdev_kind kind;
  uint64_t id;
  uint64_t guid;
  uint32_t ashift;
  uint32_t max_child_ashift;
  uint32_t nchildren;
  zfs_vdev *children;
  uint32_t nparity;
  struct vesk_device *device;
  uint64_t list_sector;
  uint8_t uberblock[uberblock_keep];
  int first;
  // Once filled from a label, a node keeps its kind and its child count.
  int filled;
};

// System-attribute tables (see the file attributes below).
enum zpl_attr : unsigned { zpl_mode, zpl_size, zpl_mtime, zpl_symlink, zpl_nattrs };
constexpr unsigned sa_max_attrs = 256;
constexpr uint16_t sa_none = 0xFFFF;

struct sa_layout {
  uint16_t number;
  uint16_t count;
  uint16_t *attrs;
};

// A dataset's attribute registry and layouts; `standard` when it has
// none and its attributes lie in the standard layout.
struct sa_table {
  int loaded;
  int standard;
  uint16_t num[zpl_nattrs];        // the attributes read here, or sa_none
  uint8_t known[sa_max_attrs];     // registered attribute numbers
  uint16_t len[sa_max_attrs];      // their lengths; 0: variable
  sa_layout *layouts;
  size_t nlayouts, room;
};

struct zfs_key_entry {
  vesk_cipher_handle_t cipher;
  uint64_t txg;
  uint64_t algo;
};

struct zfs_dataset_view {
  zfs_object mdn;
  uint64_t dsobj;
  uint64_t case_insensitive;
  size_t nkeys;
  zfs_key_entry *keys;
  sa_table sa;
};

// The device the caller named: the label that was accepted on it. Kept by
// value, because the tree's nodes move when the top-level array grows.
struct named_device {
  struct vesk_device *device;
  uint64_t list_sector;
};

// A decoded block held for a while: a metadata block kept across mounts
// (pinned while held, see fs/kept.h), or a buffer of its own. All zero: none.
struct held_block {
  const uint8_t *data;
  size_t size;
  bool pinned;
  int kept;  // the kept block held, when pinned
  uint8_t *own;
};
void held_release(held_block *b);

// An indirect block held for the mount, found again by its block pointer
// (whose checksum names the contents).
struct indirect_entry {
  uint8_t bp[bp_size];
  int little;
  held_block block;
  uint64_t used;
};
// Enough for the upper levels of a few objects' trees.
constexpr unsigned indirect_cache_size = 16;

struct zfs_pool {
  // Last logical block a file read (the open file's).
  uint8_t *file_buf;
  uint64_t file_start;
  uint64_t file_end;
  // Last block of dnodes, the metadnode it came through and its objects.
  held_block dnode_block;
  zfs_object *dnode_mdn;
  uint64_t dnode_start;
  uint64_t dnode_end;
  int dnode_little;
  zfs_object mos;
  zfs_object current;
  int current_is_dataset;  // a DSL directory: the path named a dataset
  zfs_dataset_view view;
  zfs_vdev *vdevs;
  uint32_t nvdevs;
  uint32_t vdev_room;
  int has_named;
  named_device named;
  uint8_t uberblock[uberblock_keep];
  uint64_t guid;
  // Indirect blocks read last: listings visit objects in name-hash order,
  // and each dnode block would cost its indirect blocks again.
  indirect_entry indirect[indirect_cache_size];
  uint64_t indirect_clock;
  // Every device of the system was offered once: a member still missing
  // is not looked for again in this mount.
  int scanned;
  // The labels' root block (the MOS) was read: the labels are the pool's.
  int mos_read;
};

// Byte-order helpers: `little` as the pool structures carry it.
uint64_t get64(const void *p, int little);
uint32_t get32(const void *p, int little);
uint16_t get16(const void *p, int little);

// Name-value lists with a known extent (the raw label list among them).
int nvlist_lookup_uint64(const char *list, size_t size, const char *name, uint64_t *value);
char *nvlist_lookup_string(const char *list, size_t size, const char *name);
char *nvlist_lookup_nvlist(const char *list, size_t size, const char *name);
int nvlist_array_nelm(const char *list, size_t size, const char *name);
char *nvlist_lookup_nvlist_array(const char *list, size_t size, const char *name, size_t index);
// Calls `hook` with every pair name of the list (cut to its stored length);
// 0 at the end, 1 when the hook stopped it, -1 on a malformed list.
int nvlist_each_name(const char *list, size_t size,
                     int (*hook)(const char *name, size_t len, void *data), void *data);
// The extent of a list that these lookups handed out.
size_t nvlist_size(const char *list);
// Writes the extent into a list buffer of `size` bytes.
void nvlist_stamp(char *list, size_t size);

// Pool discovery.
zfs_pool *zfs_pool_mount(struct vesk_device *device);
void zfs_pool_unmount(zfs_pool *pool);
int zfs_label_scan(struct vesk_device *device, zfs_pool *pool, int first, int *adopted);
int zfs_devices_scan(zfs_pool *pool);
int zfs_label_list_read(struct vesk_device *device, uint64_t list_sector, char **list);
// Forget the label lists found intact and the metadata blocks decoded
// (kept across mounts: see fs/kept.h); at module fini.
void zfs_forget_verified();
void zfs_forget_decoded();

// Block reads.
int zio_read(const uint8_t *bp, int little, uint8_t **buf, size_t *size, zfs_pool *pool);
// The same, held: a metadata block kept across mounts is not copied.
int zio_read_held(const uint8_t *bp, int little, held_block *out, zfs_pool *pool);
// `expected` in the byte order `little`; the buffer's words in
// `data_little` (-1: the same).
int zfs_checksum_verify(const uint8_t *expected, unsigned id, int little, uint8_t *buf,
                        size_t size, int data_little = -1);
int zfs_vdev_read(uint64_t offset, zfs_vdev *vdev, size_t length, uint8_t *dest);
// The ways a vdev can deliver a run (way 0 is zfs_vdev_read): a mirror
// from each child first, a RAID-Z also with each child's columns rebuilt.
unsigned vdev_read_ways(const zfs_vdev *v);
int zfs_vdev_read_way(uint64_t offset, zfs_vdev *vdev, size_t length, uint8_t *dest,
                      unsigned way);
bool bp_is_hole(const uint8_t *bp, int little);
inline int bp_little(const uint8_t *bp, int little) { return (int) (get64(bp + bp_prop, little) >> 63); }

// Decoders of the compression table, in the block-read signature.
int zle_decompress(void *in, void *out, size_t in_size, size_t out_size);
int gzip_decompress(void *in, void *out, size_t in_size, size_t out_size);

// Objects and ZAP.
int zfs_object_get(const zfs_object *mdn, uint64_t obj, uint8_t type, zfs_object *out,
                   zfs_pool *pool);
// The object's logical block `blkid` with its byte order and size (a hole,
// and a block beyond the object's block-pointer tree, read as zeros of the
// object's block size). A failure leaves null, 0 and 0.
int zfs_object_block_read(const zfs_object *obj, uint64_t blkid, uint8_t **buf, int *little,
                          size_t *size, zfs_pool *pool);
int zfs_zap_lookup(const zfs_object *zap, const char *name, uint64_t *value, zfs_pool *pool,
                   int case_insensitive);
using zap_u64_hook = int (*)(const char *name, uint64_t value, void *data);
int zfs_zap_iterate_u64(const zfs_object *zap, zap_u64_hook hook, zfs_pool *pool, void *data);
// zfs_zap_iterate_u64 with fn(name, value) as the hook.
template <class F> int zap_each_u64(const zfs_object *zap, zfs_pool *pool, F &&fn)
{
  using fn_type = std::remove_reference_t<F>;
  auto call = [](const char *name, uint64_t value, void *data) {
    return (*(fn_type *) data)(name, value);
  };
  return zfs_zap_iterate_u64(zap, call, pool, (void *) &fn);
}
using zap_hook = int (*)(const void *name, size_t namelen, const void *value, size_t nvalues,
                         size_t intsize, void *data);
int zfs_zap_iterate(const zfs_object *zap, size_t name_elem, zap_hook hook, void *data,
                    zfs_pool *pool);
int zfs_micro_zap_iterate(const uint8_t *block, int little, size_t size, zap_u64_hook hook,
                          void *data);
uint64_t zap_hash(uint64_t salt, const char *name, int case_insensitive);

// Dnode fields.
inline uint8_t dnode_type(const zfs_object *o) { return o->dnode[dn_type]; }
// Whether the object is of `type`, also when it was made a ZAP later.
inline bool dnode_is(const zfs_object *o, uint8_t type)
{
  return o->dnode[dn_type] == type
         || (o->dnode[dn_type] == ot_zap_metadata && o->dnode[dn_bonustype] == type);
}
inline uint64_t dnode_block_size(const zfs_object *o)
{
  return (uint64_t) get16(o->dnode + dn_datablkszsec, o->little) << 9;
}
// The bonus area, or false when the dnode's counts put it outside.
bool dnode_bonus(const zfs_object *o, const uint8_t **bonus, size_t *len);
// The same, or the error that names the count.
int dnode_bonus_area(const zfs_object *o, const uint8_t **bonus, size_t *len);
// Damage reported as "WHAT VALUE outside LOW to HIGH".
int corrupt_range(const char *what, uint64_t value, uint64_t low, uint64_t high);

// File attributes: the znode bonus, or system attributes (in the bonus and
// the spill block) placed as the dataset's registry and layouts say.
constexpr size_t znode_size = 264;
constexpr size_t zp_mtime = 16;
constexpr size_t zp_mode = 72;
constexpr size_t zp_size = 80;
// A 64-bit field of the bonus, checked against the bonus length; 0 on a
// failure.
int bonus_u64(const zfs_object *o, size_t offset, uint64_t *value);

int sa_table_load(const zfs_object *mdn, zfs_pool *pool, sa_table *t);
void sa_table_free(sa_table *t);

struct sa_value {
  const uint8_t *data = nullptr;
  size_t len = 0;
  int little = 0;
  vesk_unique_ptr<uint8_t> spill;
};
int sa_attr(const zfs_object *o, const sa_table &t, zpl_attr which, zfs_pool *pool,
            sa_value *out);
// Mode, size or modification time (seconds) of a znode or system-attribute
// object of the object set `mdn`, whose table `t` is loaded on first use.
int zpl_u64(const zfs_object *o, sa_table *t, const zfs_object *mdn, zpl_attr which,
            zfs_pool *pool, uint64_t *value);
// Whether a plain-file object holds a regular file: device nodes, FIFOs
// and sockets are plain-file objects too, told apart by their mode (an
// object without file attributes counts as a regular file).
int zpl_is_regular(const zfs_object *o, sa_table *t, const zfs_object *mdn, zfs_pool *pool,
                   bool *regular);
// The target of a symbolic link; *target stays null for anything else.
int zpl_link_target(const zfs_object *o, sa_table *t, const zfs_object *mdn, zfs_pool *pool,
                    char **target);

// Datasets and paths: [dataset path][@[snapshot][/file path]].
int zfs_dataset_open(const char *path, zfs_dataset_view *view, zfs_object *current,
                     int *is_dataset, zfs_pool *pool);
int zfs_dataset_dir_find(const zfs_object *mos, const char *path, zfs_object *dir,
                         zfs_pool *pool);
int zfs_objset_open(zfs_object *obj, zfs_pool *pool);
int zfs_path_walk(zfs_dataset_view *view, const char *path, zfs_object *result, zfs_pool *pool);

// A dataset's listing entry: a directory with the time of its root.
int zfs_fs_info(struct vesk_dir_entry_info *info, const zfs_object *dsl, zfs_pool *pool);

// AES-CCM and AES-GCM decryption in place or not, with the computed tag:
// CCM with a nonce of 15 - L bytes, GCM with an IV of ivlen bytes; the
// associated data is empty in the pool's use.
vesk_cipher_status ccm_decrypt(vesk_cipher_handle_t aes, uint8_t *out, const uint8_t *in,
                               size_t len, const uint8_t *nonce, unsigned L, const uint8_t *aad,
                               size_t aadlen, uint8_t *tag, size_t taglen);
vesk_cipher_status gcm_decrypt(vesk_cipher_handle_t aes, uint8_t *out, const uint8_t *in,
                               size_t len, const uint8_t *iv, size_t ivlen, const uint8_t *aad,
                               size_t aadlen, uint8_t *tag, size_t taglen);
// Algorithm 0 CCM, 1 GCM (IV of 15 - L bytes); anything else fails.
vesk_cipher_status crypt_mode(vesk_cipher_handle_t aes, uint64_t algo, uint8_t *out,
                              const uint8_t *in, size_t len, uint8_t *tag, const uint8_t *nonce,
                              unsigned L, size_t taglen);
// Forgets (and wipes) every imported wrapping key; for tests.
void wrap_keys_clear();

// Supported pool versions and read features.
bool version_supported(uint64_t version);
bool read_feature_supported(const char *name, size_t len);

// GF(2^8) arithmetic of RAID-Z (exposed for the tests' parity model).
uint8_t gf_mul(uint8_t a, uint8_t b);
uint8_t gf_pow(unsigned e);

}  // namespace vesk::zfs

#endif
