// LVM2 physical volumes: the label in one of the first four sectors, the
// physical-volume header, the metadata area and the volume group described
// by its text metadata, handed to the composite-disk layer.
//
// The text is not parsed as a grammar: the detector walks it with forward
// searches from a cursor, in the order LVM writes the keys. Every count read
// from the text is checked against what the rest of the text could still
// describe before it sizes an array, and every product of extents and
// extent sizes is checked for overflow.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/diskfilter.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <string_view>

namespace {

// Label sector.
constexpr size_t label_id_off = 0;          // "LABELONE"
constexpr size_t label_pvh_off = 20;        // u32: PV header offset in the sector
constexpr size_t label_type_off = 24;       // "LVM2 001"
constexpr unsigned label_scan_sectors = 4;

// Physical-volume header.
constexpr size_t pvh_uuid_off = 0;          // 32 characters
constexpr size_t pvh_da1_offset_off = 56;   // u64: must be 0
constexpr size_t pvh_mda_offset_off = 72;   // u64: byte offset of metadata area 0
constexpr size_t pvh_mda_size_off = 80;     // u64: its size
constexpr size_t pvh_size = 88;
static_assert(pvh_mda_size_off + 8 == pvh_size);
constexpr size_t pvh_max_offset = VESK_DISK_SECTOR_SIZE - pvh_size;  // 424

// Metadata area header.
constexpr size_t mdah_magic_off = 4;        // 16 bytes
constexpr size_t mdah_version_off = 20;     // u32
constexpr size_t mdah_size_off = 32;        // u64: circular buffer size
constexpr size_t mdah_raw_offset_off = 40;  // u64
constexpr size_t mdah_raw_size_off = 48;    // u64
constexpr size_t mdah_header_size = 512;    // the text never overlays it
constexpr char mdah_magic[] = " LVM2 x[5A%r0N*>";
static_assert(sizeof(mdah_magic) - 1 == 16);

// A metadata area larger than this is not an LVM one (LVM's own limit is far
// below); the area is read whole, so this bounds the allocation.
constexpr uint64_t max_mda_size = 256ULL << 20;

constexpr size_t id_len = 38;               // dashed uuid
constexpr size_t raw_uuid_len = 32;

constexpr size_t npos = std::string_view::npos;

// Why a container is not taken: an information message only.
void reject(const char *why)
{
  vesk_dprintf("lvm", "%s\n", why);
  vesk_util_info("%s", why);
}

// Cursor over the metadata text. npos marks a failed search.
struct cursor {
  std::string_view text;
  size_t pos = 0;

  bool ok() const { return pos != npos && pos <= text.size(); }
  bool at_end() const { return !ok() || pos >= text.size(); }

  // Moves just past the next occurrence of `key`.
  bool skip_past(std::string_view key)
  {
    if (!ok())
      return false;
    size_t at = text.find(key, pos);
    pos = at == npos ? npos : at + key.size();
    return ok();
  }
  // Moves to the next occurrence of `key`.
  bool move_to(std::string_view key)
  {
    if (!ok())
      return false;
    pos = text.find(key, pos);
    return ok();
  }
  void skip_space()
  {
    while (!at_end() && vesk_isspace((unsigned char) text[pos]))
      pos++;
  }
  // The characters up to the next `stop`; the cursor lands on `stop`.
  bool take_until(char stop, std::string_view *out)
  {
    if (!ok())
      return false;
    size_t at = text.find(stop, pos);
    if (at == npos) {
      pos = npos;
      return false;
    }
    *out = text.substr(pos, at - pos);
    pos = at;
    return true;
  }
  // The decimal number after the next `key`; a value past 64 bits
  // saturates (every use bounds it).
  bool number_after(std::string_view key, uint64_t *out)
  {
    if (!skip_past(key))
      return false;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
      pos++;
    uint64_t v = 0;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      unsigned digit = (unsigned) (text[pos] - '0');
      v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
      pos++;
    }
    if (pos == start) {
      pos = npos;
      return false;
    }
    *out = v;
    return true;
  }
  // A quoted name: after the next '"' up to the following '"'.
  bool quoted(std::string_view *out)
  {
    if (!skip_past("\""))
      return false;
    if (!take_until('"', out))
      return false;
    pos++;
    return true;
  }
  // `count` characters after the next `key`.
  bool fixed_after(std::string_view key, size_t count, std::string_view *out)
  {
    if (!skip_past(key))
      return false;
    if (text.size() - pos < count) {
      pos = npos;
      return false;
    }
    *out = text.substr(pos, count);
    pos += count;
    return true;
  }
  size_t left() const { return ok() ? text.size() - pos : 0; }
};

// Whether the flag list after the next "key = [" holds the quoted flag.
bool has_flag(std::string_view text, size_t from, std::string_view key, std::string_view flag)
{
  size_t at = from;
  for (;;) {
    at = text.find(key, at);
    if (at == npos)
      return false;
    at += key.size();
    if (text.substr(at, 4) == " = [")
      break;
  }
  at += 4;
  for (;;) {
    while (at < text.size() && vesk_isspace((unsigned char) text[at]))
      at++;
    if (at >= text.size() || text[at] != '"')
      return false;
    size_t close = text.find('"', at + 1);
    if (close == npos)
      return false;
    if (text.substr(at + 1, close - at - 1) == flag)
      return true;
    if (close + 1 < text.size() && text[close + 1] == ']')
      return false;
    at = close + 2;
  }
}

char *dup_view(std::string_view v)
{
  return vesk_strndup(v.data(), v.size());
}

// `name` with every '-' doubled, appended at `out`.
char *append_doubled(char *out, std::string_view name)
{
  for (char c : name) {
    *out++ = c;
    if (c == '-')
      *out++ = '-';
  }
  return out;
}

size_t doubled_len(std::string_view name)
{
  size_t n = name.size();
  for (char c : name)
    n += c == '-';
  return n;
}

void free_volume(vesk_diskfilter_lv *lv)
{
  if (!lv)
    return;
  vesk_free(lv->open_name);
  vesk_free(lv->uuid_name);
  vesk_free(lv->name);
  if (lv->segments)
    for (uint64_t s = 0; s < lv->segment_room; s++) {
      vesk_diskfilter_segment *seg = &lv->segments[s];
      if (seg->nodes)
        for (uint32_t n = 0; n < seg->node_room; n++)
          vesk_free(seg->nodes[n].name);
      vesk_free(seg->nodes);
    }
  vesk_free(lv->segments);
  vesk_free(lv->private_id);
  vesk_free(lv);
}

// Frees a group that was never registered.
void free_group(vesk_diskfilter_vg *vg)
{
  if (!vg)
    return;
  while (vg->pv_list) {
    vesk_diskfilter_pv *pv = vg->pv_list;
    vg->pv_list = pv->next;
    vesk_free(pv->name);
    vesk_free(pv->key.uuid);
    vesk_free(pv);
  }
  while (vg->lv_list) {
    vesk_diskfilter_lv *lv = vg->lv_list;
    vg->lv_list = lv->next;
    free_volume(lv);
  }
  vesk_free(vg->uuid);
  vesk_free(vg->name);
  vesk_free(vg);
}

// A volume built from a cache segment, waiting for its origin.
struct pending_cache {
  vesk_diskfilter_lv *lv;
  char *origin;
  char *cache_pool;
  pending_cache *next;
};

void free_pending(pending_cache *p)
{
  while (p) {
    pending_cache *next = p->next;
    free_volume(p->lv);
    vesk_free(p->origin);
    vesk_free(p->cache_pool);
    vesk_free(p);
    p = next;
  }
}

enum class parse_result { ok, dropped, failed };

// Allocates `count` zeroed nodes for a segment.
bool alloc_nodes(vesk_diskfilter_segment *seg, uint64_t count)
{
  seg->nodes = static_cast<vesk_diskfilter_node *>(vesk_calloc(count, sizeof(vesk_diskfilter_node)));
  if (!seg->nodes)
    return false;
  seg->node_count = seg->node_room = (uint32_t) count;
  return true;
}

// Counts parsed from the text size arrays: each item takes at least a few
// characters of the text that is left, so no larger count can be genuine.
bool count_fits(uint64_t count, const cursor &c, unsigned min_chars)
{
  return count <= UINT32_MAX && count <= c.left() / min_chars;
}

parse_result parse_segment_nodes_raid(cursor &c, vesk_diskfilter_segment *seg, uint64_t count)
{
  if (!c.skip_past("raids = [")) {
    reject("unknown raids");
    return parse_result::failed;
  }
  // Two quoted names per device: the metadata volume, then the data image.
  if (count == 0 || !count_fits(count, c, 6) || !alloc_nodes(seg, count))
    return parse_result::failed;
  for (uint64_t i = 0; i < count; i++) {
    std::string_view skip, name;
    if (!c.quoted(&skip) || !c.quoted(&name))
      return parse_result::failed;
    seg->nodes[i].name = dup_view(name);
    if (!seg->nodes[i].name)
      return parse_result::failed;
  }
  return parse_result::ok;
}

parse_result parse_segment(cursor &c, vesk_diskfilter_vg *vg, vesk_diskfilter_lv *lv,
                           vesk_diskfilter_segment *seg, bool pvmove, pending_cache **pending)
{
  if (!c.move_to("segment")) {
    reject("unknown segment");
    return parse_result::failed;
  }
  if (!c.number_after("start_extent = ", &seg->start_extent)) {
    reject("unknown start_extent");
    return parse_result::failed;
  }
  if (!c.number_after("extent_count = ", &seg->extent_count)) {
    reject("unknown extent_count");
    return parse_result::failed;
  }
  uint64_t sectors;
  if (__builtin_mul_overflow(seg->extent_count, vg->extent_size, &sectors)
      || __builtin_add_overflow(lv->size, sectors, &lv->size)) {
    reject("extent_count is too large");
    return parse_result::failed;
  }
  if (!c.skip_past("type = \""))
    return parse_result::failed;
  size_t type_pos = c.pos;
  std::string_view rest = c.text.substr(c.pos);

  if (rest.starts_with("striped\"")) {
    seg->kind = VESK_DISKFILTER_STRIPED;
    uint64_t stripes;
    if (!c.number_after("stripe_count = ", &stripes)) {
      reject("unknown stripe_count");
      return parse_result::failed;
    }
    if (stripes != 1) {
      uint64_t stripe_size;
      if (!c.number_after("stripe_size = ", &stripe_size)) {
        reject("unknown stripe_size");
        return parse_result::failed;
      }
      if (stripe_size > UINT32_MAX) {
        reject("stripe_size is too large");
        return parse_result::failed;
      }
      seg->stripe_size = (uint32_t) stripe_size;
    }
    if (!c.skip_past("stripes = [")) {
      reject("unknown stripes");
      return parse_result::failed;
    }
    // Each stripe is at least `"x", 0`.
    if (stripes == 0 || !count_fits(stripes, c, 5) || !alloc_nodes(seg, stripes))
      return parse_result::failed;
    for (uint64_t i = 0; i < stripes; i++) {
      std::string_view name;
      if (!c.quoted(&name))
        return parse_result::failed;
      seg->nodes[i].name = dup_view(name);
      if (!seg->nodes[i].name)
        return parse_result::failed;
      uint64_t extent;
      if (!c.number_after(",", &extent))
        return parse_result::failed;
      if (__builtin_mul_overflow(extent, vg->extent_size, &seg->nodes[i].start)) {
        reject("stripe start is too large");
        return parse_result::failed;
      }
    }
    return parse_result::ok;
  }

  if (rest.starts_with("mirror\"")) {
    seg->kind = VESK_DISKFILTER_MIRROR;
    uint64_t mirrors;
    if (!c.number_after("mirror_count = ", &mirrors)) {
      reject("unknown mirror_count");
      return parse_result::failed;
    }
    if (!c.skip_past("mirrors = [")) {
      reject("unknown mirrors");
      return parse_result::failed;
    }
    if (mirrors == 0 || !count_fits(mirrors, c, 3) || !alloc_nodes(seg, mirrors))
      return parse_result::failed;
    for (uint64_t i = 0; i < mirrors; i++) {
      std::string_view name;
      if (!c.quoted(&name))
        return parse_result::failed;
      seg->nodes[i].name = dup_view(name);
      if (!seg->nodes[i].name)
        return parse_result::failed;
    }
    // A move in progress: only the first leg is known to hold the data.
    if (pvmove)
      seg->node_count = 1;
    return parse_result::ok;
  }

  if (rest.starts_with("raid") && rest.size() >= 6 && rest[5] == '"'
      && (rest[4] == '1' || rest[4] == '4' || rest[4] == '5' || rest[4] == '6')) {
    char level = rest[4];
    uint64_t devices;
    if (!c.number_after("device_count = ", &devices)) {
      reject("unknown device_count");
      return parse_result::failed;
    }
    if (level == '1') {
      seg->kind = VESK_DISKFILTER_MIRROR;
    } else {
      uint64_t stripe_size;
      if (!c.number_after("stripe_size = ", &stripe_size)) {
        reject("unknown stripe_size");
        return parse_result::failed;
      }
      if (stripe_size > UINT32_MAX) {
        reject("stripe_size is too large");
        return parse_result::failed;
      }
      seg->stripe_size = (uint32_t) stripe_size;
      seg->kind = (uint32_t) (level - '0');
      seg->layout = level == '4' ? 0 : level == '5' ? VESK_RAID_LAYOUT_SYMMETRIC_MASK
                                                  : VESK_RAID_LAYOUT_RIGHT_MASK
                                                        | VESK_RAID_LAYOUT_MUL_FROM_POS;
    }
    parse_result r = parse_segment_nodes_raid(c, seg, devices);
    if (r != parse_result::ok)
      return r;
    if (level == '4') {
      // The parity device comes first in the metadata; the reader wants it
      // last.
      vesk_diskfilter_node first = seg->nodes[0];
      vesk_memmove(&seg->nodes[0], &seg->nodes[1], (seg->node_count - 1) * sizeof(seg->nodes[0]));
      seg->nodes[seg->node_count - 1] = first;
    }
    return parse_result::ok;
  }

  if (rest.starts_with("cache\"")) {
    cursor k{c.text, type_pos};
    std::string_view pool, origin;
    if (!k.skip_past("cache_pool = \"") || !k.take_until('"', &pool))
      return parse_result::failed;
    k.pos = type_pos;
    if (!k.skip_past("origin = \"") || !k.take_until('"', &origin))
      return parse_result::failed;
    auto *p = static_cast<pending_cache *>(vesk_zalloc(sizeof(pending_cache)));
    if (!p)
      return parse_result::failed;
    p->next = *pending;
    *pending = p;
    p->cache_pool = dup_view(pool);
    p->origin = dup_view(origin);
    p->lv = static_cast<vesk_diskfilter_lv *>(vesk_zalloc(sizeof(vesk_diskfilter_lv)));
    if (!p->cache_pool || !p->origin || !p->lv)
      return parse_result::failed;
    p->lv->open_name = vesk_strdup(lv->open_name);
    p->lv->uuid_name = vesk_strdup(lv->uuid_name);
    p->lv->name = vesk_strdup(lv->name);
    p->lv->visible = lv->visible;
    p->lv->size = lv->size;
    if (!p->lv->open_name || !p->lv->uuid_name || !p->lv->name)
      return parse_result::failed;
    return parse_result::dropped;
  }

  std::string_view type;
  cursor t{c.text, type_pos};
  if (!t.take_until('"', &type))
    type = rest;
  char *type_text = dup_view(type);
  if (type_text)
    vesk_util_info("unknown LVM type %s", type_text);
  vesk_free(type_text);
  return parse_result::dropped;
}

// One logical volume, the cursor on its name. Returns the volume, or null
// when it is dropped (*failed false) or parsing failed (*failed true).
vesk_diskfilter_lv *parse_volume(cursor &c, vesk_diskfilter_vg *vg, pending_cache **pending,
                                 bool *failed)
{
  *failed = true;
  std::string_view name;
  if (!c.take_until(' ', &name))
    return nullptr;
  auto *lv = static_cast<vesk_diskfilter_lv *>(vesk_zalloc(sizeof(vesk_diskfilter_lv)));
  if (!lv)
    return nullptr;
  std::string_view vg_name(vg->name);
  lv->name = dup_view(name);
  lv->open_name = static_cast<char *>(
      vesk_malloc(sizeof("lvm/-") + doubled_len(vg_name) + doubled_len(name)));
  if (!lv->name || !lv->open_name) {
    free_volume(lv);
    return nullptr;
  }
  char *o = append_doubled(vesk_strcpy(lv->open_name, "lvm/") + 4, vg_name);
  *o++ = '-';
  o = append_doubled(o, name);
  *o = '\0';

  std::string_view id;
  if (!c.fixed_after("id = \"", id_len, &id)) {
    reject("couldn't find ID");
    free_volume(lv);
    return nullptr;
  }
  lv->uuid_name = static_cast<char *>(vesk_malloc(sizeof("lvmid//") + 2 * id_len));
  if (!lv->uuid_name) {
    free_volume(lv);
    return nullptr;
  }
  char *u = vesk_strcpy(lv->uuid_name, "lvmid/") + 6;
  vesk_memcpy(u, vg->uuid, id_len);
  u[id_len] = '/';
  vesk_memcpy(u + id_len + 1, id.data(), id_len);
  u[2 * id_len + 1] = '\0';
  lv->visible = has_flag(c.text, c.pos, "status", "VISIBLE");
  bool pvmove = has_flag(c.text, c.pos, "status", "PVMOVE");

  uint64_t segments;
  if (!c.number_after("segment_count = ", &segments)) {
    reject("unknown segment_count");
    free_volume(lv);
    return nullptr;
  }
  // Each segment takes far more than 16 characters of text.
  if (!count_fits(segments, c, 16)) {
    reject("segment_count is too large");
    free_volume(lv);
    return nullptr;
  }
  if (segments) {
    lv->segments = static_cast<vesk_diskfilter_segment *>(
        vesk_calloc(segments, sizeof(vesk_diskfilter_segment)));
    if (!lv->segments) {
      free_volume(lv);
      return nullptr;
    }
  }
  lv->segment_room = segments;
  lv->segment_count = (uint32_t) segments;
  bool dropped = false;
  for (uint64_t s = 0; s < segments; s++) {
    parse_result r = parse_segment(c, vg, lv, &lv->segments[s], pvmove, pending);
    if (r == parse_result::failed) {
      free_volume(lv);
      return nullptr;
    }
    if (r == parse_result::dropped) {
      dropped = true;
      break;
    }
  }
  // Past the segment's closing brace, its line break and the volume's
  // closing brace.
  if (!c.move_to("}") || c.text.size() - c.pos < 3) {
    free_volume(lv);
    return nullptr;
  }
  c.pos += 3;
  if (dropped) {
    free_volume(lv);
    *failed = false;
    return nullptr;
  }
  *failed = false;
  return lv;
}

vesk_diskfilter_lv *find_volume(vesk_diskfilter_vg *vg, const char *name,
                                const vesk_diskfilter_lv *except)
{
  for (vesk_diskfilter_lv *lv = vg->lv_list; lv; lv = lv->next)
    if (lv != except && lv->name && vesk_strcmp(lv->name, name) == 0)
      return lv;
  return nullptr;
}

void resolve_nodes(vesk_diskfilter_vg *vg)
{
  for (vesk_diskfilter_lv *lv = vg->lv_list; lv; lv = lv->next)
    for (uint32_t s = 0; s < lv->segment_count; s++) {
      vesk_diskfilter_segment *seg = &lv->segments[s];
      for (uint32_t n = 0; n < seg->node_count; n++) {
        vesk_diskfilter_node *node = &seg->nodes[n];
        if (!node->name)
          continue;
        for (vesk_diskfilter_pv *pv = vg->pv_list; pv && !node->pv; pv = pv->next)
          if (pv->name && vesk_strcmp(pv->name, node->name) == 0)
            node->pv = pv;
        if (!node->pv)
          node->lv = find_volume(vg, node->name, lv);
      }
    }
}

// Gives each pending cache volume a copy of its origin's segments and puts
// it on the group's list; those without an origin are dropped.
bool add_cache_volumes(vesk_diskfilter_vg *vg, pending_cache *pending)
{
  for (pending_cache *p = pending; p; p = p->next) {
    vesk_diskfilter_lv *origin = find_volume(vg, p->origin, nullptr);
    if (!origin)
      continue;
    vesk_diskfilter_lv *lv = p->lv;
    if (origin->segment_count) {
      lv->segments = static_cast<vesk_diskfilter_segment *>(
          vesk_calloc(origin->segment_count, sizeof(vesk_diskfilter_segment)));
      if (!lv->segments)
        return false;
    }
    lv->segment_room = origin->segment_count;
    lv->segment_count = origin->segment_count;
    for (uint32_t s = 0; s < origin->segment_count; s++) {
      vesk_diskfilter_segment *to = &lv->segments[s];
      const vesk_diskfilter_segment *from = &origin->segments[s];
      *to = *from;
      to->nodes = nullptr;
      to->node_room = 0;
      if (!from->node_count)
        continue;
      to->nodes = static_cast<vesk_diskfilter_node *>(
          vesk_calloc(from->node_count, sizeof(vesk_diskfilter_node)));
      if (!to->nodes)
        return false;
      to->node_room = from->node_count;
      for (uint32_t n = 0; n < from->node_count; n++) {
        to->nodes[n] = from->nodes[n];
        to->nodes[n].name = from->nodes[n].name ? vesk_strdup(from->nodes[n].name) : nullptr;
        if (from->nodes[n].name && !to->nodes[n].name)
          return false;
      }
    }
    lv->vg = vg;
    p->lv = nullptr;
    lv->next = vg->lv_list;
    vg->lv_list = lv;
  }
  return true;
}

// Parses the metadata text of a group not yet registered. Returns the new
// group or null.
vesk_diskfilter_vg *parse_metadata(cursor &c, std::string_view vg_name, std::string_view vg_uuid)
{
  auto *vg = static_cast<vesk_diskfilter_vg *>(vesk_zalloc(sizeof(vesk_diskfilter_vg)));
  if (!vg)
    return nullptr;
  vg->name = dup_view(vg_name);
  vg->uuid = static_cast<char *>(vesk_malloc(id_len));
  if (!vg->name || !vg->uuid) {
    free_group(vg);
    return nullptr;
  }
  vesk_memcpy(vg->uuid, vg_uuid.data(), id_len);
  vg->uuid_size = id_len;

  if (!c.number_after("extent_size = ", &vg->extent_size)) {
    reject("unknown extent size");
    free_group(vg);
    return nullptr;
  }
  if (!c.skip_past("physical_volumes {")) {
    free_group(vg);
    return nullptr;
  }

  for (;;) {
    c.skip_space();
    if (c.at_end()) {
      free_group(vg);
      return nullptr;
    }
    if (c.text[c.pos] == '}') {
      c.pos++;
      break;
    }
    std::string_view name, id;
    if (!c.take_until(' ', &name) || !c.fixed_after("id = \"", id_len, &id)) {
      free_group(vg);
      return nullptr;
    }
    auto *pv = static_cast<vesk_diskfilter_pv *>(vesk_zalloc(sizeof(vesk_diskfilter_pv)));
    if (!pv) {
      free_group(vg);
      return nullptr;
    }
    pv->next = vg->pv_list;
    vg->pv_list = pv;
    pv->name = dup_view(name);
    pv->key.uuid = dup_view(id);
    if (!pv->name || !pv->key.uuid) {
      free_group(vg);
      return nullptr;
    }
    pv->key.uuid_size = id_len;
    if (!c.number_after("pe_start = ", &pv->data_start)) {
      reject("unknown pe_start");
      free_group(vg);
      return nullptr;
    }
    if (!c.skip_past("}")) {
      reject("error parsing pe_start");
      free_group(vg);
      return nullptr;
    }
  }

  pending_cache *pending = nullptr;
  cursor lvs = c;
  if (lvs.skip_past("logical_volumes {")) {
    c = lvs;
    for (;;) {
      c.skip_space();
      if (c.at_end()) {
        free_pending(pending);
        free_group(vg);
        return nullptr;
      }
      if (c.text[c.pos] == '}')
        break;
      bool failed;
      vesk_diskfilter_lv *lv = parse_volume(c, vg, &pending, &failed);
      if (failed) {
        free_pending(pending);
        free_group(vg);
        return nullptr;
      }
      if (lv) {
        lv->vg = vg;
        lv->next = vg->lv_list;
        vg->lv_list = lv;
      }
    }
  }

  resolve_nodes(vg);
  bool cache_ok = add_cache_volumes(vg, pending);
  free_pending(pending);
  if (!cache_ok) {
    free_group(vg);
    return nullptr;
  }
  // Registration needs the names only for messages; node names stay for
  // the layer's messages too.
  if (vesk_diskfilter_vg_register(vg) != 0) {
    free_group(vg);
    return nullptr;
  }
  return vg;
}

vesk_diskfilter lvm_detector = {nullptr, nullptr, "lvm", vesk_lvm_probe_member};

}  // namespace

extern "C" {

struct vesk_diskfilter_vg *vesk_lvm_probe_member(struct vesk_disk *disk,
                                                 struct vesk_diskfilter_pv_key *key,
                                                 uint64_t *start)
{
  uint8_t sector[VESK_DISK_SECTOR_SIZE];
  const uint8_t *label = nullptr;
  for (unsigned i = 0; i < label_scan_sectors; i++) {
    if (vesk_disk_read(disk, i, 0, sizeof(sector), sector) != 0)
      return nullptr;
    if (vesk_memcmp(sector + label_id_off, "LABELONE", 8) == 0
        && vesk_memcmp(sector + label_type_off, "LVM2 001", 8) == 0) {
      label = sector;
      break;
    }
  }
  if (!label) {
    reject("no LVM signature found");
    return nullptr;
  }
  uint32_t pvh_off = vesk_le32(label + label_pvh_off);
  if (pvh_off > pvh_max_offset) {
    reject("LVM PV header/disk locations are beyond the end of the block");
    return nullptr;
  }
  const uint8_t *pvh = label + pvh_off;

  char pv_id[id_len + 1];
  {
    static const unsigned dash_after[] = {6, 10, 14, 18, 22, 26};
    unsigned o = 0, d = 0;
    for (unsigned i = 0; i < raw_uuid_len; i++) {
      pv_id[o++] = (char) pvh[pvh_uuid_off + i];
      if (d < 6 && i + 1 == dash_after[d]) {
        pv_id[o++] = '-';
        d++;
      }
    }
    pv_id[o] = '\0';
  }

  if (vesk_le64(pvh + pvh_da1_offset_off) != 0) {
    vesk_util_info("we don't support multiple LVM data areas");
    vesk_error(vesk_err_unsupported, "we don't support multiple LVM data areas");
    return nullptr;
  }
  uint64_t mda_offset = vesk_le64(pvh + pvh_mda_offset_off);
  uint64_t mda_size = vesk_le64(pvh + pvh_mda_size_off);
  // The area begins with a 512-byte header and lies inside the container.
  uint64_t container = vesk_disk_native_sectors(disk);
  uint64_t mda_end;
  if (mda_size < mdah_header_size || mda_size > max_mda_size
      || __builtin_add_overflow(mda_offset, mda_size, &mda_end)
      || (container != VESK_DISK_SIZE_UNKNOWN
          && mda_end > container * VESK_DISK_SECTOR_SIZE)) {
    reject("LVM PV header/disk locations are beyond the end of the block");
    return nullptr;
  }

  vesk_unique_ptr<char> area(static_cast<char *>(vesk_malloc(mda_size)));
  if (!area)
    return nullptr;
  if (vesk_disk_read(disk, mda_offset >> VESK_DISK_SECTOR_BITS,
                     mda_offset & (VESK_DISK_SECTOR_SIZE - 1), mda_size, area.get())
      != 0)
    return nullptr;
  const auto *mdah = reinterpret_cast<const uint8_t *>(area.get());
  if (vesk_memcmp(mdah + mdah_magic_off, mdah_magic, 16) != 0
      || vesk_le32(mdah + mdah_version_off) != 1) {
    vesk_util_info("unknown LVM metadata header");
    vesk_error(vesk_err_unsupported, "unknown LVM metadata header");
    return nullptr;
  }
  uint64_t raw_offset = vesk_le64(mdah + mdah_raw_offset_off);
  uint64_t raw_size = vesk_le64(mdah + mdah_raw_size_off);
  uint64_t ring = vesk_le64(mdah + mdah_size_off);
  if (raw_offset >= mda_size) {
    reject("metadata offset is beyond end of metadata area");
    return nullptr;
  }
  // The ring never extends past the area that holds it.
  if (ring > mda_size)
    ring = mda_size;
  // The text runs from raw_offset to the end of the ring and, when it wraps,
  // on from the first byte after the header.
  uint64_t first = raw_size;
  uint64_t wrapped = 0;
  if (raw_offset >= ring) {
    first = 0;
    wrapped = raw_size;
  } else if (raw_size > ring - raw_offset) {
    first = ring - raw_offset;
    wrapped = raw_size - first;
  }
  if (wrapped > mda_size - mdah_header_size) {
    reject("cannot copy metadata wrap in circular buffer");
    return nullptr;
  }
  if (first > mda_size - raw_offset)
    first = mda_size - raw_offset;
  vesk_unique_ptr<char> text(static_cast<char *>(vesk_malloc(first + wrapped + 1)));
  if (!text)
    return nullptr;
  vesk_memcpy(text.get(), area.get() + raw_offset, first);
  vesk_memcpy(text.get() + first, area.get() + mdah_header_size, wrapped);
  text.get()[first + wrapped] = '\0';
  area.reset();
  // Searches stop at the first NUL, as on the zero-filled area itself.
  cursor c{std::string_view(text.get(), vesk_strlen(text.get())), 0};

  std::string_view vg_name, vg_id;
  if (!c.take_until(' ', &vg_name) || vg_name.empty()) {
    reject("error parsing metadata");
    return nullptr;
  }
  if (!c.fixed_after("id = \"", id_len, &vg_id)) {
    reject("couldn't find ID");
    return nullptr;
  }

  vesk_diskfilter_vg *vg = vesk_diskfilter_get_vg_by_uuid(id_len, vg_id.data());
  if (!vg) {
    vg = parse_metadata(c, vg_name, vg_id);
    if (!vg)
      return nullptr;
  }
  key->uuid = static_cast<char *>(vesk_malloc(id_len));
  if (!key->uuid)
    return nullptr;
  vesk_memcpy(key->uuid, pv_id, id_len);
  key->uuid_size = id_len;
  *start = ~0ULL;
  return vg;
}

void vesk_lvm_init(void)
{
  vesk_diskfilter_register_back(&lvm_detector);
}

void vesk_lvm_fini(void)
{
  vesk_diskfilter_unregister(&lvm_detector);
}

}
