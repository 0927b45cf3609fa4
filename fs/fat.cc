/* FAT12/16/32 and exFAT, read-only. One driver, built twice from the
   template below: the "fat" module and the "exfat" module share the mount,
   the cluster-chain reader, the directory walk and the operations, and
   differ in the boot sector, the directory entries, the label and in
   contiguous exFAT files. */

#include <vesk/byteorder.h>
#include <vesk/charset.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/fat.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include "../kern/corrupt.h"
#include "../kern/disk_stamp.h"
#include "chain_guard.h"
#include "driver_shell.h"
#include "lookup_hint.h"
#include "run_reader.h"
#include "text.h"
#include "../lib/calendar.h"

#include <utility>

namespace {

using namespace vesk_fs_internal;

/* FAT boot sector (the first 90 bytes are read). */
namespace bpb {
constexpr unsigned bytes_per_sector = 0x0B;
constexpr unsigned sectors_per_cluster = 0x0D;
constexpr unsigned reserved_sectors = 0x0E;
constexpr unsigned num_fats = 0x10;
constexpr unsigned root_entries = 0x11;
constexpr unsigned total_sectors_16 = 0x13;
constexpr unsigned media = 0x15;
constexpr unsigned sectors_per_fat_16 = 0x16;
constexpr unsigned total_sectors_32 = 0x20;
constexpr unsigned sectors_per_fat_32 = 0x24;
constexpr unsigned serial_16 = 0x27;
constexpr unsigned extended_flags = 0x28;
constexpr unsigned version = 0x2A;
constexpr unsigned root_cluster = 0x2C;
constexpr unsigned serial_32 = 0x43;
constexpr unsigned size = 90;
static_assert(serial_32 + 4 <= size);
} // namespace bpb

/* exFAT boot sector (the first 120 bytes are read). */
namespace exbpb {
constexpr unsigned fs_name = 0x03;
constexpr unsigned volume_length = 0x48;
constexpr unsigned fat_offset = 0x50;
constexpr unsigned fat_length = 0x54;
constexpr unsigned heap_offset = 0x58;
constexpr unsigned cluster_count = 0x5C;
constexpr unsigned root_cluster = 0x60;
constexpr unsigned serial = 0x64;
constexpr unsigned volume_flags = 0x6A;
constexpr unsigned sector_shift = 0x6C;
constexpr unsigned cluster_shift = 0x6D;
constexpr unsigned num_fats = 0x6E;
constexpr unsigned size = 120;
static_assert(num_fats + 1 <= size);
} // namespace exbpb

/* 32-byte directory entries. */
constexpr unsigned dirent_size = 32;

namespace dirent {
constexpr unsigned name = 0;
constexpr unsigned attr = 11;
constexpr unsigned cluster_high = 20;
constexpr unsigned mtime = 22;
constexpr unsigned mdate = 24;
constexpr unsigned cluster_low = 26;
constexpr unsigned size = 28;
static_assert(size + 4 == dirent_size);
} // namespace dirent

namespace lfn {
constexpr unsigned order = 0;
constexpr unsigned checksum = 13;
constexpr unsigned units_per_entry = 13;
constexpr unsigned max_parts = 64;
/* Where the 13 units of a long-name entry sit: 5, 6 and 2 of them. */
constexpr unsigned unit_offsets[units_per_entry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
} // namespace lfn

namespace exent {
constexpr uint8_t type_file = 0x85;
constexpr uint8_t type_stream = 0xC0;
constexpr uint8_t type_name = 0xC1;
constexpr uint8_t type_label = 0x83;
constexpr uint8_t type_bitmap = 0x81;
constexpr uint8_t type_upcase = 0x82;
constexpr uint8_t in_use = 0x80;
constexpr uint8_t secondary = 0x40;
/* file entry */
constexpr unsigned secondary_count = 1;
constexpr unsigned attributes = 4;
constexpr unsigned mtime = 12;
constexpr unsigned mtime_10ms = 21;
/* stream extension */
constexpr unsigned stream_flags = 1;
constexpr unsigned valid_length = 8;
constexpr unsigned first_cluster = 20;
constexpr unsigned data_length = 24;
constexpr uint8_t flag_contiguous = 0x02;
/* file name and label */
constexpr unsigned name_units = 2;
constexpr unsigned units_per_entry = 15;
constexpr unsigned max_units = 256 * units_per_entry;
} // namespace exent

constexpr uint8_t attr_label = 0x08;
constexpr uint8_t attr_dir = 0x10;
constexpr uint8_t attr_archive = 0x20;
constexpr uint8_t attr_long_name = 0x0F;

constexpr uint32_t no_cluster = 0xFFFFFFFF;
constexpr uint32_t no_position = 0xFFFFFFFF;

/* The end of a directory: never stored in the error state. */
constexpr int dir_end = 44;

int not_fat() { return vesk_corrupt("not a FAT filesystem"); }

struct fat_volume {
  int sector_shift;
  uint64_t total_sectors; /* 512-byte sectors */
  uint64_t fat_start;
  uint64_t fat_length;
  int entry_bits;
  uint32_t root_first_cluster; /* all-ones: the fixed FAT12/16 root region */
  uint64_t root_start;
  uint64_t root_length;
  int cluster_shift; /* log2 of the cluster size in 512-byte sectors */
  uint32_t end_of_chain;
  uint64_t heap_start; /* 512-byte sector of cluster 2 */
  uint32_t cluster_limit; /* one more than the highest valid cluster */
  uint32_t serial;
  /* Most clusters one node can span: the volume's clusters, and no more
     than the disk can hold after the start of the cluster area. */
  uint64_t max_node_clusters;
  /* The scout of the chain last read past a link that does not climb (see
     fat_node_read), made over the disk as scout_under stamps it. One for
     the volume keeps the nodes small (lookups make many). */
  vesk::disk_stamp scout_under;
  vesk_fs_internal::lazy_scout scout;
  /* The buffers of a directory walk, lent to one walk at a time (see
     fat_dir_cursor): made at the first, freed with the volume. */
  uint8_t *walk_room;
  bool walk_room_lent;
  /* What a refusal of a chain names (chain_owner): the path the operation
     walks and lists, the open file it reads, and while the walk looks a
     name up, that name and how many lookups the walk has made. */
  const char *path;
  const struct vesk_file *file;
  const char *looking_up;
  unsigned lookups;
};

template <bool Exfat>
struct fat_node {
  struct vesk_disk *disk;
  fat_volume *volume;
  uint8_t attr;
  uint64_t size;
  uint32_t first_cluster;
  uint32_t cursor_index;
  uint32_t cursor_cluster;
  /* The highest cluster of the chain up to the cursor; all-ones when that
     is not known (a walk resumed in the middle of the chain). */
  uint32_t cursor_max;
  int contiguous;
  /* The disk as it read when the cursor was made. */
  vesk::disk_stamp walked_under;
};

/* One directory walk. Its buffers (the stretch of the directory in hand,
   the long name's units and the name) are one block, the volume's while
   no other walk holds it: a listing makes a walk, and so does every
   lookup of every path (ls -l opens each entry by its path), and three
   allocations of some kilobytes each for each of them cost more than the
   walk of a short directory. */
template <bool Exfat>
struct fat_dir_cursor {
  static constexpr size_t max_units = Exfat ? exent::max_units : lfn::max_parts * lfn::units_per_entry;
  static constexpr size_t window_size = 4096;
  static constexpr size_t room_size = window_size + 2 * max_units + utf8_room_utf16(max_units) + 1;
  int64_t offset = -(int64_t) dirent_size; /* of the last entry read */
  uint8_t entry[dirent_size]{};             /* FAT: the entry; exFAT: the file entry */
  char *name = nullptr;                     /* as UTF-8, NUL-terminated */
  bool short_name = false;                  /* name is the short entry's (FAT) */
  uint8_t *units = nullptr;                 /* of the long name, as stored (UTF-16LE) */
  /* exFAT: the file set in hand */
  uint32_t attributes = 0;
  uint32_t first_cluster = 0;
  uint64_t data_length = 0;
  uint64_t valid_length = 0;
  int has_stream = 0;
  int contiguous = 0;

  /* The stretch of the directory in hand: entries are read from it, so a
     walk reads each stretch once rather than each entry on its own. */
  uint8_t *window = nullptr;
  int64_t window_start = -1;
  int64_t window_failed = -1; /* a stretch that could not be read whole */
  size_t window_len = 0;

  fat_volume *lender = nullptr;  /* whose buffers these are */
  vesk_unique_ptr<uint8_t> own;  /* else the walk's own */

  fat_dir_cursor() = default;
  fat_dir_cursor(const fat_dir_cursor &) = delete;
  fat_dir_cursor &operator=(const fat_dir_cursor &) = delete;
  ~fat_dir_cursor()
  {
    if (lender)
      lender->walk_room_lent = false;
  }

  int init(fat_volume *vol)
  {
    uint8_t *room;
    if (!vol->walk_room_lent) {
      if (!vol->walk_room && !(vol->walk_room = (uint8_t *) vesk_malloc(room_size)))
        return vesk_errno;
      vol->walk_room_lent = true;
      lender = vol;
      room = vol->walk_room;
    } else {
      own.reset((uint8_t *) vesk_malloc(room_size));
      if (!own)
        return vesk_errno;
      room = own.get();
    }
    window = room;
    units = room + window_size;
    name = (char *) units + 2 * max_units;
    name[0] = '\0';
    return 0;
  }
};

int log2_exact(uint32_t v)
{
  if (v == 0 || (v & (v - 1)) != 0)
    return -1;
  return __builtin_ctz(v);
}

/* The sector and cluster sizes, where the FAT in use lies and how long it
   is, the volume's size and the number of FATs, from the boot sector;
   false when one of them is impossible. */
template <bool Exfat>
bool read_sizes(const uint8_t *boot, fat_volume *vol, uint32_t *num_fats)
{
  int shift, cshift;
  uint64_t fat_start, fat_length, total;
  if constexpr (Exfat) {
    if (vesk_memcmp(boot + exbpb::fs_name, "EXFAT   ", 8) != 0)
      return false;
    shift = boot[exbpb::sector_shift];
    cshift = boot[exbpb::cluster_shift];
    fat_start = vesk_le32(boot + exbpb::fat_offset);
    fat_length = vesk_le32(boot + exbpb::fat_length);
    /* The volume length is kept to 32 bits of logical sectors. */
    total = (uint32_t) vesk_le64(boot + exbpb::volume_length);
    *num_fats = boot[exbpb::num_fats];
  } else {
    shift = log2_exact(vesk_le16(boot + bpb::bytes_per_sector));
    cshift = log2_exact(boot[bpb::sectors_per_cluster]);
    fat_start = vesk_le16(boot + bpb::reserved_sectors);
    fat_length = vesk_le16(boot + bpb::sectors_per_fat_16);
    if (fat_length == 0)
      fat_length = vesk_le32(boot + bpb::sectors_per_fat_32);
    total = vesk_le16(boot + bpb::total_sectors_16);
    if (total == 0)
      total = vesk_le32(boot + bpb::total_sectors_32);
    *num_fats = boot[bpb::num_fats];
  }
  if (shift < 9 || shift > 15 || cshift < 0 || cshift > 25)
    return false;
  vol->sector_shift = shift - 9;
  vol->cluster_shift = cshift + vol->sector_shift;
  vol->fat_start = fat_start << vol->sector_shift;
  vol->fat_length = fat_length << vol->sector_shift;
  vol->total_sectors = total << vol->sector_shift;
  return fat_start != 0 && fat_length != 0 && total != 0 && *num_fats != 0;
}

/* Where the fixed root region and the clusters lie, and how many clusters
   there are; false when there are none, or more than cluster numbers can
   name. */
template <bool Exfat>
bool lay_out(const uint8_t *boot, fat_volume *vol, uint32_t num_fats, struct vesk_disk *disk)
{
  uint64_t cluster_limit;
  if constexpr (Exfat) {
    vol->heap_start = (uint64_t) vesk_le32(boot + exbpb::heap_offset) << vol->sector_shift;
    cluster_limit = (uint64_t) vesk_le32(boot + exbpb::cluster_count) + 2;
  } else {
    uint32_t bytes_per_sector = vesk_le16(boot + bpb::bytes_per_sector);
    vol->root_start = vol->fat_start + num_fats * vol->fat_length;
    vol->root_length = (((uint64_t) vesk_le16(boot + bpb::root_entries) * dirent_size
                         + bytes_per_sector - 1)
                        >> (vol->sector_shift + 9))
                       << vol->sector_shift;
    vol->heap_start = vol->root_start + vol->root_length;
    /* A volume whose data area would start past its end has no clusters. */
    if (vol->heap_start >= vol->total_sectors)
      return false;
    cluster_limit = ((vol->total_sectors - vol->heap_start) >> vol->cluster_shift) + 2;
  }
  /* Cluster numbers are 32-bit and all-ones is never a cluster. */
  if (cluster_limit <= 2 || cluster_limit > 0xFFFFFFF7ULL)
    return false;
  vol->cluster_limit = (uint32_t) cluster_limit;
  vol->max_node_clusters = cluster_limit - 2;
  uint64_t disk_sectors = vesk_disk_native_sectors(disk);
  if (disk_sectors != VESK_DISK_SIZE_UNKNOWN) {
    uint64_t fit = disk_sectors > vol->heap_start
                       ? (disk_sectors - vol->heap_start) >> vol->cluster_shift
                       : 0;
    if (fit < vol->max_node_clusters)
      vol->max_node_clusters = fit;
  }
  return true;
}

/* The type: the root directory, the width of a FAT entry and its end of
   chain, and which FAT is in use; false for an impossible choice. */
template <bool Exfat>
bool decide_type(const uint8_t *boot, fat_volume *vol, uint32_t num_fats)
{
  if constexpr (Exfat) {
    vol->root_first_cluster = vesk_le32(boot + exbpb::root_cluster);
    vol->entry_bits = 32;
    vol->end_of_chain = 0xFFFFFFFF;
    if ((vesk_le16(boot + exbpb::volume_flags) & 1) && num_fats > 1)
      vol->fat_start += vol->fat_length;
    return true;
  }
  if (vesk_le16(boot + bpb::sectors_per_fat_16) != 0) {
    vol->root_first_cluster = no_cluster;
    /* The count includes the two reserved entries. */
    vol->entry_bits = vol->cluster_limit > 0xFF7 ? 16 : 12;
    vol->end_of_chain = vol->cluster_limit > 0xFF7 ? 0xFFF8 : 0xFF8;
    return true;
  }
  vol->root_first_cluster = vesk_le32(boot + bpb::root_cluster);
  vol->entry_bits = 32;
  vol->end_of_chain = 0x0FFFFFF8;
  uint16_t flags = vesk_le16(boot + bpb::extended_flags);
  if (flags & 0x80) {
    unsigned active = flags & 0xF;
    if (active >= num_fats)
      return false;
    vol->fat_start += active * vol->fat_length;
  }
  return vesk_le16(boot + bpb::root_entries) == 0 && vesk_le16(boot + bpb::version) == 0;
}

/* The first FAT entry reads, and on FAT volumes repeats the media
   descriptor (bit 3 ignored on both sides). */
template <bool Exfat>
bool first_entry_matches(const uint8_t *boot, const fat_volume *vol, struct vesk_disk *disk)
{
  uint8_t first[4];
  if (vesk_disk_read(disk, vol->fat_start, 0, sizeof(first), first) != 0)
    return false;
  if constexpr (Exfat)
    return true;
  uint32_t mask = vol->entry_bits == 32 ? 0x0FFFFFFF : vol->entry_bits == 16 ? 0xFFFF : 0xFFF;
  uint32_t entry = vesk_le32(first) & mask;
  return (entry | 8) == ((mask - 0xFF) | boot[bpb::media] | 8);
}

/* Reads and checks the boot sector and fills the volume context. Every
   failure, a failing read included, is "not a FAT filesystem". */
template <bool Exfat>
int fat_volume_open(struct vesk_disk *disk, fat_volume *vol)
{
  vesk_memset(vol, 0, sizeof *vol);
  uint8_t boot[Exfat ? exbpb::size : bpb::size];
  uint32_t num_fats = 0;
  if (vesk_disk_read(disk, 0, 0, sizeof(boot), boot) != 0
      || !read_sizes<Exfat>(boot, vol, &num_fats) || !lay_out<Exfat>(boot, vol, num_fats, disk)
      || !decide_type<Exfat>(boot, vol, num_fats) || vol->total_sectors <= vol->fat_start
      || !first_entry_matches<Exfat>(boot, vol, disk))
    return not_fat();
  // No magic of its own, but a boot sector whose every field agrees with
  // the others and with the table's first entry.
  vesk_fs_recognised();
  if constexpr (Exfat)
    vol->serial = vesk_le32(boot + exbpb::serial);
  else if (vesk_le16(boot + bpb::sectors_per_fat_16) != 0)
    vol->serial = vesk_le32(boot + bpb::serial_16);
  else
    vol->serial = vesk_le32(boot + bpb::serial_32);
  return vesk_err_success;
}

/* The sector of the table that holds the entries being followed. */
struct fat_window {
  uint64_t start = UINT64_MAX; /* byte offset in the table */
  uint8_t bytes[512];
};

/* The FAT entry of cluster n, through the window; false when it cannot be
   read (error set). Quietly: on every link of every chain followed. */
inline bool read_fat_entry(struct vesk_disk *disk, const fat_volume *vol, fat_window *window,
                           uint32_t n, uint32_t *next)
{
  const size_t width = (size_t) (vol->entry_bits + 7) / 8;
  uint8_t raw[4] = {0, 0, 0, 0};
  uint64_t byte_off = vol->entry_bits == 32   ? (uint64_t) n * 4
                      : vol->entry_bits == 16 ? (uint64_t) n * 2
                                              : (uint64_t) n + n / 2;
  uint64_t sector_off = byte_off & ~(uint64_t) 511;
  if ((byte_off & 511) + width <= sizeof window->bytes) {
    /* The whole sector reads whenever the entry in it does. */
    if (window->start != sector_off) {
      window->start = UINT64_MAX;
      if (vesk_disk_read(disk, vol->fat_start, sector_off, sizeof window->bytes, window->bytes)
          != 0)
        return false;
      window->start = sector_off;
    }
    __builtin_memcpy(raw, window->bytes + (byte_off & 511), width);
  } else if (vesk_disk_read(disk, vol->fat_start, byte_off, width, raw) != 0) {
    /* A FAT12 entry across two sectors. */
    return false;
  }
  uint32_t v = vesk_le32(raw);
  if (vol->entry_bits == 12)
    v = ((n & 1) ? v >> 4 : v) & 0xFFF;
  else if (vol->entry_bits == 16)
    v &= 0xFFFF;
  *next = v;
  return true;
}

/* The class of the line per link below: tested at the cost of a compare. */
struct vesk_debug_class fat_debug = {"fat", 0, nullptr, 0};

/* read_fat_entry, and the entry for `debug=fat`. */
bool fat_entry(struct vesk_disk *disk, const fat_volume *vol, fat_window *window, uint32_t n,
               uint32_t *next)
{
  if (!read_fat_entry(disk, vol, window, n, next))
    return false;
  vesk_dprintf_class(&fat_debug, "fat_size=%d, next_cluster=%u\n", vol->entry_bits, *next);
  return true;
}

/* The path a refusal of a node's chain names, written to out: that of
   the open file read, else the path the operation walks; while the walk
   looks a name up, the directory it searches. The walk takes the path's
   components in order and looks each up but "." and ".." (a FAT volume
   has no links, and ".." goes back along the path walked), so that
   directory is the path up to the component of its last lookup. The path
   is given with "." and ".." taken out as the walk takes them. False when
   there is none (a file read by a caller that gave it no name). */
bool chain_owner(const fat_volume *vol, char *out, size_t room)
{
  const char *path = vol->file ? vol->file->name : vol->path ? vol->path : "/";
  if (!path)
    return false;
  if (path[0] == '(' && vesk_strchr(path, ')'))
    path = vesk_strchr(path, ')') + 1;
  size_t len = 0;
  unsigned lookups = 0;
  for (const char *p = path;;) {
    while (*p == '/')
      p++;
    const char *end = p;
    while (*end && *end != '/')
      end++;
    const size_t n = (size_t) (end - p);
    if (n == 0)
      break;
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (len > 0)
        if (out[--len] == '/')
          break;
    } else if (n != 1 || p[0] != '.') {
      if (vol->looking_up && ++lookups == vol->lookups && vesk_strlen(vol->looking_up) == n
          && vesk_memcmp(p, vol->looking_up, n) == 0)
        break;
      if (len + 1 + n >= room)
        break;
      out[len] = '/';
      vesk_memcpy(out + len + 1, p, n);
      len += 1 + n;
    }
    p = end;
  }
  if (len == 0)
    out[len++] = '/';
  out[len] = '\0';
  return true;
}

/* Moves the node's cursor to cluster `logical` of its chain, along its
   FAT entries: 0, 1 when the chain ends before it, -1 on failure (error
   set). A chain that comes back to a cluster it passed is refused before
   the cursor takes that cluster (fs/chain_guard.h: check_link, which asks
   the volume's scout where the chain does not climb; the scout follows
   the chain with a window of its own on the table, and stops where the
   chain ends or leaves the valid clusters, which the cursor meets
   itself). */
template <bool Exfat>
int move_cursor(struct vesk_disk *disk, fat_node<Exfat> *node, uint64_t logical,
                fat_window *window)
{
  fat_volume *vol = node->volume;
  fat_window scout_window;
  auto next_of = [&](uint64_t cluster, uint64_t *following) {
    uint32_t next;
    if (cluster < 2 || cluster >= vol->cluster_limit)
      return 0;
    if (!read_fat_entry(disk, vol, &scout_window, (uint32_t) cluster, &next))
      return -1;
    if (next >= vol->end_of_chain || next < 2 || next >= vol->cluster_limit)
      return 0;
    *following = next;
    return 1;
  };
  while (node->cursor_index < logical) {
    const uint32_t cluster = node->cursor_cluster;
    if (cluster < 2 || cluster >= vol->cluster_limit) {
      vesk_corrupt("invalid cluster %u", cluster);
      return -1;
    }
    uint32_t next;
    if (!fat_entry(disk, vol, window, cluster, &next))
      return -1;
    if (next >= vol->end_of_chain)
      return 1;
    if (next < 2 || next >= vol->cluster_limit) {
      vesk_corrupt("invalid cluster %u", next);
      return -1;
    }
    if (next <= node->cursor_max && !vol->scout_under.follow(disk))
      vol->scout.reset();
    const uint64_t index = (uint64_t) node->cursor_index + 1;
    if (int r = vesk_fs_internal::check_link(node->cursor_max, vol->scout, node->first_cluster,
                                             index, next, next_of)) {
      if (r > 0) {
        char owner[VESK_MAX_ERRMSG / 2];
        vesk_fs_internal::chain_loops_back(vol->scout.scout, "cluster chain", "cluster",
                                           chain_owner(vol, owner, sizeof owner) ? owner : nullptr);
      }
      return -1;
    }
    node->cursor_cluster = next;
    node->cursor_index++;
  }
  return 0;
}

/* Reads len bytes of a node from byte offset; returns the count read (short
   at the end of a chain) or -1. */
template <bool Exfat>
vesk_ssize_t fat_node_read(struct vesk_disk *disk, fat_node<Exfat> *node,
                           vesk_disk_read_hook_t notify, void *notify_data, uint64_t offset,
                           size_t len, char *buf)
{
  fat_volume *vol = node->volume;

  if (node->first_cluster == no_cluster) {
    uint64_t region = vol->root_length << 9;
    if (offset >= region)
      return 0;
    size_t count = len;
    if (count > region - offset)
      count = (size_t) (region - offset);
    if (vesk_disk_read(disk, vol->root_start, offset, count, buf) != 0)
      return -1;
    return (vesk_ssize_t) count;
  }

  if (Exfat && node->contiguous) {
    if (node->first_cluster < 2 || node->first_cluster >= vol->cluster_limit) {
      vesk_corrupt("invalid cluster %u", node->first_cluster);
      return -1;
    }
    disk->read_notify = notify;
    disk->read_notify_data = notify_data;
    vesk_disk_read(disk,
                   vol->heap_start + ((uint64_t) (node->first_cluster - 2) << vol->cluster_shift)
                       + (offset >> 9),
                   offset & 511, len, buf);
    disk->read_notify = nullptr;
    if (vesk_errno)
      return -1;
    return (vesk_ssize_t) len;
  }

  const int cluster_bits = vol->cluster_shift + 9;
  const uint64_t cluster_size = (uint64_t) 1 << cluster_bits;
  /* A node cannot span more clusters than the volume holds: a chain that
     would is corrupt, most likely one that loops back on itself. */
  const uint64_t max_clusters = vol->max_node_clusters;
  uint64_t logical = offset >> cluster_bits;
  uint64_t in_cluster = offset & (cluster_size - 1);

  /* What the scout and the cursor learnt of the table holds only while
     the disk is not written: after a write, both start again from the
     first cluster. */
  if (!node->walked_under.follow(disk))
    node->cursor_index = no_position;
  if (logical < node->cursor_index || node->cursor_index == no_position) {
    node->cursor_index = 0;
    node->cursor_cluster = node->first_cluster;
    node->cursor_max = node->first_cluster;
  }

  /* Clusters that follow each other are read in one disk read, up to the
     disk's transfer limit. */
  vesk_fs_internal::run_reader runs(disk, notify, notify_data);
  fat_window window;
  size_t done = 0;
  while (done < len) {
    if (logical >= max_clusters) {
      vesk_corrupt_value("clusters", logical + 1, max_clusters,
                         "cluster chain longer than the volume");
      return runs.fail();
    }
    if (int r = move_cursor(disk, node, logical, &window))
      return r < 0 ? runs.fail() : runs.flush() ? (vesk_ssize_t) done : -1;
    uint32_t cluster = node->cursor_cluster;
    if (cluster < 2 || cluster >= vol->cluster_limit) {
      vesk_corrupt("invalid cluster %u", cluster);
      return runs.fail();
    }
    size_t piece = len - done;
    if (piece > cluster_size - in_cluster)
      piece = (size_t) (cluster_size - in_cluster);
    if (!runs.add(vol->heap_start + ((uint64_t) (cluster - 2) << vol->cluster_shift), in_cluster,
                  piece, buf + done))
      return -1;
    done += piece;
    logical++;
    in_cluster = 0;
  }
  if (!runs.flush())
    return -1;
  return (vesk_ssize_t) done;
}

uint8_t short_name_checksum(const uint8_t *name)
{
  uint8_t sum = 0;
  for (unsigned i = 0; i < 11; i++)
    sum = (uint8_t) (((sum >> 1) | (sum << 7)) + name[i]);
  return sum;
}

/* Code page 437, the PC's, for the bytes above 0x7F of short names: the
   code points of 0x80 to 0xFF. */
constexpr uint16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

/* The capitals of code page 437 whose small letter the page holds too
   (Ç Ä Å É Æ Ö Ü Ñ Σ Φ), each with that small letter. */
constexpr uint8_t cp437_case_pairs[][2] = {{0x80, 0x87}, {0x8E, 0x84}, {0x8F, 0x86},
                                           {0x90, 0x82}, {0x92, 0x91}, {0x99, 0x94},
                                           {0x9A, 0x81}, {0xA5, 0xA4}, {0xE4, 0xE5},
                                           {0xE8, 0xED}};

/* A short-name byte in lower case: A-Z, and the capitals above. */
uint8_t short_lower(uint8_t b)
{
  if (b >= 'A' && b <= 'Z')
    return (uint8_t) (b - 'A' + 'a');
  for (const auto &p : cp437_case_pairs)
    if (b == p[0])
      return p[1];
  return b;
}

/* The next character of a UTF-8 name, taken from *p, folded as short
   names are listed: A-Z and the capitals above (all two-byte sequences in
   UTF-8) in lower case. Any other byte stands for itself, apart from the
   code points. */
uint32_t next_short_folded(const unsigned char *&p)
{
  uint32_t c = *p++;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 'a';
  if (c < 0xC2 || c > 0xDF || (*p & 0xC0) != 0x80)
    return c < 0x80 ? c : 0x110000 + c;
  c = (c & 0x1F) << 6 | (*p++ & 0x3F);
  for (const auto &pair : cp437_case_pairs)
    if (c == cp437_high[pair[0] - 0x80])
      return cp437_high[pair[1] - 0x80];
  return c;
}

/* Whether `wanted` names the entry whose short name was listed as
   `listed`: in either case, the letters of the code page as much as the
   ASCII ones. */
bool short_name_matches(const char *listed, const char *wanted)
{
  auto *a = (const unsigned char *) listed, *b = (const unsigned char *) wanted;
  while (*a && *b)
    if (next_short_folded(a) != next_short_folded(b))
      return false;
  return *a == *b;
}

/* Appends up to n (at most 11) bytes of a short name at src (stopping at a zero byte),
   without trailing blanks, as UTF-8: bytes above 0x7F through code page
   437, lower-cased when asked. Listings and lookups both see the name so,
   and it is valid UTF-8 whatever the bytes. Returns the end of the
   output (at most 3 bytes a byte). */
char *copy_short_part(char *out, const uint8_t *src, unsigned n, bool lower)
{
  unsigned len = 0;
  while (len < n && src[len])
    len++;
  while (len > 0 && src[len - 1] == ' ')
    len--;
  /* The page's code points all lie in the Basic Multilingual Plane: as
     UTF-16 units, the shared converter encodes them. */
  uint16_t units[11];
  for (unsigned i = 0; i < len; i++) {
    uint8_t b = lower ? short_lower(src[i]) : src[i];
    units[i] = b < 0x80 ? b : cp437_high[b - 0x80];
  }
  return (char *) vesk_utf16_to_utf8((uint8_t *) out, units, len);
}

bool exceeds_size(uint64_t size, int64_t offset)
{
  /* Only exFAT nodes other than the root carry a directory size. */
  return size != 0 && (uint64_t) offset + dirent_size > size;
}

/* Reads the 32-byte entry at `offset` of a directory, as
   fat_node_read(..., offset, dirent_size, out) == dirent_size does: from
   the stretch in hand when it holds the entry, else on its own. A stretch
   never crosses a cluster, so reading it follows the chain exactly as far
   as reading the entry would. */
template <bool Exfat>
bool read_dir_entry(fat_node<Exfat> *node, fat_dir_cursor<Exfat> *c, int64_t offset, uint8_t *out)
{
  uint64_t cluster_size = (uint64_t) 512 << node->volume->cluster_shift;
  uint64_t w = cluster_size < c->window_size ? cluster_size : c->window_size;
  int64_t start = offset & ~(int64_t) (w - 1);
  if (start != c->window_start && start != c->window_failed) {
    c->window_start = -1;
    vesk_ssize_t got = fat_node_read(node->disk, node, nullptr, nullptr, (uint64_t) start,
                                     (size_t) w, (char *) c->window);
    if (got < 0) {
      vesk_errno = vesk_err_success;
      c->window_failed = start;
    } else {
      c->window_start = start;
      c->window_len = (size_t) got;
    }
  }
  if (start == c->window_start && (size_t) (offset - start) + dirent_size <= c->window_len) {
    vesk_memcpy(out, c->window + (offset - start), dirent_size);
    return true;
  }
  return fat_node_read(node->disk, node, nullptr, nullptr, (uint64_t) offset, dirent_size,
                       (char *) out)
         == (vesk_ssize_t) dirent_size;
}

/* Next entry of a FAT directory: 0 with the entry and its name in the
   cursor, dir_end at the end, or an error code. */
int fat_dir_next(fat_node<false> *node, fat_dir_cursor<false> *c)
{
  int expected = -1, parts = -1, checksum = -1;
  uint8_t *units = c->units;
  for (;;) {
    c->offset += dirent_size;
    if (!read_dir_entry(node, c, c->offset, c->entry))
      return vesk_errno ? vesk_errno : dir_end;
    uint8_t *e = c->entry;
    if (e[dirent::name] == 0)
      return dir_end;
    if (e[dirent::attr] == attr_long_name) {
      int n = e[lfn::order];
      if (n & 0x40) {
        n &= 0x3F;
        parts = expected = n;
        checksum = e[lfn::checksum];
      }
      if (n != expected || expected == 0 || e[lfn::checksum] != checksum) {
        checksum = -1;
        continue;
      }
      expected--;
      uint8_t *part = units + 2 * expected * lfn::units_per_entry;
      for (unsigned i = 0; i < lfn::units_per_entry; i++)
        vesk_memcpy(part + 2 * i, e + lfn::unit_offsets[i], 2);
      continue;
    }
    if (e[dirent::name] == 0xE5 || (e[dirent::attr] & 0xC0))
      continue;
    if (e[dirent::name] == 0x05)
      e[dirent::name] = 0xE5;
    if (checksum != -1 && expected == 0) {
      if (short_name_checksum(e) == checksum) {
        /* The name ends at its first U+0000 unit, if it has one. */
        utf16_to_utf8(c->name, units, (size_t) parts * lfn::units_per_entry,
                      utf16_order::little, text_end::at_nul);
        c->short_name = false;
        return 0;
      }
      checksum = -1;
    }
    c->short_name = true;
    char *out = c->name;
    if (e[dirent::attr] & attr_label) {
      out = copy_short_part(out, e, 11, false);
    } else {
      char *dot = copy_short_part(out, e, 8, true);
      *dot = '.';
      out = copy_short_part(dot + 1, e + 8, 3, true);
      if (out == dot + 1)
        out = dot; /* no extension */
    }
    *out = '\0';
    return 0;
  }
}

int fat_dir_next(fat_node<true> *node, fat_dir_cursor<true> *c)
{
  for (;;) {
    c->attributes = 0;
    c->first_cluster = 0;
    c->data_length = 0;
    c->valid_length = 0;
    c->has_stream = 0;
    c->contiguous = 0;
    c->offset += dirent_size;
    if (exceeds_size(node->size, c->offset))
      return dir_end;
    if (!read_dir_entry(node, c, c->offset, c->entry))
      return vesk_errno ? vesk_errno : dir_end;
    uint8_t type = c->entry[0];
    if (type == 0)
      return dir_end;
    if (!(type & exent::in_use))
      continue;
    if (type == exent::type_bitmap || type == exent::type_upcase || type == exent::type_label)
      continue;
    if (type != exent::type_file) {
      vesk_dprintf("exfat", "unknown primary type 0x%02x\n", type);
      continue;
    }
    c->attributes = vesk_le16(c->entry + exent::attributes);
    unsigned count = c->entry[exent::secondary_count];
    size_t name_units = 0;
    unsigned i;
    for (i = 0; i < count; i++) {
      uint8_t sec[dirent_size];
      c->offset += dirent_size;
      if (exceeds_size(node->size, c->offset))
        break;
      if (!read_dir_entry(node, c, c->offset, sec))
        break;
      if (!(sec[0] & exent::in_use))
        continue;
      if (!(sec[0] & exent::secondary))
        break;
      if (sec[0] == exent::type_stream) {
        c->first_cluster = vesk_le32(sec + exent::first_cluster);
        c->valid_length = vesk_le64(sec + exent::valid_length);
        c->data_length = vesk_le64(sec + exent::data_length);
        c->contiguous = (sec[exent::stream_flags] & exent::flag_contiguous) != 0;
        c->has_stream = 1;
      } else if (sec[0] == exent::type_name) {
        size_t take = exent::max_units - name_units;
        if (take > exent::units_per_entry)
          take = exent::units_per_entry;
        vesk_memcpy(c->units + 2 * name_units, sec + exent::name_units, 2 * take);
        name_units += take;
      } else {
        vesk_dprintf("exfat", "unknown secondary type 0x%02x\n", sec[0]);
      }
    }
    if (vesk_errno)
      return vesk_errno;
    if (i == count) {
      utf16_to_utf8(c->name, c->units, name_units, utf16_order::little);
      return 0;
    }
    /* The set broke off: read the entry that broke it as a primary one. */
    c->offset -= dirent_size;
  }
}

bool is_label(const fat_dir_cursor<false> &c) { return (c.entry[dirent::attr] & attr_label) != 0; }
bool is_label(const fat_dir_cursor<true> &c) { return !c.has_stream; }

uint8_t entry_attr(const fat_dir_cursor<false> &c) { return c.entry[dirent::attr]; }
uint8_t entry_attr(const fat_dir_cursor<true> &c) { return (uint8_t) c.attributes; }

/* Modification time of the entry in the cursor (1980 to 2107); false when
   the stamp is invalid (a field out of its range). */
bool entry_mtime(const fat_dir_cursor<false> &c, int64_t *seconds)
{
  uint16_t time = vesk_le16(c.entry + dirent::mtime);
  uint16_t date = vesk_le16(c.entry + dirent::mdate);
  if ((time & 31) >= 30)
    return false;
  return vesk::calendar::to_unix((date >> 9) + 1980, (date >> 5) & 15, date & 31, time >> 11,
                                 (time >> 5) & 63, (time & 31) * 2, seconds);
}

bool entry_mtime(const fat_dir_cursor<true> &c, int64_t *seconds)
{
  uint32_t stamp = vesk_le32(c.entry + exent::mtime);
  unsigned inc = c.entry[exent::mtime_10ms];
  if ((stamp & 31) >= 30 || inc >= 200)
    return false;
  return vesk::calendar::to_unix((stamp >> 25) + 1980, (stamp >> 21) & 15, (stamp >> 16) & 31,
                                 (stamp >> 11) & 31, (stamp >> 5) & 63,
                                 (stamp & 31) * 2 + (inc >= 100 ? 1 : 0), seconds);
}

template <bool Exfat>
void fill_node(fat_node<Exfat> *n, const fat_node<Exfat> *dir, const fat_dir_cursor<Exfat> &c)
{
  n->disk = dir->disk;
  n->volume = dir->volume;
  n->cursor_index = no_position;
  n->cursor_cluster = 0;
  if constexpr (Exfat) {
    n->attr = (uint8_t) c.attributes;
    n->size = c.data_length;
    n->first_cluster = c.first_cluster;
    n->contiguous = c.contiguous;
  } else {
    n->attr = c.entry[dirent::attr];
    n->size = vesk_le32(c.entry + dirent::size);
    n->first_cluster = ((uint32_t) vesk_le16(c.entry + dirent::cluster_high) << 16)
                       | vesk_le16(c.entry + dirent::cluster_low);
    if (n->first_cluster == 0)
      n->first_cluster = dir->volume->root_first_cluster;
    n->contiguous = 0;
  }
}

bool name_matches(const char *a, const char *b)
{
  for (; *a && *b; a++, b++)
    if (vesk_tolower((unsigned char) *a) != vesk_tolower((unsigned char) *b))
      return false;
  return *a == *b;
}

/* The entry in the cursor as the shared lookup hint sees it: it starts
   where fat_dir_next began reading it (a walk from there meets the same
   entry set, long name and all) and ends after its last 32-byte record.
   Its fingerprint covers the primary record (the short entry, or the
   exFAT file entry with its set checksum) and the name it gave. */
template <bool Exfat>
vesk_fs_internal::hint_entry hint_entry_of(const fat_dir_cursor<Exfat> &c, int64_t start,
                                           uint64_t locator)
{
  uint64_t fp = vesk_fs_internal::fingerprint(c.entry, dirent_size);
  fp = vesk_fs_internal::fingerprint(c.name, vesk_strlen(c.name), fp);
  return {(uint64_t) start, (uint64_t) (c.offset + dirent_size), fp, locator};
}

/* A directory's place in its cluster chain, to resume a walk without
   following the chain from its start: the cluster index and number that
   fat_node_read keeps in the node, and in the top bit whether that
   cluster is the highest of the chain up to it (so that the resumed walk
   knows, as the first one did, that a link to a higher cluster cannot
   come back). 0, none (from the start): before the first cluster, or at
   an index no directory reaches. */
constexpr uint64_t locator_highest = 1ULL << 63;

template <bool Exfat>
uint64_t chain_locator(const fat_node<Exfat> *dir)
{
  if (dir->cursor_index >= (1U << 31))
    return 0;
  return (dir->cursor_max == dir->cursor_cluster ? locator_highest : 0)
         | (uint64_t) dir->cursor_index << 32 | dir->cursor_cluster;
}

template <bool Exfat>
int fat_dir_lookup(vesk_fshelp_node_t dir_p, const char *name, vesk_fshelp_node_t *found,
                   int *kind)
{
  auto *dir = (fat_node<Exfat> *) dir_p;
  fat_volume *vol = dir->volume;
  /* For the refusal of a chain that loops: the directory searched. */
  vol->lookups++;
  vol->looking_up = name;
  struct looked_up {
    fat_volume *vol;
    ~looked_up() { vol->looking_up = nullptr; }
  } done{vol};
  fat_dir_cursor<Exfat> c;
  if (c.init(vol))
    return vesk_errno;
  fat_node<Exfat> *hit = nullptr;
  auto key = vesk_fs_internal::hint_dir_of(Exfat ? "exfat" : "fat", dir->disk, dir->volume->serial,
                                           dir->first_cluster);
  int err = vesk_fs_internal::hinted_scan(key, [&](uint64_t from, uint64_t locator,
                                                   vesk_fs_internal::hint_search &search) {
    /* A walk from the start follows the chain from its first cluster; a
       resumed one from the cluster the hint noted (at or before `from`). */
    const bool resumed = from && locator;
    dir->cursor_index = resumed ? (uint32_t) (locator >> 32) & ~(1U << 31) : no_position;
    dir->cursor_cluster = (uint32_t) locator;
    dir->cursor_max = (locator & locator_highest) ? dir->cursor_cluster : UINT32_MAX;
    /* The hint serves under the generation it was made under: so does the
       position it gives. */
    dir->walked_under = vesk::disk_stamp(dir->disk);
    c.offset = (int64_t) from - (int64_t) dirent_size;
    c.window_start = c.window_failed = -1;
    for (;;) {
      const uint64_t at = chain_locator(dir);
      const int64_t start = c.offset + (int64_t) dirent_size;
      int r = fat_dir_next(dir, &c);
      if (r == dir_end)
        return 0;
      if (r)
        return r;
      if (is_label(c))
        continue;
      if (search.visit(hint_entry_of(c, start, at), [&] {
            if (!(c.short_name ? short_name_matches(c.name, name)
                               : name_matches(c.name, name)))
              return 0;
            hit = (fat_node<Exfat> *) vesk_zalloc(sizeof(fat_node<Exfat>));
            if (!hit)
              return -1;
            fill_node(hit, dir, c);
            return 1;
          }))
        return vesk_errno;
    }
  });
  if (err) {
    vesk_free(hit);
    return err;
  }
  if (hit) {
    *found = (vesk_fshelp_node_t) hit;
    *kind = (hit->attr & attr_dir) ? vesk_fshelp_kind_dir : vesk_fshelp_kind_file;
  }
  return 0;
}

template <bool Exfat>
void root_node(fat_node<Exfat> *root, struct vesk_disk *disk, fat_volume *vol)
{
  vesk_memset(root, 0, sizeof(*root));
  root->disk = disk;
  root->volume = vol;
  root->attr = attr_dir;
  root->first_cluster = vol->root_first_cluster;
  root->cursor_index = no_position;
}

/* One operation's volume: the context, the root node and, once a file is
   open, the file's node. */
template <bool Exfat>
struct fat_mount {
  fat_volume vol;
  fat_node<Exfat> root;
};

/* The module handle of each build, set by its init. */
template <bool Exfat>
struct vesk_dl *fat_module;

/* The label of a FAT volume: the name of the root's first label entry. */
char *volume_label_of(fat_mount<false> *v)
{
  fat_dir_cursor<false> c;
  if (c.init(&v->vol))
    return nullptr;
  for (;;) {
    int r = fat_dir_next(&v->root, &c);
    if (r)
      return nullptr; /* the end (no label), or an error, left set */
    if ((c.entry[dirent::attr] & ~attr_archive) == attr_label)
      return vesk_strdup(c.name);
  }
}

/* The label of an exFAT volume: the last label entry of the root. */
char *volume_label_of(fat_mount<true> *v)
{
  char *label = nullptr;
  for (uint64_t off = 0;; off += dirent_size) {
    uint8_t e[dirent_size];
    if (fat_node_read(v->root.disk, &v->root, nullptr, nullptr, off, dirent_size, (char *) e)
            != (vesk_ssize_t) dirent_size
        || e[0] == 0)
      return label;
    if (e[0] != exent::type_label)
      continue;
    unsigned n = e[1] < exent::units_per_entry ? e[1] : exent::units_per_entry;
    char *text = utf16_text(e + exent::name_units, n, utf16_order::little);
    if (!text)
      return label;
    vesk_free(label);
    label = text;
  }
}

/* Every entry in stored order, with its time where its stamp converts. */
template <bool Exfat>
void fat_list(fat_mount<Exfat> *v, fat_node<Exfat> *dir, vesk_fs_dir_hook_t hook, void *hook_data)
{
  fat_dir_cursor<Exfat> c;
  if (c.init(&v->vol))
    return;
  while (fat_dir_next(dir, &c) == 0) {
    if (is_label(c))
      continue;
    struct vesk_dir_entry_info info = {};
    info.is_dir = (entry_attr(c) & attr_dir) != 0;
    info.case_blind = 1;
    int64_t t;
    if (entry_mtime(c, &t)) {
      info.has_mtime = 1;
      info.mtime = t;
    } else {
      /* Cameras and other devices write dates such as month 0: that
         entry is listed without a time, and the entries after it are
         listed as usual. */
      const char *path = v->vol.path;
      vesk_dprintf(Exfat ? "exfat" : "fat", "invalid modification timestamp for %s%s%s\n",
                   path, path[0] && path[vesk_strlen(path) - 1] == '/' ? "" : "/",
                   c.name);
    }
    if (hook(c.name, &info, hook_data))
      break;
  }
}


template <bool Exfat>
constexpr shell_hooks<fat_mount<Exfat>, fat_node<Exfat>> fat_hooks = {
  .name = Exfat ? "exfat" : "fat",
  .installer_flags = {Exfat ? 0 : 1, 1},
  /* The label of an exFAT volume takes no reference. */
  .row = {&fat_module<Exfat>, op_dir | op_open | op_uuid | (Exfat ? 0u : (unsigned) op_label)},
  .mount = [](struct vesk_device *device) -> fat_mount<Exfat> * {
    vesk_unique_ptr<fat_mount<Exfat>> v((fat_mount<Exfat> *) vesk_zalloc(sizeof(fat_mount<Exfat>)));
    if (!v || fat_volume_open<Exfat>(device->disk, &v->vol))
      return nullptr;
    root_node(&v->root, device->disk, &v->vol);
    return v.release();
  },
  .unmount = [](fat_mount<Exfat> *v) {
    vesk_free(v->vol.walk_room);
    vesk_free(v);
  },
  .root = [](fat_mount<Exfat> *v) { return &v->root; },
  .find = [](fat_mount<Exfat> *v, const char *path, int kind, fat_node<Exfat> **found) {
    v->vol.path = path;
    v->vol.lookups = 0;
    return walk(&v->root, path, kind, found, fat_dir_lookup<Exfat>, nullptr);
  },
  .list = fat_list<Exfat>,
  .open_found = [](fat_mount<Exfat> *v, fat_node<Exfat> *found, struct vesk_file *file) -> int {
    file->size = found->size;
    /* The reads name the file by the name it keeps (the path walked is
       the caller's), and make no walk. */
    v->vol.path = nullptr;
    v->vol.file = file;
    vesk_free(std::exchange(v->vol.walk_room, nullptr));
    return vesk_err_success;
  },
  .read = [](fat_mount<Exfat> *, fat_node<Exfat> *n, struct vesk_file *file, char *buf,
             size_t len) {
    return fat_node_read(file->device->disk, n, file->read_notify, file->read_notify_data,
                         file->offset, len, buf);
  },
  .label = [](fat_mount<Exfat> *v) { return volume_label_of(v); },
  .uuid = [](fat_mount<Exfat> *v) {
    uint32_t serial = v->vol.serial;
    char *text = vesk_xasprintf("%04x-%04x", serial >> 16, serial & 0xFFFF);
    for (char *p = text; p && *p; p++)
      if (*p >= 'a' && *p <= 'f')
        *p = (char) (*p - 'a' + 'A');
    return text;
  },
};
template <bool Exfat> using fat_fs = shell<fat_hooks<Exfat>>;

template <bool Exfat>
vesk_disk_addr_t get_cluster_sector(struct vesk_disk *disk, uint64_t *sectors_per_cluster)
{
  fat_volume vol;
  if (fat_volume_open<Exfat>(disk, &vol))
    return 0;
  *sectors_per_cluster = (uint64_t) 1 << vol.cluster_shift;
  return vol.heap_start;
}

} // namespace

extern "C" {

VESK_EXPORT vesk_disk_addr_t vesk_fat_get_cluster_sector(struct vesk_disk *disk,
                                                        uint64_t *sectors_per_cluster)
{
  return get_cluster_sector<false>(disk, sectors_per_cluster);
}

VESK_EXPORT vesk_disk_addr_t vesk_exfat_get_cluster_sector(struct vesk_disk *disk,
                                                          uint64_t *sectors_per_cluster)
{
  return get_cluster_sector<true>(disk, sectors_per_cluster);
}

VESK_EXPORT void vesk_fat_init(void) { fat_fs<false>::start(); }
VESK_EXPORT void vesk_fat_fini(void) { fat_fs<false>::stop(); }
VESK_EXPORT void vesk_exfat_init(void) { fat_fs<true>::start(); }
VESK_EXPORT void vesk_exfat_fini(void) { fat_fs<true>::stop(); }

} // extern "C"
