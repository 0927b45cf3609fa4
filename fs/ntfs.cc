// NTFS, read only: MFT records with their update-sequence fixups,
// attributes found in a record or through its attribute list, run lists,
// resident and non-resident values, directory indexes, and symbolic links
// and junctions stored as reparse points. Compressed values are read by the
// "ntfscomp" module through vesk_ntfscomp_func. Each operation mounts the
// volume afresh; only the lookup hint (where the last lookup in a
// directory found its name) outlives it. Names are looked up through the
// directory's B+tree, and entry by entry when the tree misses. This file
// holds the mount, links and the operations; fs/ntfs_internal.h names the
// layers below.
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

#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "kept.h"
#include "ntfs_internal.h"

#include <cstddef>

namespace vesk::ntfs {

namespace {

using namespace vesk_fs_internal;

struct vesk_dl *my_mod;

// ---------------------------------------------------------------------
// Mount

// The map of the MFT's clusters: the run lists of every fragment of its
// $DATA, in order. Each extension record that holds a later fragment is
// read through the part of the map already gathered, so a fragment can
// only lie in clusters that earlier fragments describe.
int build_mft_map(volume *v)
{
  cursor *c = &v->mft.attrs;
  const uint8_t *a = ntfs_attr_first(c, &v->mft, type::data);
  if (!a)
    return vesk_errno ? vesk_errno : vesk_corrupt("no $DATA in MFT 0x0");
  if (is_resident(a))
    return vesk_corrupt("$DATA should be non-resident");
  if (vesk_le16(a + attr::flags) & attr::compressed)
    return vesk_corrupt("attribute can't be compressed");
  if (vesk_le64(a + attr::first_vcn) != 0)
    return vesk_corrupt("NTFS $MFT data starts at VCN 0x%llx, not at 0",
                        ull(vesk_le64(a + attr::first_vcn)));
  const uint64_t limit = cluster_limit((unsigned) v->cluster_shift);
  const unsigned bits = cluster_bits(v);
  uint64_t size = vesk_le64(a + attr::data_size);
  if (size < record_bytes(v))
    return vesk_corrupt("NTFS $MFT of %llu bytes, less than its %u-byte record 0", ull(size),
                        (unsigned) record_bytes(v));
  if ((size >> bits) >= limit)
    return vesk_corrupt_value("clusters", size >> bits, limit - 1, "NTFS $MFT");
  const uint64_t clusters = (size + (1ULL << bits) - 1) >> bits;
  v->mft_size = size;

  run_cursor ctx;
  start_runs(&ctx, c, a);  // at VCN 0
  size_t room = 0;
  while (ctx.next_run_vcn < clusters) {
    if (vesk_ntfs_read_run_list(&ctx))
      return vesk_errno;
    uint64_t length = ctx.next_run_vcn - ctx.run_vcn;
    if (length == 0)
      continue;
    if (v->mft_runs == room) {
      // Every run covers at least one of the MFT's clusters.
      size_t grown = room ? room * 2 : 16;
      auto *map = (mft_extent *) vesk_realloc(v->mft_map, grown * sizeof(mft_extent));
      if (!map)
        return vesk_errno;
      v->mft_map = map;
      room = grown;
    }
    v->mft_map[v->mft_runs++] = {ctx.run_vcn, ctx.run_lcn, length,
                                 (ctx.flags & VESK_NTFS_RUN_SPARSE) != 0};
  }
  cursor_release(c);
  return vesk_err_success;
}

// Maps of the MFT worked out at mount, kept across mounts (fs/kept.h) for
// the boot sector and the bytes of record 0 they came from, as stored.
// Only a map that record 0 gives alone is kept: one gathered through an
// attribute list depends on extension records too. A result: the MFT's
// size, then its extents.
constexpr size_t max_record = 8 << VESK_DISK_SECTOR_BITS;
kept_results<8> kept_maps(8 * (boot::size + max_record + 8 + 64 * sizeof(mft_extent)));

struct map_key {
  uint64_t mft_start;
  uint64_t serial;
};

// Record 0 read into the volume: its update sequence checked and the map
// of the MFT made, or taken from those kept for the same bytes.
int load_mft_map(volume *v, const uint8_t *boot_bytes)
{
  const size_t record = record_bytes(v);
  uint8_t raw[boot::size + max_record];
  vesk_memcpy(raw, boot_bytes, boot::size);
  vesk_memcpy(raw + boot::size, v->mft.record, record);
  const size_t rawlen = boot::size + record;
  const map_key key{v->mft_start, v->serial};
  if (ntfs_record_fixup(v->mft.record, v->record_sectors, "FILE"))
    return vesk_errno;
  const int kept = kept_maps.find(&key, sizeof key, raw, rawlen);
  if (kept >= 0) {
    size_t len;
    const uint8_t *known = kept_maps.result(kept, &len);
    const size_t runs = (len - 8) / sizeof(mft_extent);
    v->mft_map = (mft_extent *) vesk_malloc(runs ? runs * sizeof(mft_extent) : 1);
    if (!v->mft_map)
      return vesk_errno;
    vesk_memcpy(&v->mft_size, known, 8);
    vesk_memcpy(v->mft_map, known + 8, runs * sizeof(mft_extent));
    v->mft_runs = runs;
    return vesk_err_success;
  }
  if (build_mft_map(v))
    return vesk_errno;
  if (!(v->mft.attrs.mode & list_mode)) {
    const size_t len = 8 + v->mft_runs * sizeof(mft_extent);
    vesk_unique_ptr<uint8_t> result((uint8_t *) vesk_malloc(len));
    if (!result) {
      vesk_errno = vesk_err_success;
      return vesk_err_success;
    }
    vesk_memcpy(result.get(), &v->mft_size, 8);
    vesk_memcpy(result.get() + 8, v->mft_map, v->mft_runs * sizeof(mft_extent));
    kept_maps.keep(&key, sizeof key, raw, rawlen, result.get(), len);
  }
  return vesk_err_success;
}

// The volume and its two record buffers.
size_t volume_bytes(uint64_t record_sectors)
{
  return sizeof(volume) + 2 * ((size_t) record_sectors << VESK_DISK_SECTOR_BITS);
}

void volume_free(volume *v)
{
  if (!v)
    return;
  cursor_free(&v->root.attrs);
  cursor_free(&v->mft.attrs);
  upcase_free(v->upcase);
  vesk_free(v->mft_map);
  buffer_give(v, volume_bytes(v->record_sectors));
}

// Sectors of a record-size byte: n > 0 counts clusters, n <= 0 is a
// power of two in bytes.
bool record_size_sectors(int8_t n, int cluster_shift, uint64_t *sectors)
{
  if (n > 0) {
    *sectors = (uint64_t) n << cluster_shift;
    return true;
  }
  if (-n < 9 || -n > 30)
    return false;
  *sectors = 1ULL << (-n - 9);
  return true;
}

bool power_of_two(unsigned x) { return x && !(x & (x - 1)); }

volume *mount_volume(struct vesk_disk *disk)
{
  uint8_t bs[boot::size];
  if (vesk_disk_read(disk, 0, 0, sizeof(bs), bs))
    return nullptr;
  if (vesk_memcmp(bs + boot::oem, "NTFS", 4) != 0) {
    vesk_corrupt("no NTFS name in the boot sector");
    return nullptr;
  }
  unsigned bps = vesk_le16(bs + boot::bytes_per_sector);
  unsigned spc = bs[boot::sectors_per_cluster];
  if (!power_of_two(bps) || !power_of_two(spc) || (bps * spc) / 512 == 0) {
    vesk_corrupt("NTFS cluster of %u sectors of %u bytes", spc, bps);
    return nullptr;
  }
  vesk_fs_recognised();
  int cluster_shift = 0;
  while ((1u << cluster_shift) < (bps * spc) / 512)
    cluster_shift++;
  uint64_t record_sectors, index_sectors;
  if (!record_size_sectors((int8_t) bs[boot::record_size], cluster_shift, &record_sectors)
      || !record_size_sectors((int8_t) bs[boot::index_size], cluster_shift, &index_sectors)
      || record_sectors > 8 || index_sectors > 32) {
    vesk_corrupt("NTFS record size byte 0x%02x, index record size byte 0x%02x",
                 bs[boot::record_size], bs[boot::index_size]);
    return nullptr;
  }
  uint64_t mft_cluster = vesk_le64(bs + boot::mft_cluster);
  if (mft_cluster >= cluster_limit((unsigned) cluster_shift)) {
    vesk_corrupt_value("cluster", mft_cluster, cluster_limit((unsigned) cluster_shift) - 1,
                       "NTFS MFT");
    return nullptr;
  }

  const size_t record = (size_t) record_sectors << VESK_DISK_SECTOR_BITS;
  // The two record buffers after the volume are read whole before use.
  auto *v = (volume *) buffer_take(volume_bytes(record_sectors));
  if (!v)
    return nullptr;
  *v = volume{};
  v->disk = disk;
  v->cluster_shift = cluster_shift;
  v->record_sectors = record_sectors;
  v->index_sectors = index_sectors;
  v->mft_start = mft_cluster << cluster_shift;
  v->serial = vesk_le64(bs + boot::serial);
  v->total_sectors = vesk_le64(bs + boot::total_sectors);
  while ((1u << v->sector_bits) < bps)
    v->sector_bits++;
  for (node *n : {&v->root, &v->mft}) {
    n->vol = v;
    n->attrs.node = n;
    n->attrs.ext_number = no_record;
    n->attrs.block_pos = 1;
  }
  v->root.record = (uint8_t *) (v + 1);
  v->mft.record = v->root.record + record;
  v->mft.mft_number = mft_record;
  v->mft.loaded = 1;
  if (vesk_disk_read(disk, v->mft_start, 0, record, v->mft.record) || load_mft_map(v, bs)
      || ntfs_node_load(&v->root, root_record)) {
    volume_free(v);
    return nullptr;
  }
  return v;
}

// Every mount failure reads "not an ntfs filesystem", with the reason
// after it; the debug class has the reason too.
volume *mount(struct vesk_disk *disk)
{
  volume *v = mount_volume(disk);
  if (!v) {
    vesk_dprintf("ntfs", "mount failed: %s\n", vesk_errmsg);
    vesk_corrupt_because("not an ntfs filesystem");
  }
  return v;
}

// ---------------------------------------------------------------------
// Links

char *link_target(node *n)
{
  volume *v = n->vol;
  if (ntfs_record_read(v, n->record, n->mft_number))
    return nullptr;
  cursor *c = &n->attrs;
  if (!ntfs_attr_first(c, n, type::reparse_point)) {
    if (!vesk_errno)
      vesk_corrupt("no $SYMLINK in MFT 0x%llx", ull(n->mft_number));
    return nullptr;
  }
  uint8_t head[reparse::head];
  if (ntfs_attr_fetch(c, head, 0, sizeof(head), true, nullptr, nullptr))
    return nullptr;
  uint32_t tag = vesk_le32(head + reparse::tag);
  size_t names;
  if (tag == reparse::tag_mount_point)
    names = reparse::mount_point_names;
  else if (tag == reparse::tag_symlink)
    names = reparse::symlink_names;
  else
    return vesk_corrupt("symlink type invalid (%x)", tag), nullptr;
  size_t len = vesk_le16(head + reparse::subst_length);
  size_t at = names + vesk_le16(head + reparse::subst_offset);
  vesk_unique_ptr<uint8_t> raw((uint8_t *) vesk_malloc(len ? len : 1));
  if (!raw || ntfs_attr_fetch(c, raw.get(), at, len, true, nullptr, nullptr))
    return nullptr;
  char *target = ntfs_name_utf8(raw.get(), len / 2);
  if (!target)
    return nullptr;
  for (char *p = target; *p; p++)
    if (*p == '\\')
      *p = '/';
  // "\??\C:\path" names a path on a drive: take it from this volume's root.
  if (vesk_strncmp(target, "/?\?/", 4) == 0
      && ((target[4] >= 'A' && target[4] <= 'Z') || (target[4] >= 'a' && target[4] <= 'z'))
      && target[5] == ':' && target[6] == '/')
    vesk_memmove(target, target + 6, vesk_strlen(target + 6) + 1);
  return target;
}

char *ntfs_link_target(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  char *target = link_target(n);
  cursor_release(&n->attrs);
  return target;
}

// ---------------------------------------------------------------------
// Operations

int64_t unix_time(uint64_t ntfs_time)
{
  return (int64_t) (ntfs_time / 10000000) - (int64_t) epoch_1601;
}

// The volume name of /$Volume; none when it is empty.
char *volume_label(volume *v)
{
  node *n = nullptr;
  char *label = nullptr;
  if (walk(&v->root, "/$Volume", vesk_fshelp_kind_file, &n, ntfs_lookup, nullptr)
      == vesk_err_success) {
    if (n->loaded || ntfs_node_load(n, n->mft_number) == vesk_err_success) {
      const uint8_t *a = ntfs_attr_first(&n->attrs, n, type::volume_name);
      if (a && is_resident(a) && resident_length(a))
        label = ntfs_name_utf8(resident_value(a), resident_length(a) / 2);
    }
  }
  if (n && n != &v->root)
    free_node(n);
  return label;
}

constexpr shell_hooks<volume, node> hooks = {
  .name = "ntfs",
  .installer_flags = {1, 1},
  .row = {&my_mod, op_dir | op_open | op_label | op_uuid},
  .mount = [](struct vesk_device *device) { return mount(device->disk); },
  .unmount = volume_free,
  .root = [](volume *v) { return &v->root; },
  .lookup = ntfs_lookup,
  .iterate = ntfs_index_walk,
  .symlink = ntfs_link_target,
  .free_node = free_node,
  .describe = [](node *n, int, struct vesk_dir_entry_info *info) {
    info->has_mtime = 1;
    info->mtime = unix_time(n->mtime);
  },
  // The file's record loaded.
  .open_found = [](volume *, node *f, struct vesk_file *file) -> int {
    if (!f->loaded && ntfs_node_load(f, f->mft_number))
      return vesk_errno;
    file->size = f->size;
    return vesk_err_success;
  },
  .read = [](volume *, node *n, struct vesk_file *file, char *buf, size_t len) -> vesk_ssize_t {
    if (file->read_notify)
      n->attrs.block_pos = 1;
    // Past the initialized size the value was never written: zeros,
    // whatever its clusters hold.
    uint64_t pos = file->offset;
    size_t stored = len;
    if (pos >= n->init_size)
      stored = 0;
    else if (len > n->init_size - pos)
      stored = (size_t) (n->init_size - pos);
    if (stored
        && ntfs_attr_fetch(&n->attrs, (uint8_t *) buf, pos, stored, true, file->read_notify,
                           file->read_notify_data))
      return -1;
    vesk_memset(buf + stored, 0, len - stored);
    return (vesk_ssize_t) len;
  },
  .label = volume_label,
  // The serial number in upper-case hexadecimal.
  .uuid = [](volume *v) {
    char *uuid = vesk_xasprintf("%016llx", ull(v->serial));
    if (uuid)
      for (char *p = uuid; *p; p++)
        if (*p >= 'a' && *p <= 'f')
          *p = (char) (*p - 'a' + 'A');
    return uuid;
  },
};
using ntfs_fs = shell<hooks>;

}  // namespace

}  // namespace vesk::ntfs

extern "C" VESK_EXPORT void vesk_ntfs_init(void) { vesk::ntfs::ntfs_fs::start(); }
extern "C" VESK_EXPORT void vesk_ntfs_fini(void)
{
  vesk::ntfs::ntfs_fs::stop();
  vesk::ntfs::forget_index_blocks();
  vesk::ntfs::kept_maps.clear();
  vesk::ntfs::buffers_drop();
}
