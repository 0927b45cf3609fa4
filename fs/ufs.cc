// The Berkeley fast file system, read only, in three builds of one source:
// "ufs1" (UFS1, little-endian), "ufs1_be" (UFS1, big-endian) and "ufs2"
// (UFS2, little-endian). The driver walks paths and maps file blocks itself
// (direct, single, double and triple indirect pointers), reading one
// pointer at a time; the operations around them are the driver shell's. A
// name is looked up from where the last lookup in its directory found its
// name. Nothing else is kept between operations but the volume of an open
// file.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "block_window.h"
#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "file_kind.h"
#include "fs_limits.h"
#include "lookup_hint.h"
#include "run_reader.h"

#include <cstddef>

namespace {

using namespace vesk_fs_internal;

// Superblock.
constexpr size_t sb_iblkno = 16;
constexpr size_t sb_cgoffset = 24;
constexpr size_t sb_cgmask = 28;
constexpr size_t sb_time = 32;
constexpr size_t sb_bsize = 48;
constexpr size_t sb_fsbtodb = 100;
constexpr size_t sb_id = 144;
constexpr size_t sb_ipg = 184;
constexpr size_t sb_fpg = 188;
constexpr size_t sb_volname = 680;
constexpr size_t sb_volname_len = 32;
constexpr size_t sb_time64 = 1072;
constexpr size_t sb_magic = 1372;
constexpr size_t sb_size = 1376;
static_assert(sb_magic + 4 == sb_size);
constexpr vesk_disk_addr_t sb_candidates[] = {128, 16, 0, 512};

constexpr uint32_t root_ino = 2;
constexpr unsigned direct_pointers = 12;
constexpr unsigned max_links = 8;
constexpr uint16_t mode_type = 0xE000;
constexpr uint16_t mode_dir = 0x4000;
constexpr uint16_t mode_symlink = 0xA000;

// Directory record.
constexpr size_t de_ino = 0;
constexpr size_t de_reclen = 4;
constexpr size_t de_head = 8;
// Records never cross a chunk of this size, and a deleted record is merged
// into the one before it in its chunk.
constexpr uint64_t dir_chunk = 512;

// What differs between the builds.
struct ufs1_le {
  static constexpr const char *name = "ufs1";
  static constexpr bool big = false;
  static constexpr bool v2 = false;
  static constexpr uint32_t magic = 0x011954;
};
struct ufs1_be {
  static constexpr const char *name = "ufs1_be";
  static constexpr bool big = true;
  static constexpr bool v2 = false;
  static constexpr uint32_t magic = 0x011954;
};
struct ufs2_le {
  static constexpr const char *name = "ufs2";
  static constexpr bool big = false;
  static constexpr bool v2 = true;
  static constexpr uint32_t magic = 0x19540119;
};

// Inode layout of a build.
template <class V> struct inode_layout {
  static constexpr size_t size = V::v2 ? 256 : 128;
  static constexpr unsigned per_sector = 512 / size;
  static constexpr size_t mode = 0;
  static constexpr size_t file_size = V::v2 ? 16 : 8;
  static constexpr size_t mtime = V::v2 ? 40 : 24;
  static constexpr size_t direct = V::v2 ? 112 : 40;
  static constexpr size_t indirect = V::v2 ? 208 : 88;
  static constexpr size_t blocks = V::v2 ? 24 : 104;
  static constexpr size_t pointer = V::v2 ? 8 : 4;
  // The block-pointer area holds a short link's target.
  static constexpr size_t fast_link = 15 * pointer;
  static_assert(indirect + 3 * pointer == direct + fast_link);
  static_assert(indirect + 3 * pointer <= size);
};

constexpr size_t max_inode_size = 256;

struct volume {
  uint8_t sb[sb_size];
  struct vesk_disk *disk;
  uint8_t inode[max_inode_size];  // the current inode
  uint32_t ino;
  unsigned log2_bs;
  unsigned links;  // symbolic links followed in this operation
};

// The format of one build.
template <class V> struct format {
  using I = inode_layout<V>;

  static uint16_t u16(const uint8_t *p) { return vesk_load16(p, V::big); }
  static uint32_t u32(const uint8_t *p) { return vesk_load32(p, V::big); }
  static uint64_t u64(const uint8_t *p) { return vesk_load64(p, V::big); }
  static uint64_t ptr(const uint8_t *p) { return V::v2 ? u64(p) : u32(p); }

  static uint32_t bsize(const volume *v) { return u32(v->sb + sb_bsize); }
  static uint64_t file_size(const uint8_t *inode) { return u64(inode + I::file_size); }
  static uint16_t mode(const uint8_t *inode) { return u16(inode + I::mode); }
  static int64_t inode_mtime(const uint8_t *inode)
  {
    // Signed seconds: 64 bits in UFS2, 32 in UFS1 (1901 to 2038).
    return V::v2 ? (int64_t) u64(inode + I::mtime) : (int64_t) (int32_t) u32(inode + I::mtime);
  }

  static int not_ufs()
  {
    return vesk_corrupt("%s", V::v2 ? "not an ufs2 filesystem" : "not an ufs1 filesystem");
  }

  static bool candidate(const uint8_t *sb)
  {
    int32_t bs = (int32_t) u32(sb + sb_bsize);
    return u32(sb + sb_magic) == V::magic && bs > 0 && (bs & (bs - 1)) == 0
           && u32(sb + sb_ipg) != 0;
  }

  static volume *mount(struct vesk_device *device)
  {
    struct vesk_disk *disk = device->disk;
    vesk_unique_ptr<volume> v((volume *) vesk_zalloc(sizeof(volume)));
    if (!v)
      return nullptr;
    v->disk = disk;
    bool found = false;
    for (vesk_disk_addr_t sector : sb_candidates) {
      if (vesk_disk_read(disk, sector, 0, sb_size, v->sb))
        break;
      if (candidate(v->sb)) {
        found = true;
        break;
      }
    }
    if (!found) {
      vesk_dprintf("ufs", "%s: no superblock with magic %#x, a power-of-two block size and "
                   "inodes per group\n", V::name, V::magic);
      if (vesk_errno == vesk_err_success || vesk_errno == vesk_err_range)
        not_ufs();
      return nullptr;
    }
    vesk_fs_recognised();
    while ((1ull << v->log2_bs) < bsize(v.get()))
      v->log2_bs++;
    return v.release();
  }

  // Sector of fragment address f.
  static int fragment_sector(const volume *v, uint64_t f, uint64_t *out)
  {
    uint32_t shift = u32(v->sb + sb_fsbtodb);
    if (shift >= 64 || f > (UINT64_MAX >> shift))
      return vesk_corrupt("%s fragment %llu with a shift of %u leaves the sector range", V::name,
                     (unsigned long long) f, shift);
    *out = f << shift;
    return vesk_err_success;
  }

  // Reads inode n into out (I::size bytes). Cylinder-group and sector
  // arithmetic in 64 bits, checked: large volumes wrap 32-bit products.
  static int read_inode(volume *v, uint32_t n, uint8_t *out)
  {
    const uint32_t ipg = u32(v->sb + sb_ipg);
    const uint64_t cg = n / ipg, k = n % ipg;
    uint64_t start = (uint64_t) u32(v->sb + sb_fpg) * cg;
    if (!V::v2)
      start += (uint64_t) u32(v->sb + sb_cgoffset) * (cg & ~(uint64_t) u32(v->sb + sb_cgmask));
    start += u32(v->sb + sb_iblkno);  // all terms below 2^32 * 2^32 + 2^33
    uint64_t sector = 0;
    if (fragment_sector(v, start, &sector))
      return vesk_errno;
    if (sector > UINT64_MAX - k / I::per_sector)
      return vesk_corrupt("%s inode %u lies beyond the sector range", V::name, n);
    return vesk_disk_read(v->disk, sector + k / I::per_sector, (k % I::per_sector) * I::size,
                          I::size, out);
  }

  static int load(volume *v, uint32_t n)
  {
    if (read_inode(v, n, v->inode))
      return vesk_errno;
    v->ino = n;
    return vesk_err_success;
  }

  // Entry `index` of the indirect block at fragment address `block`; a zero
  // pointer leaves a hole (0).
  static uint64_t indirect_entry(volume *v, uint64_t block, uint64_t index)
  {
    if (block == 0)
      return 0;
    uint64_t sector = 0;
    if (fragment_sector(v, block, &sector))
      return 0;
    uint8_t p[8];
    if (vesk_disk_read(v->disk, sector, index * I::pointer, I::pointer, p))
      return 0;
    return ptr(p);
  }

  // Fragment address of file block i of the current inode; 0 for a hole.
  // Errors are left in vesk_errno.
  static uint64_t map_block(volume *v, uint64_t i)
  {
    const uint8_t *inode = v->inode;
    if (i < direct_pointers)
      return ptr(inode + I::direct + i * I::pointer);
    i -= direct_pointers;
    const uint64_t p = bsize(v) / I::pointer;
    if (p == 0) {
      vesk_corrupt("%s blocks of %u bytes hold no block pointer of %u bytes", V::name, bsize(v),
                   (unsigned) I::pointer);
      return 0;
    }
    if (i < p)
      return indirect_entry(v, ptr(inode + I::indirect), i);
    i -= p;
    const uint64_t p2 = p * p;  // p is at most 2^28
    if (i < p2) {
      uint64_t b = indirect_entry(v, ptr(inode + I::indirect + I::pointer), i / p);
      return vesk_errno ? 0 : indirect_entry(v, b, i % p);
    }
    i -= p2;
    if (i / p2 >= p) {
      vesk_corrupt("ufs does not support quadruple indirect blocks");
      return 0;
    }
    uint64_t b = indirect_entry(v, ptr(inode + I::indirect + 2 * I::pointer), i / p2);
    if (!vesk_errno)
      b = indirect_entry(v, b, (i / p) % p);
    return vesk_errno ? 0 : indirect_entry(v, b, i % p);
  }

  // Reads len bytes at pos of the current inode's data; the count or -1.
  static vesk_ssize_t read(volume *v, uint64_t pos, uint64_t len, char *buf,
                           vesk_disk_read_hook_t notify = nullptr, void *notify_data = nullptr)
  {
    const uint64_t size = file_size(v->inode);
    if (pos >= size)
      return 0;
    if (len > size - pos)
      len = size - pos;
    if (len == 0)
      return 0;
    const unsigned shift = v->log2_bs;
    const uint64_t bs = 1ull << shift;
    const uint64_t first = pos >> shift, last = (pos + len - 1) >> shift;
    // Blocks that follow each other on disk are read together.
    vesk_fs_internal::run_reader runs(v->disk, notify, notify_data);
    for (uint64_t i = first; i <= last; i++) {
      uint64_t frag = map_block(v, i);
      if (vesk_errno)
        return runs.fail();
      uint64_t skip = i == first ? pos & (bs - 1) : 0;
      uint64_t end = i == last ? ((pos + len - 1) & (bs - 1)) + 1 : bs;
      uint64_t piece = end - skip;
      if (frag == 0) {
        if (!runs.flush())
          return -1;
        vesk_memset(buf, 0, piece);
      } else {
        uint64_t sector = 0;
        if (fragment_sector(v, frag, &sector))
          return runs.fail();
        if (!runs.add(sector, skip, (size_t) piece, buf))
          return -1;
      }
      buf += piece;
    }
    if (!runs.flush())
      return -1;
    return (vesk_ssize_t) len;
  }

  // Reads of the current directory, a block at a time.
  struct dir_read {
    volume *v;
    vesk_ssize_t operator()(uint64_t pos, size_t len, void *out) const
    {
      return read(v, pos, len, (char *) out);
    }
  };
  using dir_window = block_window<dir_read>;

  struct record {
    uint64_t offset;  // in the directory
    uint32_t ino;
    uint32_t reclen;
    uint32_t name_len;  // as stored: a 16-bit word in the UFS1 builds
    uint8_t head[de_head];
  };

  // Reads the record at `offset` of the current directory and checks its
  // length against the directory and its block. Returns an error code;
  // *end set where the records end (a record length of 0, or no room for
  // a head).
  static int read_record(volume *v, dir_window &w, uint64_t offset, record *r, bool *end)
  {
    *end = false;
    r->offset = offset;
    if (w.read(offset, de_head, r->head) != (vesk_ssize_t) de_head) {
      *end = true;
      return vesk_errno;
    }
    r->ino = u32(r->head + de_ino);
    r->reclen = u16(r->head + de_reclen);
    r->name_len = V::v2 ? r->head[7] : u16(r->head + 6);
    if (r->reclen == 0) {
      *end = true;
      return vesk_err_success;
    }
    if (r->reclen < de_head)
      return vesk_corrupt("%s directory inode %u: record at %llu of %u bytes, at least %u",
                          V::name, v->ino, (unsigned long long) offset, r->reclen,
                          (unsigned) de_head);
    const uint64_t bs = 1ull << v->log2_bs;
    const uint64_t left = file_size(v->inode) - offset;
    const uint64_t in_block = bs - (offset & (bs - 1));
    const uint64_t room = left < in_block ? left : in_block;
    if (r->reclen > room)
      return vesk_corrupt("%s directory inode %u: record at %llu of %u bytes, room for %llu",
                          V::name, v->ino, (unsigned long long) offset, r->reclen,
                          (unsigned long long) room);
    return vesk_err_success;
  }

  // A directory larger than its device can only repeat blocks: damage that
  // would keep a scan going for ever.
  static int check_dir_size(volume *v)
  {
    uint64_t sectors = vesk_disk_native_sectors(v->disk);
    uint64_t size = file_size(v->inode);
    if (sectors != VESK_DISK_SIZE_UNKNOWN && size / 512 > sectors)
      return vesk_corrupt("%s directory inode %u of %llu bytes on a device of %llu bytes",
                          V::name, v->ino, (unsigned long long) size,
                          (unsigned long long) sectors * 512);
    return vesk_err_success;
  }

  // Calls fn(window, record) for the current directory's records in stored
  // order from `from` (the start of a record), until fn returns 1 (stop)
  // or -1 (a failure, error set). Returns an error code.
  template <class Fn> static int for_each_record(volume *v, uint64_t from, Fn fn)
  {
    if (check_dir_size(v))
      return vesk_errno;
    const uint64_t size = file_size(v->inode);
    dir_window w(1ull << v->log2_bs, size, dir_read{v});
    for (uint64_t offset = from; offset < size;) {
      record r;
      bool end;
      if (read_record(v, w, offset, &r, &end) || end)
        return vesk_errno;
      if (int stop = fn(w, r))
        return stop < 0 ? vesk_errno : vesk_err_success;
      offset += r.reclen;
    }
    return vesk_err_success;
  }

  // The volume as the lookup hint tells volumes apart.
  static uint64_t volume_id(const volume *v)
  {
    return (uint64_t) u32(v->sb + sb_id) << 32 | u32(v->sb + sb_id + 4);
  }

  // Finds `name` (len bytes) in the current directory; *ino 0 when absent.
  // The records are read from where the last lookup in the directory found
  // its name (the start of that record's chunk, so a record merged since
  // into the one before it is not met where it was), round to there.
  static int find_in_dir(volume *v, const char *name, size_t len, uint32_t *ino)
  {
    *ino = 0;
    hint_dir key = hint_dir_of(V::name, v->disk, volume_id(v), v->ino);
    return hinted_scan(key, [&](uint64_t from, uint64_t, hint_search &search) {
      return for_each_record(v, from, [&](dir_window &w, const record &r) {
        // The stored name as far as a match can look: the component and
        // one byte more, never past the record.
        char stored[256];
        uint32_t room = r.reclen - de_head;
        size_t have = r.name_len < room ? r.name_len : room;
        if (have > sizeof stored)
          have = sizeof stored;
        if (w.read(r.offset + de_head, have, stored) != (vesk_ssize_t) have)
          return -1;
        uint64_t print = fingerprint(stored, have, fingerprint(r.head, de_head));
        hint_entry at{r.offset & ~(dir_chunk - 1), r.offset + r.reclen, print, 0};
        return search.visit(at, [&] {
          // One more byte when the stored name is longer: a NUL there
          // still matches.
          size_t want = len + (r.name_len > len ? 1 : 0);
          if (r.ino == 0 || r.name_len < len || len >= sizeof stored || want > room
              || vesk_memcmp(stored, name, len) != 0 || (want > len && stored[len] != '\0'))
            return 0;
          *ino = r.ino;
          return 1;
        }) ? 1 : 0;
      });
    });
  }

  static int walk(volume *v, const char *path, const char *whole);

  // The current inode is a link found in directory `dir`: walk its target.
  static int follow(volume *v, uint32_t dir, const char *whole)
  {
    if (++v->links > max_links)
      return vesk_error(vesk_err_link_depth, "too deep nesting of symlinks");
    const uint64_t size = file_size(v->inode);
    const bool fast = (V::v2 ? u64(v->inode + I::blocks) : u32(v->inode + I::blocks)) == 0
                      && size <= I::fast_link;
    if (!fast && size > max_symlink_size)
      return vesk_corrupt_value("size", size, max_symlink_size, "%s symbolic link inode %u",
                                V::name, v->ino);
    vesk_unique_ptr<char> target((char *) vesk_malloc((size_t) size + 1));
    if (!target)
      return vesk_errno;
    if (fast)
      vesk_memcpy(target.get(), v->inode + I::direct, (size_t) size);
    else if (vesk_ssize_t got = read(v, 0, size, target.get()); got != (vesk_ssize_t) size)
      return vesk_errno ? vesk_errno
                        : vesk_corrupt("%s symbolic link inode %u: %lld of %llu bytes read",
                                       V::name, v->ino, (long long) got, (unsigned long long) size);
    target.get()[size] = '\0';
    if (load(v, target.get()[0] == '/' ? root_ino : dir))
      return vesk_errno;
    return walk(v, target.get(), whole);
  }

  static bool is_dir(const uint8_t *inode) { return (mode(inode) & mode_type) == mode_dir; }

  static int not_dir() { return vesk_error(vesk_err_wrong_type, "not a directory"); }

  // The path walk from the root inode, which leaves the current inode on
  // what the path leads to: a directory for a listing, anything with
  // bytes for open (a directory opens as its raw records).
  static int find(volume *v, const char *path, int kind, uint8_t **found)
  {
    *found = v->inode;
    if (!path || path[0] != '/')
      return vesk_error(vesk_err_name_syntax, "invalid file name `%s'", path ? path : "");
    if (load(v, root_ino) || walk(v, path, path))
      return vesk_errno;
    if (kind == vesk_fshelp_kind_dir && !is_dir(v->inode))
      return not_dir();
    // A device node, a FIFO or a socket has no bytes to read.
    if (kind == vesk_fshelp_kind_file && unix_mode::is_special(mode(v->inode)))
      return vesk_not_regular_file(path);
    return vesk_err_success;
  }

  // Every record with an inode, "." and ".." too, as stored; each with its
  // inode's type and time.
  static void list(volume *v, uint8_t *, vesk_fs_dir_hook_t hook, void *hook_data)
  {
    uint8_t child[max_inode_size];
    for_each_record(v, 0, [&](dir_window &w, const record &r) {
      if (r.ino == 0)
        return 0;
      char name[256];
      size_t len = r.name_len < r.reclen - de_head ? r.name_len : r.reclen - de_head;
      if (len > sizeof name - 1)
        len = sizeof name - 1;
      if (w.read(r.offset + de_head, len, name) != (vesk_ssize_t) len)
        return -1;
      name[len] = '\0';
      if (read_inode(v, r.ino, child))
        return -1;
      struct vesk_dir_entry_info info = {};
      info.is_dir = is_dir(child);
      info.has_mtime = 1;
      info.mtime = inode_mtime(child);
      return hook(name, &info, hook_data) ? 1 : 0;
    });
  }

};

// Walks the components of `path` from the current inode; `whole` is the
// path the operation was given, for messages.
template <class V> int format<V>::walk(volume *v, const char *path, const char *whole)
{
  const char *p = path;
  for (;;) {
    while (*p == '/')
      p++;
    if (!*p)
      return vesk_err_success;
    if (!is_dir(v->inode))
      return not_dir();
    const char *end = p;
    while (*end && *end != '/')
      end++;
    uint32_t dir = v->ino, ino;
    if (find_in_dir(v, p, (size_t) (end - p), &ino))
      return vesk_errno;
    if (ino == 0)
      return vesk_error(vesk_err_not_found, "file `%s' not found", whole);
    if (load(v, ino))
      return vesk_errno;
    if ((mode(v->inode) & mode_type) == mode_symlink && follow(v, dir, whole))
      return vesk_errno;
    p = end;
  }
}

// The module handle of each build; label, uuid and mtime take a
// reference on it.
template <class V> struct vesk_dl *ufs_module;

// The path walk leaves the current inode in the volume: the node found.
template <class V>
constexpr shell_hooks<volume, uint8_t> hooks = {
  .name = V::name,
  .installer_flags = {0, 1},
  .row = {&ufs_module<V>, op_label | op_uuid | op_mtime},
  .mount = format<V>::mount,
  .find = format<V>::find,
  .free_node = node_in_volume,
  .list = format<V>::list,
  // A directory opens as its raw records.
  .open_found = [](volume *v, uint8_t *, struct vesk_file *file) -> int {
    file->size = format<V>::file_size(v->inode);
    return vesk_err_success;
  },
  .read = [](volume *v, uint8_t *, struct vesk_file *file, char *buf, size_t len) {
    return format<V>::read(v, file->offset, len, buf, file->read_notify, file->read_notify_data);
  },
  .label = [](volume *v) { return vesk_strndup((const char *) v->sb + sb_volname, sb_volname_len); },
  // None (and no error) when both identifier words are 0.
  .uuid = [](volume *v) -> char * {
    uint32_t a = format<V>::u32(v->sb + sb_id), b = format<V>::u32(v->sb + sb_id + 4);
    return a || b ? vesk_xasprintf("%08x%08x", a, b) : nullptr;
  },
  .mtime = [](volume *v) {
    int64_t t = format<V>::u32(v->sb + sb_time);
    if (V::v2 && (int64_t) format<V>::u64(v->sb + sb_time64) > t)
      t = (int64_t) format<V>::u64(v->sb + sb_time64);
    return t;
  },
};
template <class V> using ufs = shell<hooks<V>>;

}  // namespace

extern "C" {

VESK_EXPORT void vesk_ufs1_init(void) { ufs<ufs1_le>::start(); }
VESK_EXPORT void vesk_ufs1_fini(void) { ufs<ufs1_le>::stop(); }
VESK_EXPORT void vesk_ufs1_be_init(void) { ufs<ufs1_be>::start(); }
VESK_EXPORT void vesk_ufs1_be_fini(void) { ufs<ufs1_be>::stop(); }
VESK_EXPORT void vesk_ufs2_init(void) { ufs<ufs2_le>::start(); }
VESK_EXPORT void vesk_ufs2_fini(void) { ufs<ufs2_le>::stop(); }

}  // extern "C"
