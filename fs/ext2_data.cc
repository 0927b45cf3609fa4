// ext2/3/4: an inode's data, through its extent tree or its block map,
// and symbolic links.
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include "../kern/corrupt.h"
#include "ext2_internal.h"
#include "extent_order.h"

namespace vesk::ext2 {

uint64_t inode_size64(const uint8_t *inode)
{
  return (uint64_t) vesk_le32(inode + ino_size_high) << 32 | vesk_le32(inode + ino_size);
}

// Checks one node of an extent tree: its header at hdr, in room bytes,
// below a node of depth `above` (max_extent_depth + 1 for the root).
// False, with what is wrong written to problem, for a node the walk must
// not use.
bool check_extent_header(const uint8_t *hdr, size_t room, unsigned above, char *problem,
                         size_t size)
{
  unsigned magic = vesk_le16(hdr), entries = vesk_le16(hdr + eh_entries);
  unsigned level = vesk_le16(hdr + eh_depth);
  unsigned slots = (unsigned) ((room - eh_size) / ee_size);
  if (magic != extent_magic)
    vesk_snprintf(problem, size, "extent node magic 0x%04x, not 0x%04x", magic, extent_magic);
  else if (level > max_extent_depth)
    vesk_snprintf(problem, size, "extent tree of depth %u, more than %u", level,
                  max_extent_depth);
  // Each level must be one below the one above it, so the descent ends.
  else if (above <= max_extent_depth && level + 1 != above)
    vesk_snprintf(problem, size, "extent node of depth %u under depth %u", level, above);
  // No node may claim more entries than it has room for.
  else if (entries > slots)
    vesk_snprintf(problem, size, "extent node claims %u entries, room for %u", entries, slots);
  else
    return true;
  return false;
}

// Checks that the entries of an extent node (its header, checked, at hdr)
// lie in file order: a leaf's extents each beginning where the one before
// it ends or after (an unwritten one too), an index's entries each after
// the one before. The walk takes the last entry that begins at or before
// a block: out of order, the blocks of an entry out of place would read
// as a hole. A leaf's extent maps one block at least (a length of 0 is
// neither a written extent nor an unwritten one, which counts from 32769):
// Linux refuses the inode. False, with what is wrong written to problem,
// for a node the walk must not use.
bool check_extent_entries(const uint8_t *hdr, char *problem, size_t size)
{
  const unsigned entries = vesk_le16(hdr + eh_entries);
  const bool leaf = vesk_le16(hdr + eh_depth) == 0;
  const uint8_t *e = hdr + eh_size;
  // The sound case in one pass (every file opened checks its root); what
  // is wrong, in the order the messages take, only for a node that is not.
  uint64_t sound_to = 0;
  unsigned sound = 0;
  for (; sound < entries; sound++) {
    const uint8_t *x = e + (size_t) sound * ee_size;
    const uint64_t offset = vesk_le32(x + ee_block);
    const uint16_t len = vesk_le16(x + ee_len);
    if (offset < sound_to || (leaf && len == 0))
      break;
    sound_to = offset + (!leaf ? 1 : len > ee_init_max_len ? len - ee_init_max_len : len);
  }
  if (sound == entries)
    return true;
  for (unsigned i = 0; leaf && i < entries; i++)
    if (vesk_le16(e + (size_t) i * ee_size + ee_len) == 0) {
      vesk_snprintf(problem, size, "extent at file block %u of length 0",
                    (unsigned) vesk_le32(e + (size_t) i * ee_size + ee_block));
      return false;
    }
  auto span = [e, leaf](size_t i, uint64_t *offset, uint64_t *length) {
    const uint8_t *x = e + i * ee_size;
    *offset = vesk_le32(x + ee_block);
    const uint16_t len = vesk_le16(x + ee_len);
    *length = !leaf ? 1 : len > ee_init_max_len ? len - ee_init_max_len : len;
  };
  const vesk_fs_internal::extent_disorder d = vesk_fs_internal::find_extent_disorder(entries, span);
  if (d.index == entries)
    return true;
  if (leaf)
    vesk_snprintf(problem, size,
                  "extent at file block %llu begins before the one before it ends, at %llu",
                  (unsigned long long) d.offset, (unsigned long long) d.end);
  else
    vesk_snprintf(problem, size,
                  "index entry at file block %llu does not come after the one before it, "
                  "at %llu",
                  (unsigned long long) d.offset, (unsigned long long) d.end - 1);
  return false;
}

// The extent tree's root in an inode, as an open checks it: a header that
// can be walked, its entries in order. Once per node: every block the node
// maps walks from the root.
int check_extent_root(const node *n)
{
  if (n->extent_root_sound)
    return vesk_err_success;
  char problem[120];
  const uint8_t *root = n->inode + ino_block;
  if (!check_extent_header(root, ino_block_bytes, max_extent_depth + 1, problem, sizeof problem)
      || !check_extent_entries(root, problem, sizeof problem))
    return vesk_corrupt("invalid extent: ext2 inode %u: %s", n->ino, problem);
  n->extent_root_sound = true;
  return vesk_err_success;
}

// Where an extent node below the root (hdr, in room bytes) keeps its
// checksum: after its room for entries, covering what comes before; and
// the value it should hold. False when that room leaves none for it.
bool extent_csum(const mount *m, uint32_t ino, const uint8_t *inode, const uint8_t *hdr,
                 size_t room, size_t *at, uint32_t *computed)
{
  size_t tail = eh_size + (size_t) vesk_le16(hdr + eh_max) * ee_size;
  if (tail + 4 > room)
    return false;
  *at = tail;
  *computed = ~crc_on(inode_seed(m, ino, inode), hdr, tail);
  return true;
}

// Finds the extent that maps file block `block`, and in *count how many
// blocks from it on continue that mapping (to the end of the extent, or of
// the hole up to the next extent the walk saw). Returns 0 for a hole (or an
// unwritten extent, which reads as zeros), all-ones with the error set on
// failure.
uint64_t extent_run(node *n, uint64_t block, uint64_t *count)
{
  mount *m = n->m;
  const uint8_t *hdr = n->inode + ino_block;
  size_t room = ino_block_bytes;
  vesk_unique_ptr<uint8_t> buf;
  unsigned depth = max_extent_depth + 1;
  // The first file block of the entry after the path taken, at any level:
  // nothing the walk finds below reaches it.
  uint64_t limit = UINT64_MAX;
  auto hole_to = [&](uint64_t end) {
    if (end > limit)
      end = limit;
    *count = end == UINT64_MAX || end <= block ? 1 : end - block;
    return 0;
  };

  uint64_t at_block = 0;  // of the node in hand, below the root
  uint64_t stamp = 0;     // of its bytes as read
  // The root is checked once per node (check_extent_root), each node
  // below it as the walk reaches it.
  if (check_extent_root(n))
    return UINT64_MAX;
  for (;;) {
    // A node below the root carries its checksum after its room for
    // entries; the root's is the inode's. Both checks of a node below the
    // root (the order of its entries, and its checksum where the volume
    // has them) depend on the inode's seed, the node's bytes and its room:
    // a node found sound before, byte for byte, is not checked again.
    if (hdr == buf.get()) {
      char problem[120];
      if (!check_extent_header(hdr, room, depth, problem, sizeof problem)) {
        vesk_corrupt("invalid extent: ext2 inode %u: %s", n->ino, problem);
        return UINT64_MAX;
      }
      const sound_key key{node_seed(n),
                          m->csum ? sound_kind::ext2_extent_block : sound_kind::ext2_extent_order,
                          at_block};
      if (!known_sound(key, hdr, room, stamp)) {
        size_t tail;
        uint32_t computed;
        if (m->csum && !extent_csum(m, n->ino, n->inode, hdr, room, &tail, &computed)) {
          vesk_corrupt_value("room for entries", vesk_le16(hdr + eh_max),
                             (room - eh_size - 4) / ee_size,
                             "ext2 inode %u: extent node at block %llu", n->ino,
                             (unsigned long long) at_block);
          return UINT64_MAX;
        }
        if (m->csum
            && check_csum(vesk_le32(hdr + tail), computed,
                          "ext2 inode %u: extent node at block %llu", n->ino,
                          (unsigned long long) at_block))
          return UINT64_MAX;
        if (!check_extent_entries(hdr, problem, sizeof problem)) {
          vesk_corrupt("invalid extent: ext2 inode %u: %s", n->ino, problem);
          return UINT64_MAX;
        }
        remember_sound(key, hdr, room, stamp);
      }
    }
    unsigned entries = vesk_le16(hdr + eh_entries);
    unsigned level = vesk_le16(hdr + eh_depth);
    depth = level;
    const uint8_t *e = hdr + eh_size;
    // The last entry that starts at or before the block.
    unsigned i = 0;
    while (i < entries && vesk_le32(e + i * ee_size) <= block)
      i++;
    if (i < entries && vesk_le32(e + i * ee_size) < limit)
      limit = vesk_le32(e + i * ee_size);
    // Nothing at or before the block: the file begins with a hole.
    if (i == 0)
      return hole_to(limit);
    if (level == 0) {
      const uint8_t *x = e + (i - 1) * ee_size;
      uint32_t first = vesk_le32(x + ee_block);
      uint16_t len = vesk_le16(x + ee_len);
      if (len > ee_init_max_len) {
        // Unwritten: the contents are zeros by definition.
        uint64_t end = (uint64_t) first + (len - ee_init_max_len);
        return hole_to(block < end ? end : limit);
      }
      if (block - first >= len)
        return hole_to(limit);
      uint64_t run = len - (block - first);
      if (limit != UINT64_MAX && run > limit - block)
        run = limit - block;
      uint64_t at = ((uint64_t) vesk_le16(x + ee_start_hi) << 32 | vesk_le32(x + ee_start_lo))
                    + (block - first);
      // Block 0 reads as a hole, and only that one block of the extent.
      *count = at == 0 ? 1 : run;
      return at;
    }
    const uint8_t *x = e + (i - 1) * ee_size;
    uint64_t child = (uint64_t) vesk_le16(x + ei_leaf_hi) << 32 | vesk_le32(x + ei_leaf_lo);
    if (!buf) {
      buf.reset((uint8_t *) vesk_malloc(m->block_size));
      if (!buf)
        return UINT64_MAX;
    }
    if (read_at_block(m, child, 0, m->block_size, buf.get(), &stamp)) {
      vesk_corrupt("invalid extent: ext2 inode %u: extent node at block %llu cannot be read: %s",
                   n->ino, (unsigned long long) child, vesk_errmsg);
      return UINT64_MAX;
    }
    at_block = child;
    hdr = buf.get();
    room = m->block_size;
  }
}

uint64_t indirect_block(node *n, uint64_t block)
{
  mount *m = n->m;
  const uint8_t *area = n->inode + ino_block;
  if (block < direct_blocks)
    return vesk_le32(area + 4 * block);

  const unsigned log_p = m->log_block + 8;  // pointers per block = 2^log_p
  const uint64_t p = 1ULL << log_p;
  uint64_t r = block - direct_blocks;
  unsigned levels;
  if (r < p) {
    levels = 1;
  } else if ((r -= p) < (p << log_p)) {
    levels = 2;
  } else {
    r -= p << log_p;
    if (3 * log_p < 64 && r >= (1ULL << (3 * log_p))) {
      vesk_corrupt("ext2fs doesn't support quadruple indirect blocks");
      return UINT64_MAX;
    }
    levels = 3;
  }
  uint32_t ptr = vesk_le32(area + 4 * (direct_blocks + levels - 1));
  for (unsigned level = levels; level-- > 0;) {
    if (ptr == 0)
      return 0;
    uint8_t raw[4];
    uint64_t index = (r >> (log_p * level)) & (p - 1);
    if (read_at_block(m, ptr, (uint32_t) (index * 4), 4, raw))
      return UINT64_MAX;
    ptr = vesk_le32(raw);
  }
  return ptr;
}

// The block map: a run of an extent, or one block of the indirect map
// (which the block read still merges with its neighbours on disk).
vesk_disk_addr_t get_run(vesk_fshelp_node_t fnode, vesk_disk_addr_t block, vesk_disk_addr_t *count)
{
  node *n = (node *) fnode;
  *count = 1;
  if (vesk_le32(n->inode + ino_flags) & flag_extents)
    return extent_run(n, block, count);
  return indirect_block(n, block);
}

vesk_ssize_t read_node(node *n, vesk_off_t pos, size_t len, char *buf,
                       vesk_disk_read_hook_t notify, void *notify_data)
{
  return vesk_fshelp_read_file_runs(n->m->disk, (vesk_fshelp_node_t) n, notify, notify_data, pos,
                                    len, buf, get_run, inode_size64(n->inode),
                                    (int) n->m->log_block + 1, 0);
}

vesk_ssize_t read_node_block(node *n, uint64_t index, uint8_t *buf, uint64_t *stamp, bool *hole)
{
  *stamp = 0;
  if (hole)
    *hole = false;
  const uint32_t bs = n->m->block_size;
  const unsigned shift = n->m->log_block + 10;
  const uint64_t size = inode_size64(n->inode);
  const bool whole = index < (size >> shift);
  const bool last_part = index == (size >> shift) && (size & (bs - 1)) != 0;
  if (whole || (hole && last_part)) {
    // Within the data, whole: the one read that read_node would make, but
    // stamped. A hole goes the common way.
    uint64_t count = 1;
    const uint64_t block = get_run((vesk_fshelp_node_t) n, index, &count);
    if (vesk_errno != vesk_err_success)
      return -1;
    if (block == 0 && hole)
      *hole = true;
    if (block != 0 && whole) {
      if (read_at_block(n->m, block, 0, bs, buf, stamp) || vesk_errno != vesk_err_success)
        return -1;
      return bs;
    }
  }
  return read_node(n, (vesk_off_t) (index << shift), bs, (char *) buf);
}

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  if (read_node_inode(n))
    return nullptr;
  if (vesk_le32(n->inode + ino_flags) & flag_encrypt) {
    vesk_error(vesk_err_unsupported, "symlink is encrypted");
    return nullptr;
  }
  // The target lies in the inode or in one block; a larger size is corrupt
  // (and a size of 0xFFFFFFFF must not wrap the allocation).
  uint64_t size = vesk_le32(n->inode + ino_size);
  if (size > n->m->block_size) {
    vesk_corrupt_value("size", size, n->m->block_size, "ext2 symbolic link inode %u", n->ino);
    return nullptr;
  }
  auto *target = (char *) vesk_malloc(size + 1);
  if (!target)
    return nullptr;
  if (size > fast_symlink_max) {
    if (read_node(n, 0, size, target) < 0) {
      vesk_free(target);
      return nullptr;
    }
  } else {
    vesk_memcpy(target, n->inode + ino_block, size);
  }
  target[size] = '\0';
  return target;
}

}  // namespace vesk::ext2
