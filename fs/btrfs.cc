// Btrfs, read only. Every operation mounts afresh: it reads the newest
// superblock copy, maps logical addresses to member devices through the
// chunk map for every allocation profile (finding the other members of a
// multi-device volume, rebuilding RAID5/6 data when one is missing),
// searches and walks the B-trees, and reads file extents stored plain or
// compressed with zlib, LZO or Zstandard (fs/btrfs_*.cc, see
// fs/btrfs_internal.h). The superblock, every tree node (and its
// generation, against what its parent records, or for a tree's root what
// the superblock or the tree's root item records) and every sector of
// file data are verified against their checksums; what fails is read from
// another copy where the profile keeps one. A log tree is not replayed
// (fs/btrfs_log.cc warns of one).
//
// This file: directories, the path walk (names are looked up by their
// hash, subvolumes switch trees, symbolic links are followed) and the
// operations, in the driver shell with a path walk and listing of its own.
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <lzo/lzo1x.h>

#include "btrfs_internal.h"
#include "../kern/corrupt.h"
#include "../kern/entry_error.h"
#include "driver_shell.h"
#include "fs_limits.h"
#include "lookup_hint.h"

#include <cstddef>
#include <type_traits>

namespace vesk::btrfs {

namespace {

using vesk_fs_internal::max_symlink_size;

// Directory item entries.
constexpr size_t dir_location = 0;
constexpr size_t dir_data_len = 25;
constexpr size_t dir_name_len = 27;
constexpr size_t dir_type = 29;
constexpr size_t dir_entry_head = 30;
constexpr uint8_t ft_regular = 1;
constexpr uint8_t ft_dir = 2;
constexpr uint8_t ft_symlink = 7;

constexpr int max_symlinks = 32;  // the 32nd link of one walk fails

// Root references in the root tree: {parent tree, 156, subvolume} names
// the directory of the parent tree that holds the subvolume, and its name
// there.
constexpr uint8_t type_root_ref = 156;
constexpr size_t ref_dirid = 0;
constexpr size_t ref_name_len = 16;
constexpr size_t ref_name = 18;

// Volume ----------------------------------------------------------------

void unmount(mount_ctx *m)
{
  if (!m)
    return;
  close_members(m);
  drop_nodes(m);
  vesk_free(m->extent);
  drop_decoders(m);
  drop_data_sums(m);
  vesk_free(m);
}

struct unmounter {
  void operator()(mount_ctx *m) const { unmount(m); }
};
using mount_ptr = std::unique_ptr<mount_ctx, unmounter>;

// What a mount reads: the superblock alone (the label and UUID need no
// more, and the probe asks for the UUID on every open), or the volume.
enum class mount_depth { superblock, volume };

mount_ctx *mount(struct vesk_device *device, mount_depth depth)
{
  if (!device->disk) {
    vesk_corrupt("not BtrFS");
    return nullptr;
  }
  // Zeroed but for the superblock, which read_superblock fills whole: two
  // mounts an entry of `ls -l` would otherwise clear it for nothing.
  static_assert(offsetof(mount_ctx, sb) == 0 && std::is_trivially_copyable_v<mount_ctx>);
  constexpr size_t after_sb = offsetof(mount_ctx, node_fsid);
  mount_ptr m((mount_ctx *) vesk_malloc(sizeof(mount_ctx)));
  if (!m)
    return nullptr;
  vesk_memset((uint8_t *) m.get() + after_sb, 0, sizeof(mount_ctx) - after_sb);
  debug_lines = vesk_debug_enabled("btrfs") != 0;
  if (read_superblock(device->disk, m->sb))
    return nullptr;
  uint32_t nodesize = vesk_le32(m->sb + sb_nodesize);
  if (nodesize < min_nodesize || nodesize > max_nodesize || (nodesize & (nodesize - 1))) {
    btrfs_debug("node size %u\n", nodesize);
    vesk_corrupt("Btrfs node size %u is not a power of two from %u to %u", nodesize,
                 min_nodesize, max_nodesize);
    return nullptr;
  }
  m->nodesize = nodesize;
  uint32_t sectorsize = vesk_le32(m->sb + sb_sectorsize);
  if (sectorsize < min_sectorsize || sectorsize > max_sectorsize
      || (sectorsize & (sectorsize - 1))) {
    vesk_corrupt("Btrfs sector size %u is not a power of two from %u to %u", sectorsize,
                 min_sectorsize, max_sectorsize);
    return nullptr;
  }
  m->sectorsize = sectorsize;
  const char *why;
  m->csum = checksum_of(m->sb, &why);
  if (why)
    btrfs_debug("checksum type %u: %s; the volume's checksums are not verified\n",
                m->csum.type, why);
  uint64_t incompat = vesk_le64(m->sb + sb_incompat);
  m->node_fsid = m->sb + ((incompat & incompat_metadata_uuid) ? sb_metadata_uuid : sb_fsid);
  uint8_t key[4 + 2 + 16];
  vesk_put_le32(key, m->nodesize);
  vesk_put_le16(key + 4, m->csum.type);
  vesk_memcpy(key + 6, m->node_fsid, 16);
  m->node_seed = seed_of(key, sizeof key);
  m->no_holes = (incompat & incompat_no_holes) != 0;
  if (depth == mount_depth::superblock) {
    note_log_tree(m.get(), device->disk);
    return m.release();
  }
  m->devices = (device_entry *) vesk_malloc(16 * sizeof(device_entry));
  if (!m->devices)
    return nullptr;
  m->devices_room = 16;
  m->devices[0] = {vesk_le64(m->sb + sb_devid), device};
  m->ndevices = 1;
  claim_nodes(m.get(), device);
  note_log_tree(m.get(), device->disk);
  return m.release();
}

// Directory entries ---------------------------------------------------

// One entry of a directory item (or index item).
struct dir_entry {
  key location;
  uint8_t type;
  const uint8_t *name;
  uint16_t name_len;
};

// Walks the entries packed in a directory item; each must lie inside it.
// The callback returns true to stop.
template <class F> int each_dir_entry(const uint8_t *data, uint32_t size, F f)
{
  uint32_t pos = 0;
  while (pos < size) {
    if (size - pos < dir_entry_head)
      return vesk_corrupt("Btrfs directory entry head at %u of a %u-byte item", pos, size);
    const uint8_t *e = data + pos;
    uint32_t name_len = vesk_le16(e + dir_name_len);
    uint32_t data_len = vesk_le16(e + dir_data_len);
    uint32_t len = (uint32_t) dir_entry_head + name_len + data_len;
    if (len > size - pos)
      return vesk_corrupt("Btrfs directory entry at %u of %u bytes in a %u-byte item", pos, len,
                          size);
    dir_entry d{read_key(e + dir_location), e[dir_type], e + dir_entry_head,
                (uint16_t) name_len};
    if (f(d))
      return vesk_err_success;
    pos += len;
  }
  return vesk_err_success;
}

bool entry_is(const dir_entry &e, const char *name, size_t len)
{
  return e.name_len == len && vesk_memcmp(e.name, name, len) == 0;
}

// The key offset of a name's directory item.
uint64_t name_hash(const char *name, size_t len)
{
  return (uint32_t) ~vesk_getcrc32c(1, name, (int32_t) len);
}

// Lookups ----------------------------------------------------------------

// Looks a name up through its hash: the directory item keyed by it holds
// every name of that hash. *hit tells whether one of them is the name.
int hash_lookup(mount_ctx *m, const position &dir, const char *name, size_t len, dir_entry *out,
                bool *hit)
{
  *hit = false;
  tree_path tp;
  key want{dir.ino, type_dir_item, name_hash(name, len)};
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, want, dir.tree, tp, &found, &data, &size, 0))
    return vesk_errno;
  if (!data || !same_key(found, want))
    return vesk_err_success;
  return each_dir_entry(data, size, [&](const dir_entry &e) {
    if (entry_is(e, name, len)) {
      *out = e;
      *hit = true;
    }
    return *hit;
  });
}

// A directory's index items, one entry each, keyed by the order in which
// the names were made: read in key order from `from` (0: the start), each
// entry handed to the search.
int scan_index(mount_ctx *m, const position &dir, uint64_t from,
               vesk_fs_internal::hint_search &search, const char *name, size_t len,
               dir_entry *out, bool *hit)
{
  tree_path tp;
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, key{dir.ino, type_dir_index, from}, dir.tree, tp, &found, &data, &size, 0))
    return vesk_errno;
  int r = 1;
  if (!data || found.objectid != dir.ino || found.type != type_dir_index || found.offset < from)
    r = next_item(m, tp, &found, &data, &size);
  for (; r > 0 && found.objectid == dir.ino && found.type == type_dir_index;
       r = next_item(m, tp, &found, &data, &size)) {
    vesk_fs_internal::hint_entry at{
        found.offset, found.offset == UINT64_MAX ? UINT64_MAX : found.offset + 1,
        vesk_fs_internal::fingerprint(data, size), 0};
    bool stop = false;
    if (each_dir_entry(data, size, [&](const dir_entry &e) {
          stop = search.visit(at, [&] {
            if (!entry_is(e, name, len))
              return 0;
            *out = e;
            *hit = true;
            return 1;
          });
          return true;  // an index item holds one entry
        }))
      return vesk_errno;
    if (stop)
      return vesk_err_success;
  }
  return r < 0 ? -r : vesk_err_success;
}

// Looks a name up among the directory's index items, from where the last
// such lookup in the directory found its name (the shared resume hint).
int index_lookup(mount_ctx *m, const position &dir, const char *name, size_t len, dir_entry *out,
                 bool *hit)
{
  using namespace vesk_fs_internal;
  *hit = false;
  const uint8_t *fsid = m->sb + sb_fsid;
  uint64_t dir_id = fingerprint(&dir.ino, sizeof dir.ino, fingerprint(&dir.tree.addr, sizeof dir.tree.addr));
  hint_dir where = hint_dir_of("btrfs", m->devices[0].device->disk,
                               vesk_le64(fsid) ^ vesk_le64(fsid + 8), dir_id);
  return hinted_scan(where, [&](uint64_t from, uint64_t, hint_search &search) {
    return scan_index(m, dir, from, search, name, len, out, hit);
  });
}

// Looks a name up in a directory: through its hash, and where the hash
// item does not hold it (a damaged tree), through the directory's index,
// so that no entry the directory holds stays hidden. The entry, or error
// 5 with the whole path in the message.
int lookup(mount_ctx *m, const position &dir, const char *name, size_t len, const char *path,
           dir_entry *out)
{
  bool hit;
  if (hash_lookup(m, dir, name, len, out, &hit))
    return vesk_errno;
  if (!hit) {
    char shown[256];
    size_t n = len < sizeof shown - 1 ? len : sizeof shown - 1;
    vesk_memcpy(shown, name, n);
    shown[n] = '\0';
    btrfs_debug("no directory item of %llu holds `%s'; reading its index\n",
                ull(dir.ino), shown);
    if (index_lookup(m, dir, name, len, out, &hit))
      return vesk_errno;
  }
  if (!hit)
    return vesk_error(vesk_err_not_found, "file `%s' not found", path);
  out->name = nullptr;  // it lay in a leaf freed since
  return vesk_err_success;
}

// Subvolumes -------------------------------------------------------------

// Whether the directory `dir` links the subvolume its entry `name` leads
// to. A snapshot copies its source's entries of the subvolumes nested in
// it but not those subvolumes, so such an entry of the snapshot names a
// subvolume that lies elsewhere (perhaps one that holds the snapshot), and
// a subvolume moved away leaves such copies naming it under its old name.
// Only the entry that the root tree's reference {dir's tree, root ref,
// subvolume} names by its directory and name leads into the subvolume;
// any other stands for an empty directory.
int links_subvolume(mount_ctx *m, const position &dir, uint64_t subvolume, const char *name,
                    size_t len, bool *linked)
{
  *linked = false;
  tree_path tp;
  key want{dir.tree.id, type_root_ref, subvolume};
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, want, root_tree(m), tp, &found, &data, &size, 0))
    return vesk_errno;
  if (!data || !same_key(found, want))
    return vesk_err_success;
  if (size < ref_name)
    return vesk_corrupt("Btrfs root reference %llu/%llu of %u bytes, at least %u needed",
                        ull(dir.tree.id), ull(subvolume), size, (unsigned) ref_name);
  uint32_t ref_len = vesk_le16(data + ref_name_len);
  if (ref_len > size - ref_name)
    return vesk_corrupt("Btrfs root reference %llu/%llu names %u bytes, room for %u",
                        ull(dir.tree.id), ull(subvolume), ref_len, size - (unsigned) ref_name);
  *linked = vesk_le64(data + ref_dirid) == dir.ino && ref_len == len
            && vesk_memcmp(data + ref_name, name, len) == 0;
  return vesk_err_success;
}

// Paths ---------------------------------------------------------------------

// The directories walked so far, the top-level one at the bottom: ".."
// goes back along them.
struct dir_stack {
  position *entries = nullptr;
  size_t count = 0;
  size_t room = 0;
  ~dir_stack() { vesk_free(entries); }
  bool push(const position &p)
  {
    if (count == room) {
      size_t grown = room ? 2 * room : 16;
      auto *e = (position *) vesk_realloc(entries, grown * sizeof(position));
      if (!e)
        return false;
      entries = e;
      room = grown;
    }
    entries[count++] = p;
    return true;
  }
};

// Where the last path walk stood before its last component: the text
// walked up to there and the directories it passed. `ls -l` opens every
// entry of a directory by its full path, and every walk would otherwise
// look up the root tree's item of the top-level subvolume and each
// directory on the way again. The state serves only walks of mounts that
// share the volume's checked nodes (the node store's token of the
// volume: the same disk, partition and superblock, under the disk's write
// generation, see btrfs_tree.cc), since it is made of what those nodes
// say; a walk that followed a link, read another member of the volume or
// writes debug lines keeps nothing.
struct kept_walk {
  uint64_t token = 0;  // 0: nothing kept
  vesk_unique_ptr<char> prefix;
  size_t prefix_len = 0;
  position cur{};
  vesk_unique_ptr<position> dirs;
  size_t ndirs = 0;
};
kept_walk last_walk;

// One path walk: from the top-level subvolume along the components of
// `text`, which a symbolic link replaces by its target and the rest.
struct walker {
  walker(mount_ctx *m, const char *path) : m(m), path(path) {}

  mount_ctx *m;
  const char *path;  // as the caller gave it, for messages
  position top{};
  position cur{};
  dir_stack dirs;
  vesk_unique_ptr<char> text;
  const char *p = nullptr;
  int links = 0;

  bool may_keep() const { return m->shared_nodes && m->ndevices == 1 && !debug_lines; }

  // Takes up the last walk's state when this path begins with the text it
  // had walked: *skip is where the walk goes on. 1 when taken up, 0 when
  // there is none to take up, -1 on a failure (error state set).
  int resume(size_t *skip)
  {
    const kept_walk &k = last_walk;
    if (!k.token || k.token != m->shared_nodes || !may_keep()
        || vesk_strncmp(path, k.prefix.get(), k.prefix_len) != 0)
      return 0;
    for (size_t i = 0; i < k.ndirs; i++)
      if (!dirs.push(k.dirs.get()[i]))
        return -1;
    top = dirs.entries[0];
    cur = k.cur;
    *skip = k.prefix_len;
    return 1;
  }

  // Keeps where the walk stands before the component at `at` of the text,
  // its last: the next walk of a name beside it begins there.
  void keep(size_t at)
  {
    kept_walk &k = last_walk;
    if (links || !may_keep() || !dirs.count)
      return;
    if (k.token == m->shared_nodes && k.prefix_len == at
        && vesk_memcmp(k.prefix.get(), text.get(), at) == 0)
      return;
    k.token = 0;
    vesk_unique_ptr<char> prefix((char *) vesk_malloc(at + 1));
    vesk_unique_ptr<position> kept((position *) vesk_malloc(dirs.count * sizeof(position)));
    if (!prefix || !kept) {
      vesk_errno = vesk_err_success;
      return;
    }
    vesk_memcpy(prefix.get(), text.get(), at);
    prefix.get()[at] = '\0';
    vesk_memcpy(kept.get(), dirs.entries, dirs.count * sizeof(position));
    k.prefix = std::move(prefix);
    k.prefix_len = at;
    k.dirs = std::move(kept);
    k.ndirs = dirs.count;
    k.cur = cur;
    k.token = m->shared_nodes;
  }

  // The link in directory `cur`: the walk goes on in its target followed
  // by `rest`, from the top level when the target is absolute.
  int follow(uint64_t ino, const char *rest)
  {
    if (++links >= max_symlinks)
      return vesk_error(vesk_err_link_depth, "too deep nesting of symlinks");
    uint8_t inode[inode_item_min];
    if (read_inode(m, ino, cur.tree, inode))
      return vesk_errno;
    uint64_t size = vesk_le64(inode + inode_size_field);
    bool sums = !(vesk_le64(inode + inode_flags) & inode_nodatasum);
    if (size > max_symlink_size)
      return vesk_corrupt("Btrfs symbolic link %llu of %llu bytes, at most %llu", ull(ino),
                          ull(size), ull(max_symlink_size));
    size_t rest_len = vesk_strlen(rest);
    vesk_unique_ptr<char> next((char *) vesk_malloc((size_t) size + rest_len + 1));
    if (!next)
      return vesk_errno;
    if (read_extents(m, file_view{ino, cur.tree, sums, path}, 0, next.get(), size)
        != (vesk_ssize_t) size)
      return vesk_errno;
    vesk_memcpy(next.get() + size, rest, rest_len + 1);
    text = std::move(next);
    p = text.get();
    if (*p == '/') {
      dirs.count = 1;
      cur = top;
    }
    return vesk_err_success;
  }

  // Steps onto the entry `name` found (not a link); `more` when components
  // follow.
  int enter(const dir_entry &e, const char *name, size_t len, bool more)
  {
    position found{0, cur.tree, e.type};
    switch (e.location.type) {
    case type_inode_item:
      if (more && e.type == ft_regular)
        return vesk_error(vesk_err_not_found, "file `%s' not found", path);
      found.ino = e.location.objectid;
      break;
    case type_root_item: {
      bool linked;
      if (links_subvolume(m, cur, e.location.objectid, name, len, &linked))
        return vesk_errno;
      if (!linked) {
        btrfs_debug("tree %llu does not link subvolume %llu from directory %llu under this "
                    "name: an empty directory\n",
                    ull(cur.tree.id), ull(e.location.objectid), ull(cur.ino));
        found = position{0, tree_root{0, 0, e.location.objectid, false}, ft_dir, true};
        break;
      }
      int err = read_root(m, e.location, false, &found.tree);
      if (err == vesk_err_not_found)
        return vesk_error(vesk_err_not_found, "file `%s' not found", path);
      if (err)
        return err;
      found.ino = first_free_objectid;
      break;
    }
    default:
      return vesk_corrupt("unrecognised object type 0x%x", e.location.type);
    }
    cur = found;
    if (cur.type == ft_dir && !dirs.push(cur))
      return vesk_errno;
    return vesk_err_success;
  }

  // Resolves the path from the top-level subvolume, following symbolic
  // links (a relative target from the directory holding the link, an
  // absolute one from the top level).
  int run(position *out)
  {
    text.reset(vesk_strdup(path));
    if (!text)
      return vesk_errno;
    size_t skip = 0;
    const int resumed = resume(&skip);
    if (resumed < 0)
      return vesk_errno;
    if (!resumed) {
      tree_root top_tree;
      if (fs_root(m, &top_tree))
        return vesk_errno;
      top = cur = position{first_free_objectid, top_tree, ft_dir};
      if (!dirs.push(top))
        return vesk_errno;
    }
    for (p = text.get() + skip;;) {
      while (*p == '/')
        p++;
      if (*p == '\0')
        break;
      const char *end = p;
      while (*end && *end != '/')
        end++;
      size_t len = (size_t) (end - p);
      if (cur.type != ft_dir)
        return vesk_error(vesk_err_wrong_type, "not a directory");
      const char *last = end;
      while (*last == '/')
        last++;
      if (!*last)
        keep((size_t) (p - text.get()));
      if (len == 2 && p[0] == '.' && p[1] == '.') {
        if (dirs.count > 1)
          dirs.count--;
        cur = dirs.entries[dirs.count - 1];
      } else if (len != 1 || p[0] != '.') {
        dir_entry e;
        if (cur.empty)
          return vesk_error(vesk_err_not_found, "file `%s' not found", path);
        if (lookup(m, cur, p, len, path, &e))
          return vesk_errno;
        const char *rest = end;
        while (*rest == '/')
          rest++;
        if (e.type == ft_symlink) {
          if (follow(e.location.objectid, end))
            return vesk_errno;
          continue;
        }
        if (enter(e, p, len, *rest != '\0'))
          return vesk_errno;
      }
      p = end;
    }
    *out = cur;
    return vesk_err_success;
  }
};

// Operations ----------------------------------------------------------------

// The modification time an entry of `dir` lists: its inode's, or for a
// subvolume that of the subvolume's top directory. None for an entry of a
// subvolume the directory does not link: Linux makes one up for it (the
// time it is looked at), the volume holds none. False with the error
// state set when what holds the time cannot be read.
bool entry_mtime(mount_ctx *m, const position &dir, const dir_entry &e, int64_t *mtime)
{
  uint8_t inode[inode_item_min];
  uint64_t ino = e.location.objectid;
  tree_root tree = dir.tree;
  if (e.location.type == type_root_item) {
    bool linked;
    if (links_subvolume(m, dir, e.location.objectid, (const char *) e.name, e.name_len,
                        &linked)
        || !linked || read_root(m, e.location, false, &tree))
      return false;  // a root item not found leaves the error state clear
    ino = first_free_objectid;
  } else if (e.location.type != type_inode_item) {
    return false;
  }
  if (read_inode(m, ino, tree, inode))
    return false;
  *mtime = (int64_t) vesk_le64(inode + inode_mtime);
  return true;
}

// The entries of a directory, each with its inode's modification time. An
// entry whose inode cannot be read is listed without its time; the first
// such failure that is damage (a node refused on every copy, an inode
// its entry names and the tree does not hold) is the listing's error
// after its last entry.
void list_entries(mount_ctx *m, const position &dir, vesk_fs_dir_hook_t hook, void *hook_data)
{
  vesk_unique_ptr<char> name((char *) vesk_malloc(m->nodesize + 1));
  if (!name)
    return;
  tree_path tp;
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, key{dir.ino, type_dir_item, 0}, dir.tree, tp, &found, &data, &size, 0))
    return;
  int r = 1;
  if (!data || found.objectid != dir.ino || found.type != type_dir_item)
    r = next_item(m, tp, &found, &data, &size);
  bool stopped = false;
  vesk::entry_damage damage;
  for (; r > 0 && !stopped && found.objectid == dir.ino && found.type == type_dir_item;
       r = next_item(m, tp, &found, &data, &size)) {
    // The item's bytes stay in the path's leaf while its entries are
    // listed: reading their inodes uses paths of their own.
    if (each_dir_entry(data, size, [&](const dir_entry &e) {
          struct vesk_dir_entry_info info = {};
          int64_t mtime;
          if (entry_mtime(m, dir, e, &mtime)) {
            info.has_mtime = 1;
            info.mtime = mtime;
          } else {
            damage.note();
          }
          info.is_dir = e.type == ft_dir;
          vesk_memcpy(name.get(), e.name, e.name_len);
          name.get()[e.name_len] = '\0';
          stopped = hook(name.get(), &info, hook_data) != 0;
          return stopped;
        }))
      return;
    if (stopped)
      return;
  }
  damage.report();
}

// Lists a directory in the order of its directory items (by name hash),
// each entry with its inode's modification time (list_entries); the
// empty directory that an unlinked subvolume's entry stands for holds
// nothing.
void list_dir(mount_ctx *m, const position &dir, vesk_fs_dir_hook_t hook, void *hook_data)
{
  if (dir.empty)
    return;
  list_entries(m, dir, hook, hook_data);
}

int embed(struct vesk_device *device, unsigned *nsectors, unsigned max_nsectors,
          enum vesk_embed_type embed_type, vesk_disk_addr_t **sectors);

// The path of an open file inside the volume: its name past the device.
const char *path_in_volume(const char *name)
{
  if (!name)
    return "";
  const char *close = name[0] == '(' ? vesk_strchr(name, ')') : nullptr;
  return close ? close + 1 : name;
}

// A path leads to the context's position: nothing to free.
constexpr vesk_fs_internal::shell_hooks<mount_ctx, position> hooks = {
  .name = "btrfs",
  .installer_flags = {1, 0},
  .row = {nullptr, 0},  // no operation takes a module reference
  .mount = [](struct vesk_device *device) { return btrfs::mount(device, mount_depth::volume); },
  .mount_fields =
      [](struct vesk_device *device) { return btrfs::mount(device, mount_depth::superblock); },
  .unmount = [](mount_ctx *v) { btrfs::unmount(v); },
  .find = [](mount_ctx *v, const char *path, int kind, position **found) -> int {
    *found = &v->found;
    walker w(v, path);
    if (w.run(&v->found))
      return vesk_errno;
    if (kind == vesk_fshelp_kind_dir && v->found.type != ft_dir)
      return vesk_error(vesk_err_wrong_type, "not a directory");
    if (kind == vesk_fshelp_kind_file && v->found.type != ft_regular)
      return vesk_not_regular_file(path);
    return vesk_err_success;
  },
  .free_node = vesk_fs_internal::node_in_volume,
  .list = [](mount_ctx *v, position *dir, vesk_fs_dir_hook_t hook, void *hook_data) {
    list_dir(v, *dir, hook, hook_data);
  },
  .open_found = [](mount_ctx *v, position *found, struct vesk_file *file) -> int {
    uint8_t inode[inode_item_min];
    if (read_inode(v, found->ino, found->tree, inode))
      return vesk_errno;
    file->size = vesk_le64(inode + inode_size_field);
    v->file_flags = vesk_le64(inode + inode_flags);
    return vesk_err_success;
  },
  .read = [](mount_ctx *m, position *n, struct vesk_file *file, char *buf, size_t len) {
    bool sums = !(m->file_flags & inode_nodatasum);
    return read_extents(m, file_view{n->ino, n->tree, sums, path_in_volume(file->name)},
                        file->offset, buf, len);
  },
  .label = [](mount_ctx *v) { return vesk_strndup((const char *) v->sb + sb_label, sb_label_len); },
  .uuid = [](mount_ctx *v) { return vesk_fshelp_uuid_text(v->sb + sb_fsid); },
  .embed = embed,
};
using btrfs_fs = vesk_fs_internal::shell<hooks>;

// The sectors between the boot sector and the first superblock copy.
int embed(struct vesk_device *device, unsigned *nsectors, unsigned max_nsectors,
          enum vesk_embed_type embed_type, vesk_disk_addr_t **sectors)
{
  constexpr unsigned room = 127;
  // Takes no reference, as no operation of the driver does.
  btrfs_fs::scoped_mount m(vesk_fs_internal::op_label, device);
  if (!m.get())
    return vesk_errno;
  if (embed_type != VESK_EMBED_PCBIOS)
    return vesk_error(vesk_err_unsupported, "BtrFS currently supports only PC-BIOS embedding");
  if (*nsectors > room)
    return vesk_error(vesk_err_range,
                      "your core.img is unusually large.  It won't fit in the embedding area");
  unsigned count = max_nsectors < room ? max_nsectors : room;
  auto *list = (vesk_disk_addr_t *) vesk_calloc(count ? count : 1, sizeof(vesk_disk_addr_t));
  if (!list)
    return vesk_errno;
  for (unsigned i = 0; i < count; i++)
    list[i] = i + 1;
  *nsectors = count;
  *sectors = list;
  return vesk_err_success;
}

}  // namespace

}  // namespace vesk::btrfs

extern "C" VESK_EXPORT void vesk_btrfs_init(void)
{
  lzo_init();
  vesk::btrfs::btrfs_fs::start();
}

extern "C" VESK_EXPORT void vesk_btrfs_fini(void) { vesk::btrfs::btrfs_fs::stop(); }
