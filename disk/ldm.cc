// Windows dynamic disks (LDM). Every member carries a private header
// (PRIVHEAD) that names the member and its disk group and points at the
// group's configuration database, a run of 128-byte VBLK records that
// describe the member disks, the volumes, their components (spanned, striped
// or RAID5) and the partitions that make up each component.
//
// A dynamic volume becomes a visible volume with one mirror segment whose
// nodes are its components; each component is a hidden volume whose
// segments lie on the members.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/ldm.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <climits>
#include "../kern/corrupt.h"
#include "../kern/held_source.h"

namespace {

// Private header, big-endian.
constexpr size_t ph_read_size = 315;
constexpr size_t ph_magic_off = 0;             // "PRIVHEAD"
constexpr size_t ph_major_off = 12;            // u16: 2
constexpr size_t ph_minor_off = 14;            // u16: 11 or 12
constexpr size_t ph_disk_guid_off = 48;        // text, 64 bytes
constexpr size_t ph_group_guid_off = 176;      // text, 64 bytes
constexpr size_t ph_group_name_off = 240;      // text, 32 bytes
constexpr size_t ph_data_start_off = 283;      // u64
constexpr size_t ph_config_start_off = 299;    // u64
constexpr size_t ph_config_size_off = 307;     // u64
constexpr size_t guid_text_len = 64;
constexpr size_t group_name_len = 32;
static_assert(ph_config_size_off + 8 == ph_read_size);
static_assert(ph_group_guid_off + guid_text_len == ph_group_name_off);

// Configuration database.
constexpr uint64_t vmdb_sector = 17;           // after the TOCBLOCKs
constexpr uint64_t vblk_first_sector = 18;     // after the VMDB
constexpr size_t vmdb_last_seq_off = 4;        // u32: the last record's sequence number
constexpr size_t vmdb_committed_seq_off = 117; // u64, then the pending one: every commit moves it
constexpr size_t vblk_size = 128;
constexpr size_t vblk_per_sector = VESK_DISK_SECTOR_SIZE / vblk_size;
constexpr size_t vblk_status_off = 16;         // u16: 0 or 1 for a record in use
constexpr size_t vblk_flags_off = 18;
constexpr size_t vblk_type_off = 19;
constexpr size_t vblk_body_off = 24;

constexpr uint8_t type_disk = 0x34;
constexpr uint8_t type_volume = 0x51;
constexpr uint8_t type_component = 0x32;
constexpr uint8_t type_partition = 0x33;

constexpr uint8_t comp_striped = 1;
constexpr uint8_t comp_spanned = 2;
constexpr uint8_t comp_raid5 = 3;
constexpr uint8_t flag_has_columns = 0x10;

constexpr uint8_t mbr_type_ldm = 0x42;
// Type of the GPT partition that holds the LDM metadata, as stored.
constexpr uint8_t gpt_ldm_metadata_type[16] = {0xaa, 0xc8, 0x08, 0x58, 0x8f, 0x7e, 0xe0, 0x42,
                                               0x85, 0xd2, 0xe1, 0xe9, 0x04, 0x34, 0xcf, 0xb3};
constexpr size_t gpt_entry_size = 128;

// Numeric keys that stand in for an empty disk GUID: on a disk record and on
// a found member. They differ, so an empty GUID never matches.
constexpr int32_t empty_guid_id = -1;
constexpr int32_t no_member_id = -2;
constexpr int32_t raid5_left_symmetric = 2;

// ---------------------------------------------------------------------------
// Where the private header lies.

struct mbr_scan {
  bool ldm = false;
};

int note_ldm_partition(vesk_disk *, const vesk_partition *part, void *data)
{
  if (part->number >= 4)
    return 1;
  if (part->mbr_type == mbr_type_ldm)
    static_cast<mbr_scan *>(data)->ldm = true;
  return 0;
}

bool mbr_has_ldm_partition(vesk_disk *disk)
{
  mbr_scan scan;
  vesk_partition_msdos_iterate(disk, note_ldm_partition, &scan);
  vesk_errno = vesk_err_success;
  return scan.ldm;
}

int find_metadata_partition(vesk_disk *disk, const vesk_partition *part, void *data)
{
  uint8_t entry[gpt_entry_size];
  vesk_partition *saved = disk->partition;
  disk->partition = part->parent;
  int err = vesk_disk_read(disk, part->table_sector, (vesk_off_t) part->table_slot,
                           sizeof(entry), entry);
  disk->partition = saved;
  if (err != 0) {
    vesk_errno = vesk_err_success;
    return 0;
  }
  if (vesk_memcmp(entry, gpt_ldm_metadata_type, 16) != 0 || part->length == 0)
    return 0;
  *static_cast<uint64_t *>(data) = part->start + part->length - 1;
  return 1;
}

// Last sector of the LDM metadata partition, or 0 when there is none.
uint64_t gpt_privhead_sector(vesk_disk *disk)
{
  uint64_t sector = 0;
  if (vesk_gpt_partition_map_iterate(disk, find_metadata_partition, &sector) != 0)
    sector = 0;
  vesk_errno = vesk_err_success;
  return sector;
}

// Tries the three places in order. Returns 1 when `ph` holds a header that
// `accept` takes, 0 when none does, -1 after a read error (error set).
template <typename Accept>
int find_privhead(vesk_disk *disk, uint8_t *ph, Accept accept)
{
  auto try_at = [&](uint64_t sector) {
    if (vesk_disk_read(disk, sector, 0, ph_read_size, ph) != 0)
      return -1;
    return accept(ph) ? 1 : 0;
  };
  if (mbr_has_ldm_partition(disk)) {
    int r = try_at(6);
    if (r != 0)
      return r;
    uint64_t size = disk->partition ? VESK_DISK_SIZE_UNKNOWN : vesk_disk_native_sectors(disk);
    if (size != VESK_DISK_SIZE_UNKNOWN && size > 0) {
      r = try_at(size - 1);
      if (r != 0)
        return r;
    }
  }
  uint64_t sector = gpt_privhead_sector(disk);
  if (sector == 0)
    return 0;
  return try_at(sector);
}

bool has_magic(const uint8_t *ph)
{
  return vesk_memcmp(ph + ph_magic_off, "PRIVHEAD", 8) == 0;
}

bool is_member_header(const uint8_t *ph)
{
  uint16_t minor = vesk_be16(ph + ph_minor_off);
  return has_magic(ph) && vesk_be16(ph + ph_major_off) == 2 && (minor == 11 || minor == 12);
}

// Text of a fixed-size field, up to its first NUL.
size_t text_len(const uint8_t *field, size_t max)
{
  size_t n = 0;
  while (n < max && field[n])
    n++;
  return n;
}

char *dup_text(const uint8_t *field, size_t max)
{
  return vesk_strndup(reinterpret_cast<const char *>(field), text_len(field, max));
}

// ---------------------------------------------------------------------------
// VBLK record bodies.

// Walks a record body; every step is checked against the record's end, and
// a failed step leaves the cursor failed for good.
struct body {
  const uint8_t *rec;
  size_t pos = vblk_body_off;
  bool ok = true;

  bool take(size_t n)
  {
    if (!ok || n > vblk_size - pos) {
      ok = false;
      return false;
    }
    pos += n;
    return true;
  }
  // A counted field: its length byte and bytes. Returns where it starts.
  const uint8_t *counted()
  {
    if (!ok || pos >= vblk_size) {
      ok = false;
      return nullptr;
    }
    const uint8_t *at = rec + pos;
    return take(1 + (size_t) at[0]) ? at : nullptr;
  }
  void skip_counted() { counted(); }
  // A counted big-endian number; more than eight bytes do not fit.
  uint64_t number()
  {
    const uint8_t *at = counted();
    if (!at)
      return 0;
    if (at[0] > 8) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (unsigned i = 0; i < at[0]; i++)
      v = (v << 8) | at[1 + i];
    return v;
  }
  uint64_t be64()
  {
    const uint8_t *at = rec + pos;
    return take(8) ? vesk_be64(at) : 0;
  }
  uint8_t byte()
  {
    const uint8_t *at = rec + pos;
    return take(1) ? *at : 0;
  }
};

// An object id kept as its counted form and a zero byte. Components keep
// their type in one byte more.
char *keep_id(const uint8_t *counted, size_t extra = 0)
{
  size_t len = 1 + (size_t) counted[0];
  auto *id = static_cast<char *>(vesk_zalloc(len + 1 + extra));
  if (id)
    vesk_memcpy(id, counted, len);
  return id;
}

bool same_id(const void *kept, const uint8_t *counted)
{
  const auto *k = static_cast<const uint8_t *>(kept);
  return k && k[0] == counted[0] && vesk_memcmp(k + 1, counted + 1, counted[0]) == 0;
}

uint8_t component_type(const vesk_diskfilter_lv *lv)
{
  const auto *id = static_cast<const uint8_t *>(lv->private_id);
  return id[(size_t) id[0] + 2];
}

// ---------------------------------------------------------------------------
// Building the group.

// Why the database is refused; the group is dropped.
bool corrupt(const char *what)
{
  vesk_dprintf("ldm", "refusing the LDM database: %s\n", what);
  if (vesk_errno == vesk_err_success)
    vesk_corrupt("invalid LDM database: %s", what);
  return false;
}

class database {
 public:
  database(vesk_disk *disk, uint64_t first, uint64_t end, vesk_diskfilter_vg *vg)
      : disk_(disk), first_(first), end_(end), vg_(vg)
  {
  }

  bool build()
  {
    return pass(type_disk, &database::add_disk) && pass(type_volume, &database::add_volume)
           && pass(type_component, &database::add_component)
           && pass(type_partition, &database::add_partition);
  }

 private:
  using handler = bool (database::*)(const uint8_t *rec);

  bool pass(uint8_t type, handler h)
  {
    uint8_t sector[VESK_DISK_SECTOR_SIZE];
    for (uint64_t s = first_; s < end_; s++) {
      if (vesk_disk_read(disk_, s, 0, sizeof(sector), sector) != 0)
        return false;
      for (size_t r = 0; r < vblk_per_sector; r++) {
        const uint8_t *rec = sector + r * vblk_size;
        if (vesk_memcmp(rec, "VBLK", 4) != 0 || vesk_be16(rec + vblk_status_off) > 1
            || rec[vblk_type_off] != type)
          continue;
        if (!(this->*h)(rec))
          return false;
      }
    }
    return true;
  }

  bool add_disk(const uint8_t *rec)
  {
    body b{rec};
    const uint8_t *id = b.counted();
    b.skip_counted();
    const uint8_t *guid = b.counted();
    if (!b.ok)
      return corrupt("disk record runs past its end");
    vesk_diskfilter_pv *pv = vesk_diskfilter_add_pv(vg_);
    if (!pv)
      return false;
    pv->private_id = keep_id(id);
    pv->key.uuid = static_cast<char *>(vesk_malloc(guid[0] ? guid[0] : 1));
    if (!pv->private_id || !pv->key.uuid)
      return false;
    vesk_memcpy(pv->key.uuid, guid + 1, guid[0]);
    pv->key.uuid_size = guid[0];
    if (pv->key.uuid_size == 0) {
      // An empty GUID would turn the key into a numeric id; keep it one that
      // no member found by a detector carries.
      vesk_free(pv->key.uuid);
      pv->key.uuid = nullptr;
      pv->key.id = empty_guid_id;
    }
    return true;
  }

  vesk_diskfilter_lv *new_volume()
  {
    auto *lv = static_cast<vesk_diskfilter_lv *>(vesk_zalloc(sizeof(vesk_diskfilter_lv)));
    if (!lv)
      return nullptr;
    lv->vg = vg_;
    lv->next = vg_->lv_list;
    vg_->lv_list = lv;
    return lv;
  }

  bool add_volume(const uint8_t *rec)
  {
    body b{rec};
    const uint8_t *id = b.counted();
    const uint8_t *name = b.counted();
    b.skip_counted();
    b.skip_counted();
    b.take(21);
    b.skip_counted();
    b.take(16);
    uint64_t size = b.number();
    if (!b.ok)
      return corrupt("volume record runs past its end");
    vesk_diskfilter_lv *lv = new_volume();
    if (!lv)
      return false;
    lv->private_id = keep_id(id);
    lv->name = vesk_strndup(reinterpret_cast<const char *>(name + 1), name[0]);
    if (!lv->private_id || !lv->name)
      return false;
    lv->open_name = vesk_xasprintf("ldm/%s/%s", vg_->uuid, lv->name);
    if (!lv->open_name)
      return false;
    lv->size = size;
    lv->visible = 1;
    // One mirror segment; its nodes, the components, come in the next pass.
    if (vesk_diskfilter_alloc_segments(lv, 1) != 0)
      return false;
    lv->segments[0].kind = VESK_DISKFILTER_MIRROR;
    lv->segments[0].extent_count = size;
    return true;
  }

  bool add_component(const uint8_t *rec)
  {
    body b{rec};
    const uint8_t *id = b.counted();
    b.skip_counted();
    b.skip_counted();
    uint8_t type = b.byte();
    b.take(4);
    b.skip_counted();
    b.take(16);
    const uint8_t *parent_id = b.counted();
    uint64_t stripe = 0, columns = 0;
    if (b.ok && (type == comp_striped || type == comp_raid5)) {
      b.take(1);
      stripe = b.number();
      columns = b.number();
    }
    if (!b.ok)
      return corrupt("component record runs past its end");
    if (type != comp_striped && type != comp_spanned && type != comp_raid5)
      return corrupt("unknown component type");

    vesk_diskfilter_lv *volume = nullptr;
    for (vesk_diskfilter_lv *lv = vg_->lv_list; lv && !volume; lv = lv->next)
      if (lv->visible && same_id(lv->private_id, parent_id))
        volume = lv;
    if (!volume)
      return true;

    vesk_diskfilter_lv *comp = new_volume();
    if (!comp)
      return false;
    comp->private_id = keep_id(id, 1);
    if (!comp->private_id)
      return false;
    static_cast<uint8_t *>(comp->private_id)[(size_t) id[0] + 2] = type;
    comp->size = volume->size;
    // A spanned component gets its segments from its partitions.
    if (type != comp_spanned) {
      if (!(rec[vblk_flags_off] & flag_has_columns))
        return corrupt("striped component without stripe size and columns");
      // Every column needs a partition record of its own in the database.
      if (columns > (end_ - first_) * vblk_per_sector || stripe > UINT32_MAX)
        return corrupt("absurd column count or stripe size");
      if (vesk_diskfilter_alloc_segments(comp, 1) != 0)
        return false;
      vesk_diskfilter_segment &seg = comp->segments[0];
      seg.extent_count = volume->size;
      seg.kind = type == comp_striped ? VESK_DISKFILTER_STRIPED : VESK_DISKFILTER_RAID5;
      seg.layout = type == comp_striped ? 0 : raid5_left_symmetric;
      seg.stripe_size = (uint32_t) stripe;
      // No columns: registration refuses the segment.
      if (columns && vesk_diskfilter_alloc_nodes(&seg, columns) != 0)
        return false;
    }

    vesk_diskfilter_node *node = vesk_diskfilter_append_node(&volume->segments[0]);
    if (!node)
      return false;
    node->lv = comp;
    return true;
  }

  bool add_partition(const uint8_t *rec)
  {
    body b{rec};
    b.skip_counted();
    b.skip_counted();
    b.take(12);
    uint64_t start = b.be64();
    uint64_t offset = b.be64();
    uint64_t size = b.number();
    const uint8_t *parent_id = b.counted();
    const uint8_t *disk_id = b.counted();
    if (!b.ok)
      return corrupt("partition record runs past its end");

    vesk_diskfilter_lv *comp = nullptr;
    for (vesk_diskfilter_lv *lv = vg_->lv_list; lv && !comp; lv = lv->next)
      if (!lv->visible && same_id(lv->private_id, parent_id))
        comp = lv;
    if (!comp)
      return true;
    vesk_diskfilter_pv *member = nullptr;
    for (vesk_diskfilter_pv *pv = vg_->pv_list; pv; pv = pv->next)
      if (same_id(pv->private_id, disk_id))
        member = pv;

    if (component_type(comp) == comp_spanned) {
      vesk_diskfilter_segment *seg = vesk_diskfilter_append_segment(comp);
      if (!seg || vesk_diskfilter_alloc_nodes(seg, 1) != 0)
        return false;
      seg->start_extent = offset;
      seg->extent_count = size;
      seg->kind = VESK_DISKFILTER_STRIPED;
      seg->nodes[0] = vesk_diskfilter_node{start, nullptr, member, nullptr};
      return true;
    }

    uint64_t column = b.number();
    if (!b.ok)
      return corrupt("partition record runs past its end");
    vesk_diskfilter_segment &seg = comp->segments[0];
    if (column < seg.node_count)
      seg.nodes[column] = vesk_diskfilter_node{start, nullptr, member, nullptr};
    return true;
  }

  vesk_disk *disk_;
  uint64_t first_, end_;
  vesk_diskfilter_vg *vg_;
};

vesk_diskfilter_vg *build_group(vesk_disk *disk, const uint8_t *ph)
{
  vesk_diskfilter_vg_ptr vg(static_cast<vesk_diskfilter_vg *>(vesk_zalloc(sizeof(vesk_diskfilter_vg))));
  if (!vg)
    return nullptr;
  vg->uuid = dup_text(ph + ph_group_guid_off, guid_text_len);
  vg->name = dup_text(ph + ph_group_name_off, group_name_len);
  vg->extent_size = 1;
  if (!vg->uuid || !vg->name)
    return nullptr;
  vg->uuid_size = vesk_strlen(vg->uuid);

  uint64_t config_start = vesk_be64(ph + ph_config_start_off);
  uint64_t config_size = vesk_be64(ph + ph_config_size_off);
  uint64_t first, end;
  uint64_t container = vesk_disk_native_sectors(disk);
  if (__builtin_add_overflow(config_start, config_size, &end)
      || __builtin_add_overflow(config_start, vblk_first_sector, &first)
      || (container != VESK_DISK_SIZE_UNKNOWN && end > container)) {
    corrupt("configuration area outside the disk");
    return nullptr;
  }
  database db(disk, first, end, vg.get());
  if (!db.build() || vesk_diskfilter_vg_register(vg.get()) != 0)
    return nullptr;
  return vg.release();
}

// What a group takes from a member (vesk_diskfilter_note_identity): the
// disk and its group, where the member's data and the group's
// configuration lie, and the configuration database's sequence numbers,
// which every commit of a change to the group's volumes moves (the private
// header stays as it was).
int read_identity(vesk_disk *disk, unsigned char *out, size_t room, size_t *len)
{
  vesk::identity_writer id(out, room, len);
  uint8_t ph[ph_read_size];
  int found = find_privhead(disk, ph, is_member_header);
  if (found <= 0)
    return found < 0 ? vesk_errno : 0;
  id.bytes(ph + ph_disk_guid_off, guid_text_len);
  id.bytes(ph + ph_group_guid_off, guid_text_len + group_name_len);
  id.bytes(ph + ph_data_start_off, ph_read_size - ph_data_start_off);
  uint64_t vmdb;
  if (!__builtin_add_overflow(vesk_be64(ph + ph_config_start_off), vmdb_sector, &vmdb)) {
    uint8_t sector[VESK_DISK_SECTOR_SIZE];
    if (vesk_disk_read(disk, vmdb, 0, sizeof sector, sector) != 0)
      return vesk_errno;
    id.bytes(sector + vmdb_last_seq_off, 4).bytes(sector + vmdb_committed_seq_off, 16);
  }
  return 0;
}

vesk_diskfilter_vg *ldm_detect(vesk_disk *disk, vesk_diskfilter_pv_key *key, uint64_t *start)
{
  vesk_util_info("scanning %s for LDM", disk->name);
  uint8_t ph[ph_read_size];
  int found = find_privhead(disk, ph, is_member_header);
  if (found < 0)
    return nullptr;
  if (found == 0) {
    vesk_util_info("no LDM signature found");
    return nullptr;
  }

  size_t key_len = text_len(ph + ph_disk_guid_off, guid_text_len);
  if (key_len) {
    key->uuid = static_cast<char *>(vesk_malloc(key_len));
    if (!key->uuid)
      return nullptr;
    vesk_memcpy(key->uuid, ph + ph_disk_guid_off, key_len);
    key->uuid_size = key_len;
  } else {
    // No GUID: a key that matches no member of the group.
    key->id = no_member_id;
  }
  *start = vesk_be64(ph + ph_data_start_off);

  size_t group_len = text_len(ph + ph_group_guid_off, guid_text_len);
  vesk_diskfilter_vg *vg =
      vesk_diskfilter_get_vg_by_uuid(group_len, reinterpret_cast<const char *>(ph + ph_group_guid_off));
  if (!vg)
    vg = build_group(disk, ph);
  if (vg)
    vesk_diskfilter_note_identity(read_identity, "LDM metadata");
  if (!vg && key->uuid_size) {
    vesk_free(key->uuid);
    key->uuid = nullptr;
    key->uuid_size = 0;
  }
  return vg;
}

vesk_diskfilter ldm_detector = {nullptr, nullptr, "ldm", ldm_detect};

// The volume's single component when it is a plain (simple) volume: one
// mirror segment of one node over a component of one linear segment, each
// covering the whole volume.
const vesk_diskfilter_lv *simple_component(const vesk_diskfilter_lv *lv)
{
  if (lv->segment_count != 1)
    return nullptr;
  const vesk_diskfilter_segment &seg = lv->segments[0];
  if (seg.kind != VESK_DISKFILTER_MIRROR || seg.node_count != 1 || seg.start_extent != 0
      || seg.extent_count != lv->size)
    return nullptr;
  const vesk_diskfilter_lv *comp = seg.nodes[0].lv;
  if (!comp || comp->segment_count != 1 || comp->size != lv->size)
    return nullptr;
  const vesk_diskfilter_segment &cs = comp->segments[0];
  if (cs.kind != VESK_DISKFILTER_STRIPED || cs.node_count != 1 || cs.start_extent != 0
      || cs.extent_count != lv->size)
    return nullptr;
  return comp;
}

}  // namespace

extern "C" {

int vesk_util_is_ldm(struct vesk_disk *disk)
{
  uint8_t ph[ph_read_size];
  int found = find_privhead(disk, ph, has_magic);
  if (found < 0) {
    vesk_errno = vesk_err_success;
    return 0;
  }
  return found;
}

char *vesk_util_get_ldm(struct vesk_disk *disk, vesk_disk_addr_t start)
{
  vesk_diskfilter_vg *vg = nullptr;
  vesk_diskfilter_pv *pv = vesk_diskfilter_get_pv_from_disk(disk, &vg);
  if (!pv || !vg)
    return nullptr;
  const vesk_diskfilter_lv *comp = nullptr;
  for (const vesk_diskfilter_lv *lv = vg->lv_list; lv && !comp; lv = lv->next) {
    if (lv->segment_count != 1)
      continue;
    const vesk_diskfilter_segment &seg = lv->segments[0];
    if (seg.kind == VESK_DISKFILTER_STRIPED && seg.node_count == 1 && seg.nodes[0].pv == pv
        && seg.nodes[0].start + pv->data_start == start)
      comp = lv;
  }
  if (!comp)
    return nullptr;
  for (const vesk_diskfilter_lv *lv = vg->lv_list; lv; lv = lv->next) {
    if (lv->segment_count != 1)
      continue;
    const vesk_diskfilter_segment &seg = lv->segments[0];
    if (seg.kind == VESK_DISKFILTER_MIRROR && seg.node_count == 1 && seg.nodes[0].lv == comp)
      return lv->open_name ? vesk_strdup(lv->open_name) : nullptr;
  }
  return nullptr;
}

int vesk_util_ldm_embed(struct vesk_disk *disk, unsigned *nsectors, unsigned max_nsectors,
                        enum vesk_embed_type embed_type, vesk_disk_addr_t **sectors)
{
  if (embed_type != VESK_EMBED_PCBIOS)
    return vesk_error(vesk_err_unsupported, "LDM currently supports only PC-BIOS embedding");
  vesk_diskfilter_vg *vg = nullptr;
  vesk_diskfilter_pv *pv = disk->partition ? nullptr : vesk_diskfilter_get_pv_from_disk(disk, &vg);
  if (!pv || !vg)
    return vesk_error(vesk_err_internal, "disk isn't LDM");
  // The sectors offered must lie on this member, so the candidate's single
  // partition must be one of its own.
  const vesk_diskfilter_lv *found = nullptr, *comp = nullptr;
  for (const vesk_diskfilter_lv *lv = vg->lv_list; lv && !found; lv = lv->next) {
    if (!lv->visible || !lv->open_name)
      continue;
    const vesk_diskfilter_lv *c = simple_component(lv);
    if (c && c->segments[0].nodes[0].pv == pv) {
      found = lv;
      comp = c;
    }
  }
  if (!found)
    return vesk_error(vesk_err_not_found,
                      "this LDM has no Embedding Partition; embedding won't be possible");
  if (found->size < *nsectors)
    return vesk_error(vesk_err_range,
                      "your LDM Embedding Partition is too small; embedding won't be possible");
  unsigned count = found->size > max_nsectors ? max_nsectors : (unsigned) found->size;
  auto *list =
      static_cast<vesk_disk_addr_t *>(vesk_calloc(count ? count : 1, sizeof(vesk_disk_addr_t)));
  if (!list)
    return vesk_errno;
  uint64_t first = comp->segments[0].nodes[0].start + pv->data_start;
  for (unsigned i = 0; i < count; i++)
    list[i] = first + i;
  *nsectors = count;
  *sectors = list;
  return 0;
}

void vesk_ldm_init(void)
{
  vesk_diskfilter_register_back(&ldm_detector);
}

void vesk_ldm_fini(void)
{
  vesk_diskfilter_unregister(&ldm_detector);
}

}
