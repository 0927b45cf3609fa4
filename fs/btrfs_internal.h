// The Btrfs driver's own interface between its files: the on-disk layout
// it reads, the mount context, and its layers from the bottom up:
//   fs/btrfs_chunk.cc     superblock, checksums, member devices, the chunk
//                         map, and logical reads over every allocation
//                         profile
//   fs/btrfs_tree.cc      B-tree nodes, searches and iteration; inode and
//                         root items
//   fs/btrfs_extent.cc    file bytes from the file's extent items
//   fs/btrfs_datasum.cc   file data checked against the checksum tree
//   fs/btrfs_compress.cc  zlib, LZO and Zstandard extents decoded
//   fs/btrfs_log.cc       whether a log tree holds changes (never replayed)
//   fs/btrfs.cc           directories, paths and the operations
// Not installed: the library keeps all of it hidden.
#ifndef VESK_FS_BTRFS_INTERNAL_H
#define VESK_FS_BTRFS_INTERNAL_H 1

#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>
#include <vesk/types.h>

#include "../kern/disk_stamp.h"

#include <cstddef>
#include <cstdint>

struct vesk_device;
struct vesk_md_spec;
struct ZSTD_DCtx_s;

namespace vesk::btrfs {

// Whether debug=btrfs is on, asked once per mount: the driver's debug
// lines lie on its hottest paths, and asking the environment for each
// would cost more than the line's own work.
extern bool debug_lines;
#define btrfs_debug(...)                         \
  do {                                           \
    if (vesk::btrfs::debug_lines)                \
      vesk_dprintf("btrfs", __VA_ARGS__);        \
  } while (0)

// Superblock: the copies lie at 64 KiB, 64 MiB, 256 GiB and 1 PiB. What the
// driver uses ends with the system chunk array.
constexpr vesk_disk_addr_t sb_sectors[4] = {128, 131072, 536870912, 2199023255552ull};
constexpr size_t sb_fsid = 0x20;
constexpr size_t sb_magic = 0x40;
constexpr size_t sb_generation = 0x48;
constexpr size_t sb_root = 0x50;
constexpr size_t sb_chunk_root = 0x58;
constexpr size_t sb_sectorsize = 0x90;
constexpr size_t sb_nodesize = 0x94;
constexpr size_t sb_chunk_root_generation = 0xA4;
constexpr size_t sb_incompat = 0xBC;
constexpr size_t sb_csum_type = 0xC4;
constexpr size_t sb_devid = 0xC9;
constexpr size_t sb_total_bytes = 0xD1;
constexpr size_t sb_label = 0x12B;
constexpr size_t sb_label_len = 256;
constexpr size_t sb_metadata_uuid = 0x23B;
constexpr size_t sb_sys_chunks = 0x32B;
constexpr size_t sb_sys_chunks_len = 2048;
constexpr size_t sb_size = sb_sys_chunks + sb_sys_chunks_len;
static_assert(sb_size == 2859);
static_assert(sb_label + sb_label_len <= sb_metadata_uuid);
// The superblock's checksum covers its first 4 KiB after the checksum.
constexpr size_t sb_block = 4096;

// Checksums: the superblock and every tree node begin with one (32 bytes
// of room) of the bytes after it, of the type the superblock names.
constexpr size_t csum_room = 32;
constexpr uint16_t csum_crc32c = 0;
constexpr uint16_t csum_xxhash64 = 1;
constexpr uint16_t csum_sha256 = 2;
constexpr uint16_t csum_blake2b = 3;

constexpr char btrfs_magic[8] = {'_', 'B', 'H', 'R', 'f', 'S', '_', 'M'};

// Incompatible features the reader must know of: holes no longer have
// extent items, and node headers carry a UUID of their own.
constexpr uint64_t incompat_metadata_uuid = 0x400;
constexpr uint64_t incompat_no_holes = 0x200;

// Node sizes the format allows; a whole node is read at a time.
constexpr uint32_t min_nodesize = 4096;
constexpr uint32_t max_nodesize = 65536;
// Sector sizes: each sector of file data has a checksum of its own.
constexpr uint32_t min_sectorsize = 512;
constexpr uint32_t max_sectorsize = 65536;

// Keys: 17 bytes packed.
constexpr size_t key_size = 17;
constexpr uint8_t type_inode_item = 1;
constexpr uint8_t type_dir_item = 84;
constexpr uint8_t type_dir_index = 96;
constexpr uint8_t type_extent_data = 108;
constexpr uint8_t type_extent_csum = 128;
constexpr uint8_t type_root_item = 132;
constexpr uint8_t type_chunk_item = 228;

constexpr uint64_t root_tree_objectid = 1;
constexpr uint64_t chunk_tree_objectid = 3;
constexpr uint64_t fs_tree_objectid = 5;
constexpr uint64_t csum_tree_objectid = 7;
constexpr uint64_t extent_csum_objectid = (uint64_t) -10;  // the checksum tree's items
constexpr uint64_t first_chunk_tree_objectid = 256;
constexpr uint64_t first_free_objectid = 256;  // the top directory of every tree

// Tree nodes.
constexpr size_t hdr_fsid = 32;
constexpr size_t hdr_bytenr = 48;
constexpr size_t hdr_generation = 80;
constexpr size_t hdr_nritems = 96;
constexpr size_t hdr_level = 100;
constexpr size_t hdr_size = 101;
constexpr size_t key_ptr_size = 33;    // key, child address, generation
constexpr size_t key_ptr_generation = 25;
constexpr size_t leaf_item_size = 25;  // key, data offset, data size
constexpr unsigned max_levels = 8;     // levels 0 (leaf) to 7

// Chunk item and its stripes.
constexpr size_t chunk_length = 0;
constexpr size_t chunk_stripe_len = 16;
constexpr size_t chunk_type = 24;
constexpr size_t chunk_num_stripes = 44;
constexpr size_t chunk_sub_stripes = 46;
constexpr size_t chunk_item_size = 48;
constexpr size_t stripe_size = 32;
constexpr size_t stripe_devid = 0;
constexpr size_t stripe_offset = 8;

// Nesting of chunk-tree lookups inside logical reads.
constexpr int max_virtual_depth = 10;

// Inode item (160 bytes; what is read ends with the modification time).
constexpr size_t inode_size_field = 16;
constexpr size_t inode_flags = 64;
constexpr size_t inode_mtime = 136;
// The file's data have no checksums (nodatasum, and nodatacow with it).
constexpr uint64_t inode_nodatasum = 1;
constexpr size_t inode_item_min = 148;

// Root item: the generation its root node carries (the one the kernel
// checks the node against; the extended item's generation_v2 repeats it,
// and items older than it have none) and the root node's address.
constexpr size_t root_generation = 160;
constexpr size_t root_bytenr = 176;
constexpr size_t root_item_min = root_bytenr + 8;

// File extent items.
constexpr size_t fe_ram_bytes = 8;
constexpr size_t fe_compression = 16;
constexpr size_t fe_encryption = 17;
constexpr size_t fe_other_encoding = 18;
constexpr size_t fe_type = 20;
constexpr size_t fe_inline_data = 21;
constexpr size_t fe_disk_bytenr = 21;
constexpr size_t fe_disk_num_bytes = 29;
constexpr size_t fe_offset = 37;
constexpr size_t fe_num_bytes = 45;
constexpr size_t fe_regular_size = 53;
constexpr uint8_t extent_inline = 0;
constexpr uint8_t extent_regular = 1;
constexpr uint8_t extent_prealloc = 2;
constexpr uint8_t compress_none = 0;
constexpr uint8_t compress_zlib = 1;
constexpr uint8_t compress_lzo = 2;
constexpr uint8_t compress_zstd = 3;

// A compressed extent holds at most 128 KiB, stored and decoded.
constexpr uint64_t max_compressed = 128 * 1024;

struct key {
  uint64_t objectid;
  uint8_t type;
  uint64_t offset;
};

inline key read_key(const uint8_t *p) { return key{vesk_le64(p), p[8], vesk_le64(p + 9)}; }

inline int compare(const key &a, const key &b)
{
  if (a.objectid != b.objectid)
    return a.objectid < b.objectid ? -1 : 1;
  if (a.type != b.type)
    return a.type < b.type ? -1 : 1;
  if (a.offset != b.offset)
    return a.offset < b.offset ? -1 : 1;
  return 0;
}

inline bool same_key(const key &a, const key &b) { return compare(a, b) == 0; }

inline unsigned long long ull(uint64_t v) { return (unsigned long long) v; }

// A tree's root node as what names it records it: its address and the
// generation it must carry (0: none recorded, not checked), the tree's
// id, and whether the superblock names it (the root and chunk trees) or
// the tree's root item does. A root node of another generation is one
// left from an older write, as a child that its parent's key pointer
// does not describe is.
struct tree_root {
  uint64_t addr = 0;
  uint64_t generation = 0;
  uint64_t id = 0;
  bool in_superblock = false;
};

struct device_entry {
  uint64_t id;
  struct vesk_device *device;  // none when the id was looked for and not found
};

// Chunk items found in the chunk tree, kept for the rest of the operation.
constexpr unsigned chunk_cache_slots = 8;
struct cached_chunk {
  uint64_t start;
  uint64_t length;
  uint32_t size;
  uint8_t *item;
};

// Nodes read and found sound live in one store shared by every mount
// (btrfs_tree.cc). A node is found there by its address and by whose it
// is: a volume's, when the mount may share what it reads with the mounts
// after it (its `shared` token), else the mount's own (`own`, dropped at
// unmount).
// Where a path walk stands: a directory (its inode and its tree) or,
// last, the entry found. `empty`: an entry of a subvolume that the tree
// holding it does not link (a snapshot's copy of a subvolume nested in
// its source), which stands for an empty directory (its tree has only
// an id).
struct position {
  uint64_t ino;
  tree_root tree;
  uint8_t type;
  bool empty = false;
};

// A file whose bytes are read: its inode and tree, whether its data carry
// checksums (its inode is not marked nodatasum), and its path inside the
// volume, for messages.
struct file_view {
  uint64_t ino;
  tree_root tree;
  bool sums;
  const char *path;
};

// How the volume's checksums are computed: `size` bytes of the type, 0
// when they are not verified (a type no library here computes).
struct checksum_kind {
  uint16_t type;
  unsigned size;
  const struct vesk_md_spec *digest;  // SHA-256, BLAKE2b-256
};

// One operation's view of the volume, from vesk_zalloc; unmount() frees
// it with all it holds.
struct mount_ctx {
  uint8_t sb[sb_size];
  const uint8_t *node_fsid;  // the UUID node headers carry
  uint32_t nodesize;
  uint32_t sectorsize;
  checksum_kind csum;
  uint64_t node_seed;  // of what a node's soundness depends on besides it
  bool no_holes;
  device_entry *devices;  // the mounted device first
  size_t ndevices;
  size_t devices_room;
  cached_chunk chunks[chunk_cache_slots];
  unsigned next_chunk_slot;
  // Whose nodes this mount takes from the store and puts there: the
  // volume's (0 when they are not shared) and the mount's own.
  uint64_t shared_nodes;
  uint64_t own_nodes;
  unsigned own_count;  // nodes put in the store as the mount's own
  // Where the last path walk ended; an open file's inode and tree.
  position found;
  // The last file extent item (or hole) read.
  uint8_t *extent;
  uint32_t extent_size;
  bool extent_valid;
  bool extent_hole;
  uint64_t extent_start;
  uint64_t extent_end;
  uint64_t extent_ino;
  uint64_t extent_tree;
  // The last compressed extent decoded: its address and kind, and the
  // bytes it decoded to.
  uint8_t *stored;
  uint8_t *decoded;
  uint64_t decoded_addr;
  uint8_t decoded_kind;
  uint64_t decoded_size;
  ZSTD_DCtx_s *zstd;
  // The open file's inode flags (btrfs.cc).
  uint64_t file_flags;
  // Data checksums (btrfs_datasum.cc): the checksum tree's root (address
  // 0 until looked up), and the checksums of the sectors from sums_start to
  // sums_end, looked up in one pass over the disks as sums_under stamps
  // them; one sector's room, for reads that begin or end inside one.
  tree_root sum_root;
  uint8_t *sums;
  uint64_t sums_start;
  uint64_t sums_end;
  vesk::disks_stamp sums_under;
  uint8_t *sector;
};

// A position in a tree: the nodes from the root down to a leaf, with the
// current item of each. Each level holds (pins) its node in the node store
// (slot) or, when the store has no room, in a buffer of its own.
//
// Every node a path holds was found sound once, when it was read (nodes
// kept in the store are not checked again): its checksum, its address and
// volume, a level below 8 and an item count its size holds, and keys that
// rise strictly from item to item, as the kernel's tree checker demands;
// and it agrees with what names it (its parent's key pointer: address,
// generation, first key and a level one lower; for a root, the superblock
// or the tree's root item). Searches by halves rely on the order: a node
// out of order is refused (read from another copy where there is one),
// never searched. Keys across leaves are checked as next_item() steps.
struct tree_path {
  struct level {
    int index;  // -1: before the first item
    uint32_t count;
    uint8_t level;
  };
  level levels[max_levels] = {};
  const uint8_t *nodes[max_levels] = {};
  int slots[max_levels] = {-1, -1, -1, -1, -1, -1, -1, -1};
  uint8_t *own[max_levels] = {};
  mount_ctx *m = nullptr;
  tree_root root;  // of the tree searched: what names level 0
  unsigned depth = 0;
  // The last key handed out: iteration must go forward.
  key last = {};
  bool have_last = false;

  tree_path() = default;
  tree_path(const tree_path &) = delete;
  tree_path &operator=(const tree_path &) = delete;
  ~tree_path();
  // Lets go of level d's node.
  void release(unsigned d);
};
static_assert(max_levels == 8);

// Volume and chunk map (btrfs_chunk.cc).

// The newest copy of the superblock on the disk (sb_size bytes); the
// first copy must match its checksum, later ones that do not are passed
// over.
int read_superblock(struct vesk_disk *disk, uint8_t *out);
// The checksum a superblock declares; size 0 when it cannot be verified
// here (`why` then says so).
checksum_kind checksum_of(const uint8_t *sb, const char **why);
// A checksum's stored and computed values, as text.
struct checksum_texts {
  const char *type;
  char stored[2 * csum_room + 3];
  char computed[2 * csum_room + 3];
};
// Whether the checksum at the start of `block` is the one of its bytes
// from csum_room to len; when not, *shown tells both values.
bool checksum_matches(const checksum_kind &c, const uint8_t *block, size_t len,
                      checksum_texts *shown);
// The checksums of `count` sectors of len bytes each, one after another
// from data, into out (c.size bytes each, as stored): file data are
// checked a run of sectors at a time.
void checksum_sectors(const checksum_kind &c, const uint8_t *data, size_t len, size_t count,
                      uint8_t *out);
// Whether `stored` (c.size bytes) is the checksum of len bytes at data;
// when not, *shown tells both values.
bool checksum_is(const checksum_kind &c, const uint8_t *data, size_t len, const uint8_t *stored,
                 checksum_texts *shown);
// Blocks found sound are remembered across operations: every operation
// mounts afresh and reads the superblock and the same upper nodes again,
// and their checksums (SHA-256 and BLAKE2b above all) would be most of
// the cost of ls -l, which mounts once per entry. Whether a block is sound
// depends on its bytes and on what its check compares them with (for a
// node its address, the volume's node UUID and checksum type: the seed),
// so a block is taken as sound when the 128-bit fingerprint (xxHash's
// XXH3) of all of these is one met before on a sound block: several times
// cheaper than CRC-32C, and a damaged block keeps a sound one's
// fingerprint with odds of 2^-128.
struct sound_mark {
  uint64_t low, high;
};
uint64_t seed_of(const void *key, size_t keylen);
sound_mark mark_of(const uint8_t *block, size_t len, uint64_t seed);
bool known_sound(const sound_mark &mark);
void remember_sound(const sound_mark &mark);
// Fills buf with size bytes from a logical address; depth counts the
// chunk-tree lookups this read is nested in (0 from outside).
int read_logical(mount_ctx *m, uint64_t addr, void *buf, uint64_t size, int depth);
// The same bytes from one copy of a redundant profile: mirror copy
// `copy` (DUP, RAID1, RAID1C3/4, RAID10), or for RAID5/6 copy 0 the
// stripe as stored, copy 1 the stripe rebuilt without it, and for RAID6
// copy 2 the stripe rebuilt without it and P. *none when the chunk has no
// such copy (error state clear).
int read_logical_copy(mount_ctx *m, uint64_t addr, void *buf, uint64_t size, int depth,
                      unsigned copy, bool *none);
// Closes the members the volume opened.
void close_members(mount_ctx *m);

// The bytes at addr, which `check` refused as first read (its refusal in
// the error state), read again from each copy in turn (mirror copies, the
// RAID5/6 stripe as stored and rebuilt) until one passes `check`, a
// callable taking the buffer and giving vesk_err_success or an error.
// When none passes, the first refusal is the error. The one loop over
// copies that nodes and file data share.
template <class Check>
int read_other_copies(mount_ctx *m, uint64_t addr, uint8_t *buf, uint64_t size, int depth,
                      Check check)
{
  const int code = vesk_errno;
  char refusal[VESK_MAX_ERRMSG];
  vesk_memcpy(refusal, vesk_errmsg, sizeof refusal);
  vesk_errno = vesk_err_success;
  for (unsigned copy = 0;; copy++) {
    bool none;
    int err = read_logical_copy(m, addr, buf, size, depth, copy, &none);
    if (none)
      break;
    if (!err && check((const uint8_t *) buf) == vesk_err_success) {
      btrfs_debug("%s; copy %u is sound\n", refusal, copy);
      return vesk_err_success;
    }
    vesk_errno = vesk_err_success;
  }
  return vesk_error((vesk_err_code) code, "%s", refusal);
}

// Trees (btrfs_tree.cc).

// Finds the last item whose key is not above `want`. With none, *found is
// zero and *data null; the path then stands before the first item, so
// that next_item() gives it. *data points into the path's leaf.
int tree_search(mount_ctx *m, const key &want, const tree_root &root, tree_path &path,
                key *found, const uint8_t **data, uint32_t *size, int depth);
// The trees the superblock names.
tree_root root_tree(const mount_ctx *m);
tree_root chunk_tree(const mount_ctx *m);
// The item after the path's current one: 1 with it, 0 at the end of the
// tree, or a negative error code. Keys must rise from item to item.
int next_item(mount_ctx *m, tree_path &path, key *found, const uint8_t **data, uint32_t *size);
// The inode item of `ino` in `tree`, copied (inode_item_min bytes).
int read_inode(mount_ctx *m, uint64_t ino, const tree_root &tree, uint8_t *out);
// The tree that the root item with this key describes;
// vesk_err_not_found (error state untouched) when the root tree has none.
int read_root(mount_ctx *m, const key &want, bool exact, tree_root *tree);
// The top-level subvolume: its tree.
int fs_root(mount_ctx *m, tree_root *tree);
// Sets whose nodes a new mount of `device` takes and keeps (m->sb,
// m->csum and m->ndevices are set).
void claim_nodes(mount_ctx *m, const struct vesk_device *device);
// Lets go of the nodes only this mount could use.
void drop_nodes(mount_ctx *m);
// Forgets every node kept for later mounts. A disk written, or dropped
// from the sector cache (vesk_disk_cache_drop), has a new write generation
// and its nodes are not served again anyway; this empties the store for a
// caller that changes bytes behind the disk core's back without a drop.
void forget_nodes();

// File extents (btrfs_extent.cc, btrfs_compress.cc).

// Bytes pos to pos + len of the file: len, or -1 with the error state set.
vesk_ssize_t read_extents(mount_ctx *m, const file_view &f, uint64_t pos, void *out,
                          uint64_t len);
// Decodes a whole compressed extent into m->decoded (max_compressed
// bytes): the count, or -1; -1 with the error state clear means the data
// ended early or were not valid.
vesk_ssize_t decode(mount_ctx *m, uint8_t kind, const uint8_t *in, uint64_t in_size);
// Frees the decoders and their buffers.
void drop_decoders(mount_ctx *m);

// File data checked (btrfs_datasum.cc).

// Where file data lie, for messages: the file offset of the first byte
// read, or for a compressed extent the file offset where its data begin
// (its stored bytes have no offset in the file).
struct data_place {
  uint64_t offset;
  bool compressed;
};
// Fills buf with size bytes of the file's data stored at the logical
// address addr; where the file's data carry checksums, every sector they
// touch is checked against the checksum tree (whose checksums are looked
// up for the sectors up to `end`, where the extent's stored bytes end,
// once), and a sector that fails is read from the other copies. An error
// names the file, where, and both checksums.
int read_data(mount_ctx *m, const file_view &f, uint64_t addr, uint8_t *buf, uint64_t size,
              uint64_t end, data_place at);
// Frees what read_data keeps.
void drop_data_sums(mount_ctx *m);

// Warns once when the volume mounted from disk has a log tree
// (btrfs_log.cc).
void note_log_tree(const mount_ctx *m, struct vesk_disk *disk);

}  // namespace vesk::btrfs

#endif
