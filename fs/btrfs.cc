// Btrfs, read only. Every operation mounts afresh: it reads the newest
// superblock copy, maps logical addresses to member devices through the
// chunk map (system chunk array, then the chunk tree) for every allocation
// profile, finds other members of a multi-device volume by scanning the
// devices for the same file-system UUID, rebuilds RAID5/6 data when a
// member is missing, searches and walks the B-trees, and reads file
// extents stored plain or compressed with zlib, LZO or Zstandard. No
// checksum of metadata or data is verified.
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/raid6.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/gzio.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <lzo/lzo1x.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced: our allocator
#include <zstd.h>

#include <cstdarg>
#include <cstddef>

namespace {

// Superblock: the copies lie at 64 KiB, 64 MiB, 256 GiB and 1 PiB. What the
// driver uses ends with the system chunk array.
constexpr vesk_disk_addr_t sb_sectors[4] = {128, 131072, 536870912, 2199023255552ull};
constexpr size_t sb_fsid = 0x20;
constexpr size_t sb_magic = 0x40;
constexpr size_t sb_generation = 0x48;
constexpr size_t sb_root = 0x50;
constexpr size_t sb_chunk_root = 0x58;
constexpr size_t sb_nodesize = 0x94;
constexpr size_t sb_incompat = 0xBC;
constexpr size_t sb_devid = 0xC9;
constexpr size_t sb_total_bytes = 0xD1;
constexpr size_t sb_label = 0x12B;
constexpr size_t sb_label_len = 256;
constexpr size_t sb_metadata_uuid = 0x23B;
constexpr size_t sb_sys_chunks = 0x32B;
constexpr size_t sb_sys_chunks_len = 2048;
constexpr size_t sb_size = sb_sys_chunks + sb_sys_chunks_len;
static_assert(sb_size == 2859);
static_assert(sb_label + sb_label_len <= sb_metadata_uuid);

constexpr char btrfs_magic[8] = {'_', 'B', 'H', 'R', 'f', 'S', '_', 'M'};

// Incompatible features the reader must know of: holes no longer have
// extent items, and node headers carry a UUID of their own.
constexpr uint64_t incompat_metadata_uuid = 0x400;
constexpr uint64_t incompat_no_holes = 0x200;

// Node sizes the format allows; a whole node is read at a time.
constexpr uint32_t min_nodesize = 4096;
constexpr uint32_t max_nodesize = 65536;

// Keys: 17 bytes packed.
constexpr size_t key_size = 17;
constexpr uint8_t type_inode_item = 1;
constexpr uint8_t type_dir_item = 84;
constexpr uint8_t type_extent_data = 108;
constexpr uint8_t type_root_item = 132;
constexpr uint8_t type_chunk_item = 228;

constexpr uint64_t fs_tree_objectid = 5;
constexpr uint64_t first_chunk_tree_objectid = 256;
constexpr uint64_t first_free_objectid = 256;  // the top directory of every tree

// Tree nodes.
constexpr size_t hdr_fsid = 32;
constexpr size_t hdr_bytenr = 48;
constexpr size_t hdr_nritems = 96;
constexpr size_t hdr_level = 100;
constexpr size_t hdr_size = 101;
constexpr size_t key_ptr_size = 33;  // key, child address, generation
constexpr size_t leaf_item_size = 25;  // key, data offset, data size
constexpr unsigned max_levels = 8;  // levels 0 (leaf) to 7

// Chunk item and its stripes.
constexpr size_t chunk_length = 0;
constexpr size_t chunk_stripe_len = 16;
constexpr size_t chunk_type = 24;
constexpr size_t chunk_num_stripes = 44;
constexpr size_t chunk_sub_stripes = 46;
constexpr size_t chunk_item_size = 48;
constexpr size_t stripe_size = 32;
constexpr size_t stripe_devid = 0;
constexpr size_t stripe_offset = 8;

constexpr uint64_t profile_raid0 = 0x8;
constexpr uint64_t profile_raid1 = 0x10;
constexpr uint64_t profile_dup = 0x20;
constexpr uint64_t profile_raid10 = 0x40;
constexpr uint64_t profile_raid5 = 0x80;
constexpr uint64_t profile_raid6 = 0x100;
constexpr uint64_t profile_raid1c3 = 0x200;
constexpr uint64_t profile_raid1c4 = 0x400;

// A RAID5/6 rebuild works on at most this much at a time.
constexpr uint64_t max_rebuild_run = 256 * 1024;

// Nesting of chunk-tree lookups inside logical reads.
constexpr int max_virtual_depth = 10;

// Inode item (160 bytes; what is read ends with the modification time).
constexpr size_t inode_size_field = 16;
constexpr size_t inode_mtime = 136;
constexpr size_t inode_item_min = 148;

// Root item: the root node's address.
constexpr size_t root_bytenr = 176;
constexpr size_t root_item_min = root_bytenr + 8;

// Directory item entries.
constexpr size_t dir_location = 0;
constexpr size_t dir_data_len = 25;
constexpr size_t dir_name_len = 27;
constexpr size_t dir_type = 29;
constexpr size_t dir_entry_head = 30;
constexpr uint8_t ft_regular = 1;
constexpr uint8_t ft_dir = 2;
constexpr uint8_t ft_symlink = 7;

// File extent items.
constexpr size_t fe_ram_bytes = 8;
constexpr size_t fe_compression = 16;
constexpr size_t fe_encryption = 17;
constexpr size_t fe_other_encoding = 18;
constexpr size_t fe_type = 20;
constexpr size_t fe_inline_data = 21;
constexpr size_t fe_disk_bytenr = 21;
constexpr size_t fe_disk_num_bytes = 29;
constexpr size_t fe_offset = 37;
constexpr size_t fe_num_bytes = 45;
constexpr size_t fe_regular_size = 53;
constexpr uint8_t extent_inline = 0;
constexpr uint8_t extent_regular = 1;
constexpr uint8_t extent_prealloc = 2;
constexpr uint8_t compress_none = 0;
constexpr uint8_t compress_zlib = 1;
constexpr uint8_t compress_lzo = 2;
constexpr uint8_t compress_zstd = 3;

// A compressed extent holds at most 128 KiB, stored and decoded.
constexpr uint64_t max_compressed = 128 * 1024;

// LZO streams: segments of at most 4096 decoded bytes, each behind a
// 32-bit length; a length never reaches past the worst case of LZO1X.
constexpr uint32_t lzo_page = 4096;
constexpr uint32_t lzo_max_segment = 4096 + 256 + 64 + 3;

constexpr int max_symlinks = 32;  // the 32nd link of one walk fails
// A link target is a path: longer ones are damage and must not size an
// allocation.
constexpr uint64_t max_symlink = 4096;

struct key {
  uint64_t objectid;
  uint8_t type;
  uint64_t offset;
};

key read_key(const uint8_t *p) { return key{vesk_le64(p), p[8], vesk_le64(p + 9)}; }

int compare(const key &a, const key &b)
{
  if (a.objectid != b.objectid)
    return a.objectid < b.objectid ? -1 : 1;
  if (a.type != b.type)
    return a.type < b.type ? -1 : 1;
  if (a.offset != b.offset)
    return a.offset < b.offset ? -1 : 1;
  return 0;
}

bool same_key(const key &a, const key &b) { return compare(a, b) == 0; }

int corrupt(const char *fmt, ...) VESK_PRINTF(1, 2);
// Every report of damaged metadata passes through here.
int corrupt(const char *fmt, ...)
{
  char msg[200];
  va_list ap;
  va_start(ap, fmt);
  vesk_vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  return vesk_error(vesk_err_fs_invalid, "%s", msg);
}

unsigned long long ull(uint64_t v) { return (unsigned long long) v; }

struct device_entry {
  uint64_t id;
  vesk_device *device;  // none when the id was looked for and not found
};

// Chunk items found in the chunk tree, kept for the rest of the operation.
constexpr unsigned chunk_cache_slots = 8;
struct cached_chunk {
  uint64_t start;
  uint64_t length;
  uint32_t size;
  uint8_t *item;
};

struct mount_ctx {
  uint8_t sb[sb_size];
  const uint8_t *node_fsid;  // the UUID node headers carry
  uint32_t nodesize;
  bool no_holes;
  device_entry *devices;
  size_t ndevices;
  size_t devices_room;
  cached_chunk chunks[chunk_cache_slots];
  unsigned next_chunk_slot;
  // The file opened.
  uint64_t tree;
  uint64_t ino;
  // The last file extent item (or hole) read.
  uint8_t *extent;
  uint32_t extent_size;
  bool extent_valid;
  bool extent_hole;
  uint64_t extent_start;
  uint64_t extent_end;
  uint64_t extent_ino;
  uint64_t extent_tree;
  // The last compressed extent decoded: its address and kind, and the
  // bytes it decoded to.
  uint8_t *stored;
  uint8_t *decoded;
  uint64_t decoded_addr;
  uint8_t decoded_kind;
  uint64_t decoded_size;
  ZSTD_DCtx *zstd;
};

int read_logical(mount_ctx *m, uint64_t addr, void *buf, uint64_t size, int depth);

// Superblock ----------------------------------------------------------

// The newest copy of the superblock on the disk. Copies past the device
// size the previous copy records are not read.
int read_superblock(struct vesk_disk *disk, uint8_t *out)
{
  uint8_t copy[sb_size];
  uint64_t kept_generation = 0;
  uint64_t last_size = 0;
  unsigned i = 0;
  int err = vesk_err_success;
  for (; i < 4; i++) {
    if (i > 0 && last_size / 512 <= sb_sectors[i])
      break;
    err = vesk_disk_read(disk, sb_sectors[i], 0, sb_size, copy);
    if (err)
      break;
    if (vesk_memcmp(copy + sb_magic, btrfs_magic, sizeof btrfs_magic) != 0)
      break;
    uint64_t generation = vesk_le64(copy + sb_generation);
    if (i == 0 || generation > kept_generation) {
      vesk_memcpy(out, copy, sb_size);
      kept_generation = generation;
    }
    last_size = vesk_le64(copy + sb_total_bytes);
  }
  if (i == 0 && (err == vesk_err_success || err == vesk_err_range))
    return vesk_error(vesk_err_fs_invalid, "not a Btrfs filesystem");
  if (err == vesk_err_range) {
    vesk_errno = vesk_err_success;
    err = vesk_err_success;
  }
  return err;
}

void unmount(mount_ctx *m)
{
  if (!m)
    return;
  for (size_t i = 1; i < m->ndevices; i++)
    if (m->devices[i].device)
      vesk_device_close(m->devices[i].device);
  vesk_free(m->devices);
  for (auto &c : m->chunks)
    vesk_free(c.item);
  vesk_free(m->extent);
  vesk_free(m->stored);
  vesk_free(m->decoded);
  ZSTD_freeDCtx(m->zstd);
  vesk_free(m);
}

struct unmounter {
  void operator()(mount_ctx *m) const { unmount(m); }
};
using mount_ptr = std::unique_ptr<mount_ctx, unmounter>;

mount_ctx *mount(struct vesk_device *device)
{
  if (!device->disk) {
    vesk_error(vesk_err_fs_invalid, "not BtrFS");
    return nullptr;
  }
  mount_ptr m((mount_ctx *) vesk_zalloc(sizeof(mount_ctx)));
  if (!m)
    return nullptr;
  if (read_superblock(device->disk, m->sb))
    return nullptr;
  uint32_t nodesize = vesk_le32(m->sb + sb_nodesize);
  if (nodesize < min_nodesize || nodesize > max_nodesize || (nodesize & (nodesize - 1))) {
    vesk_dprintf("btrfs", "node size %u\n", nodesize);
    corrupt("Btrfs node size %u is not a power of two from %u to %u", nodesize, min_nodesize,
            max_nodesize);
    return nullptr;
  }
  m->nodesize = nodesize;
  uint64_t incompat = vesk_le64(m->sb + sb_incompat);
  m->node_fsid = m->sb + ((incompat & incompat_metadata_uuid) ? sb_metadata_uuid : sb_fsid);
  m->no_holes = (incompat & incompat_no_holes) != 0;
  m->devices = (device_entry *) vesk_malloc(16 * sizeof(device_entry));
  if (!m->devices)
    return nullptr;
  m->devices_room = 16;
  m->devices[0] = {vesk_le64(m->sb + sb_devid), device};
  m->ndevices = 1;
  return m.release();
}

// Member devices -------------------------------------------------------

struct scan_ctx {
  const uint8_t *fsid;
  uint64_t id;
  vesk_device *found;
};

int scan_device(const char *name, void *data)
{
  auto *s = (scan_ctx *) data;
  vesk_device *dev = vesk_device_open(name);
  if (!dev) {
    vesk_errno = vesk_err_success;
    return 0;
  }
  if (!dev->disk) {
    vesk_device_close(dev);
    return 0;
  }
  uint8_t sb[sb_size];
  int err = read_superblock(dev->disk, sb);
  if (err == vesk_err_success && vesk_memcmp(sb + sb_fsid, s->fsid, 16) == 0
      && vesk_le64(sb + sb_devid) == s->id) {
    s->found = dev;
    return 1;
  }
  if (err && err != vesk_err_fs_invalid)
    vesk_print_error();
  vesk_errno = vesk_err_success;
  vesk_device_close(dev);
  return 0;
}

// The device with this id: the mounted one, one found before, or one the
// scan finds now. A member looked for and not found is remembered, so the
// scan runs once per missing id and operation.
vesk_device *find_device(mount_ctx *m, uint64_t id)
{
  for (size_t i = 0; i < m->ndevices; i++)
    if (m->devices[i].id == id)
      return m->devices[i].device;
  scan_ctx s{m->sb + sb_fsid, id, nullptr};
  vesk_device_iterate(scan_device, &s);
  vesk_errno = vesk_err_success;
  if (m->ndevices == m->devices_room) {
    size_t room = 2 * m->ndevices + 1;
    auto *grown = (device_entry *) vesk_realloc(m->devices, room * sizeof(device_entry));
    if (!grown) {
      if (s.found)
        vesk_device_close(s.found);
      return nullptr;
    }
    m->devices = grown;
    m->devices_room = room;
  }
  m->devices[m->ndevices++] = {id, s.found};
  return s.found;
}

// Chunk map -------------------------------------------------------------

struct chunk_ref {
  uint64_t start;
  const uint8_t *item;
  uint32_t size;  // bytes of the item (chunk item and stripes)
};

struct tree_path;
int tree_search(mount_ctx *m, const key &want, uint64_t root, tree_path &path, key *found,
                const uint8_t **data, uint32_t *size, int depth);

// The chunk that holds the logical address: from the system chunk array,
// from the chunks already looked up, or from the chunk tree.
int find_chunk(mount_ctx *m, uint64_t addr, int depth, chunk_ref *out);

// One stripe of a chunk: the device with its id, at the stripe's offset
// plus `offset`. A missing device gives error 14 with the error state clear.
int read_stripe(mount_ctx *m, const chunk_ref &c, unsigned j, uint64_t offset, uint64_t run,
                void *buf)
{
  const uint8_t *stripe = c.item + chunk_item_size + (size_t) j * stripe_size;
  uint64_t base = vesk_le64(stripe + stripe_offset);
  uint64_t phys = base + offset;
  if (phys < base)
    return corrupt("Btrfs stripe %u at 0x%llx + 0x%llx runs past 2^64", j, ull(base),
                   ull(offset));
  vesk_dprintf("btrfs", "stripe %x maps to 0x%llx\nreading paddr 0x%llx\n", j, ull(phys),
               ull(phys));
  vesk_device *dev = find_device(m, vesk_le64(stripe + stripe_devid));
  if (!dev) {
    vesk_dprintf("btrfs", "couldn't find a necessary member device of multi-device filesystem\n");
    vesk_errno = vesk_err_success;
    return vesk_err_read_failed;
  }
  return vesk_disk_read(dev->disk, phys >> 9, phys & 511, run, buf);
}

void missing_member_error()
{
  vesk_error(vesk_err_read_failed,
             "couldn't find a necessary member device of multi-device filesystem");
}

struct raid6_reader_ctx {
  mount_ctx *m;
  const chunk_ref *c;
  uint64_t offset;
};

// Member reader of the RAID6 rebuild: every failure leaves the error state
// set, so that a failed read never passes for a rebuilt block.
int raid6_read_member(void *data, int member, uint64_t, char *buf, uint64_t size)
{
  auto *r = (raid6_reader_ctx *) data;
  int err = read_stripe(r->m, *r->c, (unsigned) member, r->offset, size, buf);
  if (err && vesk_errno == vesk_err_success)
    missing_member_error();
  return err ? vesk_errno : 0;
}

// Rebuilds stripe k of a RAID5/6 row from the other stripes.
int rebuild_raid56(mount_ctx *m, const chunk_ref &c, unsigned n, unsigned parities, unsigned k,
                   unsigned parity_pos, uint64_t offset, uint64_t run, uint8_t *buf)
{
  if (parities == 2) {
    raid6_reader_ctx r{m, &c, offset};
    int err = vesk_raid6_recover_gen(&r, n, (int) k, (int) parity_pos, (char *) buf, 0, run, 0,
                                     raid6_read_member);
    if (err)
      vesk_dprintf("btrfs", "not enough disks for RAID 6: total %u\n", n);
    return err;
  }
  // RAID5: the stripe is the XOR of every other one of its row, data and
  // parity alike.
  vesk_unique_ptr<uint8_t> scratch((uint8_t *) vesk_malloc(run));
  if (!scratch)
    return vesk_errno;
  vesk_memset(buf, 0, run);
  vesk_dprintf("btrfs", "rebuilding RAID 5 stripe #%u\n", k);
  for (unsigned i = 0; i < n; i++) {
    if (i == k)
      continue;
    int err = read_stripe(m, c, i, offset, run, scratch.get());
    if (err) {
      vesk_dprintf("btrfs", "not enough disks for RAID 5: total %u, missing stripe %u\n", n, i);
      if (vesk_errno == vesk_err_success)
        missing_member_error();
      return vesk_errno;
    }
    for (uint64_t b = 0; b < run; b++)
      buf[b] ^= scratch.get()[b];
  }
  return vesk_err_success;
}

int read_logical(mount_ctx *m, uint64_t addr, void *out, uint64_t size, int depth)
{
  auto *buf = (uint8_t *) out;
  while (size > 0) {
    vesk_dprintf("btrfs", "searching for laddr %llx\n", ull(addr));
    chunk_ref c;
    if (find_chunk(m, addr, depth, &c))
      return vesk_errno;
    uint64_t length = vesk_le64(c.item + chunk_length);
    uint64_t off = addr - c.start;
    if (off >= length) {
      vesk_dprintf("btrfs", "no chunk\n");
      return vesk_error(vesk_err_fs_invalid, "couldn't find the chunk descriptor");
    }
    uint16_t raw_stripes = vesk_le16(c.item + chunk_num_stripes);
    uint16_t raw_sub = vesk_le16(c.item + chunk_sub_stripes);
    uint64_t raw_stripe_len = vesk_le64(c.item + chunk_stripe_len);
    unsigned n = raw_stripes ? raw_stripes : 1;
    uint64_t stripe_len = raw_stripe_len ? raw_stripe_len : 512;
    if (chunk_item_size + (uint64_t) n * stripe_size > c.size)
      return corrupt("Btrfs chunk at 0x%llx has %u stripes, room for %u", ull(c.start), n,
                     (unsigned) ((c.size - chunk_item_size) / stripe_size));
    vesk_dprintf("btrfs", "chunk 0x%llx+0x%llx (%d stripes (%d substripes) of %llx)\n",
                 ull(c.start), ull(length), raw_stripes, raw_sub, ull(raw_stripe_len));

    uint64_t type = vesk_le64(c.item + chunk_type);
    unsigned k = 0, copies = 1, parities = 0, parity_pos = 0;
    uint64_t offset, run;
    switch (type & ~(uint64_t) 7) {
    case 0: {
      vesk_dprintf("btrfs", "single\n");
      uint64_t s = length / n;
      if (s == 0)
        s = 512;
      uint64_t index = off / s;
      if (index >= n)
        return corrupt("Btrfs chunk at 0x%llx: stripe %llu of %u", ull(c.start), ull(index), n);
      k = (unsigned) index;
      offset = off % s;
      run = s - offset;
      break;
    }
    case profile_raid0: {
      vesk_dprintf("btrfs", "RAID0\n");
      uint64_t row = off / stripe_len, low = off % stripe_len;
      k = (unsigned) (row % n);
      offset = (row / n) * stripe_len + low;
      run = stripe_len - low;
      break;
    }
    case profile_raid1:
    case profile_dup:
    case profile_raid1c3:
    case profile_raid1c4: {
      copies = type & profile_raid1c4 ? 4 : type & profile_raid1c3 ? 3 : 2;
      vesk_dprintf("btrfs", "RAID1 (copies: %d)\n", copies);
      offset = off;
      run = length - off;
      break;
    }
    case profile_raid10: {
      unsigned s = raw_sub ? raw_sub : 1;
      unsigned groups = n / s ? n / s : 1;
      uint64_t row = off / stripe_len, low = off % stripe_len;
      k = (unsigned) (row % groups) * s;
      offset = (row / groups) * stripe_len + low;
      run = stripe_len - low;
      copies = s;
      break;
    }
    case profile_raid5:
    case profile_raid6: {
      parities = (type & profile_raid5) ? 1 : 2;
      vesk_dprintf("btrfs", parities == 1 ? "RAID5\n" : "RAID6\n");
      if (parities >= n)
        return vesk_error(vesk_err_fs_invalid, "invalid RAID5/6: nparities >= nstripes");
      uint64_t row = off / stripe_len, low = off % stripe_len;
      uint64_t data_stripes = n - parities;
      uint64_t high = row / data_stripes, d = row % data_stripes;
      k = (unsigned) ((high % n + d) % n);
      parity_pos = (unsigned) ((high % n + n - parities) % n);
      offset = high * stripe_len + low;
      run = stripe_len - low;
      // A rebuild holds the run twice or three times over.
      if (run > max_rebuild_run)
        run = max_rebuild_run;
      break;
    }
    default:
      vesk_dprintf("btrfs", "unsupported RAID\n");
      return vesk_error(vesk_err_unsupported, "unsupported RAID flags %llx", ull(type));
    }
    if (k + (uint64_t) copies > n)
      return corrupt("Btrfs chunk at 0x%llx: stripe %u of %u", ull(c.start), k + copies - 1, n);
    if (run == 0)
      return vesk_error(vesk_err_internal, "couldn't find the chunk descriptor");
    if (run > size)
      run = size;

    int err = vesk_err_success;
    char message[VESK_MAX_ERRMSG] = "";
    for (int pass = 0; pass < 2; pass++) {
      vesk_dprintf("btrfs", "chunk 0x%llx+0x%llx (%d stripes (%d substripes) of %llx)\n",
                   ull(c.start), ull(length), raw_stripes, raw_sub, ull(raw_stripe_len));
      vesk_dprintf("btrfs", "reading laddr 0x%llx\n", ull(addr));
      if (parities) {
        err = read_stripe(m, c, k, offset, run, buf);
        vesk_errno = vesk_err_success;
        if (err)
          err = rebuild_raid56(m, c, n, parities, k, parity_pos, offset, run, buf);
        if (err)
          vesk_strcpy(message, vesk_errmsg);
      } else {
        for (unsigned copy = 0; copy < copies; copy++) {
          err = read_stripe(m, c, k + copy, offset, run, buf);
          if (!err)
            break;
          if (vesk_errno)
            vesk_strcpy(message, vesk_errmsg);
          else
            vesk_strcpy(message, "couldn't find a necessary member device of multi-device "
                                 "filesystem");
          vesk_errno = vesk_err_success;
        }
      }
      vesk_errno = vesk_err_success;
      if (!err)
        break;
    }
    if (err)
      return vesk_error((vesk_err_code) err, "%s", message);
    addr += run;
    buf += run;
    size -= run;
  }
  return vesk_err_success;
}

// Trees -----------------------------------------------------------------

// A position in a tree: the nodes from the root down to a leaf, with the
// current item of each. Node buffers are kept for the next search.
struct tree_path {
  struct level {
    int index;  // -1: before the first item
    uint32_t count;
    uint8_t level;
  };
  level levels[max_levels] = {};
  uint8_t *nodes[max_levels] = {};
  unsigned depth = 0;
  // The last key handed out: iteration must go forward.
  key last = {};
  bool have_last = false;

  tree_path() = default;
  tree_path(const tree_path &) = delete;
  tree_path &operator=(const tree_path &) = delete;
  ~tree_path()
  {
    for (auto *n : nodes)
      vesk_free(n);
  }
  uint8_t *node_buffer(mount_ctx *m, unsigned d)
  {
    if (!nodes[d])
      nodes[d] = (uint8_t *) vesk_malloc(m->nodesize);
    return nodes[d];
  }
};

// Reads the node at addr and checks its header: its own address, the
// volume it belongs to, its level (`want_level`, or any for a root) and
// an item count that fits.
int read_node(mount_ctx *m, uint64_t addr, int want_level, uint8_t *node, int depth)
{
  if (read_logical(m, addr, node, m->nodesize, depth + 1))
    return vesk_errno;
  if (vesk_le64(node + hdr_bytenr) != addr) {
    vesk_dprintf("btrfs", "btrfs_header.bytenr is not equal node addr\n");
    return vesk_error(vesk_err_fs_invalid, "header bytenr is not equal node addr");
  }
  if (vesk_memcmp(node + hdr_fsid, m->node_fsid, 16) != 0) {
    vesk_dprintf("btrfs", "btrfs_header.uuid doesn't match sblock uuid\n");
    return vesk_error(vesk_err_fs_invalid, "header uuid doesn't match sblock uuid");
  }
  unsigned level = node[hdr_level];
  if (level >= max_levels)
    return corrupt("Btrfs node 0x%llx at level %u, the limit is %u", ull(addr), level,
                   max_levels - 1);
  // Each step goes exactly one level down, so every descent ends.
  if (want_level >= 0 && level != (unsigned) want_level)
    return corrupt("Btrfs node 0x%llx at level %u below a node of level %d", ull(addr), level,
                   want_level + 1);
  uint32_t count = vesk_le32(node + hdr_nritems);
  uint32_t room = (m->nodesize - hdr_size) / (level ? key_ptr_size : leaf_item_size);
  if (count > room)
    return corrupt("Btrfs node 0x%llx claims %u items, room for %u", ull(addr), count, room);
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
int leaf_data(mount_ctx *m, const uint8_t *node, unsigned i, const uint8_t **data, uint32_t *size)
{
  const uint8_t *item = node + hdr_size + i * leaf_item_size;
  uint32_t off = vesk_le32(item + key_size);
  uint32_t len = vesk_le32(item + key_size + 4);
  uint32_t room = m->nodesize - (uint32_t) hdr_size;
  if (off > room || len > room - off)
    return corrupt("Btrfs leaf 0x%llx: item %u data at %u+%u, the leaf holds %u",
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

// Finds the last item whose key is not above `want`. With none, *found is
// zero and *data null; the path then stands before the first item, so
// that next_item() gives it.
int tree_search(mount_ctx *m, const key &want, uint64_t root, tree_path &path, key *found,
                const uint8_t **data, uint32_t *size, int depth)
{
  if (depth > max_virtual_depth)
    return vesk_error(vesk_err_fs_invalid, "too deep btrfs virtual nesting");
  vesk_dprintf("btrfs", "retrieving %llx %x %llx\n", ull(want.objectid), want.type,
               ull(want.offset));
  path.depth = 0;
  path.have_last = false;
  *found = key{};
  *data = nullptr;
  *size = 0;
  uint64_t addr = root;
  int want_level = -1;
  for (unsigned d = 0; d < max_levels; d++) {
    uint8_t *node = path.node_buffer(m, d);
    if (!node)
      return vesk_errno;
    if (read_node(m, addr, want_level, node, depth))
      return vesk_errno;
    uint32_t count = vesk_le32(node + hdr_nritems);
    uint8_t level = node[hdr_level];
    int i = last_not_above(node, count, want);
    path.levels[d] = {i, count, level};
    path.depth = d + 1;
    if (level == 0) {
      vesk_dprintf("btrfs", "leaf (depth %u) %llx %x %llx\n", d, ull(want.objectid), want.type,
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
    vesk_dprintf("btrfs", "internal node (depth %u) %llx %x %llx\n", d, ull(want.objectid),
                 want.type, ull(want.offset));
    if (i < 0)
      return vesk_err_success;
    addr = child_addr(node, (unsigned) i);
    want_level = level - 1;
  }
  // Levels go down by one from at most 7: a leaf comes first.
  return corrupt("Btrfs tree at 0x%llx has no leaf", ull(root));
}

// The item after the path's current one: 1 with it, 0 at the end of the
// tree, or a negative error code. Keys must rise from item to item.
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
      return -corrupt("Btrfs tree deeper than %u levels", max_levels);
    auto &parent = path.levels[d - 1];
    uint64_t addr = child_addr(path.nodes[d - 1], (unsigned) parent.index);
    uint8_t *node = path.node_buffer(m, d);
    if (!node)
      return -vesk_errno;
    if (read_node(m, addr, parent.level - 1, node, 0))
      return -vesk_errno;
    uint32_t count = vesk_le32(node + hdr_nritems);
    // Only a root may be empty.
    if (count == 0)
      return -corrupt("Btrfs node 0x%llx below the root holds no items", ull(addr));
    path.levels[d] = {0, count, node[hdr_level]};
    path.depth = d + 1;
  }
  auto &leaf = path.levels[path.depth - 1];
  const uint8_t *node = path.nodes[path.depth - 1];
  if (leaf_data(m, node, (unsigned) leaf.index, data, size))
    return -vesk_errno;
  *found = node_key(node, (unsigned) leaf.index);
  if (path.have_last && compare(*found, path.last) <= 0)
    return -corrupt("Btrfs leaf 0x%llx: key %llu/%u/%llu does not follow %llu/%u/%llu",
                    ull(vesk_le64(node + hdr_bytenr)), ull(found->objectid), found->type,
                    ull(found->offset), ull(path.last.objectid), path.last.type,
                    ull(path.last.offset));
  path.last = *found;
  path.have_last = true;
  return 1;
}

// Checks one chunk entry: its stripes lie inside what holds it.
bool chunk_fits(const uint8_t *item, uint64_t room)
{
  if (room < chunk_item_size)
    return false;
  uint16_t n = vesk_le16(item + chunk_num_stripes);
  return chunk_item_size + (uint64_t) (n ? n : 1) * stripe_size <= room;
}

int find_chunk(mount_ctx *m, uint64_t addr, int depth, chunk_ref *out)
{
  const uint8_t *array = m->sb + sb_sys_chunks;
  size_t pos = 0;
  while (pos < sb_sys_chunks_len - key_size) {
    key k = read_key(array + pos);
    if (k.type != type_chunk_item)
      break;
    const uint8_t *item = array + pos + key_size;
    size_t room = sb_sys_chunks_len - pos - key_size;
    if (room < chunk_item_size)
      return corrupt("Btrfs system chunk at 0x%llx runs past the system chunk array",
                     ull(k.offset));
    uint16_t n = vesk_le16(item + chunk_num_stripes);
    size_t entry = chunk_item_size + (size_t) n * stripe_size;
    if (entry > room || !chunk_fits(item, room))
      return corrupt("Btrfs system chunk at 0x%llx runs past the system chunk array",
                     ull(k.offset));
    uint64_t length = vesk_le64(item + chunk_length);
    vesk_dprintf("btrfs", "%llx %llx \n", ull(k.offset), ull(length));
    if (addr >= k.offset && addr - k.offset < length) {
      *out = {k.offset, item, (uint32_t) entry};
      return vesk_err_success;
    }
    pos += key_size + entry;
  }
  for (auto &c : m->chunks)
    if (c.item && addr >= c.start && addr - c.start < c.length) {
      *out = {c.start, c.item, c.size};
      return vesk_err_success;
    }

  tree_path path;
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, key{first_chunk_tree_objectid, type_chunk_item, addr},
                  vesk_le64(m->sb + sb_chunk_root), path, &found, &data, &size, depth))
    return vesk_errno;
  if (!data || found.type != type_chunk_item || found.offset > addr)
    return vesk_error(vesk_err_fs_invalid, "couldn't find the chunk descriptor");
  if (!chunk_fits(data, size))
    return corrupt("Btrfs chunk item at 0x%llx of %u bytes is too short for its stripes",
                   ull(found.offset), size);
  auto *copy = (uint8_t *) vesk_malloc(size);
  if (!copy)
    return vesk_errno;
  vesk_memcpy(copy, data, size);
  cached_chunk &slot = m->chunks[m->next_chunk_slot];
  m->next_chunk_slot = (m->next_chunk_slot + 1) % chunk_cache_slots;
  vesk_free(slot.item);
  slot = {found.offset, vesk_le64(data + chunk_length), size, copy};
  *out = {slot.start, slot.item, slot.size};
  return vesk_err_success;
}

// Items of the file trees ----------------------------------------------

// The inode item of `ino` in `tree`, copied (inode_item_min bytes).
int read_inode(mount_ctx *m, uint64_t ino, uint64_t tree, uint8_t *out)
{
  tree_path path;
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, key{ino, type_inode_item, 0}, tree, path, &found, &data, &size, 0))
    return vesk_errno;
  if (!data || found.objectid != ino || found.type != type_inode_item)
    return vesk_error(vesk_err_fs_invalid, "inode not found");
  if (size < inode_item_min)
    return corrupt("Btrfs inode %llu: item of %u bytes, at least %u needed", ull(ino), size,
                   (unsigned) inode_item_min);
  vesk_memcpy(out, data, inode_item_min);
  return vesk_err_success;
}

// The root node of the tree that the root item with this key describes;
// error `missing` (with the message) when the root tree has none.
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
    return corrupt("Btrfs root item %llu of %u bytes, at least %u needed", ull(found.objectid),
                   size, (unsigned) root_item_min);
  *tree = vesk_le64(data + root_bytenr);
  return vesk_err_success;
}

// The top-level subvolume: its tree.
int fs_root(mount_ctx *m, uint64_t *tree)
{
  int err = read_root(m, key{fs_tree_objectid, type_root_item, 0}, true, tree);
  if (err == vesk_err_not_found)
    return vesk_error(vesk_err_fs_invalid, "no root");
  return err;
}

// One entry of a directory item.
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
      return corrupt("Btrfs directory entry head at %u of a %u-byte item", pos, size);
    const uint8_t *e = data + pos;
    uint32_t name_len = vesk_le16(e + dir_name_len);
    uint32_t data_len = vesk_le16(e + dir_data_len);
    uint32_t len = (uint32_t) dir_entry_head + name_len + data_len;
    if (len > size - pos)
      return corrupt("Btrfs directory entry at %u of %u bytes in a %u-byte item", pos, len,
                     size);
    dir_entry d{read_key(e + dir_location), e[dir_type], e + dir_entry_head,
                (uint16_t) name_len};
    if (f(d))
      return vesk_err_success;
    pos += len;
  }
  return vesk_err_success;
}

uint64_t name_hash(const char *name, size_t len)
{
  return (uint32_t) ~vesk_getcrc32c(1, name, (int32_t) len);
}

// File extents -------------------------------------------------------------

void drop_extent(mount_ctx *m)
{
  m->extent_valid = false;
}

// Loads the extent item that covers `pos`, or the hole that does.
int load_extent(mount_ctx *m, uint64_t ino, uint64_t tree, uint64_t pos)
{
  drop_extent(m);
  tree_path path;
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, key{ino, type_extent_data, pos}, tree, path, &found, &data, &size, 0))
    return vesk_errno;
  bool is_extent = data && found.objectid == ino && found.type == type_extent_data;
  uint64_t end = 0;
  if (is_extent) {
    if (size < fe_inline_data)
      return vesk_error(vesk_err_fs_invalid, "extent descriptor is too short");
    uint8_t type = data[fe_type];
    if (type == extent_regular || type == extent_prealloc) {
      if (size < fe_regular_size)
        return vesk_error(vesk_err_fs_invalid, "extent descriptor is too short");
      end = found.offset + vesk_le64(data + fe_num_bytes);
    } else {
      end = found.offset + vesk_le64(data + fe_ram_bytes);
    }
    if (end < found.offset)
      return corrupt("Btrfs extent of inode %llu at %llu runs past 2^64", ull(ino),
                     ull(found.offset));
    if (end > pos) {
      // Items lie inside their leaf: a node's worth holds any of them.
      if (!m->extent) {
        m->extent = (uint8_t *) vesk_malloc(m->nodesize);
        if (!m->extent)
          return vesk_errno;
      }
      vesk_memcpy(m->extent, data, size);
      m->extent_size = size;
      m->extent_start = found.offset;
      m->extent_end = end;
      m->extent_hole = false;
      m->extent_ino = ino;
      m->extent_tree = tree;
      m->extent_valid = true;
      vesk_dprintf("btrfs", "regular extent 0x%llx+0x%llx\n", ull(found.offset),
                   ull(vesk_le64(data + fe_ram_bytes)));
      return vesk_err_success;
    }
  }
  // Volumes without hole items leave gaps between extents: they read as
  // zeros up to the next extent of the file.
  if (!m->no_holes)
    return vesk_error(vesk_err_fs_invalid, "extent not found");
  uint64_t hole_end = UINT64_MAX;
  int r = next_item(m, path, &found, &data, &size);
  if (r < 0)
    return -r;
  if (r > 0 && found.objectid == ino && found.type == type_extent_data)
    hole_end = found.offset;
  m->extent_start = pos;
  m->extent_end = hole_end;
  m->extent_hole = true;
  m->extent_ino = ino;
  m->extent_tree = tree;
  m->extent_size = 0;
  m->extent_valid = true;
  return vesk_err_success;
}

void *zstd_alloc(void *, size_t size) { return vesk_malloc(size); }
void zstd_free(void *, void *block) { vesk_free(block); }

// Decoders: the whole of one compressed extent into `out` (room for
// max_compressed bytes). The count decoded, or -1; -1 with the error state
// clear means the data ended early or were not valid.
vesk_ssize_t decode_lzo(const uint8_t *in, uint64_t in_size, uint8_t *out)
{
  if (in_size < 4)
    return -1;
  uint32_t total = vesk_le32(in);
  if (total > in_size)
    return -1;
  uint64_t pos = 4, done = 0;
  while (pos < total && done < max_compressed) {
    // A length never straddles a page of the stream.
    if (lzo_page - pos % lzo_page < 4)
      pos += lzo_page - pos % lzo_page;
    if (pos >= total)
      break;
    if (total - pos < 4) {
      corrupt("LZO segment length at %llu past the %u-byte stream", ull(pos), total);
      return -1;
    }
    uint32_t len = vesk_le32(in + pos);
    pos += 4;
    if (len > lzo_max_segment) {
      corrupt("LZO segment of %u bytes, at most %u", len, lzo_max_segment);
      return -1;
    }
    if (len > total - pos) {
      corrupt("LZO segment of %u bytes at %llu past the %u-byte stream", len, ull(pos), total);
      return -1;
    }
    lzo_uint out_len = (lzo_uint) (max_compressed - done < lzo_page ? max_compressed - done
                                                                    : lzo_page);
    if (lzo1x_decompress_safe(in + pos, len, out + done, &out_len, nullptr) != LZO_E_OK)
      return -1;
    done += out_len;
    pos += len;
  }
  return (vesk_ssize_t) done;
}

vesk_ssize_t decode_zstd(mount_ctx *m, const uint8_t *in, uint64_t in_size, uint8_t *out)
{
  if (!m->zstd) {
    m->zstd = ZSTD_createDCtx_advanced(ZSTD_customMem{zstd_alloc, zstd_free, nullptr});
    if (!m->zstd) {
      vesk_error(vesk_err_nomem, "failed to create a zstd context");
      return -1;
    }
  }
  size_t frame = ZSTD_findFrameCompressedSize(in, in_size);
  if (ZSTD_isError(frame)) {
    vesk_error(vesk_err_decompress, "zstd data corrupted");
    return -1;
  }
  size_t n = ZSTD_decompressDCtx(m->zstd, out, max_compressed, in, frame);
  if (ZSTD_isError(n)) {
    vesk_error(vesk_err_decompress, "zstd data corrupted");
    return -1;
  }
  return (vesk_ssize_t) n;
}

vesk_ssize_t decode(mount_ctx *m, uint8_t kind, const uint8_t *in, uint64_t in_size)
{
  if (!m->decoded) {
    m->decoded = (uint8_t *) vesk_malloc(max_compressed);
    if (!m->decoded) {
      if (kind == compress_zstd)
        vesk_error(vesk_err_nomem, "failed allocate a zstd buffer");
      return -1;
    }
  }
  m->decoded_addr = 0;
  switch (kind) {
  case compress_zlib: return vesk_zlib_decompress(in, in_size, 0, m->decoded, max_compressed);
  case compress_lzo: return decode_lzo(in, in_size, m->decoded);
  default: return decode_zstd(m, in, in_size, m->decoded);
  }
}

// Copies `run` bytes from `skip` into the decoded extent.
int copy_decoded(mount_ctx *m, vesk_ssize_t count, uint64_t skip, uint64_t run, uint8_t *buf)
{
  if (count < 0 || skip > (uint64_t) count || run > (uint64_t) count - skip) {
    if (vesk_errno == vesk_err_success)
      vesk_error(vesk_err_decompress, "premature end of compressed");
    return vesk_errno;
  }
  vesk_memcpy(buf, m->decoded + skip, run);
  return vesk_err_success;
}

// Bytes pos to pos + len of the file `ino` in `tree`.
vesk_ssize_t read_extents(mount_ctx *m, uint64_t ino, uint64_t tree, uint64_t pos, void *out,
                          uint64_t len)
{
  auto *buf = (uint8_t *) out;
  uint64_t total = len;
  while (len > 0) {
    if (!m->extent_valid || m->extent_start > pos || m->extent_end <= pos || m->extent_ino != ino
        || m->extent_tree != tree) {
      if (load_extent(m, ino, tree, pos))
        return -1;
    }
    uint64_t run = m->extent_end - pos < len ? m->extent_end - pos : len;
    uint64_t off = pos - m->extent_start;
    if (m->extent_hole) {
      vesk_memset(buf, 0, run);
    } else {
      const uint8_t *item = m->extent;
      uint8_t compression = item[fe_compression];
      if (item[fe_encryption]) {
        vesk_error(vesk_err_unsupported, "encryption not supported");
        return -1;
      }
      if (compression > compress_zstd) {
        vesk_error(vesk_err_unsupported, "compression type 0x%x not supported", compression);
        return -1;
      }
      if (vesk_le16(item + fe_other_encoding)) {
        vesk_error(vesk_err_unsupported, "encoding not supported");
        return -1;
      }
      switch (item[fe_type]) {
      case extent_inline: {
        const uint8_t *stored = item + fe_inline_data;
        uint64_t stored_len = m->extent_size - fe_inline_data;
        if (compression == compress_none) {
          if (off > stored_len || run > stored_len - off) {
            corrupt("Btrfs inline extent of inode %llu holds %llu bytes, %llu wanted",
                    ull(ino), ull(stored_len), ull(off + run));
            return -1;
          }
          vesk_memcpy(buf, stored + off, run);
        } else if (copy_decoded(m, decode(m, compression, stored, stored_len), off, run, buf)) {
          return -1;
        }
        break;
      }
      case extent_regular: {
        uint64_t addr = vesk_le64(item + fe_disk_bytenr);
        uint64_t in_extent = vesk_le64(item + fe_offset);
        if (addr == 0) {
          vesk_memset(buf, 0, run);
          break;
        }
        if (compression == compress_none) {
          uint64_t at = addr + in_extent;
          if (at < addr || at + off < at) {
            corrupt("Btrfs extent of inode %llu at 0x%llx+0x%llx runs past 2^64", ull(ino),
                    ull(addr), ull(in_extent));
            return -1;
          }
          if (read_logical(m, at + off, buf, run, 0))
            return -1;
          break;
        }
        uint64_t stored_len = vesk_le64(item + fe_disk_num_bytes);
        if (stored_len > max_compressed) {
          corrupt("Btrfs compressed extent of %llu bytes, at most %llu", ull(stored_len),
                  ull(max_compressed));
          return -1;
        }
        if (in_extent > max_compressed || off > max_compressed) {
          vesk_error(vesk_err_decompress, "premature end of compressed");
          return -1;
        }
        if (m->decoded_addr != addr || m->decoded_kind != compression) {
          if (!m->stored) {
            m->stored = (uint8_t *) vesk_malloc(max_compressed);
            if (!m->stored)
              return -1;
          }
          if (read_logical(m, addr, m->stored, stored_len, 0))
            return -1;
          vesk_ssize_t count = decode(m, compression, m->stored, stored_len);
          if (count < 0) {
            if (vesk_errno == vesk_err_success)
              vesk_error(vesk_err_decompress, "premature end of compressed");
            return -1;
          }
          m->decoded_addr = addr;
          m->decoded_kind = compression;
          m->decoded_size = (uint64_t) count;
        }
        if (copy_decoded(m, (vesk_ssize_t) m->decoded_size, in_extent + off, run, buf))
          return -1;
        break;
      }
      case extent_prealloc:
        // Allocated, never written: zeros.
        vesk_memset(buf, 0, run);
        break;
      default:
        vesk_error(vesk_err_unsupported, "unsupported extent type 0x%x", item[fe_type]);
        return -1;
      }
    }
    buf += run;
    pos += run;
    len -= run;
  }
  return (vesk_ssize_t) total;
}

// Paths ---------------------------------------------------------------------

// Where a walk stands: a directory (its inode and tree) or, last, the
// entry found.
struct position {
  uint64_t ino;
  uint64_t tree;
  uint8_t type;
};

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

// Looks a name up in a directory: the entry, or error 5 with the whole
// path in the message.
int lookup(mount_ctx *m, const position &dir, const char *name, size_t len, const char *path,
           dir_entry *out)
{
  tree_path tp;
  key want{dir.ino, type_dir_item, name_hash(name, len)};
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m, want, dir.tree, tp, &found, &data, &size, 0))
    return vesk_errno;
  bool hit = false;
  if (data && same_key(found, want)) {
    if (each_dir_entry(data, size, [&](const dir_entry &e) {
          if (e.name_len == len && vesk_memcmp(e.name, name, len) == 0) {
            *out = e;
            hit = true;
          }
          return hit;
        }))
      return vesk_errno;
  }
  if (!hit)
    return vesk_error(vesk_err_not_found, "file `%s' not found", path);
  return vesk_err_success;
}

// Resolves an absolute path from the top-level subvolume, following
// symbolic links (a relative target from the directory holding the link,
// an absolute one from the top level).
int walk(mount_ctx *m, const char *path, position *out)
{
  uint64_t top_tree;
  if (fs_root(m, &top_tree))
    return vesk_errno;
  const position top{first_free_objectid, top_tree, ft_dir};
  dir_stack dirs;
  if (!dirs.push(top))
    return vesk_errno;
  position cur = top;
  vesk_unique_ptr<char> text(vesk_strdup(path));
  if (!text)
    return vesk_errno;
  const char *p = text.get();
  int links = 0;
  for (;;) {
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
    if (len == 1 && p[0] == '.') {
      p = end;
      continue;
    }
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      if (dirs.count > 1)
        dirs.count--;
      cur = dirs.entries[dirs.count - 1];
      p = end;
      continue;
    }
    dir_entry e;
    if (lookup(m, cur, p, len, path, &e))
      return vesk_errno;
    const char *rest = end;
    while (*rest == '/')
      rest++;
    bool more = *rest != '\0';

    if (e.type == ft_symlink) {
      if (++links >= max_symlinks)
        return vesk_error(vesk_err_link_depth, "too deep nesting of symlinks");
      uint8_t inode[inode_item_min];
      if (read_inode(m, e.location.objectid, cur.tree, inode))
        return vesk_errno;
      uint64_t size = vesk_le64(inode + inode_size_field);
      if (size > max_symlink)
        return corrupt("Btrfs symbolic link %llu of %llu bytes, at most %llu",
                       ull(e.location.objectid), ull(size), ull(max_symlink));
      size_t rest_len = vesk_strlen(end);
      vesk_unique_ptr<char> next((char *) vesk_malloc((size_t) size + rest_len + 1));
      if (!next)
        return vesk_errno;
      if (read_extents(m, e.location.objectid, cur.tree, 0, next.get(), size)
          != (vesk_ssize_t) size)
        return vesk_errno;
      vesk_memcpy(next.get() + size, end, rest_len + 1);
      text = std::move(next);
      p = text.get();
      if (*p == '/') {
        dirs.count = 1;
        cur = top;
      }
      continue;
    }

    position found{0, cur.tree, e.type};
    switch (e.location.type) {
    case type_inode_item:
      if (more && e.type == ft_regular)
        return vesk_error(vesk_err_not_found, "file `%s' not found", path);
      found.ino = e.location.objectid;
      break;
    case type_root_item: {
      int err = read_root(m, e.location, false, &found.tree);
      if (err == vesk_err_not_found)
        return vesk_error(vesk_err_not_found, "file `%s' not found", path);
      if (err)
        return err;
      found.ino = first_free_objectid;
      break;
    }
    default:
      return vesk_error(vesk_err_fs_invalid, "unrecognised object type 0x%x", e.location.type);
    }
    cur = found;
    if (cur.type == ft_dir && !dirs.push(cur))
      return vesk_errno;
    p = end;
  }
  *out = cur;
  return vesk_err_success;
}

// Operations ----------------------------------------------------------------

// The modification time an entry lists: its inode's, or for a subvolume
// that of the subvolume's top directory.
bool entry_mtime(mount_ctx *m, const dir_entry &e, uint64_t tree, int64_t *mtime)
{
  uint8_t inode[inode_item_min];
  uint64_t ino = e.location.objectid;
  if (e.location.type == type_root_item) {
    if (read_root(m, e.location, false, &tree)) {
      vesk_errno = vesk_err_success;
      return false;
    }
    ino = first_free_objectid;
  } else if (e.location.type != type_inode_item) {
    return false;
  }
  if (read_inode(m, ino, tree, inode)) {
    vesk_errno = vesk_err_success;
    return false;
  }
  *mtime = (int64_t) vesk_le64(inode + inode_mtime);
  return true;
}

int btrfs_dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
              void *hook_data)
{
  mount_ptr m(mount(device));
  if (!m)
    return vesk_errno;
  position dir;
  if (walk(m.get(), path, &dir))
    return vesk_errno;
  if (dir.type != ft_dir)
    return vesk_error(vesk_err_wrong_type, "not a directory");
  vesk_unique_ptr<char> name((char *) vesk_malloc(m->nodesize + 1));
  if (!name)
    return vesk_errno;
  tree_path tp;
  key found;
  const uint8_t *data;
  uint32_t size;
  if (tree_search(m.get(), key{dir.ino, type_dir_item, 0}, dir.tree, tp, &found, &data, &size, 0))
    return vesk_errno;
  if (!data || found.objectid != dir.ino || found.type != type_dir_item) {
    int r = next_item(m.get(), tp, &found, &data, &size);
    if (r <= 0)
      return r < 0 ? -r : vesk_err_success;
  }
  bool stopped = false;
  while (found.objectid == dir.ino && found.type == type_dir_item) {
    // The item's bytes stay in the path's leaf while its entries are
    // listed: reading their inodes uses paths of their own.
    if (each_dir_entry(data, size, [&](const dir_entry &e) {
          struct vesk_dir_entry_info info = {};
          int64_t mtime;
          if (entry_mtime(m.get(), e, dir.tree, &mtime)) {
            info.has_mtime = 1;
            info.mtime = mtime;
          }
          info.is_dir = e.type == ft_dir;
          vesk_memcpy(name.get(), e.name, e.name_len);
          name.get()[e.name_len] = '\0';
          stopped = hook(name.get(), &info, hook_data) != 0;
          return stopped;
        }))
      return vesk_errno;
    if (stopped)
      break;
    int r = next_item(m.get(), tp, &found, &data, &size);
    if (r < 0)
      return -r;
    if (r == 0)
      break;
  }
  return vesk_err_success;
}

int btrfs_open(struct vesk_file *file, const char *path)
{
  mount_ptr m(mount(file->device));
  if (!m)
    return vesk_errno;
  position pos;
  if (walk(m.get(), path, &pos))
    return vesk_errno;
  if (pos.type != ft_regular)
    return vesk_error(vesk_err_wrong_type, "not a regular file");
  uint8_t inode[inode_item_min];
  if (read_inode(m.get(), pos.ino, pos.tree, inode))
    return vesk_errno;
  m->ino = pos.ino;
  m->tree = pos.tree;
  file->size = vesk_le64(inode + inode_size_field);
  file->data = m.release();
  return vesk_err_success;
}

vesk_ssize_t btrfs_read(struct vesk_file *file, char *buf, size_t len)
{
  auto *m = (mount_ctx *) file->data;
  return read_extents(m, m->ino, m->tree, file->offset, buf, len);
}

int btrfs_close(struct vesk_file *file)
{
  unmount((mount_ctx *) file->data);
  file->data = nullptr;
  return vesk_err_success;
}

int btrfs_label(struct vesk_device *device, char **label)
{
  *label = nullptr;
  mount_ptr m(mount(device));
  if (!m)
    return vesk_errno;
  *label = vesk_strndup((const char *) m->sb + sb_label, sb_label_len);
  return vesk_errno;
}

int btrfs_uuid(struct vesk_device *device, char **uuid)
{
  *uuid = nullptr;
  mount_ptr m(mount(device));
  if (!m)
    return vesk_errno;
  const uint8_t *u = m->sb + sb_fsid;
  *uuid = vesk_xasprintf("%04x%04x-%04x-%04x-%04x-%04x%04x%04x", vesk_be16(u), vesk_be16(u + 2),
                         vesk_be16(u + 4), vesk_be16(u + 6), vesk_be16(u + 8), vesk_be16(u + 10),
                         vesk_be16(u + 12), vesk_be16(u + 14));
  return vesk_errno;
}

// The sectors between the boot sector and the first superblock copy.
int btrfs_embed(struct vesk_device *device, unsigned *nsectors, unsigned max_nsectors,
                enum vesk_embed_type embed_type, vesk_disk_addr_t **sectors)
{
  constexpr unsigned room = 127;
  mount_ptr m(mount(device));
  if (!m)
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

struct vesk_fs btrfs_fs = {
  nullptr, nullptr, "btrfs", btrfs_dir, btrfs_open, btrfs_read, btrfs_close,
  btrfs_label, btrfs_uuid, nullptr, btrfs_embed, 1, 0,
};

}  // namespace

extern "C" VESK_EXPORT void vesk_btrfs_init(void)
{
  lzo_init();
  vesk_fs_register(&btrfs_fs);
}

extern "C" VESK_EXPORT void vesk_btrfs_fini(void)
{
  vesk_fs_unregister(&btrfs_fs);
}
