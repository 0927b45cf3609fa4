// Minix file systems, read only: versions 1, 2 and 3, each in little- and
// big-endian byte order, from one template. The operations are the driver
// shell's, but the path walk is the driver's own: it resolves names through
// the directories' stored "." and ".." entries and follows symbolic links
// from the directory that holds them. A name is looked up from where the
// last lookup in its directory found its name; nothing else is kept between
// operations.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "file_kind.h"
#include "fs_limits.h"
#include "lookup_hint.h"
#include "run_reader.h"

#include <cstddef>

namespace {

using namespace vesk_fs_internal;

// The superblock lies at byte 1024.
constexpr vesk_disk_addr_t sb_sector = 2;
// An ext2 superblock there has its magic at byte 1080.
constexpr size_t ext2_magic_offset = 56;
constexpr uint16_t ext2_magic = 0xEF53;

// Superblock of versions 1 and 2 (20 bytes).
constexpr size_t sb12_size = 20;
constexpr size_t sb12_imap_blocks = 4;
constexpr size_t sb12_zmap_blocks = 6;
constexpr size_t sb12_log_zone_size = 10;
constexpr size_t sb12_magic = 16;
// Superblock of version 3 (32 bytes).
constexpr size_t sb3_size = 32;
constexpr size_t sb3_imap_blocks = 6;
constexpr size_t sb3_zmap_blocks = 8;
constexpr size_t sb3_log_zone_size = 12;
constexpr size_t sb3_magic = 24;
constexpr size_t sb3_block_size = 28;

constexpr uint16_t magic_v1_14 = 0x137F;
constexpr uint16_t magic_v1_30 = 0x138F;
constexpr uint16_t magic_v2_14 = 0x2468;
constexpr uint16_t magic_v2_30 = 0x2478;
constexpr uint16_t magic_v3 = 0x4D5A;
// Version 3 marks the default block size so.
constexpr uint16_t v3_default_block = 0xFFFF;

// Inodes: 32 bytes in version 1, 64 in versions 2 and 3.
constexpr size_t v1_inode_size = 32;
constexpr size_t v1_mode = 0;
constexpr size_t v1_size = 4;
constexpr size_t v1_mtime = 8;
constexpr size_t v1_zones = 14;
constexpr size_t v2_inode_size = 64;
constexpr size_t v2_mode = 0;
constexpr size_t v2_size = 8;
constexpr size_t v2_mtime = 16;
constexpr size_t v2_zones = 24;
static_assert(v1_zones + 9 * 2 == v1_inode_size);
static_assert(v2_zones + 10 * 4 == v2_inode_size);

constexpr unsigned direct_zones = 7;
constexpr unsigned indirect = 7, double_indirect = 8, triple_indirect = 9;

constexpr uint32_t root_ino = 1;
constexpr uint16_t mode_type = 0xF000;
constexpr uint16_t mode_dir = 0x4000;
constexpr uint16_t mode_symlink = 0xA000;

// Links followed in one operation; the next one fails.
constexpr int max_links = 8;

struct inode {
  uint32_t ino;
  uint16_t mode;
  uint32_t size;
  uint32_t mtime;
  uint32_t zones[10];
};

struct mount_ctx {
  struct vesk_disk *disk;
  vesk_disk_addr_t inode_table;  // first sector
  uint32_t block_size;           // bytes of a file block (= a zone)
  uint32_t block_sectors;
  uint32_t ptrs_per_zone;
  unsigned name_len;
  uint64_t device_bytes;  // UINT64_MAX when the disk does not know
  uint64_t serial;        // the superblock's bytes, hashed
  int links;
};

// One operation's volume: the mount and the inode a path walk starts
// from (the root) and leaves on; an open file's own.
struct volume {
  mount_ctx m;
  inode node;
};

bool is_dir(const inode &n) { return (n.mode & mode_type) == mode_dir; }
bool is_symlink(const inode &n) { return (n.mode & mode_type) == mode_symlink; }

// The format of one build: on-disk version 1, 2 or 3 in one byte order.
template <unsigned Version, bool BigEndian> struct format {
  static constexpr bool v1 = Version == 1;
  static constexpr size_t inode_size = v1 ? v1_inode_size : v2_inode_size;
  static constexpr unsigned ptr_width = v1 ? 2 : 4;
  // Directory entries start with an inode number of this width.
  static constexpr unsigned ino_width = Version == 3 ? 4 : 2;
  static const char *const mount_message;
  static const char *const family;

  static uint16_t u16(const uint8_t *p) { return BigEndian ? vesk_be16(p) : vesk_le16(p); }
  static uint32_t u32(const uint8_t *p) { return BigEndian ? vesk_be32(p) : vesk_le32(p); }

  static vesk_disk_addr_t zone_sector(const mount_ctx *m, uint32_t zone)
  {
    return (vesk_disk_addr_t) zone * m->block_sectors;
  }

  static int not_minix() { return vesk_corrupt("%s", mount_message); }

  static int read_super(struct vesk_disk *disk, mount_ctx *m)
  {
    vesk_memset(m, 0, sizeof *m);
    uint8_t ext2[2];
    if (!disk || vesk_disk_read(disk, sb_sector, ext2_magic_offset, sizeof ext2, ext2))
      return not_minix();
    if (vesk_le16(ext2) == ext2_magic) {
      vesk_dprintf("minix", "ext2 magic at byte 1080\n");
      return not_minix();
    }
    uint8_t sb[sb3_size];
    const size_t sb_size = Version == 3 ? sb3_size : sb12_size;
    if (vesk_disk_read(disk, sb_sector, 0, sb_size, sb))
      return not_minix();

    uint16_t magic, log_zone, imap, zmap;
    if (Version == 3) {
      magic = u16(sb + sb3_magic);
      log_zone = u16(sb + sb3_log_zone_size);
      imap = u16(sb + sb3_imap_blocks);
      zmap = u16(sb + sb3_zmap_blocks);
    } else {
      magic = u16(sb + sb12_magic);
      log_zone = u16(sb + sb12_log_zone_size);
      imap = u16(sb + sb12_imap_blocks);
      zmap = u16(sb + sb12_zmap_blocks);
    }
    switch (Version) {
    case 1:
      if (magic != magic_v1_14 && magic != magic_v1_30)
        return not_minix();
      m->name_len = magic == magic_v1_14 ? 14 : 30;
      break;
    case 2:
      if (magic != magic_v2_14 && magic != magic_v2_30)
        return not_minix();
      m->name_len = magic == magic_v2_14 ? 14 : 30;
      break;
    default:
      if (magic != magic_v3)
        return not_minix();
      m->name_len = 60;
      break;
    }
    if (log_zone >= 20) {
      vesk_dprintf("minix", "log2 zone size %u\n", log_zone);
      return not_minix();
    }
    vesk_fs_recognised();
    // Zones larger than a block are addressed in zones but stepped through
    // in blocks: such a volume cannot be read consistently.
    if (log_zone != 0)
      return vesk_corrupt("%s zones of %u bytes are not supported", family, 1024u << log_zone);
    m->block_size = 1024;
    if (Version == 3) {
      uint16_t bs = u16(sb + sb3_block_size);
      if (bs != v3_default_block) {
        if (bs == 0 || bs == 512 || bs % 512) {
          vesk_dprintf("minix", "block size %u\n", bs);
          return not_minix();
        }
        m->block_size = bs;
      }
    }
    m->block_sectors = m->block_size >> 9;
    m->ptrs_per_zone = m->block_size / ptr_width;
    m->disk = disk;
    m->device_bytes = disk_bytes(disk);
    m->inode_table = zone_sector(m, 2u + imap + zmap);
    m->serial = fingerprint(sb, sb_size);
    return vesk_err_success;
  }

  static int read_inode(mount_ctx *m, uint32_t n, inode *out)
  {
    // Inodes count from 1; numbers are 16 bits wide before version 3.
    uint32_t index = Version == 3 ? n - 1 : (uint16_t) (n - 1);
    const uint32_t per_sector = 512 / inode_size;
    uint8_t raw[v2_inode_size];
    if (vesk_disk_read(m->disk, m->inode_table + index / per_sector,
                       (index % per_sector) * inode_size, inode_size, raw))
      return vesk_errno;
    out->ino = n;
    if (v1) {
      out->mode = u16(raw + v1_mode);
      out->size = u32(raw + v1_size);
      out->mtime = u32(raw + v1_mtime);
      for (unsigned i = 0; i < 9; i++)
        out->zones[i] = u16(raw + v1_zones + 2 * i);
      out->zones[9] = 0;
    } else {
      out->mode = u16(raw + v2_mode);
      out->size = u32(raw + v2_size);
      out->mtime = u32(raw + v2_mtime);
      for (unsigned i = 0; i < 10; i++)
        out->zones[i] = u32(raw + v2_zones + 4 * i);
    }
    return vesk_err_success;
  }

  // Pointer j of an indirect zone; zone 0 is a hole, and so is all below it.
  static int pointer(mount_ctx *m, uint32_t zone, uint64_t j, uint32_t *out)
  {
    *out = 0;
    if (zone == 0)
      return vesk_err_success;
    uint8_t raw[4];
    if (vesk_disk_read(m->disk, zone_sector(m, zone), j * ptr_width, ptr_width, raw))
      return vesk_errno;
    *out = v1 ? u16(raw) : u32(raw);
    return vesk_err_success;
  }

  // The zone holding file block i; 0 for a hole.
  static int file_zone(mount_ctx *m, const inode &n, uint64_t i, uint32_t *zone)
  {
    const uint64_t p = m->ptrs_per_zone;
    if (i < direct_zones) {
      *zone = n.zones[i];
      return vesk_err_success;
    }
    i -= direct_zones;
    if (i < p)
      return pointer(m, n.zones[indirect], i, zone);
    i -= p;
    if (i < p * p) {
      uint32_t z;
      if (pointer(m, n.zones[double_indirect], i / p, &z))
        return vesk_errno;
      return pointer(m, z, i % p, zone);
    }
    i -= p * p;
    if (!v1 && i < p * p * p) {
      uint32_t z;
      if (pointer(m, n.zones[triple_indirect], i / p / p, &z)
          || pointer(m, z, (i / p) % p, &z))
        return vesk_errno;
      return pointer(m, z, i % p, zone);
    }
    return vesk_error(vesk_err_range, "file bigger than maximum size");
  }

  static vesk_ssize_t read_file(mount_ctx *m, const inode &n, vesk_disk_read_hook_t notify,
                                void *notify_data, uint64_t pos, uint64_t len, char *buf)
  {
    if (pos > n.size) {
      vesk_error(vesk_err_range, "attempt to read past the end of file");
      return -1;
    }
    if (len > n.size - pos)
      len = n.size - pos;
    if (len == 0)
      return 0;
    const uint64_t bs = m->block_size;
    const uint64_t first = pos / bs, last = (pos + len - 1) / bs;
    // Zones that follow each other on disk are read together.
    vesk_fs_internal::run_reader runs(m->disk, notify, notify_data);
    for (uint64_t i = first; i <= last; i++) {
      uint32_t zone;
      if (file_zone(m, n, i, &zone))
        return runs.fail();
      uint64_t skip = i == first ? pos % bs : 0;
      uint64_t end = i == last ? (pos + len - 1) % bs + 1 : bs;
      size_t count = (size_t) (end - skip);
      if (zone == 0) {
        if (!runs.flush())
          return -1;
        vesk_memset(buf, 0, count);
      } else if (!runs.add(zone_sector(m, zone), skip, count, buf)) {
        return -1;
      }
      buf += count;
    }
    if (!runs.flush())
      return -1;
    return (vesk_ssize_t) len;
  }

  // Calls fn(offset, raw entry, name, name length, inode number) for every
  // used entry of the directory in order from byte `from` (the start of an
  // entry), until fn returns true. Returns an error code.
  template <class Fn>
  static int for_each_entry(mount_ctx *m, const inode &dir, uint64_t from, Fn fn)
  {
    // A directory cannot hold more than the device does: a larger size is
    // damage, and would have the walk read holes for a long time.
    if (dir.size > m->device_bytes)
      return vesk_corrupt("%s directory inode %u of %u bytes on a device of %llu bytes", family,
                          dir.ino, dir.size, (unsigned long long) m->device_bytes);
    const size_t entry = ino_width + m->name_len;
    vesk_unique_ptr<char> block((char *) vesk_malloc(m->block_size));
    if (!block)
      return vesk_errno;
    size_t e = (size_t) (from % m->block_size);
    for (uint64_t at = from - e; at < dir.size; at += m->block_size, e = 0) {
      vesk_ssize_t got = read_file(m, dir, nullptr, nullptr, at, m->block_size, block.get());
      if (got < 0)
        return vesk_errno;
      // Entries never straddle blocks: the block size is a multiple of
      // every entry size. A partial entry at the end is not one.
      for (; e + entry <= (size_t) got; e += entry) {
        const uint8_t *raw = (const uint8_t *) block.get() + e;
        uint32_t ino = ino_width == 4 ? u32(raw) : u16(raw);
        if (ino == 0)
          continue;
        const char *name = (const char *) raw + ino_width;
        size_t len = 0;
        while (len < m->name_len && name[len])
          len++;
        if (fn(at + e, raw, name, len, ino))
          return vesk_err_success;
      }
    }
    return vesk_err_success;
  }

  // Finds the component (comp_len bytes) in the directory; *found 0 when
  // absent. Entries stay where they are (a deleted one has inode number
  // 0), so the entries are read from the one where the last lookup in the
  // directory found its name, round to there.
  static int find_entry(mount_ctx *m, const inode &dir, const char *comp, size_t comp_len,
                        uint32_t *found)
  {
    *found = 0;
    const size_t entry = ino_width + m->name_len;
    hint_dir key = hint_dir_of("minix", m->disk, m->serial, dir.ino);
    return hinted_scan(key, [&](uint64_t from, uint64_t, hint_search &search) {
      return for_each_entry(m, dir, from, [&](uint64_t at, const uint8_t *raw, const char *name,
                                              size_t len, uint32_t ino) {
        hint_entry e{at, at + entry, fingerprint(raw, entry), 0};
        return search.visit(e, [&] {
          if (len != comp_len || vesk_memcmp(name, comp, len) != 0)
            return 0;
          *found = ino;
          return 1;
        });
      });
    });
  }

  static int find_file(mount_ctx *m, inode *cur, const char *path, const char *whole);

  // Follows the link in *cur, found in directory dir_ino, leaving *cur on
  // where it leads.
  static int follow_symlink(mount_ctx *m, inode *cur, uint32_t dir_ino, const char *whole)
  {
    if (++m->links > max_links)
      return vesk_error(vesk_err_link_depth, "too deep nesting of symlinks");
    if (cur->size > max_symlink_size)
      return vesk_corrupt_value("size", cur->size, max_symlink_size, "%s symbolic link inode %u",
                                family, cur->ino);
    vesk_unique_ptr<char> target((char *) vesk_malloc(cur->size + 1));
    if (!target)
      return vesk_errno;
    if (read_file(m, *cur, nullptr, nullptr, 0, cur->size, target.get()) < 0)
      return vesk_errno;
    target.get()[cur->size] = '\0';
    if (read_inode(m, target.get()[0] == '/' ? root_ino : dir_ino, cur))
      return vesk_errno;
    return find_file(m, cur, target.get(), whole);
  }

  static volume *mount(struct vesk_device *device)
  {
    vesk_unique_ptr<volume> v((volume *) vesk_malloc(sizeof(volume)));
    if (!v || read_super(device->disk, &v->m) || read_inode(&v->m, root_ino, &v->node))
      return nullptr;
    return v.release();
  }

  // The path walk from the root in *v, which it leaves on the inode found.
  static int find(volume *v, const char *path, int kind, inode **found)
  {
    *found = &v->node;
    if (kind == vesk_fshelp_kind_file && (!path || path[0] != '/'))
      return vesk_error(vesk_err_name_syntax, "invalid file name `%s'", path ? path : "");
    if (find_file(&v->m, &v->node, path, path))
      return vesk_errno;
    // A directory opens like a file; only a listing wants a directory. A
    // device node, a FIFO or a socket has no bytes to read.
    if (kind == vesk_fshelp_kind_dir && !is_dir(v->node))
      return vesk_error(vesk_err_wrong_type, "not a directory");
    if (kind == vesk_fshelp_kind_file && unix_mode::is_special(v->node.mode))
      return vesk_not_regular_file(path);
    return vesk_err_success;
  }

  static void list(volume *v, inode *d, vesk_fs_dir_hook_t hook, void *hook_data)
  {
    for_each_entry(&v->m, *d, 0, [&](uint64_t, const uint8_t *, const char *name, size_t len,
                                     uint32_t ino) {
      inode n{};
      if (read_inode(&v->m, ino, &n)) {
        // One unreadable inode does not hide the entries after it.
        vesk_print_error();
        vesk_errno = vesk_err_success;
        return false;
      }
      char text[61];
      vesk_memcpy(text, name, len);
      text[len] = '\0';
      struct vesk_dir_entry_info info = {};
      info.is_dir = is_dir(n);
      info.has_mtime = 1;
      info.mtime = n.mtime;
      return hook(text, &info, hook_data) != 0;
    });
  }

};

template <unsigned V, bool BE>
int format<V, BE>::find_file(mount_ctx *m, inode *cur, const char *path, const char *whole)
{
  const char *p = path;
  for (;;) {
    while (*p == '/')
      p++;
    if (!*p)
      return vesk_err_success;
    if (!is_dir(*cur))
      return vesk_error(vesk_err_wrong_type, "not a directory");
    const char *end = p;
    while (*end && *end != '/')
      end++;
    uint32_t found;
    if (find_entry(m, *cur, p, (size_t) (end - p), &found))
      return vesk_errno;
    if (!found)
      return vesk_error(vesk_err_not_found, "file `%s' not found", whole);
    uint32_t dir_ino = cur->ino;
    if (read_inode(m, found, cur))
      return vesk_errno;
    if (is_symlink(*cur) && follow_symlink(m, cur, dir_ino, whole))
      return vesk_errno;
    p = end;
  }
}

template <> const char *const format<1, false>::mount_message = "not a minix filesystem";
template <> const char *const format<1, true>::mount_message = "not a minix filesystem";
template <> const char *const format<2, false>::mount_message = "not a minix2 filesystem";
template <> const char *const format<2, true>::mount_message = "not a minix2 filesystem";
template <> const char *const format<3, false>::mount_message = "not a minix3 filesystem";
template <> const char *const format<3, true>::mount_message = "not a minix3 filesystem";
template <> const char *const format<1, false>::family = "minix";
template <> const char *const format<1, true>::family = "minix";
template <> const char *const format<2, false>::family = "minix2";
template <> const char *const format<2, true>::family = "minix2";
template <> const char *const format<3, false>::family = "minix3";
template <> const char *const format<3, true>::family = "minix3";

constexpr const char *record_names[3][2] = {
  {"minix", "minix_be"}, {"minix2", "minix2_be"}, {"minix3", "minix3_be"}};

// The path walk leaves the inode found in the volume.
template <unsigned Version, bool BigEndian>
constexpr shell_hooks<volume, inode> hooks = {
  .name = record_names[Version - 1][BigEndian],
  .installer_flags = {1, 1},
  .hint_class = "minix",
  .row = {nullptr, 0},  // no module references
  .mount = format<Version, BigEndian>::mount,
  .find = format<Version, BigEndian>::find,
  .free_node = node_in_volume,
  .list = format<Version, BigEndian>::list,
  // A directory opens as its raw entries.
  .open_found = [](volume *, inode *found, struct vesk_file *file) -> int {
    file->size = found->size;
    return vesk_err_success;
  },
  .read = [](volume *v, inode *n, struct vesk_file *file, char *buf, size_t len) {
    return format<Version, BigEndian>::read_file(&v->m, *n, file->read_notify,
                                                 file->read_notify_data, file->offset, len, buf);
  },
};
template <unsigned Version, bool BigEndian> using minix = shell<hooks<Version, BigEndian>>;

}  // namespace

#define MINIX_MODULE(NAME, V, BE)                                                              \
  extern "C" VESK_EXPORT void vesk_##NAME##_init(void) { minix<V, BE>::start(); }              \
  extern "C" VESK_EXPORT void vesk_##NAME##_fini(void) { minix<V, BE>::stop(); }
MINIX_MODULE(minix, 1, false)
MINIX_MODULE(minix_be, 1, true)
MINIX_MODULE(minix2, 2, false)
MINIX_MODULE(minix2_be, 2, true)
MINIX_MODULE(minix3, 3, false)
MINIX_MODULE(minix3_be, 3, true)
