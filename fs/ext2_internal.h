// The ext2/3/4 driver's own interface between its files: the on-disk
// layout it reads, the volume and its nodes, and its layers from the
// bottom up:
//   fs/ext2_meta.cc  the superblock and the geometry it gives, group
//                    descriptors, inodes, and the metadata checksums
//   fs/ext2_data.cc  an inode's data: extent trees, block maps, links
//   fs/ext2_dir.cc   directories: the entry walk, name hashes, the hash
//                    index search, the lookup and the listing
//   fs/ext2_journal.cc  whether the journal holds changes not written in
//                    place (it is never replayed)
//   fs/ext2.cc       the operations
// Not installed: the library keeps all of it hidden.
#ifndef VESK_FS_EXT2_INTERNAL_H
#define VESK_FS_EXT2_INTERNAL_H 1

#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/types.h>

#include "known_sound.h"

#include <cstddef>
#include <cstdint>

namespace vesk::ext2 {

// What was found sound, and the checksum refusal (fs/known_sound.h).
using vesk_fs_internal::check_csum;
using vesk_fs_internal::known_sound;
using vesk_fs_internal::remember_sound;
using vesk_fs_internal::sound_key;
using vesk_fs_internal::sound_kind;

// Superblock, read from byte 1024 of the partition: all of it, as its
// checksum covers all of it.
constexpr size_t sb_size = 1024;
constexpr size_t sb_inodes_count = 0;
constexpr size_t sb_blocks_count = 4;
constexpr size_t sb_first_data_block = 20;
constexpr size_t sb_log_block_size = 24;
constexpr size_t sb_blocks_per_group = 32;
constexpr size_t sb_inodes_per_group = 40;
constexpr size_t sb_wtime = 48;
constexpr size_t sb_wtime_hi = 0x274;
constexpr size_t sb_magic = 56;
constexpr size_t sb_creator_os = 72;
constexpr size_t sb_rev_level = 76;
constexpr size_t sb_inode_size = 88;
constexpr size_t sb_feature_incompat = 96;
constexpr size_t sb_feature_ro_compat = 100;
constexpr size_t sb_uuid = 104;
constexpr size_t sb_volume_name = 120;
constexpr size_t sb_hash_seed = 236;
constexpr size_t sb_desc_size = 254;
constexpr size_t sb_first_meta_bg = 260;
constexpr size_t sb_blocks_count_hi = 336;
constexpr size_t sb_flags = 352;
constexpr size_t sb_checksum_type = 373;
constexpr size_t sb_checksum_seed = 624;
constexpr size_t sb_checksum = 1020;
static_assert(sb_hash_seed + 16 <= sb_desc_size);
static_assert(sb_first_meta_bg + 4 <= sb_blocks_count_hi && sb_blocks_count_hi + 4 <= sb_flags);
static_assert(sb_flags + 4 < sb_checksum_type && sb_checksum_seed + 4 <= sb_checksum);
static_assert(sb_checksum + 4 == sb_size);

// Directory hashes use unsigned chars (else signed, as on x86).
constexpr uint32_t sb_flag_unsigned_hash = 0x2;

constexpr uint16_t ext2_magic = 0xEF53;
constexpr uint32_t max_log_block = 16;  // block sizes 1 KiB to 32 MiB

constexpr uint32_t incompat_filetype = 0x2;
constexpr uint32_t incompat_recover = 0x4;
constexpr uint32_t incompat_journal_dev = 0x8;
constexpr uint32_t incompat_meta_bg = 0x10;
constexpr uint32_t incompat_extents = 0x40;
constexpr uint32_t incompat_64bit = 0x80;
constexpr uint32_t incompat_mmp = 0x100;
constexpr uint32_t incompat_flex_bg = 0x200;
constexpr uint32_t incompat_csum_seed = 0x2000;
constexpr uint32_t incompat_encrypt = 0x10000;
constexpr uint32_t incompat_supported = incompat_filetype | incompat_recover | incompat_meta_bg
                                        | incompat_extents | incompat_64bit | incompat_mmp
                                        | incompat_flex_bg | incompat_csum_seed
                                        | incompat_encrypt;
static_assert(incompat_supported == 0x123D6);
constexpr uint32_t ro_compat_sparse_super = 0x1;
constexpr uint32_t ro_compat_metadata_csum = 0x400;
constexpr uint8_t checksum_type_crc32c = 1;
// Inodes written by the Hurd keep other data where the checksum would be.
constexpr uint32_t creator_os_hurd = 1;

// Group descriptor.
constexpr size_t gd_read_size = 64;
constexpr size_t gd_inode_table = 8;
constexpr size_t gd_checksum = 30;  // u16
constexpr size_t gd_inode_table_hi = 40;
constexpr size_t gd_max_size = 4096;

// Inode: only the first 128 bytes are kept (all of it is read where its
// checksum is checked).
constexpr size_t inode_read_size = 128;
constexpr size_t ino_mode = 0;
constexpr size_t ino_size = 4;
constexpr size_t ino_mtime = 16;
constexpr size_t ino_flags = 32;
constexpr size_t ino_block = 40;
constexpr size_t ino_block_bytes = 60;
constexpr size_t ino_generation = 100;
constexpr size_t ino_size_high = 108;
constexpr size_t ino_checksum_lo = 124;  // u16
static_assert(ino_block + ino_block_bytes <= ino_generation);
static_assert(ino_size_high + 4 <= ino_checksum_lo);
static_assert(ino_checksum_lo + 4 == inode_read_size);
// Past the first 128 bytes: the size of the extra fields, then the high
// half of the checksum where that size leaves room for it.
constexpr size_t ino_extra_isize = 128;
constexpr size_t ino_mtime_extra = 136;
constexpr size_t ino_checksum_hi = 130;  // u16

constexpr uint16_t mode_type = 0xF000;
constexpr uint16_t mode_dir = 0x4000;

constexpr uint32_t flag_encrypt = 0x800;
constexpr uint32_t flag_index = 0x1000;
constexpr uint32_t flag_extents = 0x80000;

constexpr uint32_t root_inode = 2;
constexpr unsigned direct_blocks = 12;

// Extent tree.
constexpr uint16_t extent_magic = 0xF30A;
constexpr size_t eh_size = 12;
constexpr size_t eh_entries = 2;
constexpr size_t eh_depth = 6;
constexpr size_t ee_size = 12;
constexpr size_t ei_leaf_lo = 4;
constexpr size_t ei_leaf_hi = 8;
constexpr size_t ee_block = 0;
constexpr size_t ee_len = 4;
constexpr size_t ee_start_hi = 6;
constexpr size_t ee_start_lo = 8;
constexpr size_t eh_max = 4;
// Lengths above this mark an unwritten (preallocated) extent of
// (length - this) blocks.
constexpr uint16_t ee_init_max_len = 32768;
// The format never builds deeper trees; a deeper one is corrupt.
constexpr unsigned max_extent_depth = 5;

// Directory entry header.
constexpr size_t de_inode = 0;
constexpr size_t de_rec_len = 4;
constexpr size_t de_name_len = 6;
constexpr size_t de_file_type = 7;
constexpr size_t de_header = 8;
// The least record: a header and a name of one byte, in 4-byte steps.
constexpr size_t de_min_rec_len = 12;
// With metadata checksums a leaf block ends in an entry of no inode and no
// name, of this length and file type, holding the block's checksum.
constexpr size_t de_tail_size = 12;
constexpr uint8_t de_tail_type = 0xDE;
constexpr size_t de_tail_checksum = 8;

constexpr unsigned fast_symlink_max = 59;

// Hashed directories: block 0 begins with the "." and ".." entries, then
// the root information and the root's (hash, block) pairs; an index block
// below the root begins with an empty entry over the whole block, then
// its pairs. Blocks are numbered within the directory.
constexpr size_t dx_root_info = 24;
constexpr size_t dx_info_hash_version = 4;
constexpr size_t dx_info_length = 5;
constexpr size_t dx_info_levels = 6;
constexpr uint8_t dx_info_size = 8;
constexpr size_t dx_node_entries = 8;
constexpr size_t dx_entry_size = 8;
// Index levels below the root: 1 for ordinary volumes, 2 with large
// directories (which are refused), so deeper is damage.
constexpr unsigned dx_max_levels = 2;

struct mount;

struct node {
  mount *m;
  uint8_t inode[inode_read_size];
  uint32_t ino;
  int inode_read;
  // The running value its checksums start from (inode_seed), worked out
  // once per node when first needed.
  mutable uint32_t seed;
  mutable bool seed_known;
  // The extent tree's root in the inode passed its checks (its header and
  // the order of its entries): the inode's bytes do not change in a node.
  mutable bool extent_root_sound;
};

struct mount {
  uint8_t sb[sb_size];
  uint64_t sb_stamp;  // of the bytes of sb as read (vesk_disk_read_stamped), or 0
  unsigned log_block;  // log2 of the block size minus 10
  unsigned log_desc;
  uint32_t block_size;
  uint32_t inode_size;
  uint32_t inodes_per_group;
  uint32_t inodes_count;
  uint64_t blocks_count;
  bool csum;        // metadata checksums (the superblock's is checked)
  bool inode_csum;  // and in the inodes
  uint32_t csum_seed;
  struct vesk_disk *disk;
  node root;  // inode 2
};

inline uint32_t sb32(const mount *m, size_t off) { return vesk_le32(m->sb + off); }
inline uint16_t sb16(const mount *m, size_t off) { return vesk_le16(m->sb + off); }

// Superblock, geometry, descriptors, inodes and checksums (ext2_meta.cc).
uint32_t crc_on(uint32_t running, const void *p, size_t n);
uint32_t inode_seed(const mount *m, uint32_t ino, const uint8_t *inode);
uint32_t node_seed(const node *n);
uint32_t super_csum(const uint8_t *sb);
int check_super(mount *m);
// Whether every group's inode table lies where the volume can hold it.
int check_groups(mount *m);
mount *do_mount(struct vesk_disk *disk);
// With stamp, the read's stamp (vesk_disk_read_stamped) is stored there.
int read_at_block(mount *m, uint64_t block, uint32_t offset, size_t size, void *buf,
                  uint64_t *stamp = nullptr);
uint64_t desc_byte(const mount *m, uint32_t group);
uint16_t desc_csum(const mount *m, uint32_t group, const uint8_t *desc);
int read_group_desc(mount *m, uint32_t group, uint8_t *desc);
uint64_t inode_table(const mount *m, const uint8_t *desc);
uint32_t inode_csum(const mount *m, uint32_t ino, const uint8_t *raw, bool *high);
int check_inode(const mount *m, uint32_t ino, const uint8_t *raw, uint64_t stamp);
int read_inode(mount *m, uint32_t ino, uint8_t *inode);
// The extra word of an inode's modification time (zero where the inode's
// extra fields do not reach it); reads it from the disk.
int read_inode_mtime_extra(mount *m, uint32_t ino, uint32_t *extra);
// An inode's modification time from len bytes of it (at least the first 128).
int64_t inode_mtime(const uint8_t *inode, size_t len);
int64_t inode_mtime(const uint8_t *inode, uint32_t extra);
int read_node_inode(node *n);

// An inode's data (ext2_data.cc).
uint64_t inode_size64(const uint8_t *inode);
bool check_extent_header(const uint8_t *hdr, size_t room, unsigned above, char *problem,
                         size_t size);
bool check_extent_entries(const uint8_t *hdr, char *problem, size_t size);
int check_extent_root(const node *n);
bool extent_csum(const mount *m, uint32_t ino, const uint8_t *inode, const uint8_t *hdr,
                 size_t room, size_t *at, uint32_t *computed);
vesk_ssize_t read_node(node *n, vesk_off_t pos, size_t len, char *buf,
                       vesk_disk_read_hook_t notify = nullptr, void *notify_data = nullptr);
// Block `index` of a node's data (as read_node reads it: bs bytes, fewer
// at the end of the data), with *stamp the stamp of the bytes when they
// were read whole from one disk block and one cache fill (else 0). With
// hole, whether no block is mapped there (the bytes read as zeros).
vesk_ssize_t read_node_block(node *n, uint64_t index, uint8_t *buf, uint64_t *stamp,
                             bool *hole = nullptr);
char *read_symlink(vesk_fshelp_node_t fnode);

// Directories (ext2_dir.cc).
uint32_t rec_len_of(const uint8_t *de, uint32_t block_size);
size_t dx_count_at(const uint8_t *b, uint64_t block, uint32_t block_size);
// Where a directory block keeps its checksum and the value it should
// hold; whether the block is one of the hash index.
struct dir_sum {
  size_t at;
  uint32_t computed;
  bool index;
};
int dir_csum(const node *dir, uint64_t block, const uint8_t *b, dir_sum *sum);
int check_dir_block(const node *dir, uint64_t block, const uint8_t *b, size_t len,
                    uint64_t stamp, bool *records_sound = nullptr);
int lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found, int *kind);
void list_dir(node *dir, vesk_fs_dir_hook_t hook, void *hook_data);

// Warns once when the journal of a mounted volume holds changes not
// written in place (ext2_journal.cc).
void note_journal(mount *m);

}  // namespace vesk::ext2

#endif
