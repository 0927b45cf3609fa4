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
#include "../kern/saved_error.h"
#include "key_order.h"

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
//
// Room for 64 MiB of nodes (4,096 of 16 KiB): a long listing reads the
// inode of every entry, in the order of the names' hashes, so from leaves
// all over the tree; the leaves of a directory of 50,000 files take about
// 50 MiB, and a store that holds them reads each once.
constexpr unsigned store_slots = 4096;
constexpr size_t store_bytes = 64u << 20;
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

  // Slot i is found no more (a copy of a node that leads to no sound
  // child); the paths that hold it keep it until they let go.
  void withdraw(int i) { unlink(i); }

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

// What names a node, which its bytes must agree with: its parent's key
// pointer (its address, generation and first key) and a level one below
// the parent's; for a root, `root` (the superblock or the tree's root
// item: its address and generation) and any level.
struct recorded {
  uint64_t addr;
  uint64_t generation;    // 0: none recorded, not checked
  const tree_root *root;  // a root's namer; null below the root
  key first;              // below the root
  int level;              // -1: any
};

// What names level d of the path: the tree's root for level 0, else the
// key pointer that the level above stands at.
recorded recorded_at(const tree_path &path, unsigned d)
{
  if (d == 0)
    return {path.root.addr, path.root.generation, &path.root, key{}, -1};
  const uint8_t *parent = path.nodes[d - 1];
  const unsigned i = (unsigned) path.levels[d - 1].index;
  return {child_addr(parent, i), child_generation(parent, i), nullptr, node_key(parent, i),
          (int) path.levels[d - 1].level - 1};
}

// A node of another generation than what names it records (0 records
// none) is one left from an older write, sound in itself but describing
// what is no longer there.
int check_generation(uint64_t addr, const uint8_t *node, const recorded &rec)
{
  const uint64_t want = rec.generation;
  if (!want || generation_of(node) == want)
    return vesk_err_success;
  if (!rec.root)
    return vesk_corrupt("Btrfs node 0x%llx: generation %llu, its parent records %llu", ull(addr),
                        ull(generation_of(node)), ull(want));
  if (rec.root->in_superblock)
    return vesk_corrupt("Btrfs node 0x%llx: generation %llu, the superblock records %llu for "
                        "the %s tree",
                        ull(addr), ull(generation_of(node)), ull(want),
                        rec.root->id == chunk_tree_objectid ? "chunk" : "root");
  return vesk_corrupt("Btrfs node 0x%llx: generation %llu, the root item of tree %llu records "
                      "%llu",
                      ull(addr), ull(generation_of(node)), ull(rec.root->id), ull(want));
}

// A child whose first key is not the key its parent's pointer records
// does not hold what the parent sends a search there for: a search would
// miss items it holds, and a walk that goes on past the item found would
// meet keys the search passed over (an extent walk a hole that ends
// before it starts). The kernel refuses such a node too. Only a root may
// be empty.
bool begins_with(const uint8_t *node, const recorded &rec)
{
  return rec.root
         || (vesk_le32(node + hdr_nritems) != 0 && same_key(read_key(node + hdr_size), rec.first));
}

int check_first_key(uint64_t addr, const uint8_t *node, const recorded &rec)
{
  if (begins_with(node, rec))
    return vesk_err_success;
  if (vesk_le32(node + hdr_nritems) == 0)
    return vesk_corrupt("Btrfs node 0x%llx below the root holds no items", ull(addr));
  const key has = read_key(node + hdr_size);
  return vesk_corrupt("Btrfs node 0x%llx: first key %llu/%u/%llu, its parent records "
                      "%llu/%u/%llu",
                      ull(addr), ull(has.objectid), has.type, ull(has.offset),
                      ull(rec.first.objectid), rec.first.type, ull(rec.first.offset));
}

// A level below the limit and, below the root, one below the parent's:
// each step of a descent goes exactly one level down, so every descent
// ends.
int check_level(uint64_t addr, const uint8_t *node, int want)
{
  const unsigned level = node[hdr_level];
  if (level >= max_levels)
    return vesk_corrupt("Btrfs node 0x%llx at level %u, the limit is %u", ull(addr), level,
                        max_levels - 1);
  if (want >= 0 && level != (unsigned) want)
    return vesk_corrupt("Btrfs node 0x%llx at level %u below a node of level %d", ull(addr),
                        level, want + 1);
  return vesk_err_success;
}

// Whether a node agrees with what names it (the checks of check_recorded).
bool agrees(const uint8_t *node, const recorded &rec)
{
  return (!rec.generation || generation_of(node) == rec.generation) && begins_with(node, rec)
         && (rec.level < 0 || node[hdr_level] == rec.level);
}

// What names the node that its own bytes must agree with: the checks of a
// copy that depend on where the node was reached from, which its
// fingerprint does not cover.
int check_recorded(uint64_t addr, const uint8_t *node, const recorded &rec)
{
  if (check_generation(addr, node, rec) || check_first_key(addr, node, rec))
    return vesk_errno;
  return check_level(addr, node, rec.level);
}

// The items a node claims fit in it, and their keys rise strictly, as the
// kernel's tree checker demands (fs/key_order.h). One pass over the keys,
// when the node is read.
int check_items(const mount_ctx *m, uint64_t addr, const uint8_t *node)
{
  const size_t width = node[hdr_level] ? key_ptr_size : leaf_item_size;
  const uint32_t count = vesk_le32(node + hdr_nritems);
  const uint32_t room = (m->nodesize - (uint32_t) hdr_size) / (uint32_t) width;
  if (count > room)
    return vesk_corrupt("Btrfs node 0x%llx claims %u items, room for %u", ull(addr), count, room);
  auto key_at = [&](size_t i) { return read_key(node + hdr_size + i * width); };
  const size_t i = vesk_fs_internal::first_key_out_of_order(
      count, [&](size_t j) { return compare(key_at(j - 1), key_at(j)) < 0; });
  if (i == count)
    return vesk_err_success;
  const key k = key_at(i), before = key_at(i - 1);
  return vesk_corrupt("Btrfs node 0x%llx: item %u key %llu/%u/%llu does not follow %llu/%u/%llu",
                      ull(addr), (unsigned) i, ull(k.objectid), k.type, ull(k.offset),
                      ull(before.objectid), before.type, ull(before.offset));
}

// What a copy of a node must be before another copy is tried: true to
// its checksum, at its own address, of this volume, of a level and with
// items that fit and keys in order, and of the generation, first key and
// level that what names it records.
int check_copy(mount_ctx *m, const uint8_t *node, const recorded &rec)
{
  const uint64_t addr = rec.addr;
  sound_mark mark{};
  if (m->csum.size) {
    mark = node_mark(m, addr, node);
    if (known_sound(mark))
      return check_recorded(addr, node, rec);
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
  // The level first: the width of the items depends on it.
  if (check_level(addr, node, rec.level) || check_items(m, addr, node))
    return vesk_errno;
  if (m->csum.size)
    remember_sound(mark);
  return check_recorded(addr, node, rec);
}

// The node from the first copy that passes check_copy: a damaged or
// stale copy is read again from the others (mirrors, or RAID5/6 parity);
// when none passes, the first copy's refusal stands.
int read_sound_copy(mount_ctx *m, uint8_t *node, int depth, const recorded &rec)
{
  if (read_logical(m, rec.addr, node, m->nodesize, depth))
    return vesk_errno;
  auto check = [&](const uint8_t *copy) { return check_copy(m, copy, rec); };
  if (check(node) == vesk_err_success)
    return vesk_err_success;
  return read_other_copies(m, rec.addr, node, m->nodesize, depth, check);
}

// A node read into store slot i has passed its checks: found from now on,
// by the later mounts of the volume when it was read from the mounted
// device alone (the device list grows with every other member looked
// up), else by this mount.
void publish(mount_ctx *m, int i, uint64_t addr)
{
  const bool shared = m->shared_nodes && m->ndevices == 1;
  store.publish(i, shared ? m->shared_nodes : m->own_nodes, addr);
  m->own_count += !shared;
}

// Makes level d of the path hold its node (named by the tree's root or by
// the level above, recorded_at), read and checked (check_copy).
int read_node(mount_ctx *m, tree_path &path, unsigned d, int depth)
{
  const recorded rec = recorded_at(path, d);
  path.m = m;
  path.release(d);
  int i = store.find(m->shared_nodes, m->own_nodes, rec.addr);
  // A kept node that does not agree with what names it this time (its
  // generation, its first key, its level) is read again, into a buffer
  // of the path's own: another copy may be the one.
  const bool stale = i >= 0 && !agrees(store.bytes(i), rec);
  if (i >= 0 && !stale) {
    store.pin(i);
    path.slots[d] = i;
    path.nodes[d] = store.bytes(i);
    return vesk_err_success;
  }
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
  if (read_sound_copy(m, buf, depth + 1, rec)) {
    path.release(d);
    return vesk_errno;
  }
  if (i >= 0)
    publish(m, i, rec.addr);
  path.nodes[d] = buf;
  return vesk_err_success;
}

// Level p of the path takes `copy`, a copy of its node found right: in
// the store when the copy it held was kept there (that one withdrawn, so
// that no later mount takes it), else in the path's own buffer.
void adopt(mount_ctx *m, tree_path &path, unsigned p, vesk_unique_ptr<uint8_t> &copy)
{
  const uint64_t addr = vesk_le64(copy.get() + hdr_bytenr);
  const int was = path.slots[p];
  path.release(p);
  if (was >= 0) {
    store.withdraw(was);
    const int i = store.fill(m->nodesize);
    if (i >= 0) {
      vesk_memcpy(store.buffer(i), copy.get(), m->nodesize);
      publish(m, i, addr);
      path.slots[p] = i;
      path.nodes[p] = store.bytes(i);
      return;
    }
  }
  vesk_free(path.own[p]);
  path.own[p] = copy.release();
  path.nodes[p] = path.own[p];
}

// No copy of level d's node (below the root) agrees with what the copy
// of its parent in the path records of it. That copy of the parent may
// be the damaged one, sound in itself (a key pointer changed and the
// checksum made right over it): the parent's other copies are read, and
// the first that passes its own checks and leads, by the index `pick`
// takes in it (-1: none), to a child that passes takes its place. True
// then, with level d read.
template <class Pick>
bool through_other_parent(mount_ctx *m, tree_path &path, unsigned d, int depth, Pick pick)
{
  const unsigned p = d - 1;
  const recorded named = recorded_at(path, p);
  vesk_unique_ptr<uint8_t> copy((uint8_t *) vesk_malloc(m->nodesize));
  if (!copy)
    return false;
  const uint8_t *in_use = path.nodes[p];
  const tree_path::level was = path.levels[p];
  for (unsigned c = 0;; c++) {
    bool none;
    int err = read_logical_copy(m, named.addr, copy.get(), m->nodesize, depth + 1, c, &none);
    if (none)
      break;
    int i = -1;
    if (!err && vesk_memcmp(copy.get(), in_use, m->nodesize) != 0
        && check_copy(m, copy.get(), named) == vesk_err_success)
      i = pick(copy.get());
    if (i >= 0) {
      path.nodes[p] = copy.get();
      path.levels[p] = {i, vesk_le32(copy.get() + hdr_nritems), copy.get()[hdr_level]};
      if (read_node(m, path, d, depth) == vesk_err_success) {
        btrfs_debug("Btrfs node 0x%llx: copy %u leads to a sound child\n", ull(named.addr), c);
        adopt(m, path, p, copy);
        return true;
      }
    }
    vesk_errno = vesk_err_success;
  }
  path.nodes[p] = in_use;
  path.levels[p] = was;
  return false;
}

// Makes level d of the path (below the root) hold the child its parent
// points to, from another copy of the parent where no copy of the child
// is found through the parent's copy in hand (`pick`:
// through_other_parent). Else the child's refusal stands.
template <class Pick>
int read_child(mount_ctx *m, tree_path &path, unsigned d, int depth, Pick pick)
{
  if (read_node(m, path, d, depth) == vesk_err_success)
    return vesk_err_success;
  vesk::saved_error refusal;
  refusal.take();
  if (through_other_parent(m, path, d, depth, pick))
    return vesk_err_success;
  refusal.restore();
  return refusal.code;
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
// The keys rise (check_items), so halves find it.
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
  path.root = root;
  *found = key{};
  *data = nullptr;
  *size = 0;
  // Where a search goes on in a copy of a node: its last item not above
  // the key.
  auto pick = [&](const uint8_t *node) {
    return last_not_above(node, vesk_le32(node + hdr_nritems), want);
  };
  for (unsigned d = 0; d < max_levels; d++) {
    if (d == 0 ? read_node(m, path, 0, depth) : read_child(m, path, d, depth, pick))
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
    // Another copy of the parent is taken at the same item.
    const int index = path.levels[d - 1].index;
    auto pick = [index](const uint8_t *node) {
      return index < (int) vesk_le32(node + hdr_nritems) ? index : -1;
    };
    if (read_child(m, path, d, 0, pick))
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
  // Inside a leaf the keys rise (check_items); from one leaf to the next
  // they must too.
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
