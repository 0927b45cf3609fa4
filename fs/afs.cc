// The Be File System ("bfs") and AFS ("afs"), its older relative from the
// same family, read only: one source built twice. Directories are B+trees
// kept in the directory's data stream, keyed by name, whose leaves give
// the block of each entry's inode; file data lie in runs of blocks listed
// directly in the inode, in an indirect list, or in a two-level
// double-indirect list whose runs are all four blocks long. The two
// formats differ only in the places, units and rules that `layout`
// names. A name is looked up through its directory's tree, and along the
// tree's leaves when the tree does not lead to it. Nothing is kept between
// operations but the lookup hints.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "chain_guard.h"
#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "file_kind.h"
#include "fs_limits.h"
#include "lookup_hint.h"

#include <cstddef>

namespace {

using namespace vesk_fs_internal;

// Superblock (little-endian), the same in both formats but for its place
// and first magic.
constexpr size_t sb_size = 124;
constexpr size_t sb_name = 0;
constexpr size_t sb_name_len = 32;
constexpr size_t sb_magic1 = 32;
constexpr size_t sb_block_size = 40;
constexpr size_t sb_block_shift = 44;
constexpr size_t sb_magic2 = 68;
constexpr size_t sb_group_shift = 76;
constexpr size_t sb_magic3 = 112;
constexpr size_t sb_root = 116;
static_assert(sb_root + 8 == sb_size);

constexpr uint32_t magic2 = 0xDD121031;
constexpr uint32_t magic3 = 0x15B6830E;

// Blocks are buffered whole (the uuid reads the root inode's block, tree
// nodes are read into one): beyond 64 KiB a block is damage, not a volume.
constexpr unsigned min_block_shift = 9;
constexpr unsigned max_block_shift = 16;

// Block run: allocation group, start, length in blocks.
constexpr size_t run_size = 8;
constexpr size_t run_group = 0;
constexpr size_t run_start = 4;
constexpr size_t run_length = 6;

// Inode fields the two formats share.
constexpr size_t ino_mode = 20;
constexpr size_t ino_flags = 24;
constexpr size_t ino_attributes = 52;
constexpr size_t ino_short_link = 72;
constexpr size_t short_link_len = 144;
constexpr size_t ino_small_data = 232;
constexpr size_t inode_max = 236;
constexpr size_t direct_runs = 12;

constexpr uint32_t mode_type = 0xE000;
constexpr uint32_t mode_dir = 0x4000;
constexpr uint32_t mode_symlink = 0xA000;
constexpr uint32_t flag_long_symlink = 0x40;

// The double-indirect range: lists of runs four blocks long, each run
// pointing to four blocks of data.
constexpr unsigned dindirect_blocks_log = 2;

constexpr uint64_t no_node = ~0ull;
constexpr size_t tree_header_size = 32;
// Each level of a tree at least doubles the leaves below it; sixteen
// levels index more nodes than any volume can hold.
constexpr uint32_t max_tree_levels = 16;
// A lookup position along a tree's leaves: the leaf's place in the chain,
// and a key's index in it (a node of at most 64 KiB holds fewer than 2^16
// keys of 10 bytes at least).
constexpr unsigned key_index_bits = 16;

// Where and how the two formats differ.
struct layout {
  const char *name;
  vesk_disk_addr_t sb_sector;
  uint32_t magic1;
  const char *not_ours;  // refusal text of the superblock check
  size_t inode_bytes;    // read per inode
  size_t mtime;
  bool mtime_in_microseconds;  // else seconds in the upper 48 bits
  size_t direct, direct_end, indirect, indirect_end, dindirect, size;
  bool range_ends_in_blocks;
  bool inline_links;  // short link targets inside the inode
  size_t tree_levels, tree_root;
  size_t node_head, node_count, node_key_length;
  bool wide_node_counts;  // u32 count and key length, else u16
  size_t key_align;
  bool signed_names;
  bool equal_goes_right;       // a separator key starts the next child
  bool group_shift_in_bytes;   // else in blocks
  bool volume_id;              // a "be:volume_id" attribute of the root: the uuid
};

constexpr layout bfs_layout = {
  "bfs", 1, 0x42465331, "not a BFS filesystem", 232, 36, false,
  72, 168, 176, 184, 192, 208, false, true,
  8, 16, 28, 24, 26, false, 8, false, false, false, true,
};

constexpr layout afs_layout = {
  "afs", 2, 0x41465331, "not an AFS filesystem", 236, 40, true,
  76, 172, 180, 188, 196, 212, true, false,
  12, 4, 32, 24, 28, true, 4, true, true, true, false,
};

static_assert(bfs_layout.direct + direct_runs * run_size == bfs_layout.direct_end);
static_assert(afs_layout.direct + direct_runs * run_size == afs_layout.direct_end);
static_assert(bfs_layout.size + 8 <= bfs_layout.inode_bytes);
static_assert(afs_layout.size + 8 <= afs_layout.inode_bytes);
static_assert(bfs_layout.inode_bytes <= inode_max && afs_layout.inode_bytes <= inode_max);
static_assert(ino_short_link + short_link_len <= bfs_layout.inode_bytes);

// The superblock, and the blocks it describes.
struct geometry {
  struct vesk_disk *disk;
  uint8_t sb[sb_size];
  unsigned shift;  // log2 of the block size
  uint32_t block_size;
};

// A node of the path walk: an inode.
struct node {
  geometry *vol;
  uint8_t inode[inode_max];
};

struct context {
  geometry vol;
  node root;
};

uint64_t size_of(const layout &l, const uint8_t *inode) { return vesk_le64(inode + l.size); }

// The format, both variants, chosen by the layout.
template <const layout &L> struct format {
  // The 512-byte sector of block k of a run.
  static int run_sector(const geometry *v, const uint8_t *run, uint64_t k, uint64_t *sector)
  {
    uint32_t group = vesk_le32(run + run_group);
    uint32_t start = vesk_le16(run + run_start);
    uint32_t group_shift = vesk_le32(v->sb + sb_group_shift);
    if (L.group_shift_in_bytes) {
      if (group_shift < 9)
        return vesk_corrupt("%s allocation group of 2^%u bytes, less than a sector", L.name,
                       group_shift);
      unsigned s = group_shift - 9;
      uint64_t base = s >= 32 ? 0 : (uint32_t) ((uint64_t) group << s);
      *sector = base + (((uint64_t) start + k) << (v->shift - 9));
    } else {
      uint32_t block = group_shift >= 32 ? start
                                         : (uint32_t) (((uint64_t) group << group_shift) + start);
      *sector = ((uint64_t) block + k) << (v->shift - 9);
    }
    return vesk_err_success;
  }

  static int read_run(const geometry *v, const uint8_t *run, uint64_t offset, uint64_t len,
                      void *dest, vesk_disk_read_hook_t notify, void *notify_data)
  {
    uint64_t sector = 0;
    if (run_sector(v, run, 0, &sector))
      return vesk_errno;
    v->disk->read_notify = notify;
    v->disk->read_notify_data = notify_data;
    vesk_disk_read(v->disk, sector, offset, (size_t) len, dest);
    v->disk->read_notify = nullptr;
    return vesk_errno;
  }

  static int read_block_of_run(const geometry *v, const uint8_t *run, uint64_t k, void *dest)
  {
    uint64_t sector = 0;
    if (run_sector(v, run, k, &sector))
      return vesk_errno;
    return vesk_disk_read(v->disk, sector, 0, v->block_size, dest);
  }

  static int read_inode_at(const geometry *v, uint64_t block, uint8_t *inode)
  {
    const uint64_t most = UINT64_MAX >> (v->shift - 9);
    if (block > most)
      return vesk_corrupt_value("block", block, most, "%s inode", L.name);
    return vesk_disk_read(v->disk, block << (v->shift - 9), 0, L.inode_bytes, inode);
  }

  static uint64_t range_end(const geometry *v, const uint8_t *inode, size_t at)
  {
    uint64_t end = vesk_le64(inode + at);
    if (!L.range_ends_in_blocks)
      return end;
    return end > (UINT64_MAX >> v->shift) ? UINT64_MAX : end << v->shift;
  }

  struct cursor {
    uint64_t pos;
    uint64_t len;
    uint8_t *dest;
    uint64_t start;  // stream position where the next run begins
    vesk_disk_read_hook_t notify;
    void *notify_data;
  };

  // Reads what the cursor wants of `count` consecutive runs.
  static int walk_runs(const geometry *v, const uint8_t *runs, size_t count, cursor &c)
  {
    for (size_t i = 0; i < count && c.len; i++) {
      const uint8_t *run = runs + i * run_size;
      uint64_t bytes = (uint64_t) vesk_le16(run + run_length) << v->shift;
      if (bytes > UINT64_MAX - c.start)
        return vesk_corrupt("%s block runs reach past 2^64 bytes", L.name);
      uint64_t end = c.start + bytes;
      if (c.pos < end) {
        uint64_t n = end - c.pos < c.len ? end - c.pos : c.len;
        if (read_run(v, run, c.pos - c.start, n, c.dest, c.notify, c.notify_data))
          return vesk_errno;
        c.pos += n;
        c.dest += n;
        c.len -= n;
      }
      c.start = end;
    }
    return vesk_err_success;
  }

  // The double-indirect range, from c.pos on (at or past its start).
  static int read_dindirect(const geometry *v, const uint8_t *inode, uint64_t range_start,
                            cursor &c)
  {
    const unsigned b = v->shift;
    const uint8_t *list = inode + L.dindirect;
    const uint64_t entries = (uint64_t) vesk_le16(list + run_length) << (b - 3);
    const uint64_t per_block = (uint64_t) 1 << (b - 3);
    const uint64_t runs_per_list = (uint64_t) 1 << (b - 1);
    const unsigned data_run_bits = b + dindirect_blocks_log;
    // One block of the top list and the four-block list of one entry,
    // read as the position reaches them.
    vesk_unique_ptr<uint8_t> top((uint8_t *) vesk_malloc(v->block_size));
    vesk_unique_ptr<uint8_t> runs((uint8_t *) vesk_malloc((size_t) v->block_size
                                                          << dindirect_blocks_log));
    if (!top || !runs)
      return vesk_errno;
    uint64_t top_block = UINT64_MAX, loaded = UINT64_MAX, count = 0;
    while (c.len) {
      uint64_t r = c.pos - range_start;
      uint64_t d = r >> (2 * b + 1);
      uint64_t j = (r >> data_run_bits) & (runs_per_list - 1);
      uint64_t o = r & (((uint64_t) 1 << data_run_bits) - 1);
      if (d >= entries)
        return vesk_corrupt("incorrect double-indirect block");
      if (d != loaded) {
        if (d / per_block != top_block) {
          if (read_block_of_run(v, list, d / per_block, top.get()))
            return vesk_errno;
          top_block = d / per_block;
        }
        const uint8_t *entry = top.get() + (d % per_block) * run_size;
        count = (uint64_t) vesk_le16(entry + run_length) << (b - 3);
        if (count > runs_per_list)
          count = runs_per_list;
        loaded = UINT64_MAX;
        if (count && read_run(v, entry, 0, count * run_size, runs.get(), nullptr, nullptr))
          return vesk_errno;
        loaded = d;
      }
      if (j >= count)
        return vesk_corrupt("incorrect double-indirect block");
      uint64_t room = ((uint64_t) 1 << data_run_bits) - o;
      uint64_t n = room < c.len ? room : c.len;
      if (read_run(v, runs.get() + j * run_size, o, n, c.dest, c.notify, c.notify_data))
        return vesk_errno;
      c.pos += n;
      c.dest += n;
      c.len -= n;
    }
    return vesk_err_success;
  }

  static int stream_read(const geometry *v, const uint8_t *inode, uint64_t pos, uint64_t len,
                         void *dest, vesk_disk_read_hook_t notify = nullptr,
                         void *notify_data = nullptr)
  {
    if (len == 0)
      return vesk_err_success;
    uint64_t size = size_of(L, inode);
    if (len > size || pos > size - len)
      return vesk_error(vesk_err_range, "attempt to read past the end of file");
    cursor c{pos, len, (uint8_t *) dest, 0, notify, notify_data};
    uint64_t direct_end = range_end(v, inode, L.direct_end);
    uint64_t indirect_end = range_end(v, inode, L.indirect_end);
    if (c.pos < direct_end) {
      if (walk_runs(v, inode + L.direct, direct_runs, c))
        return vesk_errno;
      if (!c.len)
        return vesk_err_success;
      if (c.pos < direct_end)
        return vesk_corrupt("incorrect direct blocks");
    }
    if (c.pos < indirect_end) {
      // Read a block of the list at a time: its length comes from the
      // disk and must not size a buffer.
      const uint8_t *list = inode + L.indirect;
      unsigned blocks = vesk_le16(list + run_length);
      vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(v->block_size));
      if (!buf)
        return vesk_errno;
      c.start = direct_end;
      for (unsigned i = 0; i < blocks && c.len; i++) {
        if (read_block_of_run(v, list, i, buf.get())
            || walk_runs(v, buf.get(), v->block_size / run_size, c))
          return vesk_errno;
      }
      if (!c.len)
        return vesk_err_success;
      if (c.pos < indirect_end)
        return vesk_corrupt("incorrect indirect blocks");
    }
    return read_dindirect(v, inode, indirect_end, c);
  }

  // Tree nodes: head, key bytes padded, key ends (u16), values (u64).
  struct tree_node {
    uint8_t *buf;
    uint32_t count;
    uint32_t key_length;
    size_t ends;    // offset of the key end table
    size_t values;  // offset of the values
  };

  // Reads the node at `pos` of the tree's stream into `buf` (one block).
  static int read_node(const geometry *v, const uint8_t *inode, uint64_t pos, uint8_t *buf,
                       tree_node &n)
  {
    if (stream_read(v, inode, pos, L.node_head, buf))
      return vesk_errno;
    n.buf = buf;
    n.count = L.wide_node_counts ? vesk_le32(buf + L.node_count) : vesk_le16(buf + L.node_count);
    n.key_length = L.wide_node_counts ? vesk_le32(buf + L.node_key_length)
                                      : vesk_le16(buf + L.node_key_length);
    uint64_t ends = ((uint64_t) L.node_head + n.key_length + L.key_align - 1)
                    & ~(uint64_t) (L.key_align - 1);
    uint64_t size = ends + 10 * (uint64_t) n.count;
    // A node lies inside one block; its counts come from the disk.
    if (size > v->block_size)
      return vesk_corrupt("%s B+tree node at %llu of %llu bytes, more than a block of %u", L.name,
                     (unsigned long long) pos, (unsigned long long) size, v->block_size);
    n.ends = (size_t) ends;
    n.values = (size_t) ends + 2 * (size_t) n.count;
    return stream_read(v, inode, pos, size, buf);
  }

  static void key(const tree_node &n, uint32_t i, const uint8_t **bytes, size_t *len)
  {
    uint32_t end = vesk_le16(n.buf + n.ends + 2 * (size_t) i);
    uint32_t start = i ? vesk_le16(n.buf + n.ends + 2 * (size_t) (i - 1)) : 0;
    if (end > n.key_length)
      end = n.key_length;
    if (start > end)
      start = end;
    *bytes = n.buf + L.node_head + start;
    *len = end - start;
  }

  static uint64_t value(const tree_node &n, uint32_t i)
  {
    return vesk_le64(n.buf + n.values + 8 * (size_t) i);
  }

  static uint64_t overflow(const tree_node &n) { return vesk_le64(n.buf + 16); }
  static uint64_t right(const tree_node &n) { return vesk_le64(n.buf + 8); }

  // Key against a NUL-terminated name: the difference of the first bytes
  // that differ, a key's end counting as 0.
  static int compare(const tree_node &n, uint32_t i, const char *name)
  {
    const uint8_t *k;
    size_t len;
    key(n, i, &k, &len);
    size_t at = 0;
    while (name[at] && len && k[at] == (uint8_t) name[at]) {
      at++;
      len--;
    }
    int kb = len ? k[at] : 0, nb = (uint8_t) name[at];
    if (L.signed_names) {
      kb = (int8_t) kb;
      nb = (int8_t) nb;
    }
    return kb - nb;
  }

  static int tree_header(const geometry *v, const uint8_t *inode, uint64_t *root, uint32_t *levels)
  {
    uint8_t head[tree_header_size];
    if (stream_read(v, inode, 0, sizeof head, head))
      return vesk_errno;
    *root = vesk_le64(head + L.tree_root);
    *levels = vesk_le32(head + L.tree_levels);
    if (*levels == 0)
      return vesk_corrupt("%s B+tree of 0 levels", L.name);
    if (*levels > max_tree_levels)
      return vesk_corrupt_value("levels", *levels, max_tree_levels, "%s B+tree", L.name);
    return vesk_err_success;
  }

  // The value of `name` in the tree of the inode's stream; error 5 when
  // the name is not there.
  static int tree_lookup(const geometry *v, const uint8_t *inode, const char *name,
                         uint64_t *found)
  {
    uint64_t pos = 0;
    uint32_t levels = 0;
    if (tree_header(v, inode, &pos, &levels))
      return vesk_errno;
    vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(v->block_size));
    if (!buf)
      return vesk_errno;
    // Every step goes one level down, so the walk ends after `levels`
    // nodes whatever the links say.
    for (uint32_t level = levels - 1;; level--) {
      tree_node n{};
      if (read_node(v, inode, pos, buf.get(), n))
        return vesk_errno;
      if (n.count == 0)
        break;
      uint32_t low = 0;
      for (int bit = 31 - __builtin_clz(n.count); bit >= 0; bit--) {
        uint32_t idx = low | (1u << bit);
        if (idx >= n.count)
          continue;
        int c = compare(n, idx, name);
        if (c == 0 && level == 0) {
          *found = value(n, idx);
          return vesk_err_success;
        }
        if (c < 0 || (L.equal_goes_right && c == 0))
          low = idx;
      }
      uint64_t next = no_node;
      if (low == 0) {
        int c = compare(n, 0, name);
        if (c == 0 && level == 0) {
          *found = value(n, 0);
          return vesk_err_success;
        }
        if (level != 0 && (L.equal_goes_right ? c > 0 : c >= 0))
          next = value(n, 0);
        else if (level != 0 && n.count >= 2)
          next = value(n, 1);
      } else if (level != 0 && low + 1 < n.count) {
        next = value(n, low + 1);
      }
      if (next == no_node)
        next = overflow(n);
      // A leaf holds the name or nothing: its links lead no deeper.
      if (next == no_node || level == 0)
        break;
      pos = next;
    }
    return vesk_error(vesk_err_not_found, "file `%s' not found", name);
  }

  // The first leaf: down the first child of each index node from the root.
  static int first_leaf(const geometry *v, const uint8_t *inode, uint8_t *buf, uint64_t *pos)
  {
    uint32_t levels = 0;
    if (tree_header(v, inode, pos, &levels))
      return vesk_errno;
    tree_node n{};
    for (uint32_t level = levels - 1; level > 0; level--) {
      if (read_node(v, inode, *pos, buf, n))
        return vesk_errno;
      // A node without keys has its only child behind the overflow link.
      *pos = n.count ? value(n, 0) : overflow(n);
      if (*pos == no_node)
        return vesk_corrupt("%s B+tree index node without children", L.name);
    }
    return vesk_err_success;
  }

  // A key of a leaf as a walk along the leaves meets it.
  struct leaf_key {
    uint64_t leaf;     // the leaf's position in the stream
    uint64_t ordinal;  // its place along the leaves
    uint32_t index;
    const char *name;  // NUL-terminated while the step runs
    size_t len;
    uint64_t value;
  };

  // Calls step(key) for the keys of the leaves in order, from key `first`
  // of the leaf at `pos` (the `ordinal`th), until step returns non-zero:
  // that result, 0 after the last leaf, -1 on a failure (error set).
  template <class Step>
  static int walk_leaves(const geometry *v, const uint8_t *inode, uint8_t *buf, uint64_t pos,
                         uint64_t ordinal, uint32_t first, Step step)
  {
    chain_guard guard;
    for (; pos != no_node; ordinal++, first = 0) {
      if (!guard.next(pos)) {
        vesk_corrupt("%s B+tree leaves loop at %llu", L.name, (unsigned long long) pos);
        return -1;
      }
      tree_node n{};
      if (read_node(v, inode, pos, buf, n))
        return -1;
      for (uint32_t i = first; i < n.count; i++) {
        const uint8_t *k;
        size_t len;
        key(n, i, &k, &len);
        // The key end table follows the keys, so the byte after a key is
        // inside the node.
        uint8_t *after = (uint8_t *) k + len;
        uint8_t saved = *after;
        *after = 0;
        int stop = step(leaf_key{pos, ordinal, i, (const char *) k, len, value(n, i)});
        *after = saved;
        if (stop)
          return stop;
      }
      pos = right(n);
    }
    return 0;
  }

  // Calls step(name, value) for every key of the leaves in order, until
  // step returns non-zero. Failure: the error set.
  template <class Step> static void tree_list(const geometry *v, const uint8_t *inode, Step step)
  {
    vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(v->block_size));
    uint64_t pos = 0;
    if (!buf || first_leaf(v, inode, buf.get(), &pos))
      return;
    walk_leaves(v, inode, buf.get(), pos, 0, 0,
                [&](const leaf_key &k) { return step(k.name, k.value); });
  }

  // Looks `name` up along the leaves, from where the last such lookup in
  // the directory found its name. A position is the leaf's place along the
  // leaves and the key's index in it; the hint's locator is the leaf's
  // position in the stream, where a resumed scan starts.
  static int leaf_lookup(const geometry *v, const uint8_t *inode, const char *name,
                         uint64_t *found, bool *hit)
  {
    vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc(v->block_size));
    if (!buf)
      return vesk_errno;
    // The directory is told apart by where its stream lies.
    uint64_t dir = fingerprint(inode + L.direct, L.size + 8 - L.direct);
    auto where = hint_dir_of(L.name, v->disk, vesk_le64(v->sb + sb_root), dir);
    return hinted_scan(where, [&](uint64_t from, uint64_t locator, hint_search &search) {
      auto each = [&](const leaf_key &k) {
        uint64_t at = k.ordinal << key_index_bits | k.index;
        uint64_t fp = fingerprint(k.name, k.len, fingerprint(&k.value, sizeof k.value, k.leaf));
        return search.visit(hint_entry{at, at + 1, fp, k.leaf}, [&] {
          if (vesk_strcmp(k.name, name) != 0)
            return 0;
          *found = k.value;
          *hit = true;
          return 1;
        }) ? 1 : 0;
      };
      uint64_t pos = locator;
      if (!from && first_leaf(v, inode, buf.get(), &pos))
        return vesk_errno;
      const uint64_t mask = ((uint64_t) 1 << key_index_bits) - 1;
      int r = walk_leaves(v, inode, buf.get(), pos, from >> key_index_bits,
                          (uint32_t) (from & mask), each);
      return r < 0 ? vesk_errno : vesk_err_success;
    });
  }

  static int kind_of(const uint8_t *inode)
  {
    switch (vesk_le32(inode + ino_mode) & mode_type) {
    case mode_dir: return vesk_fshelp_kind_dir;
    case mode_symlink: return vesk_fshelp_kind_symlink;
    default:
      return unix_mode::is_special(vesk_le32(inode + ino_mode)) ? vesk_fshelp_kind_special
                                                                 : vesk_fshelp_kind_file;
    }
  }

  static int64_t mtime_of(const uint8_t *inode)
  {
    uint64_t t = vesk_le64(inode + L.mtime);
    return L.mtime_in_microseconds ? (int64_t) (t / 1000000) : (int64_t) (t >> 16);
  }

  static int lookup(vesk_fshelp_node_t fdir, const char *name, vesk_fshelp_node_t *found,
                    int *kind)
  {
    node *dir = (node *) fdir;
    uint64_t block = 0;
    if (tree_lookup(dir->vol, dir->inode, name, &block)) {
      // A tree that does not lead to the name (a separator key or a child
      // link damaged) must not hide it: the leaves hold every name.
      vesk_errno = vesk_err_success;
      vesk_dprintf(L.name, "B+tree does not lead to `%s'; reading its leaves\n", name);
      bool hit = false;
      if (leaf_lookup(dir->vol, dir->inode, name, &block, &hit))
        return vesk_errno;
      if (!hit)
        return vesk_error(vesk_err_not_found, "file `%s' not found", name);
    }
    auto *n = (node *) vesk_zalloc(sizeof(node));
    if (!n)
      return vesk_errno;
    n->vol = dir->vol;
    if (read_inode_at(dir->vol, block, n->inode)) {
      vesk_free(n);
      return vesk_errno;
    }
    *found = (vesk_fshelp_node_t) n;
    *kind = kind_of(n->inode);
    return vesk_err_success;
  }

  static char *read_symlink(vesk_fshelp_node_t fnode)
  {
    node *n = (node *) fnode;
    if (L.inline_links && !(vesk_le32(n->inode + ino_flags) & flag_long_symlink)) {
      auto *text = (char *) vesk_malloc(short_link_len + 1);
      if (!text)
        return nullptr;
      vesk_memcpy(text, n->inode + ino_short_link, short_link_len);
      text[short_link_len] = '\0';
      return text;
    }
    uint64_t size = size_of(L, n->inode);
    if (size > max_symlink_size) {
      vesk_corrupt_value("size", size, max_symlink_size, "%s symbolic link", L.name);
      return nullptr;
    }
    auto *text = (char *) vesk_malloc((size_t) size + 1);
    if (!text)
      return nullptr;
    if (stream_read(n->vol, n->inode, 0, size, text)) {
      vesk_free(text);
      return nullptr;
    }
    text[size] = '\0';
    return text;
  }

  static int read_super(struct vesk_disk *disk, geometry *v)
  {
    v->disk = disk;
    if (vesk_disk_read(disk, L.sb_sector, 0, sb_size, v->sb)) {
      if (vesk_errno == vesk_err_range)
        return vesk_corrupt_because(L.not_ours);
      return vesk_errno;
    }
    const uint8_t *sb = v->sb;
    uint32_t bs = vesk_le32(sb + sb_block_size), shift = vesk_le32(sb + sb_block_shift);
    const char *why = nullptr;
    bool magic = vesk_le32(sb + sb_magic1) == L.magic1 && vesk_le32(sb + sb_magic2) == magic2
                 && vesk_le32(sb + sb_magic3) == magic3;
    if (magic)
      vesk_fs_recognised();
    if (!magic)
      why = "no superblock magic";
    else if (bs == 0 || bs != (1u << (shift % 32)) || shift < min_block_shift)
      why = "block size and shift disagree";
    else if (shift > max_block_shift)
      why = "blocks above 64 KiB";
    if (why) {
      vesk_dprintf(L.name, "%s\n", why);
      return vesk_corrupt("%s", L.not_ours);
    }
    v->shift = shift;
    v->block_size = bs;
    return vesk_err_success;
  }

  // Reads the superblock: what the label and the identifier need.
  static context *mount_super(struct vesk_device *device)
  {
    vesk_unique_ptr<context> ctx((context *) vesk_zalloc(sizeof(context)));
    if (!ctx || read_super(device->disk, &ctx->vol))
      return nullptr;
    return ctx.release();
  }

  // Reads the superblock and the root directory's inode.
  static context *mount(struct vesk_device *device)
  {
    vesk_unique_ptr<context> ctx(mount_super(device));
    if (!ctx)
      return nullptr;
    geometry *v = &ctx->vol;
    uint64_t sector = 0;
    ctx->root.vol = v;
    if (run_sector(v, v->sb + sb_root, 0, &sector)
        || vesk_disk_read(v->disk, sector, 0, L.inode_bytes, ctx->root.inode))
      return nullptr;
    return ctx.release();
  }

  // An attribute of the inode whose whole block is in `block`: up to
  // `wanted` bytes of its data, their count, or -1 (error 5 when there is
  // no such attribute).
  static vesk_ssize_t attribute(const geometry *v, uint8_t *block, const char *name, void *out,
                                size_t wanted)
  {
    const size_t name_len = vesk_strlen(name);
    const size_t end = v->block_size;
    for (size_t p = ino_small_data; p + 8 < end;) {
      size_t name_size = vesk_le16(block + p + 4), data_size = vesk_le16(block + p + 6);
      if (name_size == 0)
        break;
      size_t data = p + 8 + name_size + 3;
      // Name and data lie in the block, or the area ends here.
      if (data + data_size > end)
        break;
      if (name_size == name_len && vesk_memcmp(block + p + 8, name, name_len) == 0) {
        size_t n = data_size < wanted ? data_size : wanted;
        vesk_memcpy(out, block + data, n);
        return (vesk_ssize_t) n;
      }
      p = data + data_size + 1;
    }
    const uint8_t *attributes = block + ino_attributes;
    if (vesk_le16(attributes + run_length) == 0) {
      vesk_error(vesk_err_not_found, "file `%s' not found", name);
      return -1;
    }
    uint64_t found;
    if (read_block_of_run(v, attributes, 0, block) || tree_lookup(v, block, name, &found)
        || read_inode_at(v, found, block))
      return -1;
    uint64_t size = size_of(L, block);
    size_t n = size < wanted ? (size_t) size : wanted;
    if (stream_read(v, block, 0, n, out))
      return -1;
    return (vesk_ssize_t) n;
  }

  // The volume's identifier: none (and no error) when the root has no
  // such attribute.
  static char *volume_id(const geometry *v)
  {
    vesk_unique_ptr<uint8_t> block((uint8_t *) vesk_malloc(v->block_size));
    if (!block || read_block_of_run(v, v->sb + sb_root, 0, block.get()))
      return nullptr;
    uint8_t id[8];
    vesk_ssize_t n = attribute(v, block.get(), "be:volume_id", id, sizeof id);
    if (n == (vesk_ssize_t) sizeof id)
      return vesk_xasprintf("%016llx", (unsigned long long) vesk_le64(id));
    if (n < 0 && vesk_errno == vesk_err_not_found)
      vesk_errno = vesk_err_success;  // a volume without an identifier
    return nullptr;
  }
};

using uuid_hook = decltype(shell_hooks<context, node>::uuid);

template <const layout &L>
constexpr shell_hooks<context, node> hooks = {
  .name = L.name,
  .installer_flags = {1, 1},
  .row = {nullptr, 0},  // no module references
  .mount = format<L>::mount,
  .mount_fields = format<L>::mount_super,
  .root = [](context *ctx) { return &ctx->root; },
  .lookup = format<L>::lookup,
  .symlink = format<L>::read_symlink,
  // Every leaf key with its inode's kind and time; an entry whose inode
  // cannot be read is reported and left out.
  .list = [](context *, node *dir, vesk_fs_dir_hook_t hook, void *hook_data) {
    geometry *v = dir->vol;
    uint8_t inode[inode_max];
    format<L>::tree_list(v, dir->inode, [&](const char *name, uint64_t block) {
      if (format<L>::read_inode_at(v, block, inode)) {
        vesk_print_error();
        return 0;
      }
      struct vesk_dir_entry_info info = {};
      info.is_dir = format<L>::kind_of(inode) == vesk_fshelp_kind_dir;
      info.has_mtime = 1;
      info.mtime = format<L>::mtime_of(inode);
      return hook(name, &info, hook_data);
    });
  },
  .open_found = [](context *, node *found, struct vesk_file *file) -> int {
    file->size = size_of(L, found->inode);
    return vesk_err_success;
  },
  .read = [](context *, node *n, struct vesk_file *file, char *buf, size_t len) -> vesk_ssize_t {
    if (format<L>::stream_read(n->vol, n->inode, file->offset, len, buf, file->read_notify,
                               file->read_notify_data))
      return -1;
    return (vesk_ssize_t) len;
  },
  .label = [](context *ctx) { return vesk_strndup((const char *) ctx->vol.sb + sb_name, sb_name_len); },
  .uuid = L.volume_id ? uuid_hook([](context *ctx) { return format<L>::volume_id(&ctx->vol); })
                      : uuid_hook(),
};

using bfs = shell<hooks<bfs_layout>>;
using afs = shell<hooks<afs_layout>>;

}  // namespace

extern "C" VESK_EXPORT void vesk_bfs_init(void) { bfs::start(); }
extern "C" VESK_EXPORT void vesk_bfs_fini(void) { bfs::stop(); }
extern "C" VESK_EXPORT void vesk_afs_init(void) { afs::start(); }
extern "C" VESK_EXPORT void vesk_afs_fini(void) { afs::stop(); }
