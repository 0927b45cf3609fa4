// UDF (ECMA-167 as profiled by OSTA), read only: the anchor and the main
// volume descriptor sequence give the partitions and the file set; files are
// file entries or extended file entries whose allocation descriptors (short
// or long, continued in allocation extent descriptors) map their data, or
// hold the data themselves. Only partition maps of type 1 are read (no
// virtual, sparable or metadata partitions). The operations are the
// driver shell's over the shared path walk; a name is looked up from where
// the last lookup in its directory ended. Nothing is kept between
// operations.
#include <vesk/byteorder.h>
#include <vesk/charset.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/udf.h>

#include "chain_guard.h"
#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "lookup_hint.h"
#include "text.h"
#include "../lib/calendar.h"

#include <cstddef>

namespace {

using namespace vesk_fs_internal;

// Descriptor tag.
constexpr size_t tag_ident = 0;
constexpr size_t tag_location = 12;
constexpr size_t tag_size = 16;

constexpr uint16_t tag_pvd = 1;
constexpr uint16_t tag_anchor = 2;
constexpr uint16_t tag_pd = 5;
constexpr uint16_t tag_lvd = 6;
constexpr uint16_t tag_terminator = 8;
constexpr uint16_t tag_fsd = 256;
constexpr uint16_t tag_fid = 257;
constexpr uint16_t tag_aed = 258;
constexpr uint16_t tag_fe = 261;
constexpr uint16_t tag_efe = 266;

// Anchor volume descriptor pointer: the main sequence's extent.
constexpr size_t anchor_seq_length = 16;
constexpr size_t anchor_seq_start = 20;
constexpr size_t anchor_size = 24;

// Primary volume descriptor.
constexpr size_t pvd_volume_set_id = 72;
constexpr size_t pvd_size = 512;
static_assert(pvd_volume_set_id + 128 <= pvd_size);

// Partition descriptor.
constexpr size_t pd_number = 22;
constexpr size_t pd_start = 188;
constexpr size_t pd_length = 192;
constexpr size_t pd_size = 196;
static_assert(pd_length + 4 == pd_size);
constexpr unsigned max_pds = 2;

// Logical volume descriptor.
constexpr size_t lvd_volume_id = 84;
constexpr size_t lvd_block_size = 212;
constexpr size_t lvd_fsd = 248;
constexpr size_t lvd_map_count = 268;
constexpr size_t lvd_maps = 440;
constexpr size_t lvd_size = 2048;
// A type 1 partition map: type, length, volume sequence number, partition
// number.
constexpr size_t map_type = 0;
constexpr size_t map_length = 1;
constexpr size_t map_partition = 4;
constexpr size_t map1_size = 6;
constexpr unsigned max_maps = 6;
// Six maps of at most 255 bytes each end inside the descriptor's copy.
static_assert(lvd_maps + (max_maps - 1) * 255 + map1_size <= lvd_size);

// File set descriptor.
constexpr size_t fsd_root_icb = 400;
constexpr size_t fsd_size = 480;

// Long allocation descriptor (also the address of an ICB).
constexpr size_t lad_length = 0;
constexpr size_t lad_block = 4;
constexpr size_t lad_partition = 8;
constexpr size_t lad_size = 16;
constexpr size_t sad_size = 8;

// File entry and extended file entry.
constexpr size_t fe_file_type = 27;
constexpr size_t fe_icb_flags = 34;
constexpr size_t fe_info_length = 56;
constexpr size_t fe_mtime = 84;
constexpr size_t fe_ea_length = 168;
constexpr size_t fe_ad_length = 172;
constexpr size_t fe_area = 176;
constexpr size_t efe_mtime = 92;
constexpr size_t efe_ea_length = 208;
constexpr size_t efe_ad_length = 212;
constexpr size_t efe_area = 216;
constexpr uint8_t file_type_symlink = 12;
// Block and character devices, FIFOs and sockets (ECMA-167 4/14.6.6).
constexpr uint8_t file_type_blockdev = 6;
constexpr uint8_t file_type_chardev = 7;
constexpr uint8_t file_type_fifo = 9;
constexpr uint8_t file_type_socket = 10;

enum ad_kind { ad_short = 0, ad_long = 1, ad_extended = 2, ad_in_entry = 3 };

// Extent types: the top two bits of an allocation descriptor's length.
constexpr unsigned ext_recorded = 0;
constexpr unsigned ext_continued = 3;
constexpr uint32_t ext_length_mask = 0x3FFFFFFF;

// File identifier descriptor.
constexpr size_t fid_characteristics = 18;
constexpr size_t fid_name_length = 19;
constexpr size_t fid_icb = 20;
constexpr size_t fid_iu_length = 36;
constexpr size_t fid_head = 38;
constexpr uint8_t fid_dir = 0x02;
constexpr uint8_t fid_deleted = 0x04;
constexpr uint8_t fid_parent = 0x08;

// Allocation extent descriptor.
constexpr size_t aed_length = 20;
constexpr size_t aed_head = 24;

// The recognition sequence begins at byte 32768. Real ones hold a handful
// of descriptors (an ISO 9660 set, then BEA01, NSR0x, TEA01).
constexpr unsigned max_recognition_descriptors = 256;
// The main descriptor sequence is read to its terminator or to the end of
// its extent: at least the 16 blocks every writer gives it, at most this.
constexpr uint32_t min_sequence_blocks = 16;
constexpr uint32_t max_sequence_blocks = 4096;
// Continuation blocks of one file's descriptors, followed before the chain
// is taken for damage.
constexpr unsigned max_aed_chain = 65536;
// A symbolic link is a list of path components, each with a header of its
// own (a target of the usual 4096 bytes may take twice that and more);
// longer ones are damage and must not size an allocation.
constexpr uint64_t max_symlink = 65536;

struct vesk_dl *my_mod;

struct volume {
  struct vesk_disk *disk;
  uint8_t pvd[pvd_size];
  uint8_t lvd[lvd_size];
  uint8_t pd[max_pds][pd_size];
  unsigned pd_count;
  // Partition number of each type 1 map, then the index of its partition
  // descriptor.
  uint16_t map_pd[max_maps];
  unsigned map_count;
  uint8_t root_icb[lad_size];
  unsigned lbshift;  // blocks of 2^(9 + lbshift) bytes
  struct node *root;  // read by the first path walk

  uint32_t block_size() const { return 512u << lbshift; }
};

// A file entry or extended file entry: the node header, then one logical
// block (the allocation is one piece, so the path walk frees it whole).
struct node {
  volume *vol;
  uint16_t partition;
  uint64_t block;  // where the entry lies, for messages
};

uint8_t *entry_of(node *n) { return (uint8_t *) (n + 1); }
const uint8_t *entry_of(const node *n) { return (const uint8_t *) (n + 1); }

int not_udf() { return vesk_corrupt("not an UDF filesystem"); }

int read_blocks(volume *v, uint64_t block, size_t len, void *buf)
{
  return vesk_disk_read(v->disk, block << v->lbshift, 0, len, buf);
}

// Block b of partition reference p as a block of the device. Every address
// of the volume passes here, so none leads outside its partition.
int translate(volume *v, uint16_t p, uint64_t b, uint64_t *out)
{
  if (p >= v->map_count)
    return vesk_corrupt("invalid part ref");
  const uint8_t *pd = v->pd[v->map_pd[p]];
  uint32_t length = vesk_le32(pd + pd_length);
  if (b >= length)
    return vesk_corrupt("UDF block %llu beyond partition %u of %u blocks", (unsigned long long) b,
                   (unsigned) p, length);
  *out = vesk_le32(pd + pd_start) + b;
  return vesk_err_success;
}

// What a node's entry holds, its lengths already checked against the block.
struct entry_view {
  bool extended;
  unsigned kind;  // enum ad_kind
  uint64_t size;
  size_t area;      // offset of the descriptors (or the data) in the block
  uint32_t area_len;
};

entry_view view(const node *n)
{
  const uint8_t *e = entry_of(n);
  entry_view r;
  r.extended = vesk_le16(e + tag_ident) == tag_efe;
  r.kind = vesk_le16(e + fe_icb_flags) & 7;
  r.size = vesk_le64(e + fe_info_length);
  uint32_t ea = vesk_le32(e + (r.extended ? efe_ea_length : fe_ea_length));
  r.area = (r.extended ? efe_area : fe_area) + ea;
  r.area_len = vesk_le32(e + (r.extended ? efe_ad_length : fe_ad_length));
  return r;
}

// Reads the entry that the ICB address (a long allocation descriptor)
// names into a new node.
node *read_node(volume *v, const uint8_t *icb)
{
  uint16_t p = vesk_le16(icb + lad_partition);
  uint64_t block = 0;
  if (translate(v, p, vesk_le32(icb + lad_block), &block))
    return nullptr;
  const uint32_t bs = v->block_size();
  vesk_unique_ptr<node> n((node *) vesk_malloc(sizeof(node) + bs));
  if (!n)
    return nullptr;
  n->vol = v;
  n->partition = p;
  n->block = block;
  uint8_t *e = entry_of(n.get());
  if (read_blocks(v, block, bs, e))
    return nullptr;
  uint16_t tag = vesk_le16(e + tag_ident);
  if (tag != tag_fe && tag != tag_efe) {
    vesk_corrupt("invalid fe/efe descriptor");
    return nullptr;
  }
  const bool extended = tag == tag_efe;
  uint64_t ea = vesk_le32(e + (extended ? efe_ea_length : fe_ea_length));
  uint64_t ad = vesk_le32(e + (extended ? efe_ad_length : fe_ad_length));
  if ((extended ? efe_area : fe_area) + ea + ad > bs) {
    vesk_corrupt("UDF file entry at block %llu: %llu bytes of attributes and %llu of descriptors "
            "in a block of %u",
            (unsigned long long) block, (unsigned long long) ea, (unsigned long long) ad, bs);
    return nullptr;
  }
  return n.release();
}

node *copy_node(const node *n)
{
  size_t bytes = sizeof(node) + n->vol->block_size();
  auto *c = (node *) vesk_malloc(bytes);
  if (c)
    vesk_memcpy(c, n, bytes);
  return c;
}

bool same_ident(const uint8_t *p, const char *id) { return vesk_memcmp(p, id, 5) == 0; }

// Reads the recognition sequence from byte 32768, in steps of 2048 bytes
// (a block at least), to its "NSR02" or "NSR03".
int check_recognition(volume *v)
{
  const unsigned bits = 9 + v->lbshift;
  uint64_t block = (32767u >> bits) + 1;
  const uint64_t step = (2047u >> bits) + 1;
  for (unsigned n = 0; n < max_recognition_descriptors; n++, block += step) {
    uint8_t d[7];
    if (read_blocks(v, block, sizeof d, d))
      break;
    const uint8_t *id = d + 1;
    if (same_ident(id, "NSR02") || same_ident(id, "NSR03"))
      return vesk_err_success;
    if (!same_ident(id, "BEA01") && !same_ident(id, "BOOT2") && !same_ident(id, "CD001")
        && !same_ident(id, "CDW02") && !same_ident(id, "TEA01"))
      break;
  }
  return not_udf();
}

// The partition maps of the logical volume descriptor just read.
int take_maps(volume *v)
{
  uint32_t count = vesk_le32(v->lvd + lvd_map_count);
  if ((uint64_t) v->map_count + count > max_maps)
    return vesk_corrupt("too many partition maps");
  size_t at = lvd_maps;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *m = v->lvd + at;
    if (m[map_type] != 1) {
      // Virtual, sparable and metadata partitions use maps of type 2.
      vesk_dprintf("udf", "partition map %u of type %u\n", i, m[map_type]);
      return vesk_corrupt("partmap type not supported");
    }
    // A shorter map would be read again in place of the next one.
    if (m[map_length] < map1_size)
      return vesk_corrupt("UDF partition map %u of %u bytes", i, m[map_length]);
    v->map_pd[v->map_count++] = vesk_le16(m + map_partition);
    at += m[map_length];
  }
  return vesk_err_success;
}

// Reads one descriptor of the main sequence; *end at its terminator.
int take_descriptor(volume *v, uint64_t block, bool *lvd_seen, bool *end)
{
  uint8_t tag[tag_size];
  if (read_blocks(v, block, sizeof tag, tag))
    return not_udf();
  uint16_t id = vesk_le16(tag + tag_ident);
  *end = id == tag_terminator;
  if (id > tag_terminator)
    return vesk_corrupt("invalid tag ident");
  if (id == tag_pvd)
    return read_blocks(v, block, pvd_size, v->pvd) ? not_udf() : vesk_err_success;
  if (id == tag_pd) {
    if (v->pd_count == max_pds)
      return vesk_corrupt("too many PDs");
    if (read_blocks(v, block, pd_size, v->pd[v->pd_count]))
      return not_udf();
    v->pd_count++;
  } else if (id == tag_lvd) {
    if (read_blocks(v, block, lvd_size, v->lvd))
      return not_udf();
    *lvd_seen = true;
    return take_maps(v);
  }
  return vesk_err_success;
}

// Reads the main volume descriptor sequence to its terminator or the end
// of its extent, and ties each partition map to its partition descriptor.
int read_sequence(volume *v, uint32_t seq_start, uint32_t seq_length)
{
  const uint32_t bs = v->block_size();
  uint32_t blocks = (uint32_t) (((uint64_t) seq_length + bs - 1) >> (9 + v->lbshift));
  if (blocks < min_sequence_blocks)
    blocks = min_sequence_blocks;
  if (blocks > max_sequence_blocks)
    blocks = max_sequence_blocks;
  bool lvd_seen = false, end = false;
  for (uint64_t block = seq_start; block < (uint64_t) seq_start + blocks && !end; block++)
    if (take_descriptor(v, block, &lvd_seen, &end))
      return vesk_errno;
  // The extent arithmetic and the path walk's reads use one block size.
  if (lvd_seen && vesk_le32(v->lvd + lvd_block_size) != bs)
    return vesk_corrupt("UDF logical block size %u, anchor found with blocks of %u",
                        vesk_le32(v->lvd + lvd_block_size), bs);
  for (unsigned m = 0; m < v->map_count; m++) {
    unsigned i = 0;
    while (i < v->pd_count && vesk_le16(v->pd[i] + pd_number) != v->map_pd[m])
      i++;
    if (i == v->pd_count)
      return vesk_corrupt("can't find PD");
    v->map_pd[m] = (uint16_t) i;
  }
  return vesk_err_success;
}

// The file set descriptor the logical volume names: the root's ICB.
int read_file_set(volume *v)
{
  uint64_t block = 0;
  if (translate(v, vesk_le16(v->lvd + lvd_fsd + lad_partition),
                vesk_le32(v->lvd + lvd_fsd + lad_block), &block))
    return vesk_errno;
  uint8_t fsd[fsd_size];
  if (read_blocks(v, block, sizeof fsd, fsd))
    return not_udf();
  if (vesk_le16(fsd + tag_ident) != tag_fsd)
    return vesk_corrupt("invalid fileset descriptor");
  vesk_memcpy(v->root_icb, fsd + fsd_root_icb, lad_size);
  return vesk_err_success;
}

// The volume an anchor found with blocks of 2^(9 + shift) bytes names.
volume *mount_at(struct vesk_disk *disk, unsigned shift, uint32_t seq_start, uint32_t seq_length)
{
  vesk_unique_ptr<volume> v((volume *) vesk_zalloc(sizeof(volume)));
  if (!v)
    return nullptr;
  v->disk = disk;
  v->lbshift = shift;
  if (check_recognition(v.get()))
    return nullptr;
  vesk_fs_recognised();
  if (read_sequence(v.get(), seq_start, seq_length) || read_file_set(v.get()))
    return nullptr;
  return v.release();
}

// Where the anchor that names the main sequence lies, with blocks of
// 2^(9 + shift) bytes: at block 256 or 512. *found false when neither
// holds one; a read error is returned.
int find_anchor(struct vesk_disk *disk, unsigned shift, uint8_t *a, bool *found)
{
  *found = false;
  for (uint32_t anchor : {256u, 512u}) {
    if (vesk_disk_read(disk, (uint64_t) anchor << shift, 0, anchor_size, a))
      return vesk_errno;
    if (vesk_le16(a + tag_ident) == tag_anchor && vesk_le32(a + tag_location) == anchor
        && vesk_le32(a + anchor_seq_start) != 0) {
      *found = true;
      return vesk_err_success;
    }
  }
  return vesk_err_success;
}

// Looks for the anchor with each block size in turn. A disc may hold
// anchors for two block sizes (one of them left from an earlier format):
// when the volume an anchor names cannot be read, the next block size is
// tried, and only when none reads is the first failure reported.
volume *mount_volume(struct vesk_disk *disk)
{
  int first_err = vesk_err_success;
  char first_msg[VESK_MAX_ERRMSG];
  for (unsigned shift = 0; shift <= 3; shift++) {
    uint8_t a[anchor_size];
    bool found;
    if (find_anchor(disk, shift, a, &found))
      break;
    if (!found)
      continue;
    volume *v = mount_at(disk, shift, vesk_le32(a + anchor_seq_start),
                         vesk_le32(a + anchor_seq_length));
    if (v) {
      vesk_errno = vesk_err_success;
      return v;
    }
    if (vesk_errno == vesk_err_nomem)
      return nullptr;
    vesk_dprintf("udf", "anchor with blocks of %u: %s\n", 512u << shift, vesk_errmsg);
    if (!first_err) {
      first_err = vesk_errno ? vesk_errno : vesk_err_fs_invalid;
      vesk_strcpy(first_msg, vesk_errmsg);
    }
  }
  if (first_err)
    vesk_error((vesk_err_code) first_err, "%s", first_msg);
  else
    not_udf();
  return nullptr;
}

// File block i of the node as a block of the device; 0 for a hole or past
// the last extent (errors are left in vesk_errno).
// The disk block of file block i, and in *run how many blocks from i on its
// extent continues (recorded: one after another on disk; otherwise zeros).
vesk_disk_addr_t get_run(vesk_fshelp_node_t fnode, vesk_disk_addr_t i, vesk_disk_addr_t *run)
{
  node *n = (node *) fnode;
  *run = 1;
  volume *v = n->vol;
  const uint8_t *e = entry_of(n);
  uint16_t tag = vesk_le16(e + tag_ident);
  if (tag != tag_fe && tag != tag_efe) {
    vesk_corrupt("invalid file entry");
    return 0;
  }
  entry_view ev = view(n);
  const unsigned bits = 9 + v->lbshift;
  const uint32_t bs = v->block_size();
  uint64_t pos = i << bits;
  const size_t ad_size = ev.kind == ad_long ? lad_size : sad_size;
  const uint8_t *ad = e + ev.area;
  uint32_t left = ev.area_len;
  vesk_unique_ptr<uint8_t> aed;
  // A chain that comes back to a block it left would be followed for ever.
  chain_guard chain(max_aed_chain);
  while (left >= ad_size) {
    uint32_t raw = vesk_le32(ad + lad_length);
    unsigned type = raw >> 30;
    uint32_t length = raw & ext_length_mask;
    uint32_t start = vesk_le32(ad + 4);
    uint16_t p = ev.kind == ad_long ? vesk_le16(ad + lad_partition) : n->partition;
    if (type == ext_continued) {
      uint64_t block = 0;
      if (translate(v, p, start, &block))
        return 0;
      if (!chain.next(block)) {
        if (chain.over_cap())
          vesk_corrupt_value("blocks", chain.taken, max_aed_chain,
                             "UDF file entry at block %llu: descriptor chain too long",
                             (unsigned long long) n->block);
        else
          vesk_corrupt("UDF file entry at block %llu: descriptor chain returns to block %llu",
                       (unsigned long long) n->block, (unsigned long long) block);
        return 0;
      }
      if (!aed) {
        aed.reset((uint8_t *) vesk_malloc(bs));
        if (!aed)
          return 0;
      }
      if (read_blocks(v, block, bs, aed.get()))
        return 0;
      if (vesk_le16(aed.get() + tag_ident) != tag_aed) {
        vesk_corrupt("invalid aed tag");
        return 0;
      }
      left = vesk_le32(aed.get() + aed_length);
      if (left > bs - aed_head) {
        vesk_corrupt("UDF allocation extent at block %llu holds %u bytes of descriptors",
                (unsigned long long) block, left);
        return 0;
      }
      ad = aed.get() + aed_head;
      continue;
    }
    if (pos < length) {
      uint64_t rest = ((length - 1) >> bits) - (pos >> bits) + 1;
      if (type != ext_recorded) {
        *run = rest;
        return 0;
      }
      // The whole extent lies in its partition, not only the block asked.
      uint64_t last = 0;
      if (translate(v, p, (uint64_t) start + ((length - 1) >> bits), &last))
        return 0;
      uint64_t block = last - ((length - 1) >> bits) + (pos >> bits);
      // Block 0 reads as a hole, and only that one block of the extent.
      if (block != 0)
        *run = rest;
      return block;
    }
    pos -= length;
    ad += ad_size;
    left -= (uint32_t) ad_size;
  }
  return 0;
}

// Reads len bytes at pos of the node's data; the count, or -1.
vesk_ssize_t read_data(node *n, uint64_t pos, uint64_t len, void *buf,
                       vesk_disk_read_hook_t notify = nullptr, void *notify_data = nullptr)
{
  entry_view ev = view(n);
  if (ev.kind == ad_extended) {
    vesk_corrupt("invalid extent type");
    return -1;
  }
  if (ev.kind == ad_in_entry) {
    if (pos > ev.size) {
      vesk_error(vesk_err_range, "attempt to read past the end of file");
      return -1;
    }
    if (len > ev.size - pos)
      len = ev.size - pos;
    if (pos + len > ev.area_len) {
      vesk_corrupt("UDF file entry at block %llu keeps %u bytes of a file of %llu",
              (unsigned long long) n->block, ev.area_len, (unsigned long long) ev.size);
      return -1;
    }
    vesk_memcpy(buf, entry_of(n) + ev.area + pos, (size_t) len);
    return (vesk_ssize_t) len;
  }
  return vesk_fshelp_read_file_runs(n->vol->disk, (vesk_fshelp_node_t) n, notify, notify_data,
                                    (vesk_off_t) pos, (vesk_off_t) len, (char *) buf, get_run,
                                    (vesk_off_t) ev.size, (int) n->vol->lbshift, 0);
}

// A d-string or identifier of len bytes (the compression byte first) as a
// new UTF-8 text; null without an error for an empty or unknown encoding.
char *decode_dstring(const uint8_t *raw, size_t len)
{
  if (len == 0 || (raw[0] != 8 && raw[0] != 16))
    return nullptr;
  // Compression 8 keeps the low byte of each unit: the first 256 code
  // points, as Latin-1 has them.
  if (raw[0] == 8)
    return latin1_text(raw + 1, len - 1);
  return utf16_text(raw + 1, (len - 1) / 2, utf16_order::big);
}

// A modification time of the entry, when it has one this driver reads.
bool entry_mtime(const node *n, int64_t *out)
{
  const uint8_t *e = entry_of(n);
  const uint8_t *ts = e + (vesk_le16(e + tag_ident) == tag_efe ? efe_mtime : fe_mtime);
  uint16_t type_zone = vesk_le16(ts);
  if ((type_zone >> 12) != 1)
    return false;
  int zone = type_zone & 0xFFF;
  if (zone & 0x800)
    zone -= 0x1000;
  if (zone == -2047)
    zone = 0;
  // A signed 16-bit year (the standard's years are 1 to 9999): one below 0
  // is damage, which Linux reads as a year past 32767.
  int16_t year = (int16_t) vesk_le16(ts + 2);
  int64_t t;
  if (year < 0 || !vesk::calendar::to_unix(year, ts[4], ts[5], ts[6], ts[7], ts[8], &t))
    return false;
  *out = t - (int64_t) zone * 60;
  return true;
}

// A file identifier descriptor as a walk over a directory meets it.
struct fid_view {
  uint64_t offset;  // in the directory
  uint64_t next;    // of the descriptor after it
  uint8_t head[fid_head];
  uint64_t name_at;
  unsigned name_len;
};

// Calls visit(fid_view) for every descriptor of the directory from byte
// `from` on, deleted ones included, until it returns non-zero. Returns 1
// when visit stopped, 0 at the end, -1 with the error state set.
template <typename Visit>
int walk_fids(node *dir, uint64_t from, Visit &&visit)
{
  const uint64_t size = view(dir).size;
  for (uint64_t offset = from; offset < size;) {
    fid_view f;
    f.offset = offset;
    if (read_data(dir, offset, fid_head, f.head) != (vesk_ssize_t) fid_head)
      return -1;
    if (vesk_le16(f.head + tag_ident) != tag_fid) {
      vesk_corrupt("invalid fid tag");
      return -1;
    }
    f.name_len = f.head[fid_name_length];
    const uint64_t whole = fid_head + (uint64_t) vesk_le16(f.head + fid_iu_length) + f.name_len;
    // Every entry ends inside the directory, so the walk advances and ends.
    if (whole > size - offset) {
      vesk_corrupt("UDF directory entry at %llu of %llu bytes runs past its directory of %llu",
                   (unsigned long long) offset, (unsigned long long) whole,
                   (unsigned long long) size);
      return -1;
    }
    f.name_at = offset + whole - f.name_len;
    f.next = offset = (offset + whole + 3) & ~(uint64_t) 3;
    if (int r = visit(f))
      return r;
  }
  return 0;
}

// The name of a descriptor; null when it cannot be read (error set) or
// decoded (no error: such an entry is left out, its error printed).
char *fid_name(node *dir, const fid_view &f, bool *unreadable)
{
  uint8_t raw[256];
  *unreadable = read_data(dir, f.name_at, f.name_len, raw) != (vesk_ssize_t) f.name_len;
  if (*unreadable)
    return nullptr;
  char *name = decode_dstring(raw, f.name_len);
  if (!name)
    vesk_print_error();
  return name;
}

int kind_of(const fid_view &f, const node *child)
{
  switch (entry_of(child)[fe_file_type]) {
  case file_type_symlink: return vesk_fshelp_kind_symlink;
  case file_type_blockdev:
  case file_type_chardev:
  case file_type_fifo:
  case file_type_socket: return vesk_fshelp_kind_special;
  default: break;
  }
  return (f.head[fid_characteristics] & fid_dir) ? vesk_fshelp_kind_dir : vesk_fshelp_kind_file;
}

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  node *self = copy_node(dir);
  if (!self)
    return 0;
  if (hook(".", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) self, hook_data))
    return 1;
  return walk_fids(dir, 0, [&](const fid_view &f) {
           const uint8_t chars = f.head[fid_characteristics];
           if (chars & fid_deleted)
             return 0;
           node *child = read_node(dir->vol, f.head + fid_icb);
           if (!child)
             return -1;
           if (chars & fid_parent)
             return hook("..", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) child, hook_data) ? 1 : 0;
           const int kind = kind_of(f, child);
           bool unreadable;
           vesk_unique_ptr<char> name(fid_name(dir, f, &unreadable));
           if (!name) {
             vesk_free(child);
             return unreadable ? -1 : 0;
           }
           return hook(name.get(), kind, (vesk_fshelp_node_t) child, hook_data) ? 1 : 0;
         })
         == 1;
}

// The path walk's lookup. Nothing indexes the names of a directory: it is
// read descriptor by descriptor, from where the last lookup in it found
// its name (the shared resume hint). A position is a descriptor's offset
// in the directory.
int lookup(vesk_fshelp_node_t fdir, const char *want, vesk_fshelp_node_t *found, int *kind)
{
  node *dir = (node *) fdir;
  volume *v = dir->vol;
  *found = nullptr;
  auto key = hint_dir_of("udf", v->disk, fingerprint(v->pvd + pvd_volume_set_id, 128),
                         (uint64_t) dir->partition << 32 | dir->block);
  return hinted_scan(key, [&](uint64_t from, uint64_t, hint_search &search) {
    int r = walk_fids(dir, from, [&](const fid_view &f) {
      const uint8_t chars = f.head[fid_characteristics];
      if (chars & (fid_deleted | fid_parent))
        return 0;
      uint64_t fp = fingerprint(f.head, fid_head);
      return search.visit(hint_entry{f.offset, f.next, fp, 0}, [&] {
        bool unreadable;
        vesk_unique_ptr<char> name(fid_name(dir, f, &unreadable));
        if (!name)
          return unreadable ? -1 : 0;
        if (!listing_name_matches(want, name.get(), vesk_fshelp_kind_file))
          return 0;
        node *child = read_node(v, f.head + fid_icb);
        if (!child)
          return -1;
        *kind = kind_of(f, child);
        *found = (vesk_fshelp_node_t) child;
        return 1;
      }) ? 1 : 0;
    });
    return r < 0 ? vesk_errno : vesk_err_success;
  });
}

int bad_symlink() { return vesk_corrupt("invalid symlink"); }

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  const uint64_t size = view(n).size;
  if (size < 4)
    return nullptr;
  if (size > max_symlink) {
    vesk_corrupt_value("size", size, max_symlink, "UDF symbolic link at block %llu",
                       (unsigned long long) n->block);
    return nullptr;
  }
  vesk_unique_ptr<uint8_t> data((uint8_t *) vesk_malloc((size_t) size));
  if (!data || read_data(n, 0, size, data.get()) != (vesk_ssize_t) size)
    return nullptr;
  const size_t room = 2 * (size_t) size + 1;
  vesk_unique_ptr<char> out((char *) vesk_malloc(room));
  if (!out)
    return nullptr;
  char *o = out.get();
  size_t used = 0;
  auto append = [&](const char *text, size_t len) {
    if (len > room - 1 - used)
      return false;
    vesk_memcpy(o + used, text, len);
    used += len;
    return true;
  };
  const uint8_t *d = data.get();
  for (size_t at = 0; at < size;) {
    if (size - at < 4) {
      bad_symlink();
      return nullptr;
    }
    const uint8_t type = d[at];
    const size_t len = d[at + 1];
    if (vesk_le16(d + at + 2) != 0 || len > size - at - 4) {
      bad_symlink();
      return nullptr;
    }
    const uint8_t *id = d + at + 4;
    bool ok;
    switch (type) {
    case 1:
    case 2:
      ok = (type == 2 || len == 0);
      used = 0;
      ok = ok && append("/", 1);
      break;
    case 3:
      ok = (used == 0 || append("/", 1)) && append("..", 2);
      break;
    case 4:
      ok = (used == 0 || append("/", 1)) && append(".", 1);
      break;
    case 5: {
      vesk_unique_ptr<char> name(decode_dstring(id, len));
      ok = name && (used == 0 || append("/", 1)) && append(name.get(), vesk_strlen(name.get()));
      break;
    }
    default:
      ok = false;
      break;
    }
    if (!ok) {
      bad_symlink();
      return nullptr;
    }
    at += 4 + len;
  }
  o[used] = '\0';
  return out.release();
}

// A 128-byte d-string field: empty when its first byte is 0.
char *dstring_field(const uint8_t *field)
{
  if (field[0] == 0)
    return vesk_strdup("");
  return decode_dstring(field, field[127] < 127 ? field[127] : 127);
}

bool is_hex(uint8_t c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The volume set identifier's first 16 bytes as the format's writers make
// a UUID of it; null (with no error) when it has fewer than 8.
char *volume_set_uuid(volume *v)
{
  vesk_unique_ptr<char> text(dstring_field(v->pvd + pvd_volume_set_id));
  if (!text || vesk_strlen(text.get()) < 8)
    return nullptr;
  // The first 16 bytes, zeros past the end of the text.
  uint8_t u[16] = {};
  size_t len = vesk_strlen(text.get());
  vesk_memcpy(u, text.get(), len < sizeof u ? len : sizeof u);
  unsigned digits = 0;
  while (digits < 16 && is_hex(u[digits]))
    digits++;
  char lower[17];
  for (unsigned i = 0; i < 16; i++)
    lower[i] = (char) (u[i] >= 'A' && u[i] <= 'Z' ? u[i] - 'A' + 'a' : u[i]);
  lower[16] = '\0';
  if (digits < 8)
    return vesk_xasprintf("%02x%02x%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3], u[4],
                          u[5], u[6], u[7]);
  if (digits == 16)
    return vesk_strdup(lower);
  return vesk_xasprintf("%.8s%02x%02x%02x%02x", lower, u[8], u[9], u[10], u[11]);
}

constexpr shell_hooks<volume, node> hooks = {
  .name = "udf",
  .installer_flags = {1, 1},
  .row = {&my_mod, op_dir | op_open},
  // The root's entry is read by the first path walk only: the label and
  // the UUID come from the descriptors alone.
  .mount = [](struct vesk_device *device) { return mount_volume(device->disk); },
  .unmount = [](volume *v) {
    vesk_free(v->root);
    vesk_free(v);
  },
  .root = [](volume *v) { return v->root; },
  .iterate = iterate_dir,
  .find = [](volume *v, const char *path, int kind, node **found) -> int {
    *found = nullptr;
    if (!v->root && !(v->root = read_node(v, v->root_icb)))
      return vesk_errno;
    return walk(v->root, path, kind, found, ::lookup, read_symlink);
  },
  .describe = [](node *n, int, struct vesk_dir_entry_info *info) {
    int64_t t;
    if (entry_mtime(n, &t)) {
      info->has_mtime = 1;
      info->mtime = t;
    }
  },
  .open_found = [](volume *, node *found, struct vesk_file *file) -> int {
    file->size = view(found).size;
    return vesk_err_success;
  },
  .read = [](volume *, node *n, struct vesk_file *file, char *buf, size_t len) {
    return read_data(n, file->offset, len, buf, file->read_notify, file->read_notify_data);
  },
  .label = [](volume *v) { return dstring_field(v->lvd + lvd_volume_id); },
  .uuid = volume_set_uuid,
};
using udf = shell<hooks>;

}  // namespace

extern "C" {

VESK_EXPORT uint64_t vesk_udf_get_cluster_sector(struct vesk_disk *disk,
                                                 uint64_t *sectors_per_block)
{
  vesk_unique_ptr<volume> v(mount_volume(disk));
  if (!v)
    return 0;
  *sectors_per_block = 1ull << v->lbshift;
  return vesk_le32(v->pd[v->map_pd[0]] + pd_start);
}

VESK_EXPORT void vesk_udf_init(void) { udf::start(); }
VESK_EXPORT void vesk_udf_fini(void) { udf::stop(); }

}  // extern "C"
