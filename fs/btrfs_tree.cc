// Btrfs B-trees: nodes read and checked, searches for the last item not
// above a key, iteration in key order, and the inode and root items the
// rest of the driver reads through them.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "btrfs_internal.h"
#include "../kern/corrupt.h"

namespace vesk::btrfs {

tree_path::~tree_path()
{
  for (unsigned d = 0; d < max_levels; d++) {
    release(d);
    vesk_free(own[d]);
  }
}

void tree_path::release(unsigned d)
{
  if (slots[d] >= 0)
    m->nodes[slots[d]].pins--;
  slots[d] = -1;
  nodes[d] = nullptr;
}

namespace {

// The fingerprint of a node's soundness: of its bytes, its address, the
// volume's node UUID and checksum type (the mount's node seed). Distinct
// addresses give distinct seeds: the multiplier is odd.
sound_mark node_mark(const mount_ctx *m, uint64_t addr, const uint8_t *node)
{
  return mark_of(node, m->nodesize, m->node_seed ^ (addr * 0x9E3779B97F4A7C15ull));
}

// What a copy of a node must be before another copy is tried: true to
// its checksum, at its own address, of this volume.
int check_copy(mount_ctx *m, uint64_t addr, const uint8_t *node)
{
  sound_mark mark{};
  if (m->csum.size) {
    mark = node_mark(m, addr, node);
    if (known_sound(mark))
      return vesk_err_success;
  }
  checksum_texts shown;
  if (m->csum.size && !checksum_matches(m->csum, node, m->nodesize, &shown))
    return vesk_corrupt("Btrfs node 0x%llx: %s checksum %s stored, %s computed", ull(addr),
                        shown.type, shown.stored, shown.computed);
  if (vesk_le64(node + hdr_bytenr) != addr) {
    btrfs_debug("btrfs_header.bytenr is not equal node addr\n");
    return vesk_corrupt("header bytenr is not equal node addr");
  }
  if (vesk_memcmp(node + hdr_fsid, m->node_fsid, 16) != 0) {
    btrfs_debug("btrfs_header.uuid doesn't match sblock uuid\n");
    return vesk_corrupt("header uuid doesn't match sblock uuid");
  }
  if (m->csum.size)
    remember_sound(mark);
  return vesk_err_success;
}

// The node at addr from the first copy that passes check_copy: a damaged
// copy is read again from the others (mirrors, or RAID5/6 parity); when
// none passes, the first copy's refusal stands.
int read_sound_copy(mount_ctx *m, uint64_t addr, uint8_t *node, int depth)
{
  if (read_logical(m, addr, node, m->nodesize, depth))
    return vesk_errno;
  if (check_copy(m, addr, node) == vesk_err_success)
    return vesk_err_success;
  int code = vesk_errno;
  char refusal[VESK_MAX_ERRMSG];
  vesk_memcpy(refusal, vesk_errmsg, sizeof refusal);
  vesk_errno = vesk_err_success;
  for (unsigned copy = 0;; copy++) {
    bool none;
    int err = read_logical_copy(m, addr, node, m->nodesize, depth, copy, &none);
    if (none)
      break;
    if (!err && check_copy(m, addr, node) == vesk_err_success) {
      btrfs_debug("%s; copy %u is sound\n", refusal, copy);
      return vesk_err_success;
    }
    vesk_errno = vesk_err_success;
  }
  if (m->bad_nodes++ == 0)
    vesk_memcpy(m->first_bad_node, refusal, sizeof refusal);
  return vesk_error((vesk_err_code) code, "%s", refusal);
}

// The node cache's buffers of operations that ended, for the next ones:
// ls -l mounts once per entry, and buffers handed back to the system and
// taken again each time cost more than the reads they serve. Only the
// buffers are kept, never what they held.
struct buffer_pool {
  uint8_t *buffers[node_cache_slots] = {};
  uint32_t sizes[node_cache_slots] = {};
  unsigned count = 0;
  ~buffer_pool()
  {
    for (unsigned i = 0; i < count; i++)
      vesk_free(buffers[i]);
  }
  uint8_t *take(uint32_t size)
  {
    for (unsigned i = 0; i < count; i++)
      if (sizes[i] == size) {
        uint8_t *b = buffers[i];
        buffers[i] = buffers[--count];
        sizes[i] = sizes[count];
        return b;
      }
    return (uint8_t *) vesk_malloc(size);
  }
  void give(uint8_t *b, uint32_t size)
  {
    if (count < node_cache_slots) {
      buffers[count] = b;
      sizes[count++] = size;
    } else {
      vesk_free(b);
    }
  }
};
buffer_pool spare_buffers;

// A slot of the node cache for a node to be read: an empty one, else the
// one taken least recently that no path holds; -1 when every slot is held.
int free_slot(mount_ctx *m)
{
  int best = -1;
  for (unsigned i = 0; i < node_cache_slots; i++) {
    const cached_node &c = m->nodes[i];
    if (c.pins)
      continue;
    if (!c.bytes)
      return (int) i;
    if (best < 0 || c.used < m->nodes[best].used)
      best = (int) i;
  }
  return best;
}

// Makes level d of the path hold the node at addr, read and checked: its
// checksum, its own address, the volume it belongs to, its level
// (`want_level`, or any for a root) and an item count that fits.
int read_node(mount_ctx *m, tree_path &path, unsigned d, uint64_t addr, int want_level, int depth)
{
  path.m = m;
  path.release(d);
  const uint8_t *node = nullptr;
  for (unsigned i = 0; i < node_cache_slots; i++) {
    cached_node &c = m->nodes[i];
    if (c.sound && c.addr == addr) {
      c.pins++;
      c.used = ++m->node_clock;
      path.slots[d] = (int) i;
      node = c.bytes;
      break;
    }
  }
  if (!node) {
    uint8_t *buf = nullptr;
    int i = free_slot(m);
    if (i >= 0) {
      cached_node &c = m->nodes[i];
      if (!c.bytes && !(c.bytes = spare_buffers.take(m->nodesize)))
        vesk_errno = vesk_err_success;  // a buffer of the path's own then
      if (c.bytes) {
        // Held while it is read: reads nested in this one take others.
        c.sound = false;
        c.pins++;
        path.slots[d] = i;
        buf = c.bytes;
      }
    }
    if (!buf) {
      if (!path.own[d])
        path.own[d] = (uint8_t *) vesk_malloc(m->nodesize);
      if (!path.own[d])
        return vesk_errno;
      buf = path.own[d];
    }
    if (read_sound_copy(m, addr, buf, depth + 1)) {
      path.release(d);
      return vesk_errno;
    }
    if (path.slots[d] >= 0) {
      cached_node &c = m->nodes[path.slots[d]];
      c.addr = addr;
      c.sound = true;
      c.used = ++m->node_clock;
    }
    node = buf;
  }
  path.nodes[d] = node;
  unsigned level = node[hdr_level];
  if (level >= max_levels)
    return vesk_corrupt("Btrfs node 0x%llx at level %u, the limit is %u", ull(addr), level,
                        max_levels - 1);
  // Each step goes exactly one level down, so every descent ends.
  if (want_level >= 0 && level != (unsigned) want_level)
    return vesk_corrupt("Btrfs node 0x%llx at level %u below a node of level %d", ull(addr),
                        level, want_level + 1);
  uint32_t count = vesk_le32(node + hdr_nritems);
  uint32_t room = (m->nodesize - hdr_size) / (level ? key_ptr_size : leaf_item_size);
  if (count > room)
    return vesk_corrupt("Btrfs node 0x%llx claims %u items, room for %u", ull(addr), count, room);
  return vesk_err_success;
}

key node_key(const uint8_t *node, unsigned i)
{
  size_t width = node[hdr_level] ? key_ptr_size : leaf_item_size;
  return read_key(node + hdr_size + i * width);
}

uint64_t child_addr(const uint8_t *node, unsigned i)
{
  return vesk_le64(node + hdr_size + i * key_ptr_size + key_size);
}

// The data of leaf item i, which must lie inside the node.
int leaf_data(const mount_ctx *m, const uint8_t *node, unsigned i, const uint8_t **data,
              uint32_t *size)
{
  const uint8_t *item = node + hdr_size + i * leaf_item_size;
  uint32_t off = vesk_le32(item + key_size);
  uint32_t len = vesk_le32(item + key_size + 4);
  uint32_t room = m->nodesize - (uint32_t) hdr_size;
  if (off > room || len > room - off)
    return vesk_corrupt("Btrfs leaf 0x%llx: item %u data at %u+%u, the leaf holds %u",
                        ull(vesk_le64(node + hdr_bytenr)), i, off, len, room);
  *data = node + hdr_size + off;
  *size = len;
  return vesk_err_success;
}

// Index of the last item whose key is not above `want`, -1 when none.
int last_not_above(const uint8_t *node, uint32_t count, const key &want)
{
  int low = 0, high = (int) count - 1, found = -1;
  while (low <= high) {
    int mid = low + (high - low) / 2;
    if (compare(node_key(node, (unsigned) mid), want) <= 0) {
      found = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return found;
}

}  // namespace

int tree_search(mount_ctx *m, const key &want, uint64_t root, tree_path &path, key *found,
                const uint8_t **data, uint32_t *size, int depth)
{
  if (depth > max_virtual_depth)
    return vesk_corrupt("too deep btrfs virtual nesting");
  btrfs_debug("retrieving %llx %x %llx\n", ull(want.objectid), want.type,
              ull(want.offset));
  path.depth = 0;
  path.have_last = false;
  *found = key{};
  *data = nullptr;
  *size = 0;
  uint64_t addr = root;
  int want_level = -1;
  for (unsigned d = 0; d < max_levels; d++) {
    if (read_node(m, path, d, addr, want_level, depth))
      return vesk_errno;
    const uint8_t *node = path.nodes[d];
    uint32_t count = vesk_le32(node + hdr_nritems);
    uint8_t level = node[hdr_level];
    int i = last_not_above(node, count, want);
    path.levels[d] = {i, count, level};
    path.depth = d + 1;
    if (level == 0) {
      btrfs_debug("leaf (depth %u) %llx %x %llx\n", d, ull(want.objectid), want.type,
                  ull(want.offset));
      if (i < 0)
        return vesk_err_success;
      if (leaf_data(m, node, (unsigned) i, data, size))
        return vesk_errno;
      *found = node_key(node, (unsigned) i);
      path.last = *found;
      path.have_last = true;
      return vesk_err_success;
    }
    btrfs_debug("internal node (depth %u) %llx %x %llx\n", d, ull(want.objectid),
                want.type, ull(want.offset));
    if (i < 0)
      return vesk_err_success;
    addr = child_addr(node, (unsigned) i);
    want_level = level - 1;
  }
  // Levels go down by one from at most 7: a leaf comes first.
  return vesk_corrupt("Btrfs tree at 0x%llx has no leaf within %u levels", ull(root), max_levels);
}

int next_item(mount_ctx *m, tree_path &path, key *found, const uint8_t **data, uint32_t *size)
{
  while (path.depth > 0) {
    auto &top = path.levels[path.depth - 1];
    if (top.index + 1 < (int) top.count) {
      top.index++;
      break;
    }
    path.depth--;
  }
  if (path.depth == 0)
    return 0;
  while (path.levels[path.depth - 1].level > 0) {
    unsigned d = path.depth;
    if (d >= max_levels)
      return -vesk_corrupt("Btrfs tree deeper than %u levels", max_levels);
    auto &parent = path.levels[d - 1];
    uint64_t addr = child_addr(path.nodes[d - 1], (unsigned) parent.index);
    if (read_node(m, path, d, addr, parent.level - 1, 0))
      return -vesk_errno;
    const uint8_t *node = path.nodes[d];
    uint32_t count = vesk_le32(node + hdr_nritems);
    // Only a root may be empty.
    if (count == 0)
      return -vesk_corrupt("Btrfs node 0x%llx below the root holds no items", ull(addr));
    path.levels[d] = {0, count, node[hdr_level]};
    path.depth = d + 1;
  }
  auto &leaf = path.levels[path.depth - 1];
  const uint8_t *node = path.nodes[path.depth - 1];
  if (leaf_data(m, node, (unsigned) leaf.index, data, size))
    return -vesk_errno;
  *found = node_key(node, (unsigned) leaf.index);
  if (path.have_last && compare(*found, path.last) <= 0)
    return -vesk_corrupt("Btrfs leaf 0x%llx: key %llu/%u/%llu does not follow %llu/%u/%llu",
                         ull(vesk_le64(node + hdr_bytenr)), ull(found->objectid), found->type,
                         ull(found->offset), ull(path.last.objectid), path.last.type,
                         ull(path.last.offset));
  path.last = *found;
  path.have_last = true;
  return 1;
}

int read_inode(mount_ctx *m, uint64_t ino, uint64_t tree, uint8_t *out)
{
  tree_path path;
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, key{ino, type_inode_item, 0}, tree, path, &found, &data, &size, 0))
    return vesk_errno;
  if (!data || found.objectid != ino || found.type != type_inode_item)
    return vesk_corrupt("inode not found");
  if (size < inode_item_min)
    return vesk_corrupt("Btrfs inode %llu: item of %u bytes, at least %u needed", ull(ino), size,
                        (unsigned) inode_item_min);
  vesk_memcpy(out, data, inode_item_min);
  return vesk_err_success;
}

int read_root(mount_ctx *m, const key &want, bool exact, uint64_t *tree)
{
  tree_path path;
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, want, vesk_le64(m->sb + sb_root), path, &found, &data, &size, 0))
    return vesk_errno;
  if (!data || found.objectid != want.objectid || found.type != want.type
      || (exact && found.offset != want.offset))
    return vesk_err_not_found;
  if (size < root_item_min)
    return vesk_corrupt("Btrfs root item %llu of %u bytes, at least %u needed",
                        ull(found.objectid), size, (unsigned) root_item_min);
  *tree = vesk_le64(data + root_bytenr);
  return vesk_err_success;
}

void drop_nodes(mount_ctx *m)
{
  for (auto &c : m->nodes) {
    if (c.bytes)
      spare_buffers.give(c.bytes, m->nodesize);
    c = cached_node{};
  }
}

int fs_root(mount_ctx *m, uint64_t *tree)
{
  int err = read_root(m, key{fs_tree_objectid, type_root_item, 0}, true, tree);
  if (err == vesk_err_not_found)
    return vesk_corrupt("no root");
  return err;
}

}  // namespace vesk::btrfs
