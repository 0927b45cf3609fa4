// UDF (ECMA-167 as profiled by OSTA), read only: the anchor and the main
// volume descriptor sequence give the partitions and the file set; files are
// file entries or extended file entries whose allocation descriptors (short
// or long, continued in allocation extent descriptors) map their data, or
// hold the data themselves. Only partition maps of type 1 are read (no
// virtual, sparable or metadata partitions). Paths are resolved by the
// shared path walk. Nothing is kept between operations.
#include <vesk/byteorder.h>
#include <vesk/charset.h>
#include <vesk/datetime.h>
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

#include <cstdarg>
#include <cstddef>

namespace {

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
// A symbolic link is a list of path components; longer ones are damage
// and must not size an allocation.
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

int corrupt(const char *fmt, ...) VESK_PRINTF(1, 2);
int corrupt(const char *fmt, ...)
{
  char msg[200];
  va_list ap;
  va_start(ap, fmt);
  vesk_vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  return vesk_error(vesk_err_fs_invalid, "%s", msg);
}

int not_udf() { return vesk_error(vesk_err_fs_invalid, "not an UDF filesystem"); }

int read_blocks(volume *v, uint64_t block, size_t len, void *buf)
{
  return vesk_disk_read(v->disk, block << v->lbshift, 0, len, buf);
}

// Block b of partition reference p as a block of the device. Every address
// of the volume passes here, so none leads outside its partition.
int translate(volume *v, uint16_t p, uint64_t b, uint64_t *out)
{
  if (p >= v->map_count)
    return vesk_error(vesk_err_fs_invalid, "invalid part ref");
  const uint8_t *pd = v->pd[v->map_pd[p]];
  uint32_t length = vesk_le32(pd + pd_length);
  if (b >= length)
    return corrupt("UDF block %llu beyond partition %u of %u blocks", (unsigned long long) b,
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
    vesk_error(vesk_err_fs_invalid, "invalid fe/efe descriptor");
    return nullptr;
  }
  const bool extended = tag == tag_efe;
  uint64_t ea = vesk_le32(e + (extended ? efe_ea_length : fe_ea_length));
  uint64_t ad = vesk_le32(e + (extended ? efe_ad_length : fe_ad_length));
  if ((extended ? efe_area : fe_area) + ea + ad > bs) {
    corrupt("UDF file entry at block %llu: %llu bytes of attributes and %llu of descriptors "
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

// Reads the recognition sequence and the main volume descriptor sequence
// that an anchor found with blocks of 2^(9 + shift) bytes names.
volume *mount_at(struct vesk_disk *disk, unsigned shift, uint32_t seq_start, uint32_t seq_length)
{
  vesk_unique_ptr<volume> v((volume *) vesk_zalloc(sizeof(volume)));
  if (!v)
    return nullptr;
  v->disk = disk;
  v->lbshift = shift;
  const unsigned bits = 9 + v->lbshift;
  const uint32_t bs = v->block_size();

  // From byte 32768 in steps of 2048 bytes (a block at least) to "NSR02"
  // or "NSR03".
  {
    uint64_t block = (32767u >> bits) + 1;
    const uint64_t step = (2047u >> bits) + 1;
    for (unsigned n = 0;; n++, block += step) {
      uint8_t d[7];
      if (n == max_recognition_descriptors || read_blocks(v.get(), block, sizeof d, d)) {
        not_udf();
        return nullptr;
      }
      const uint8_t *id = d + 1;
      if (same_ident(id, "NSR02") || same_ident(id, "NSR03"))
        break;
      if (!same_ident(id, "BEA01") && !same_ident(id, "BOOT2") && !same_ident(id, "CD001")
          && !same_ident(id, "CDW02") && !same_ident(id, "TEA01")) {
        not_udf();
        return nullptr;
      }
    }
  }

  {
    uint32_t blocks = (uint32_t) (((uint64_t) seq_length + bs - 1) >> bits);
    if (blocks < min_sequence_blocks)
      blocks = min_sequence_blocks;
    if (blocks > max_sequence_blocks)
      blocks = max_sequence_blocks;
    bool lvd_seen = false;
    for (uint64_t block = seq_start; block < (uint64_t) seq_start + blocks; block++) {
      uint8_t tag[tag_size];
      if (read_blocks(v.get(), block, sizeof tag, tag)) {
        not_udf();
        return nullptr;
      }
      uint16_t id = vesk_le16(tag + tag_ident);
      if (id == tag_terminator)
        break;
      if (id > tag_terminator) {
        vesk_error(vesk_err_fs_invalid, "invalid tag ident");
        return nullptr;
      }
      if (id == tag_pvd) {
        if (read_blocks(v.get(), block, pvd_size, v->pvd)) {
          not_udf();
          return nullptr;
        }
      } else if (id == tag_pd) {
        if (v->pd_count == max_pds) {
          vesk_error(vesk_err_fs_invalid, "too many PDs");
          return nullptr;
        }
        if (read_blocks(v.get(), block, pd_size, v->pd[v->pd_count])) {
          not_udf();
          return nullptr;
        }
        v->pd_count++;
      } else if (id == tag_lvd) {
        if (read_blocks(v.get(), block, lvd_size, v->lvd)) {
          not_udf();
          return nullptr;
        }
        lvd_seen = true;
        uint32_t count = vesk_le32(v->lvd + lvd_map_count);
        if ((uint64_t) v->map_count + count > max_maps) {
          vesk_error(vesk_err_fs_invalid, "too many partition maps");
          return nullptr;
        }
        size_t at = lvd_maps;
        for (uint32_t i = 0; i < count; i++) {
          const uint8_t *m = v->lvd + at;
          if (m[map_type] != 1) {
            // Virtual, sparable and metadata partitions use maps of type 2.
            vesk_dprintf("udf", "partition map %u of type %u\n", i, m[map_type]);
            vesk_error(vesk_err_fs_invalid, "partmap type not supported");
            return nullptr;
          }
          // A shorter map would be read again in place of the next one.
          if (m[map_length] < map1_size) {
            corrupt("UDF partition map %u of %u bytes", i, m[map_length]);
            return nullptr;
          }
          v->map_pd[v->map_count++] = vesk_le16(m + map_partition);
          at += m[map_length];
        }
      }
    }
    // The extent arithmetic and the path walk's reads use one block size.
    if (lvd_seen && vesk_le32(v->lvd + lvd_block_size) != bs) {
      corrupt("UDF logical block size %u, anchor found with blocks of %u",
              vesk_le32(v->lvd + lvd_block_size), bs);
      return nullptr;
    }
  }

  for (unsigned m = 0; m < v->map_count; m++) {
    unsigned i = 0;
    while (i < v->pd_count && vesk_le16(v->pd[i] + pd_number) != v->map_pd[m])
      i++;
    if (i == v->pd_count) {
      vesk_error(vesk_err_fs_invalid, "can't find PD");
      return nullptr;
    }
    v->map_pd[m] = (uint16_t) i;
  }

  uint64_t block = 0;
  if (translate(v.get(), vesk_le16(v->lvd + lvd_fsd + lad_partition),
                vesk_le32(v->lvd + lvd_fsd + lad_block), &block))
    return nullptr;
  uint8_t fsd[fsd_size];
  if (read_blocks(v.get(), block, sizeof fsd, fsd)) {
    not_udf();
    return nullptr;
  }
  if (vesk_le16(fsd + tag_ident) != tag_fsd) {
    vesk_error(vesk_err_fs_invalid, "invalid fileset descriptor");
    return nullptr;
  }
  vesk_memcpy(v->root_icb, fsd + fsd_root_icb, lad_size);
  return v.release();
}

// Looks for the anchor with each block size in turn. A disc may hold
// anchors for two block sizes (one of them left from an earlier format):
// when the volume an anchor names cannot be read, the next block size is
// tried, and only when none reads is the first failure reported.
volume *mount(struct vesk_disk *disk)
{
  int first_err = vesk_err_success;
  char first_msg[VESK_MAX_ERRMSG];
  for (unsigned shift = 0; shift <= 3; shift++) {
    for (uint32_t anchor : {256u, 512u}) {
      uint8_t a[anchor_size];
      if (vesk_disk_read(disk, (uint64_t) anchor << shift, 0, sizeof a, a))
        goto refuse;
      if (vesk_le16(a + tag_ident) == tag_anchor && vesk_le32(a + tag_location) == anchor
          && vesk_le32(a + anchor_seq_start) != 0) {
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
        break;
      }
    }
  }
refuse:
  if (first_err)
    vesk_error((vesk_err_code) first_err, "%s", first_msg);
  else
    not_udf();
  return nullptr;
}

// Brent's cycle finder over the blocks of one continuation chain: a chain
// that comes back to a block it left is found within twice its length.
struct cycle_check {
  uint64_t saved = UINT64_MAX;
  unsigned steps = 0, power = 1, total = 0;
  // False when the chain is too long or came back to the saved block.
  bool step(uint64_t block)
  {
    if (block == saved || ++total > max_aed_chain)
      return false;
    if (++steps == power) {
      saved = block;
      power *= 2;
      steps = 0;
    }
    return true;
  }
};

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
    vesk_error(vesk_err_fs_invalid, "invalid file entry");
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
  cycle_check chain;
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
      if (!chain.step(block)) {
        corrupt("UDF file entry at block %llu: descriptor chain loops or runs past %u blocks",
                (unsigned long long) n->block, max_aed_chain);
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
        vesk_error(vesk_err_fs_invalid, "invalid aed tag");
        return 0;
      }
      left = vesk_le32(aed.get() + aed_length);
      if (left > bs - aed_head) {
        corrupt("UDF allocation extent at block %llu holds %u bytes of descriptors",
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
    vesk_error(vesk_err_fs_invalid, "invalid extent type");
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
      corrupt("UDF file entry at block %llu keeps %u bytes of a file of %llu",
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
  size_t units = raw[0] == 8 ? len - 1 : (len - 1) / 2;
  vesk_unique_ptr<uint16_t> u((uint16_t *) vesk_calloc(units + 1, sizeof(uint16_t)));
  if (!u)
    return nullptr;
  for (size_t i = 0; i < units; i++)
    u.get()[i] = raw[0] == 8 ? raw[1 + i] : vesk_be16(raw + 1 + 2 * i);
  auto *text = (uint8_t *) vesk_malloc(4 * units + 1);
  if (!text)
    return nullptr;
  *vesk_utf16_to_utf8(text, u.get(), units) = '\0';
  return (char *) text;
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
  int16_t year = (int16_t) vesk_le16(ts + 2);
  if (year < 1901 || year > 2038)
    return false;
  struct vesk_datetime dt;
  dt.year = (uint16_t) year;
  dt.month = ts[4];
  dt.day = ts[5];
  dt.hour = ts[6];
  dt.minute = ts[7];
  dt.second = ts[8];
  int64_t t;
  if (!vesk_datetime_to_seconds(&dt, &t))
    return false;
  *out = t - (int64_t) zone * 60;
  return true;
}

int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  volume *v = dir->vol;
  node *self = copy_node(dir);
  if (!self)
    return 0;
  if (hook(".", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) self, hook_data))
    return 1;
  const uint64_t size = view(dir).size;
  uint64_t offset = 0;
  while (offset < size) {
    uint8_t fid[fid_head];
    if (read_data(dir, offset, sizeof fid, fid) != (vesk_ssize_t) sizeof fid)
      return 0;
    if (vesk_le16(fid + tag_ident) != tag_fid) {
      vesk_error(vesk_err_fs_invalid, "invalid fid tag");
      return 0;
    }
    const unsigned name_len = fid[fid_name_length];
    const uint64_t whole = fid_head + (uint64_t) vesk_le16(fid + fid_iu_length) + name_len;
    // Every entry ends inside the directory, so the walk advances and ends.
    if (whole > size - offset) {
      corrupt("UDF directory entry at %llu of %llu bytes runs past its directory of %llu",
              (unsigned long long) offset, (unsigned long long) whole,
              (unsigned long long) size);
      return 0;
    }
    const uint64_t name_at = offset + whole - name_len;
    offset = (offset + whole + 3) & ~(uint64_t) 3;
    const uint8_t chars = fid[fid_characteristics];
    if (chars & fid_deleted)
      continue;
    node *child = read_node(v, fid + fid_icb);
    if (!child)
      return 0;
    if (chars & fid_parent) {
      if (hook("..", vesk_fshelp_kind_dir, (vesk_fshelp_node_t) child, hook_data))
        return 1;
      continue;
    }
    int kind = (chars & fid_dir) ? vesk_fshelp_kind_dir : vesk_fshelp_kind_file;
    if (entry_of(child)[fe_file_type] == file_type_symlink)
      kind = vesk_fshelp_kind_symlink;
    uint8_t raw[256];
    if (read_data(dir, name_at, name_len, raw) != (vesk_ssize_t) name_len) {
      vesk_free(child);
      return 0;
    }
    char *name = decode_dstring(raw, name_len);
    if (!name) {
      vesk_free(child);
      vesk_print_error();
      continue;
    }
    int stop = hook(name, kind, (vesk_fshelp_node_t) child, hook_data);
    vesk_free(name);
    if (stop)
      return 1;
  }
  return 0;
}

int bad_symlink() { return vesk_error(vesk_err_fs_invalid, "invalid symlink"); }

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  const uint64_t size = view(n).size;
  if (size < 4)
    return nullptr;
  if (size > max_symlink) {
    corrupt("UDF symbolic link of %llu bytes", (unsigned long long) size);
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

struct dir_ctx {
  vesk_fs_dir_hook_t hook;
  void *hook_data;
};

int dir_entry(const char *name, int kind, vesk_fshelp_node_t fnode, void *data)
{
  auto *ctx = (dir_ctx *) data;
  node *n = (node *) fnode;
  struct vesk_dir_entry_info info = {};
  info.is_dir = (kind & ~vesk_fshelp_case_blind) == vesk_fshelp_kind_dir;
  int64_t t;
  if (entry_mtime(n, &t)) {
    info.has_mtime = 1;
    info.mtime = t;
  }
  vesk_free(n);
  return ctx->hook(name, &info, ctx->hook_data);
}

int udf_dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
            void *hook_data)
{
  vesk_dl_ref(my_mod);
  vesk_unique_ptr<volume> v(mount(device->disk));
  if (v) {
    vesk_unique_ptr<node> root(read_node(v.get(), v->root_icb));
    if (root) {
      vesk_fshelp_node_t found = nullptr;
      if (vesk_fshelp_find_file(path, (vesk_fshelp_node_t) root.get(), &found, iterate_dir,
                                read_symlink, vesk_fshelp_kind_dir)
          == vesk_err_success) {
        dir_ctx ctx{hook, hook_data};
        iterate_dir(found, dir_entry, &ctx);
      }
      if (found != (vesk_fshelp_node_t) root.get())
        vesk_free(found);
    }
  }
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

int udf_open(struct vesk_file *file, const char *path)
{
  vesk_dl_ref(my_mod);
  vesk_unique_ptr<volume> v(mount(file->device->disk));
  vesk_unique_ptr<node> root(v ? read_node(v.get(), v->root_icb) : nullptr);
  if (!root) {
    vesk_dl_unref(my_mod);
    return vesk_errno;
  }
  vesk_fshelp_node_t found = nullptr;
  if (vesk_fshelp_find_file(path, (vesk_fshelp_node_t) root.get(), &found, iterate_dir,
                            read_symlink, vesk_fshelp_kind_file)) {
    if (found != (vesk_fshelp_node_t) root.get())
      vesk_free(found);
    vesk_dl_unref(my_mod);
    return vesk_errno;
  }
  node *n = (node *) found;
  v.release();  // the node keeps it until close
  file->data = n;
  file->size = view(n).size;
  file->offset = 0;
  return vesk_err_success;
}

vesk_ssize_t udf_read(struct vesk_file *file, char *buf, size_t len)
{
  return read_data((node *) file->data, file->offset, len, buf, file->read_notify,
                   file->read_notify_data);
}

int udf_close(struct vesk_file *file)
{
  node *n = (node *) file->data;
  if (n) {
    vesk_free(n->vol);
    vesk_free(n);
  }
  file->data = nullptr;
  vesk_dl_unref(my_mod);
  return vesk_errno;
}

// A 128-byte d-string field: empty when its first byte is 0.
char *dstring_field(const uint8_t *field)
{
  if (field[0] == 0)
    return vesk_strdup("");
  return decode_dstring(field, field[127] < 127 ? field[127] : 127);
}

int udf_label(struct vesk_device *device, char **label)
{
  *label = nullptr;
  vesk_unique_ptr<volume> v(mount(device->disk));
  if (v)
    *label = dstring_field(v->lvd + lvd_volume_id);
  return vesk_errno;
}

bool is_hex(uint8_t c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int udf_uuid(struct vesk_device *device, char **uuid)
{
  *uuid = nullptr;
  vesk_unique_ptr<volume> v(mount(device->disk));
  if (!v)
    return vesk_errno;
  vesk_unique_ptr<char> text(dstring_field(v->pvd + pvd_volume_set_id));
  if (!text || vesk_strlen(text.get()) < 8)
    return vesk_errno;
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
    *uuid = vesk_xasprintf("%02x%02x%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3], u[4],
                           u[5], u[6], u[7]);
  else if (digits == 16)
    *uuid = vesk_strdup(lower);
  else
    *uuid = vesk_xasprintf("%.8s%02x%02x%02x%02x", lower, u[8], u[9], u[10], u[11]);
  return vesk_errno;
}

struct vesk_fs udf_fs = {
  nullptr, nullptr, "udf", udf_dir, udf_open, udf_read, udf_close,
  udf_label, udf_uuid, nullptr, nullptr, 1, 1,
};

}  // namespace

extern "C" {

VESK_EXPORT uint64_t vesk_udf_get_cluster_sector(struct vesk_disk *disk,
                                                 uint64_t *sectors_per_block)
{
  vesk_unique_ptr<volume> v(mount(disk));
  if (!v)
    return 0;
  *sectors_per_block = 1ull << v->lbshift;
  return vesk_le32(v->pd[v->map_pd[0]] + pd_start);
}

VESK_EXPORT void vesk_udf_init(void)
{
  my_mod = nullptr;  // started by the start-up list
  vesk_fs_register(&udf_fs);
}

VESK_EXPORT void vesk_udf_fini(void) { vesk_fs_unregister(&udf_fs); }

}  // extern "C"
