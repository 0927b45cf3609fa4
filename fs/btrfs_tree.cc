// Btrfs B-trees: nodes read and checked, searches for the last item not
// above a key, iteration in key order, and the inode and root items the
// rest of the driver reads through them.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/str.h>

#include "btrfs_internal.h"
#include "../kern/corrupt.h"
#include "../kern/disk_stamp.h"

#include <cstring>

namespace vesk::btrfs {

namespace {

// The node store: buffers of nodes found sound, shared by the mounts of a
// volume. Every operation mounts afresh and an `ls -l` mounts once per
// entry, each mount reading the same upper nodes; read again and checked
// again (or fingerprinted), they would cost more than the rest of the
// listing.
//
// What a mount takes from the store is what was checked: a slot's buffer
// is written only while it belongs to nobody (while a node is read into
// it), and is found only once its node has passed every check, so the
// bytes served are the checked bytes themselves and need no hash. Whether
// they are still the volume's bytes depends on whose they are: a slot is
// the volume's (its token) only when it was read from the mounted device
// alone (no other member had been looked up) and its checksum verified;
// such slots are served to the later mounts of the same device, partition
// and superblock, byte for byte (so of the same Btrfs generation), while
// the disk keeps its write generation (vesk_disk_generation: nothing
// written to it or under it, and it was not dropped). Another disk,
// partition or volume, the same one after any commit (which writes a new
// superblock), or after any write to the disk, gets a new token and never
// meets them. Everything else a mount reads is its own and goes at
// unmount.
//
// Slots are found through a hash of their token and address; a clock hand
// picks the slot to fill (one not taken since it last passed, held by no
// path), so the upper nodes that every mount takes stay.
constexpr unsigned store_slots = 1024;
constexpr size_t store_bytes = 16u << 20;
constexpr unsigned store_buckets = 2 * store_slots;
constexpr unsigned volume_states = 8;

struct store_slot {
  uint64_t token;  // 0: free or being read
  uint64_t addr;
  uint8_t *bytes;
  uint32_t size;  // of bytes
  unsigned pins;
  int next;  // in its bucket
  bool taken;
};

// A volume as mounts meet it: where it lies, the disk's write generation
// and the superblock, with the token of its nodes.
struct volume_state {
  vesk::disk_stamp disk;
  vesk_disk_addr_t start;
  uint64_t token;
  uint64_t used;
  uint8_t sb[sb_size];
};

class node_store {
 public:
  node_store()
  {
    for (int &b : buckets_)
      b = -1;
    for (store_slot &s : slots_)
      s.next = -1;
  }
  ~node_store()
  {
    for (store_slot &s : slots_)
      vesk_free(s.bytes);
  }
  node_store(const node_store &) = delete;
  node_store &operator=(const node_store &) = delete;

  uint64_t new_token() { return ++tokens_; }

  // The token of the volume on `disk` at `start` with this superblock,
  // as the disk reads now.
  uint64_t volume_token(const vesk_disk *disk, vesk_disk_addr_t start, const uint8_t *sb)
  {
    const vesk::disk_stamp now(disk);
    volume_state *oldest = &volumes_[0];
    for (volume_state &v : volumes_) {
      const bool here = v.token && v.disk.same_disk(now) && v.start == start;
      if (here && !v.disk.holds(now)) {
        // Written since: nothing of it is served again.
        v.token = 0;
      } else if (here && std::memcmp(v.sb, sb, sb_size) == 0) {
        v.used = ++clock_;
        return v.token;
      }
      // An entry forgotten, else the one met least recently.
      if ((!v.token && oldest->token) || (!v.token == !oldest->token && v.used < oldest->used))
        oldest = &v;
    }
    // The volume's nodes of before (another superblock, or the disk
    // written) are found no more, and the clock takes their slots back.
    *oldest = volume_state{now, start, new_token(), ++clock_, {}};
    vesk_memcpy(oldest->sb, sb, sb_size);
    return oldest->token;
  }

  // The slot holding the node at addr of either owner, or -1.
  int find(uint64_t shared, uint64_t own, uint64_t addr)
  {
    for (uint64_t t : {shared, own}) {
      if (!t)
        continue;
      for (int i = buckets_[bucket(t, addr)]; i >= 0; i = slots_[i].next)
        if (slots_[i].token == t && slots_[i].addr == addr) {
          slots_[i].taken = true;
          return i;
        }
    }
    return -1;
  }

  const uint8_t *bytes(int i) const { return slots_[i].bytes; }
  void pin(int i) { slots_[i].pins++; }
  void unpin(int i) { slots_[i].pins--; }

  // A slot to read a node of `size` bytes into, pinned and belonging to
  // nobody; -1 when every slot is held or memory is short.
  int fill(uint32_t size)
  {
    int i = victim();
    if (i < 0)
      return -1;
    store_slot &s = slots_[i];
    unlink(i);
    s.pins = 1;
    s.taken = true;
    if (s.size != size) {
      release_buffer(s);
      // Buffers of other sizes go until this one fits; within two turns
      // of the hand, every buffer that no path holds has been met.
      for (unsigned n = 0; held_ + size > store_bytes && n < 2 * store_slots; n++) {
        int j = victim();
        if (j < 0)
          break;
        unlink(j);
        release_buffer(slots_[j]);
      }
      if (held_ + size <= store_bytes)
        s.bytes = (uint8_t *) vesk_malloc(size);
      if (!s.bytes) {
        vesk_errno = vesk_err_success;
        s.pins = 0;
        return -1;
      }
      s.size = size;
      held_ += size;
    }
    return i;
  }
  uint8_t *buffer(int i) { return slots_[i].bytes; }

  // The node read into slot i has passed its checks: found from now on.
  void publish(int i, uint64_t token, uint64_t addr)
  {
    store_slot &s = slots_[i];
    s.token = token;
    s.addr = addr;
    unsigned b = bucket(token, addr);
    s.next = buckets_[b];
    buckets_[b] = i;
  }

  // Forgets the nodes of `token`, but for those a path still holds.
  void drop(uint64_t token)
  {
    for (unsigned i = 0; i < store_slots; i++)
      if (slots_[i].token == token && !slots_[i].pins)
        unlink((int) i);
  }

  void forget()
  {
    for (unsigned i = 0; i < store_slots; i++)
      if (!slots_[i].pins)
        unlink((int) i);
    for (volume_state &v : volumes_)
      v.token = 0;
  }

 private:
  static unsigned bucket(uint64_t token, uint64_t addr)
  {
    uint64_t h = (addr ^ (token * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
    return (unsigned) (h >> 40) % store_buckets;
  }

  // The slot the clock hand stops at: held by no path, not taken since
  // the hand last passed. Two turns at most.
  int victim()
  {
    for (unsigned n = 0; n < 2 * store_slots; n++) {
      store_slot &s = slots_[hand_];
      int i = (int) hand_;
      hand_ = (hand_ + 1) % store_slots;
      if (s.pins)
        continue;
      if (s.taken && s.token) {
        s.taken = false;
        continue;
      }
      return i;
    }
    return -1;
  }

  void unlink(int i)
  {
    store_slot &s = slots_[i];
    if (!s.token)
      return;
    int *link = &buckets_[bucket(s.token, s.addr)];
    while (*link != i)
      link = &slots_[*link].next;
    *link = s.next;
    s.next = -1;
    s.token = 0;
  }

  void release_buffer(store_slot &s)
  {
    vesk_free(s.bytes);
    held_ -= s.size;
    s.bytes = nullptr;
    s.size = 0;
  }

  store_slot slots_[store_slots] = {};
  int buckets_[store_buckets];
  volume_state volumes_[volume_states] = {};
  size_t held_ = 0;
  unsigned hand_ = 0;
  uint64_t tokens_ = 0;
  uint64_t clock_ = 0;
};

node_store store;

}  // namespace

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
    store.unpin(slots[d]);
  slots[d] = -1;
  nodes[d] = nullptr;
}

void claim_nodes(mount_ctx *m, const vesk_device *device)
{
  m->own_nodes = store.new_token();
  m->shared_nodes = 0;
  // Nodes whose checksums were not verified are the mount's alone.
  if (m->csum.size)
    m->shared_nodes = store.volume_token(device->disk, vesk_partition_get_start(device->disk->partition),
                                         m->sb);
}

void drop_nodes(mount_ctx *m)
{
  if (m->own_count)
    store.drop(m->own_nodes);
}

void forget_nodes() { store.forget(); }

namespace {

// The fingerprint of a node's soundness: of its bytes, its address, the
// volume's node UUID and checksum type (the mount's node seed). Distinct
// addresses give distinct seeds: the multiplier is odd.
sound_mark node_mark(const mount_ctx *m, uint64_t addr, const uint8_t *node)
{
  return mark_of(node, m->nodesize, m->node_seed ^ (addr * 0x9E3779B97F4A7C15ull));
}

// The generation a node's header carries.
uint64_t generation_of(const uint8_t *node) { return vesk_le64(node + hdr_generation); }

// A node of another generation than what names it records (its parent's
// key pointer, or for a root `root`: the superblock or the tree's root
// item; 0 records none) is one left from an older write, sound in itself
// but describing what is no longer there.
int check_generation(uint64_t addr, const uint8_t *node, uint64_t want, const tree_root *root)
{
  if (!want || generation_of(node) == want)
    return vesk_err_success;
  if (!root)
    return vesk_corrupt("Btrfs node 0x%llx: generation %llu, its parent records %llu", ull(addr),
                        ull(generation_of(node)), ull(want));
  if (root->in_superblock)
    return vesk_corrupt("Btrfs node 0x%llx: generation %llu, the superblock records %llu for "
                        "the %s tree",
                        ull(addr), ull(generation_of(node)), ull(want),
                        root->id == chunk_tree_objectid ? "chunk" : "root");
  return vesk_corrupt("Btrfs node 0x%llx: generation %llu, the root item of tree %llu records "
                      "%llu",
                      ull(addr), ull(generation_of(node)), ull(root->id), ull(want));
}

// A child whose first key is not the key its parent's pointer records
// (`first`; none for a root) does not hold what the parent sends a search
// there for: a search would miss items it holds, and a walk that goes on
// past the item found would meet keys the search passed over (an extent
// walk a hole that ends before it starts). The kernel refuses such a node
// too. Only a root may be empty.
bool begins_with(const uint8_t *node, const key *first)
{
  return !first
         || (vesk_le32(node + hdr_nritems) != 0 && same_key(read_key(node + hdr_size), *first));
}

int check_first_key(uint64_t addr, const uint8_t *node, const key *first)
{
  if (begins_with(node, first))
    return vesk_err_success;
  if (vesk_le32(node + hdr_nritems) == 0)
    return vesk_corrupt("Btrfs node 0x%llx below the root holds no items", ull(addr));
  const key has = read_key(node + hdr_size);
  return vesk_corrupt("Btrfs node 0x%llx: first key %llu/%u/%llu, its parent records "
                      "%llu/%u/%llu",
                      ull(addr), ull(has.objectid), has.type, ull(has.offset),
                      ull(first->objectid), first->type, ull(first->offset));
}

// What the node's parent (or, for a root, `root`) records of it that its
// own bytes must agree with: the checks of a copy that depend on where
// the node was reached from, which its fingerprint does not cover.
int check_recorded(uint64_t addr, const uint8_t *node, uint64_t generation,
                   const tree_root *root, const key *first)
{
  if (check_generation(addr, node, generation, root))
    return vesk_errno;
  return check_first_key(addr, node, first);
}

// What a copy of a node must be before another copy is tried: true to
// its checksum, at its own address, of this volume, of the generation
// and with the first key that what names it records.
int check_copy(mount_ctx *m, uint64_t addr, const uint8_t *node, uint64_t generation,
               const tree_root *root, const key *first)
{
  sound_mark mark{};
  if (m->csum.size) {
    mark = node_mark(m, addr, node);
    if (known_sound(mark))
      return check_recorded(addr, node, generation, root, first);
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
  return check_recorded(addr, node, generation, root, first);
}

// The node at addr from the first copy that passes check_copy: a damaged
// or stale copy is read again from the others (mirrors, or RAID5/6
// parity); when none passes, the first copy's refusal stands.
int read_sound_copy(mount_ctx *m, uint64_t addr, uint8_t *node, int depth, uint64_t generation,
                    const tree_root *root, const key *first)
{
  if (read_logical(m, addr, node, m->nodesize, depth))
    return vesk_errno;
  auto check = [&](const uint8_t *copy) {
    return check_copy(m, addr, copy, generation, root, first);
  };
  if (check(node) == vesk_err_success
      || read_other_copies(m, addr, node, m->nodesize, depth, check) == vesk_err_success)
    return vesk_err_success;
  if (m->bad_nodes++ == 0)
    vesk_memcpy(m->first_bad_node, vesk_errmsg, sizeof m->first_bad_node);
  return vesk_errno;
}

// Makes level d of the path hold the node at addr, read and checked: its
// checksum, its own address, the volume it belongs to, the generation
// and first key what names it records (`generation` and `first`: its
// parent's key pointer; for the root, `root`, the superblock or the
// tree's root item, and no key), its level (`want_level`, or any for a
// root) and an item count that fits.
int read_node(mount_ctx *m, tree_path &path, unsigned d, uint64_t addr, uint64_t generation,
              const tree_root *root, const key *first, int want_level, int depth)
{
  path.m = m;
  path.release(d);
  const uint8_t *node = nullptr;
  int i = store.find(m->shared_nodes, m->own_nodes, addr);
  // A kept node that does not agree with what this parent (or this
  // root's namer) records, its generation or its first key, is read
  // again, into a buffer of the path's own: another copy may be the one.
  bool stale = false;
  if (i >= 0) {
    const uint8_t *kept = store.bytes(i);
    stale = (generation && generation_of(kept) != generation) || !begins_with(kept, first);
  }
  if (i >= 0 && !stale) {
    store.pin(i);
    path.slots[d] = i;
    node = store.bytes(i);
  } else {
    uint8_t *buf = nullptr;
    // Held while it is read: reads nested in this one take others.
    i = stale ? -1 : store.fill(m->nodesize);
    if (i >= 0) {
      path.slots[d] = i;
      buf = store.buffer(i);
    } else {
      if (!path.own[d])
        path.own[d] = (uint8_t *) vesk_malloc(m->nodesize);
      if (!path.own[d])
        return vesk_errno;
      buf = path.own[d];
    }
    if (read_sound_copy(m, addr, buf, depth + 1, generation, root, first)) {
      path.release(d);
      return vesk_errno;
    }
    // Read from the mounted device alone (the device list grows with
    // every other member looked up), so later mounts of it may take it.
    if (i >= 0) {
      bool shared = m->shared_nodes && m->ndevices == 1;
      store.publish(i, shared ? m->shared_nodes : m->own_nodes, addr);
      m->own_count += !shared;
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

// The generation the pointer to child i records of it.
uint64_t child_generation(const uint8_t *node, unsigned i)
{
  return vesk_le64(node + hdr_size + i * key_ptr_size + key_ptr_generation);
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

tree_root root_tree(const mount_ctx *m)
{
  return {vesk_le64(m->sb + sb_root), vesk_le64(m->sb + sb_generation), root_tree_objectid, true};
}

tree_root chunk_tree(const mount_ctx *m)
{
  return {vesk_le64(m->sb + sb_chunk_root), vesk_le64(m->sb + sb_chunk_root_generation),
          chunk_tree_objectid, true};
}

int tree_search(mount_ctx *m, const key &want, const tree_root &root, tree_path &path,
                key *found, const uint8_t **data, uint32_t *size, int depth)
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
  uint64_t addr = root.addr;
  uint64_t generation = root.generation;
  key first{};
  int want_level = -1;
  for (unsigned d = 0; d < max_levels; d++) {
    if (read_node(m, path, d, addr, generation, d ? nullptr : &root, d ? &first : nullptr,
                  want_level, depth))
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
    generation = child_generation(node, (unsigned) i);
    first = node_key(node, (unsigned) i);
    want_level = level - 1;
  }
  // Levels go down by one from at most 7: a leaf comes first.
  return vesk_corrupt("Btrfs tree at 0x%llx has no leaf within %u levels", ull(root.addr),
                      max_levels);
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
    uint64_t generation = child_generation(path.nodes[d - 1], (unsigned) parent.index);
    const key first = node_key(path.nodes[d - 1], (unsigned) parent.index);
    if (read_node(m, path, d, addr, generation, nullptr, &first, parent.level - 1, 0))
      return -vesk_errno;
    const uint8_t *node = path.nodes[d];
    uint32_t count = vesk_le32(node + hdr_nritems);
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

int read_inode(mount_ctx *m, uint64_t ino, const tree_root &tree, uint8_t *out)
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

int read_root(mount_ctx *m, const key &want, bool exact, tree_root *tree)
{
  tree_path path;
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, want, root_tree(m), path, &found, &data, &size, 0))
    return vesk_errno;
  if (!data || found.objectid != want.objectid || found.type != want.type
      || (exact && found.offset != want.offset))
    return vesk_err_not_found;
  if (size < root_item_min)
    return vesk_corrupt("Btrfs root item %llu of %u bytes, at least %u needed",
                        ull(found.objectid), size, (unsigned) root_item_min);
  *tree = {vesk_le64(data + root_bytenr), vesk_le64(data + root_generation), found.objectid,
           false};
  return vesk_err_success;
}

int fs_root(mount_ctx *m, tree_root *tree)
{
  int err = read_root(m, key{fs_tree_objectid, type_root_item, 0}, true, tree);
  if (err == vesk_err_not_found)
    return vesk_corrupt("no root");
  return err;
}

}  // namespace vesk::btrfs
