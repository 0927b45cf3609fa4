/* FAT12/16/32 and exFAT, read-only. One driver, built twice from the
   template below: the "fat" module and the "exfat" module share the mount,
   the cluster-chain reader, the directory walk and the operations, and
   differ in the boot sector, the directory entries, the label and in
   contiguous exFAT files. */

#include <vesk/byteorder.h>
#include <vesk/charset.h>
#include <vesk/datetime.h>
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

#include "lookup_hint.h"
#include "run_reader.h"

namespace {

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

int not_fat() { return vesk_error(vesk_err_fs_invalid, "not a FAT filesystem"); }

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
  int contiguous;
};

/* One directory walk. The name buffers are allocated once per walk. */
template <bool Exfat>
struct fat_dir_cursor {
  static constexpr size_t max_units = Exfat ? exent::max_units : lfn::max_parts * lfn::units_per_entry;
  int64_t offset = -(int64_t) dirent_size; /* of the last entry read */
  uint8_t entry[dirent_size]{};             /* FAT: the entry; exFAT: the file entry */
  vesk_unique_ptr<char> name;               /* 4 bytes per unit + NUL */
  vesk_unique_ptr<uint16_t> units;
  /* exFAT: the file set in hand */
  uint32_t attributes = 0;
  uint32_t first_cluster = 0;
  uint64_t data_length = 0;
  uint64_t valid_length = 0;
  int has_stream = 0;
  int contiguous = 0;

  /* The stretch of the directory in hand: entries are read from it, so a
     walk reads each stretch once rather than each entry on its own. */
  static constexpr size_t window_size = 4096;
  vesk_unique_ptr<uint8_t> window;
  int64_t window_start = -1;
  int64_t window_failed = -1; /* a stretch that could not be read whole */
  size_t window_len = 0;

  int init()
  {
    name.reset((char *) vesk_malloc(4 * max_units + 1));
    units.reset((uint16_t *) vesk_malloc(max_units * sizeof(uint16_t)));
    window.reset((uint8_t *) vesk_malloc(window_size));
    if (!name || !units || !window)
      return vesk_errno;
    name.get()[0] = '\0';
    return 0;
  }
};

struct dl_ref_guard {
  struct vesk_dl *mod;
  explicit dl_ref_guard(struct vesk_dl *m) : mod(m) { vesk_dl_ref(mod); }
  ~dl_ref_guard()
  {
    if (mod)
      vesk_dl_unref(mod);
  }
  void keep() { mod = nullptr; }
};

int log2_exact(uint32_t v)
{
  if (v == 0 || (v & (v - 1)) != 0)
    return -1;
  return __builtin_ctz(v);
}

/* Reads and checks the boot sector and builds the volume context. Every
   failure, a failing read included, is "not a FAT filesystem". */
template <bool Exfat>
fat_volume *fat_volume_open(struct vesk_disk *disk)
{
  vesk_unique_ptr<fat_volume> vol((fat_volume *) vesk_zalloc(sizeof(fat_volume)));
  if (!vol)
    return nullptr;
  uint8_t boot[Exfat ? exbpb::size : bpb::size];
  if (vesk_disk_read(disk, 0, 0, sizeof(boot), boot) != 0) {
    not_fat();
    return nullptr;
  }
  uint32_t num_fats;
  uint64_t fat_start, fat_length, total;
  if constexpr (Exfat) {
    if (vesk_memcmp(boot + exbpb::fs_name, "EXFAT   ", 8) != 0) {
      not_fat();
      return nullptr;
    }
    unsigned shift = boot[exbpb::sector_shift];
    unsigned cshift = boot[exbpb::cluster_shift];
    if (shift < 9 || shift > 15 || cshift > 25) {
      not_fat();
      return nullptr;
    }
    vol->sector_shift = (int) shift - 9;
    vol->cluster_shift = (int) cshift + vol->sector_shift;
    fat_start = (uint64_t) vesk_le32(boot + exbpb::fat_offset) << vol->sector_shift;
    fat_length = (uint64_t) vesk_le32(boot + exbpb::fat_length) << vol->sector_shift;
    /* The volume length is kept to 32 bits of logical sectors. */
    total = (uint64_t) (uint32_t) vesk_le64(boot + exbpb::volume_length) << vol->sector_shift;
    num_fats = boot[exbpb::num_fats];
  } else {
    int shift = log2_exact(vesk_le16(boot + bpb::bytes_per_sector));
    if (shift < 9 || shift > 15) {
      not_fat();
      return nullptr;
    }
    int cshift = log2_exact(boot[bpb::sectors_per_cluster]);
    if (cshift < 0 || cshift > 25) {
      not_fat();
      return nullptr;
    }
    vol->sector_shift = shift - 9;
    vol->cluster_shift = cshift + vol->sector_shift;
    fat_start = (uint64_t) vesk_le16(boot + bpb::reserved_sectors) << vol->sector_shift;
    uint32_t spf = vesk_le16(boot + bpb::sectors_per_fat_16);
    if (spf == 0)
      spf = vesk_le32(boot + bpb::sectors_per_fat_32);
    fat_length = (uint64_t) spf << vol->sector_shift;
    uint32_t ts = vesk_le16(boot + bpb::total_sectors_16);
    if (ts == 0)
      ts = vesk_le32(boot + bpb::total_sectors_32);
    total = (uint64_t) ts << vol->sector_shift;
    num_fats = boot[bpb::num_fats];
  }
  if (fat_start == 0 || fat_length == 0 || total == 0 || num_fats == 0) {
    not_fat();
    return nullptr;
  }
  vol->fat_start = fat_start;
  vol->fat_length = fat_length;
  vol->total_sectors = total;

  uint64_t cluster_limit;
  if constexpr (Exfat) {
    vol->heap_start = (uint64_t) vesk_le32(boot + exbpb::heap_offset) << vol->sector_shift;
    cluster_limit = (uint64_t) vesk_le32(boot + exbpb::cluster_count) + 2;
  } else {
    uint32_t bytes_per_sector = vesk_le16(boot + bpb::bytes_per_sector);
    vol->root_start = fat_start + num_fats * fat_length;
    vol->root_length = (((uint64_t) vesk_le16(boot + bpb::root_entries) * dirent_size
                         + bytes_per_sector - 1)
                        >> (vol->sector_shift + 9))
                       << vol->sector_shift;
    vol->heap_start = vol->root_start + vol->root_length;
    /* A volume whose data area would start past its end has no clusters. */
    if (vol->heap_start >= total) {
      not_fat();
      return nullptr;
    }
    cluster_limit = ((total - vol->heap_start) >> vol->cluster_shift) + 2;
  }
  /* Cluster numbers are 32-bit and all-ones is never a cluster. */
  if (cluster_limit <= 2 || cluster_limit > 0xFFFFFFF7ULL) {
    not_fat();
    return nullptr;
  }
  vol->cluster_limit = (uint32_t) cluster_limit;
  vol->max_node_clusters = cluster_limit - 2;
  uint64_t disk_sectors = vesk_disk_native_sectors(disk);
  if (disk_sectors != VESK_DISK_SIZE_UNKNOWN) {
    uint64_t fit = disk_sectors > vol->heap_start ? (disk_sectors - vol->heap_start) >> vol->cluster_shift : 0;
    if (fit < vol->max_node_clusters)
      vol->max_node_clusters = fit;
  }

  if constexpr (Exfat) {
    vol->root_first_cluster = vesk_le32(boot + exbpb::root_cluster);
    vol->entry_bits = 32;
    vol->end_of_chain = 0xFFFFFFFF;
    if ((vesk_le16(boot + exbpb::volume_flags) & 1) && num_fats > 1)
      vol->fat_start += vol->fat_length;
  } else if (vesk_le16(boot + bpb::sectors_per_fat_16) == 0) {
    vol->root_first_cluster = vesk_le32(boot + bpb::root_cluster);
    vol->entry_bits = 32;
    vol->end_of_chain = 0x0FFFFFF8;
    uint16_t flags = vesk_le16(boot + bpb::extended_flags);
    if (flags & 0x80) {
      unsigned active = flags & 0xF;
      if (active >= num_fats) {
        not_fat();
        return nullptr;
      }
      vol->fat_start += active * vol->fat_length;
    }
    if (vesk_le16(boot + bpb::root_entries) != 0 || vesk_le16(boot + bpb::version) != 0) {
      not_fat();
      return nullptr;
    }
  } else {
    vol->root_first_cluster = no_cluster;
    /* The count includes the two reserved entries. */
    if (vol->cluster_limit > 0xFF7) {
      vol->entry_bits = 16;
      vol->end_of_chain = 0xFFF8;
    } else {
      vol->entry_bits = 12;
      vol->end_of_chain = 0xFF8;
    }
  }
  if (vol->total_sectors <= vol->fat_start) {
    not_fat();
    return nullptr;
  }

  uint8_t first[4];
  if (vesk_disk_read(disk, vol->fat_start, 0, sizeof(first), first) != 0) {
    not_fat();
    return nullptr;
  }
  if constexpr (!Exfat) {
    uint32_t mask = vol->entry_bits == 32 ? 0x0FFFFFFF : vol->entry_bits == 16 ? 0xFFFF : 0xFFF;
    uint32_t entry = vesk_le32(first) & mask;
    if ((entry | 8) != ((mask - 0xFF) | boot[bpb::media] | 8)) {
      not_fat();
      return nullptr;
    }
  }

  if constexpr (Exfat)
    vol->serial = vesk_le32(boot + exbpb::serial);
  else if (vesk_le16(boot + bpb::sectors_per_fat_16) != 0)
    vol->serial = vesk_le32(boot + bpb::serial_16);
  else
    vol->serial = vesk_le32(boot + bpb::serial_32);
  return vol.release();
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
      vesk_error(vesk_err_fs_invalid, "invalid cluster %u", node->first_cluster);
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

  if (logical < node->cursor_index || node->cursor_index == no_position) {
    node->cursor_index = 0;
    node->cursor_cluster = node->first_cluster;
  }

  /* Clusters that follow each other are read in one disk read, up to the
     disk's transfer limit. */
  vesk_fs_internal::run_reader runs(disk, notify, notify_data);

  /* The sector of the table that holds the entries being followed. */
  struct {
    uint64_t start = UINT64_MAX; /* byte offset in the table */
    uint8_t bytes[512];
  } window;
  const size_t entry_width = (size_t) (vol->entry_bits + 7) / 8;

  size_t done = 0;
  while (done < len) {
    if (logical >= max_clusters) {
      vesk_error(vesk_err_fs_invalid, "cluster chain longer than the volume");
      return runs.fail();
    }
    while (node->cursor_index < logical) {
      uint32_t n = node->cursor_cluster;
      uint8_t raw[4] = {0, 0, 0, 0};
      uint64_t byte_off = vol->entry_bits == 32   ? (uint64_t) n * 4
                          : vol->entry_bits == 16 ? (uint64_t) n * 2
                                                  : (uint64_t) n + n / 2;
      uint64_t sector_off = byte_off & ~(uint64_t) 511;
      if ((byte_off & 511) + entry_width <= sizeof window.bytes) {
        /* The whole sector reads whenever the entry in it does. */
        if (window.start != sector_off) {
          window.start = UINT64_MAX;
          if (vesk_disk_read(disk, vol->fat_start, sector_off, sizeof window.bytes, window.bytes)
              != 0)
            return runs.fail();
          window.start = sector_off;
        }
        vesk_memcpy(raw, window.bytes + (byte_off & 511), entry_width);
      } else if (vesk_disk_read(disk, vol->fat_start, byte_off, entry_width, raw) != 0) {
        /* A FAT12 entry across two sectors. */
        return runs.fail();
      }
      uint32_t next = vesk_le32(raw);
      if (vol->entry_bits == 12)
        next = ((n & 1) ? next >> 4 : next) & 0xFFF;
      else if (vol->entry_bits == 16)
        next &= 0xFFFF;
      vesk_dprintf("fat", "fat_size=%d, next_cluster=%u\n", vol->entry_bits, next);
      if (next >= vol->end_of_chain)
        return runs.flush() ? (vesk_ssize_t) done : -1;
      if (next < 2 || next >= vol->cluster_limit) {
        vesk_error(vesk_err_fs_invalid, "invalid cluster %u", next);
        return runs.fail();
      }
      node->cursor_cluster = next;
      node->cursor_index++;
    }
    uint32_t cluster = node->cursor_cluster;
    if (cluster < 2 || cluster >= vol->cluster_limit) {
      vesk_error(vesk_err_fs_invalid, "invalid cluster %u", cluster);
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

/* Appends up to n bytes of src (stopping at a zero byte), lower-cased when
   asked, without trailing blanks; returns the end of the output. */
char *copy_short_part(char *out, const uint8_t *src, unsigned n, bool lower)
{
  char *start = out;
  for (unsigned i = 0; i < n && src[i]; i++)
    *out++ = (char) (lower ? vesk_tolower(src[i]) : src[i]);
  while (out > start && out[-1] == ' ')
    out--;
  return out;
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
                                     (size_t) w, (char *) c->window.get());
    if (got < 0) {
      vesk_errno = vesk_err_success;
      c->window_failed = start;
    } else {
      c->window_start = start;
      c->window_len = (size_t) got;
    }
  }
  if (start == c->window_start && (size_t) (offset - start) + dirent_size <= c->window_len) {
    vesk_memcpy(out, c->window.get() + (offset - start), dirent_size);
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
  uint16_t *units = c->units.get();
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
      for (unsigned i = 0; i < lfn::units_per_entry; i++)
        units[expected * lfn::units_per_entry + i] = vesk_le16(e + lfn::unit_offsets[i]);
      continue;
    }
    if (e[dirent::name] == 0xE5 || (e[dirent::attr] & 0xC0))
      continue;
    if (e[dirent::name] == 0x05)
      e[dirent::name] = 0xE5;
    if (checksum != -1 && expected == 0) {
      if (short_name_checksum(e) == checksum) {
        size_t n = 0, total = (size_t) parts * lfn::units_per_entry;
        while (n < total && units[n] != 0)
          n++;
        *vesk_utf16_to_utf8((uint8_t *) c->name.get(), units, n) = '\0';
        return 0;
      }
      checksum = -1;
    }
    char *out = c->name.get();
    if (e[dirent::attr] & attr_label) {
      out = copy_short_part(out, e, 11, false);
    } else {
      out = copy_short_part(out, e, 8, true);
      char ext[4];
      char *ext_end = copy_short_part(ext, e + 8, 3, true);
      if (ext_end != ext) {
        *out++ = '.';
        vesk_memcpy(out, ext, (size_t) (ext_end - ext));
        out += ext_end - ext;
      }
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
        uint16_t *units = c->units.get();
        for (unsigned u = 0; u < exent::units_per_entry && name_units < exent::max_units; u++)
          units[name_units++] = vesk_le16(sec + exent::name_units + 2 * u);
      } else {
        vesk_dprintf("exfat", "unknown secondary type 0x%02x\n", sec[0]);
      }
    }
    if (vesk_errno)
      return vesk_errno;
    if (i == count) {
      *vesk_utf16_to_utf8((uint8_t *) c->name.get(), c->units.get(), name_units) = '\0';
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

/* Modification time of the entry in the cursor; false when the stamp is
   invalid or out of the converter's range. */
bool entry_mtime(const fat_dir_cursor<false> &c, int64_t *seconds)
{
  uint16_t time = vesk_le16(c.entry + dirent::mtime);
  uint16_t date = vesk_le16(c.entry + dirent::mdate);
  if ((time & 31) >= 30)
    return false;
  struct vesk_datetime dt;
  dt.year = (uint16_t) ((date >> 9) + 1980);
  dt.month = (uint8_t) ((date >> 5) & 15);
  dt.day = (uint8_t) (date & 31);
  dt.hour = (uint8_t) (time >> 11);
  dt.minute = (uint8_t) ((time >> 5) & 63);
  dt.second = (uint8_t) ((time & 31) * 2);
  return vesk_datetime_to_seconds(&dt, seconds) != 0;
}

bool entry_mtime(const fat_dir_cursor<true> &c, int64_t *seconds)
{
  uint32_t stamp = vesk_le32(c.entry + exent::mtime);
  unsigned inc = c.entry[exent::mtime_10ms];
  if ((stamp & 31) >= 30 || inc >= 200)
    return false;
  struct vesk_datetime dt;
  dt.year = (uint16_t) ((stamp >> 25) + 1980);
  dt.month = (uint8_t) ((stamp >> 21) & 15);
  dt.day = (uint8_t) ((stamp >> 16) & 31);
  dt.hour = (uint8_t) ((stamp >> 11) & 31);
  dt.minute = (uint8_t) ((stamp >> 5) & 63);
  dt.second = (uint8_t) ((stamp & 31) * 2 + (inc >= 100 ? 1 : 0));
  return vesk_datetime_to_seconds(&dt, seconds) != 0;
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
  fp = vesk_fs_internal::fingerprint(c.name.get(), vesk_strlen(c.name.get()), fp);
  return {(uint64_t) start, (uint64_t) (c.offset + dirent_size), fp, locator};
}

/* A directory's place in its cluster chain, to resume a walk without
   following the chain from its start: the cluster index and number that
   fat_node_read keeps in the node. */
template <bool Exfat>
uint64_t chain_locator(const fat_node<Exfat> *dir)
{
  return (uint64_t) dir->cursor_index << 32 | dir->cursor_cluster;
}

template <bool Exfat>
int fat_dir_lookup(vesk_fshelp_node_t dir_p, const char *name, vesk_fshelp_node_t *found,
                   int *kind)
{
  auto *dir = (fat_node<Exfat> *) dir_p;
  fat_dir_cursor<Exfat> c;
  if (c.init())
    return vesk_errno;
  fat_node<Exfat> *hit = nullptr;
  auto key = vesk_fs_internal::hint_dir_of(Exfat ? "exfat" : "fat", dir->disk, dir->volume->serial,
                                           dir->first_cluster);
  int err = vesk_fs_internal::hinted_scan(key, [&](uint64_t from, uint64_t locator,
                                                   vesk_fs_internal::hint_search &search) {
    /* A walk from the start follows the chain from its first cluster; a
       resumed one from the cluster the hint noted (at or before `from`). */
    dir->cursor_index = from ? (uint32_t) (locator >> 32) : no_position;
    dir->cursor_cluster = (uint32_t) locator;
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
            if (!name_matches(c.name.get(), name))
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

template <bool Exfat>
struct fat_driver {
  static struct vesk_fs record;
  static struct vesk_dl *module;

  // Walks from the root of `vol` to `path`. The node found is `root` itself
  // or a new one the caller frees; null (error set) when the walk fails.
  static fat_node<Exfat> *find_node(struct vesk_disk *disk, fat_volume *vol, fat_node<Exfat> *root,
                                    const char *path, int kind)
  {
    root_node(root, disk, vol);
    vesk_fshelp_node_t found = nullptr;
    if (vesk_fshelp_find_file_lookup(path, (vesk_fshelp_node_t) root, &found,
                                     fat_dir_lookup<Exfat>, nullptr, kind)
        != 0) {
      if (found && found != (vesk_fshelp_node_t) root)
        vesk_free(found);
      return nullptr;
    }
    return (fat_node<Exfat> *) found;
  }

  static int dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
                 void *hook_data)
  {
    dl_ref_guard ref(module);
    struct vesk_disk *disk = device->disk;
    vesk_unique_ptr<fat_volume> vol(fat_volume_open<Exfat>(disk));
    if (!vol)
      return vesk_errno;
    fat_node<Exfat> root;
    fat_node<Exfat> *node = find_node(disk, vol.get(), &root, path, vesk_fshelp_kind_dir);
    if (!node)
      return vesk_errno;
    fat_dir_cursor<Exfat> c;
    if (c.init() == 0) {
      for (;;) {
        int r = fat_dir_next(node, &c);
        if (r)
          break;
        if (is_label(c))
          continue;
        struct vesk_dir_entry_info info;
        vesk_memset(&info, 0, sizeof(info));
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
          vesk_dprintf(Exfat ? "exfat" : "fat", "invalid modification timestamp for %s%s%s\n",
                       path, path[0] && path[vesk_strlen(path) - 1] == '/' ? "" : "/",
                       c.name.get());
        }
        if (hook(c.name.get(), &info, hook_data))
          break;
      }
    }
    if ((void *) node != (void *) &root)
      vesk_free(node);
    return vesk_errno;
  }

  static int open(struct vesk_file *file, const char *path)
  {
    dl_ref_guard ref(module);
    struct vesk_disk *disk = file->device->disk;
    vesk_unique_ptr<fat_volume> vol(fat_volume_open<Exfat>(disk));
    if (!vol)
      return vesk_errno;
    fat_node<Exfat> root;
    fat_node<Exfat> *node = find_node(disk, vol.get(), &root, path, vesk_fshelp_kind_file);
    if (!node)
      return vesk_errno;
    vol.release();
    file->data = node;
    file->size = node->size;
    ref.keep();
    return 0;
  }

  static vesk_ssize_t read(struct vesk_file *file, char *buf, size_t len)
  {
    auto *node = (fat_node<Exfat> *) file->data;
    return fat_node_read(file->device->disk, node, file->read_notify, file->read_notify_data,
                         file->offset, len, buf);
  }

  static int close(struct vesk_file *file)
  {
    auto *node = (fat_node<Exfat> *) file->data;
    if (node) {
      vesk_free(node->volume);
      vesk_free(node);
    }
    file->data = nullptr;
    vesk_dl_unref(module);
    return vesk_errno;
  }

  static int label(struct vesk_device *device, char **label)
  {
    *label = nullptr;
    struct vesk_disk *disk = device->disk;
    if constexpr (!Exfat) {
      dl_ref_guard ref(module);
      vesk_unique_ptr<fat_volume> vol(fat_volume_open<Exfat>(disk));
      if (!vol)
        return vesk_errno;
      fat_node<Exfat> root;
      root_node(&root, disk, vol.get());
      fat_dir_cursor<Exfat> c;
      if (c.init())
        return vesk_errno;
      for (;;) {
        int r = fat_dir_next(&root, &c);
        if (r == dir_end)
          return 0;
        if (r)
          return r;
        if ((c.entry[dirent::attr] & ~attr_archive) == attr_label) {
          *label = vesk_strdup(c.name.get());
          return vesk_errno;
        }
      }
    } else {
      vesk_unique_ptr<fat_volume> vol(fat_volume_open<Exfat>(disk));
      if (!vol)
        return vesk_errno;
      fat_node<Exfat> root;
      root_node(&root, disk, vol.get());
      for (uint64_t off = 0;; off += dirent_size) {
        uint8_t e[dirent_size];
        if (fat_node_read(disk, &root, nullptr, nullptr, off, dirent_size, (char *) e)
            != (vesk_ssize_t) dirent_size)
          break;
        if (e[0] == 0)
          break;
        if (e[0] != exent::type_label)
          continue;
        unsigned n = e[1] < exent::units_per_entry ? e[1] : exent::units_per_entry;
        uint16_t units[exent::units_per_entry];
        for (unsigned i = 0; i < n; i++)
          units[i] = vesk_le16(e + exent::name_units + 2 * i);
        char *text = (char *) vesk_zalloc(4 * exent::units_per_entry + 1);
        if (!text)
          break;
        *vesk_utf16_to_utf8((uint8_t *) text, units, n) = '\0';
        vesk_free(*label);
        *label = text;
      }
      return vesk_errno;
    }
  }

  static int uuid(struct vesk_device *device, char **uuid)
  {
    dl_ref_guard ref(module);
    *uuid = nullptr;
    vesk_unique_ptr<fat_volume> vol(fat_volume_open<Exfat>(device->disk));
    if (!vol)
      return vesk_errno;
    char *text = vesk_xasprintf("%04x-%04x", vol->serial >> 16, vol->serial & 0xFFFF);
    if (!text)
      return vesk_errno;
    for (char *p = text; *p; p++)
      if (*p >= 'a' && *p <= 'f')
        *p = (char) (*p - 'a' + 'A');
    *uuid = text;
    return vesk_errno;
  }
};

template <bool Exfat>
struct vesk_dl *fat_driver<Exfat>::module;

template <>
struct vesk_fs fat_driver<false>::record = [] {
  struct vesk_fs fs = {};
  fs.name = "fat";
  fs.dir = fat_driver<false>::dir;
  fs.open = fat_driver<false>::open;
  fs.read = fat_driver<false>::read;
  fs.close = fat_driver<false>::close;
  fs.label = fat_driver<false>::label;
  fs.uuid = fat_driver<false>::uuid;
  fs.installer_flag_1 = 1;
  fs.installer_flag_2 = 1;
  return fs;
}();

template <>
struct vesk_fs fat_driver<true>::record = [] {
  struct vesk_fs fs = {};
  fs.name = "exfat";
  fs.dir = fat_driver<true>::dir;
  fs.open = fat_driver<true>::open;
  fs.read = fat_driver<true>::read;
  fs.close = fat_driver<true>::close;
  fs.label = fat_driver<true>::label;
  fs.uuid = fat_driver<true>::uuid;
  fs.installer_flag_1 = 0;
  fs.installer_flag_2 = 1;
  return fs;
}();

template <bool Exfat>
vesk_disk_addr_t get_cluster_sector(struct vesk_disk *disk, uint64_t *sectors_per_cluster)
{
  vesk_unique_ptr<fat_volume> vol(fat_volume_open<Exfat>(disk));
  if (!vol)
    return 0;
  *sectors_per_cluster = (uint64_t) 1 << vol->cluster_shift;
  return vol->heap_start;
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

VESK_EXPORT void vesk_fat_init(void)
{
  fat_driver<false>::module = nullptr; /* started by the start-up list */
  vesk_fs_register(&fat_driver<false>::record);
}

VESK_EXPORT void vesk_fat_fini(void)
{
  vesk_fs_unregister(&fat_driver<false>::record);
  vesk_fs_internal::forget_hints("fat");
}

VESK_EXPORT void vesk_exfat_init(void)
{
  fat_driver<true>::module = nullptr; /* started by the start-up list */
  vesk_fs_register(&fat_driver<true>::record);
}

VESK_EXPORT void vesk_exfat_fini(void)
{
  vesk_fs_unregister(&fat_driver<true>::record);
  vesk_fs_internal::forget_hints("exfat");
}

} // extern "C"
