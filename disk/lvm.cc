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

#include "../kern/held_source.h"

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
constexpr size_t mdah_raw_end = 64;         // after the checksum and flags of the text
constexpr size_t mdah_header_size = 512;    // the text never overlays it
constexpr char mdah_magic[] = " LVM2 x[5A%r0N*>";
static_assert(sizeof(mdah_magic) - 1 == 16);

// A metadata area larger than this is not an LVM one (LVM's own limit is far
// below); the area is read whole, so this bounds the allocation.
constexpr uint64_t max_mda_size = 256ULL << 20;

constexpr size_t id_len = 38;               // dashed uuid
constexpr size_t raw_uuid_len = 32;

constexpr size_t npos = std::string_view::npos;

// text[pos, pos + n) cut to text: substr without its range check, which
// throws (every caller stays inside text; nothing here may end the host
// program).
std::string_view part(std::string_view text, size_t pos, size_t n = npos)
{
  if (pos > text.size())
    pos = text.size();
  return {text.data() + pos, n < text.size() - pos ? n : text.size() - pos};
}

// starts_with, which reaches the same check.
bool starts(std::string_view text, std::string_view prefix)
{
  return part(text, 0, prefix.size()) == prefix;
}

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
    *out = part(text, pos, at - pos);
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
    *out = part(text, pos, count);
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
    if (part(text, at, 4) == " = [")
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
    if (part(text, at + 1, close - at - 1) == flag)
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

// Volumes built from cache segments, waiting for their origins. Owns its
// volumes until they go to the group.
class pending_caches {
 public:
  pending_caches() = default;
  pending_caches(const pending_caches &) = delete;
  pending_caches &operator=(const pending_caches &) = delete;
  ~pending_caches()
  {
    while (item *p = head_) {
      head_ = p->next;
      vesk_diskfilter_free_lv(p->lv);
      vesk_free(p->origin);
      vesk_free(p);
    }
  }

  // A copy of the volume's names, visibility and size, to be given the
  // segments of `origin`.
  bool add(const vesk_diskfilter_lv *lv, std::string_view origin)
  {
    auto *p = static_cast<item *>(vesk_zalloc(sizeof(item)));
    if (!p)
      return false;
    p->next = head_;
    head_ = p;
    p->origin = dup_view(origin);
    p->lv = static_cast<vesk_diskfilter_lv *>(vesk_zalloc(sizeof(vesk_diskfilter_lv)));
    if (!p->origin || !p->lv)
      return false;
    p->lv->open_name = vesk_strdup(lv->open_name);
    p->lv->uuid_name = vesk_strdup(lv->uuid_name);
    p->lv->name = vesk_strdup(lv->name);
    p->lv->visible = lv->visible;
    p->lv->size = lv->size;
    return p->lv->open_name && p->lv->uuid_name && p->lv->name;
  }

  // Gives each waiting volume a copy of its origin's segments and puts it
  // on the group's list; those whose origin is missing are dropped.
  bool attach(vesk_diskfilter_vg *vg);

 private:
  struct item {
    vesk_diskfilter_lv *lv;
    char *origin;
    item *next;
  };
  item *head_ = nullptr;
};

enum class parse_result { ok, dropped, failed };

parse_result refuse(const char *why)
{
  reject(why);
  return parse_result::failed;
}

parse_result result_of(bool ok)
{
  return ok ? parse_result::ok : parse_result::failed;
}

// The number after "KEY = "; a missing key is reported as "unknown KEY".
bool need_number(cursor &c, const char *key, uint64_t *out)
{
  char text[32];
  vesk_snprintf(text, sizeof(text), "%s = ", key);
  if (c.number_after(text, out))
    return true;
  vesk_snprintf(text, sizeof(text), "unknown %s", key);
  reject(text);
  return false;
}

bool need_stripe_size(cursor &c, vesk_diskfilter_segment *seg)
{
  uint64_t size;
  if (!need_number(c, "stripe_size", &size))
    return false;
  if (size > UINT32_MAX) {
    reject("stripe_size is too large");
    return false;
  }
  seg->stripe_size = (uint32_t) size;
  return true;
}

// Counts parsed from the text size arrays: each item takes at least a few
// characters of the text that is left, so no larger count can be genuine.
bool count_fits(uint64_t count, const cursor &c, unsigned min_chars)
{
  return count <= UINT32_MAX && count <= c.left() / min_chars;
}

// The `count` nodes of the list that follows "LIST = [", each entry at
// least `min_chars` long. `entry` reads one entry's name and whatever
// stands beside it into its node.
template <typename Entry>
bool parse_nodes(cursor &c, vesk_diskfilter_segment *seg, const char *list, uint64_t count,
                 unsigned min_chars, Entry entry)
{
  char key[32];
  vesk_snprintf(key, sizeof(key), "%s = [", list);
  if (!c.skip_past(key)) {
    vesk_snprintf(key, sizeof(key), "unknown %s", list);
    reject(key);
    return false;
  }
  char why[64];
  if (count == 0 || !count_fits(count, c, min_chars)) {
    vesk_snprintf(why, sizeof(why), "%llu %s cannot fit in the metadata", (unsigned long long) count,
                  list);
    reject(why);
    return false;
  }
  if (vesk_diskfilter_alloc_nodes(seg, count))
    return false;
  for (uint32_t i = 0; i < seg->node_count; i++) {
    std::string_view name;
    if (!entry(&name, &seg->nodes[i])) {
      vesk_snprintf(why, sizeof(why), "error parsing %s", list);
      reject(why);
      return false;
    }
    if (!(seg->nodes[i].name = dup_view(name)))
      return false;
  }
  return true;
}

// "striped": per stripe a quoted name and the first physical extent.
parse_result parse_striped(cursor &c, const vesk_diskfilter_vg *vg, vesk_diskfilter_segment *seg)
{
  seg->kind = VESK_DISKFILTER_STRIPED;
  uint64_t stripes;
  if (!need_number(c, "stripe_count", &stripes) || (stripes != 1 && !need_stripe_size(c, seg)))
    return parse_result::failed;
  return result_of(parse_nodes(c, seg, "stripes", stripes, 5,
                               [&](std::string_view *name, vesk_diskfilter_node *node) {
                                 uint64_t extent;
                                 if (!c.quoted(name) || !c.number_after(",", &extent))
                                   return false;
                                 if (__builtin_mul_overflow(extent, vg->extent_size, &node->start)) {
                                   reject("stripe start is too large");
                                   return false;
                                 }
                                 return true;
                               }));
}

// "mirror": one quoted name per leg.
parse_result parse_mirror(cursor &c, vesk_diskfilter_segment *seg, bool pvmove)
{
  seg->kind = VESK_DISKFILTER_MIRROR;
  uint64_t mirrors;
  if (!need_number(c, "mirror_count", &mirrors)
      || !parse_nodes(c, seg, "mirrors", mirrors, 3,
                      [&](std::string_view *name, vesk_diskfilter_node *) { return c.quoted(name); }))
    return parse_result::failed;
  // A move in progress: only the first leg is known to hold the data.
  if (pvmove)
    seg->node_count = 1;
  return parse_result::ok;
}

// "raid1", "raid4", "raid5", "raid6": per device the metadata volume and
// the data image, of which the image is the node.
parse_result parse_raid(cursor &c, vesk_diskfilter_segment *seg, char level)
{
  uint64_t devices;
  if (!need_number(c, "device_count", &devices))
    return parse_result::failed;
  if (level == '1') {
    seg->kind = VESK_DISKFILTER_MIRROR;
  } else {
    if (!need_stripe_size(c, seg))
      return parse_result::failed;
    seg->kind = (uint32_t) (level - '0');
    seg->layout = level == '4'   ? 0
                  : level == '5' ? VESK_RAID_LAYOUT_SYMMETRIC_MASK
                                 : VESK_RAID_LAYOUT_RIGHT_MASK | VESK_RAID_LAYOUT_MUL_FROM_POS;
  }
  if (!parse_nodes(c, seg, "raids", devices, 6, [&](std::string_view *name, vesk_diskfilter_node *) {
        std::string_view metadata;
        return c.quoted(&metadata) && c.quoted(name);
      }))
    return parse_result::failed;
  if (level == '4') {
    // The parity device comes first in the metadata; the reader wants it
    // last.
    vesk_diskfilter_node first = seg->nodes[0];
    vesk_memmove(&seg->nodes[0], &seg->nodes[1], (seg->node_count - 1) * sizeof(seg->nodes[0]));
    seg->nodes[seg->node_count - 1] = first;
  }
  return parse_result::ok;
}

// "cache": the volume waits for its origin's segments; the segment itself
// is dropped. `from` is where the type's text begins.
parse_result parse_cache(const cursor &c, size_t from, const vesk_diskfilter_lv *lv,
                         pending_caches *pending)
{
  cursor k{c.text, from};
  std::string_view pool, origin;
  if (!k.skip_past("cache_pool = \"") || !k.take_until('"', &pool))
    return parse_result::failed;
  k.pos = from;
  if (!k.skip_past("origin = \"") || !k.take_until('"', &origin))
    return parse_result::failed;
  return pending->add(lv, origin) ? parse_result::dropped : parse_result::failed;
}

parse_result parse_segment(cursor &c, const vesk_diskfilter_vg *vg, vesk_diskfilter_lv *lv,
                           vesk_diskfilter_segment *seg, bool pvmove, pending_caches *pending)
{
  if (!c.move_to("segment"))
    return refuse("unknown segment");
  uint64_t sectors;
  if (!need_number(c, "start_extent", &seg->start_extent)
      || !need_number(c, "extent_count", &seg->extent_count))
    return parse_result::failed;
  if (__builtin_mul_overflow(seg->extent_count, vg->extent_size, &sectors)
      || __builtin_add_overflow(lv->size, sectors, &lv->size))
    return refuse("extent_count is too large");
  if (!c.skip_past("type = \""))
    return parse_result::failed;
  size_t type_pos = c.pos;
  std::string_view type = part(c.text, c.pos);

  if (starts(type, "striped\""))
    return parse_striped(c, vg, seg);
  if (starts(type, "mirror\""))
    return parse_mirror(c, seg, pvmove);
  if (starts(type, "raid") && type.size() >= 6 && type[5] == '"'
      && (type[4] == '1' || type[4] == '4' || type[4] == '5' || type[4] == '6'))
    return parse_raid(c, seg, type[4]);
  if (starts(type, "cache\""))
    return parse_cache(c, type_pos, lv, pending);

  type = part(type, 0, type.find('"'));
  vesk_unique_ptr<char> type_text(dup_view(type));
  if (type_text)
    vesk_util_info("unknown LVM type %s", type_text.get());
  return parse_result::dropped;
}

// One logical volume, the cursor on its name. Returns the volume, or null
// when it is dropped (*failed false) or parsing failed (*failed true).
vesk_diskfilter_lv *parse_volume(cursor &c, const vesk_diskfilter_vg *vg, pending_caches *pending,
                                 bool *failed)
{
  *failed = true;
  std::string_view name;
  if (!c.take_until(' ', &name))
    return nullptr;
  vesk_diskfilter_lv_ptr lv(static_cast<vesk_diskfilter_lv *>(vesk_zalloc(sizeof(vesk_diskfilter_lv))));
  if (!lv)
    return nullptr;
  std::string_view vg_name(vg->name);
  lv->name = dup_view(name);
  lv->open_name = static_cast<char *>(
      vesk_malloc(sizeof("lvm/-") + doubled_len(vg_name) + doubled_len(name)));
  if (!lv->name || !lv->open_name)
    return nullptr;
  char *o = append_doubled(vesk_strcpy(lv->open_name, "lvm/") + 4, vg_name);
  *o++ = '-';
  *append_doubled(o, name) = '\0';

  std::string_view id;
  if (!c.fixed_after("id = \"", id_len, &id)) {
    reject("couldn't find ID");
    return nullptr;
  }
  lv->uuid_name = static_cast<char *>(vesk_malloc(sizeof("lvmid//") + 2 * id_len));
  if (!lv->uuid_name)
    return nullptr;
  char *u = vesk_strcpy(lv->uuid_name, "lvmid/") + 6;
  vesk_memcpy(u, vg->uuid, id_len);
  u[id_len] = '/';
  vesk_memcpy(u + id_len + 1, id.data(), id_len);
  u[2 * id_len + 1] = '\0';
  lv->visible = has_flag(c.text, c.pos, "status", "VISIBLE");
  bool pvmove = has_flag(c.text, c.pos, "status", "PVMOVE");

  uint64_t segments;
  if (!need_number(c, "segment_count", &segments))
    return nullptr;
  // Each segment takes far more than 16 characters of text.
  if (!count_fits(segments, c, 16)) {
    reject("segment_count is too large");
    return nullptr;
  }
  if (segments && vesk_diskfilter_alloc_segments(lv.get(), segments) != 0)
    return nullptr;
  bool dropped = false;
  for (uint32_t s = 0; s < lv->segment_count && !dropped; s++) {
    parse_result r = parse_segment(c, vg, lv.get(), &lv->segments[s], pvmove, pending);
    if (r == parse_result::failed)
      return nullptr;
    dropped = r == parse_result::dropped;
  }
  // Past the segment's closing brace, its line break and the volume's
  // closing brace.
  if (!c.move_to("}") || c.text.size() - c.pos < 3)
    return nullptr;
  c.pos += 3;
  *failed = false;
  return dropped ? nullptr : lv.release();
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

// A deep copy of `from`'s segments into the volume `to`, which has none.
bool copy_segments(vesk_diskfilter_lv *to, const vesk_diskfilter_lv *from)
{
  if (!from->segment_count)
    return true;
  if (vesk_diskfilter_alloc_segments(to, from->segment_count) != 0)
    return false;
  for (uint32_t s = 0; s < from->segment_count; s++) {
    vesk_diskfilter_segment *seg = &to->segments[s];
    const vesk_diskfilter_segment &src = from->segments[s];
    *seg = src;
    seg->nodes = nullptr;
    seg->node_count = seg->node_room = 0;
    if (!src.node_count)
      continue;
    if (vesk_diskfilter_alloc_nodes(seg, src.node_count) != 0)
      return false;
    for (uint32_t n = 0; n < src.node_count; n++) {
      seg->nodes[n] = src.nodes[n];
      seg->nodes[n].name = nullptr;
      if (src.nodes[n].name && !(seg->nodes[n].name = vesk_strdup(src.nodes[n].name)))
        return false;
    }
  }
  return true;
}

bool pending_caches::attach(vesk_diskfilter_vg *vg)
{
  for (item *p = head_; p; p = p->next) {
    const vesk_diskfilter_lv *origin = find_volume(vg, p->origin, nullptr);
    if (!origin)
      continue;
    if (!copy_segments(p->lv, origin))
      return false;
    p->lv->vg = vg;
    p->lv->next = vg->lv_list;
    vg->lv_list = p->lv;
    p->lv = nullptr;
  }
  return true;
}

// The "physical_volumes" section, the cursor inside its brace.
bool parse_physical_volumes(cursor &c, vesk_diskfilter_vg *vg)
{
  for (;;) {
    c.skip_space();
    if (c.at_end())
      return false;
    if (c.text[c.pos] == '}') {
      c.pos++;
      return true;
    }
    std::string_view name, id;
    if (!c.take_until(' ', &name) || !c.fixed_after("id = \"", id_len, &id))
      return false;
    vesk_diskfilter_pv *pv = vesk_diskfilter_add_pv(vg);
    if (!pv || !(pv->name = dup_view(name)) || !(pv->key.uuid = dup_view(id)))
      return false;
    pv->key.uuid_size = id_len;
    if (!need_number(c, "pe_start", &pv->data_start))
      return false;
    if (!c.skip_past("}")) {
      reject("error parsing pe_start");
      return false;
    }
  }
}

// The "logical_volumes" section, the cursor inside its brace.
bool parse_logical_volumes(cursor &c, vesk_diskfilter_vg *vg, pending_caches *pending)
{
  for (;;) {
    c.skip_space();
    if (c.at_end())
      return false;
    if (c.text[c.pos] == '}')
      return true;
    bool failed;
    vesk_diskfilter_lv *lv = parse_volume(c, vg, pending, &failed);
    if (failed)
      return false;
    if (lv) {
      lv->vg = vg;
      lv->next = vg->lv_list;
      vg->lv_list = lv;
    }
  }
}

// Parses the metadata text of a group not yet registered, and registers
// it. Returns the group or null.
vesk_diskfilter_vg *parse_metadata(cursor &c, std::string_view vg_name, std::string_view vg_uuid)
{
  vesk_diskfilter_vg_ptr vg(static_cast<vesk_diskfilter_vg *>(vesk_zalloc(sizeof(vesk_diskfilter_vg))));
  if (!vg || !(vg->name = dup_view(vg_name)) || !(vg->uuid = dup_view(vg_uuid)))
    return nullptr;
  vg->uuid_size = id_len;
  if (!c.number_after("extent_size = ", &vg->extent_size)) {
    reject("unknown extent size");
    return nullptr;
  }
  if (!c.skip_past("physical_volumes {") || !parse_physical_volumes(c, vg.get()))
    return nullptr;

  pending_caches pending;
  cursor lvs = c;
  if (lvs.skip_past("logical_volumes {")) {
    c = lvs;
    if (!parse_logical_volumes(c, vg.get(), &pending))
      return nullptr;
  }
  resolve_nodes(vg.get());
  if (!pending.attach(vg.get()) || vesk_diskfilter_vg_register(vg.get()) != 0)
    return nullptr;
  return vg.release();
}

// The label sector of a physical volume into `sector`: 1, 0 when none of
// the sectors it may lie in holds one, -1 after a read error.
int find_label(vesk_disk *disk, uint8_t sector[VESK_DISK_SECTOR_SIZE])
{
  for (unsigned i = 0; i < label_scan_sectors; i++) {
    if (vesk_disk_read(disk, i, 0, VESK_DISK_SECTOR_SIZE, sector) != 0)
      return -1;
    if (vesk_memcmp(sector + label_id_off, "LABELONE", 8) == 0
        && vesk_memcmp(sector + label_type_off, "LVM2 001", 8) == 0)
      return 1;
  }
  return 0;
}

// What a group takes from a physical volume (vesk_diskfilter_note_identity):
// its uuid, and where its metadata area keeps the current text with the
// text's checksum, which every commit of new metadata (a new sequence
// number) changes.
int read_identity(vesk_disk *disk, unsigned char *out, size_t room, size_t *len)
{
  vesk::identity_writer id(out, room, len);
  uint8_t label[VESK_DISK_SECTOR_SIZE];
  int found = find_label(disk, label);
  if (found <= 0)
    return found < 0 ? vesk_errno : 0;
  uint32_t pvh_off = vesk_le32(label + label_pvh_off);
  if (pvh_off > pvh_max_offset)
    return 0;
  const uint8_t *pvh = label + pvh_off;
  uint64_t mda_offset = vesk_le64(pvh + pvh_mda_offset_off);
  uint8_t mdah[mdah_raw_end];
  if (vesk_disk_read(disk, mda_offset >> VESK_DISK_SECTOR_BITS,
                     mda_offset & (VESK_DISK_SECTOR_SIZE - 1), sizeof mdah, mdah)
      != 0)
    return vesk_errno;
  id.bytes(pvh + pvh_uuid_off, raw_uuid_len).u64(mda_offset);
  id.bytes(mdah + mdah_magic_off, mdah_raw_end - mdah_magic_off);
  return 0;
}

vesk_diskfilter lvm_detector = {nullptr, nullptr, "lvm", vesk_lvm_probe_member};

}  // namespace

extern "C" {

struct vesk_diskfilter_vg *vesk_lvm_probe_member(struct vesk_disk *disk,
                                                 struct vesk_diskfilter_pv_key *key,
                                                 uint64_t *start)
{
  uint8_t label[VESK_DISK_SECTOR_SIZE];
  int found = find_label(disk, label);
  if (found < 0)
    return nullptr;
  if (found == 0) {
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

  // Only the header and the current text are read: the area is commonly a
  // mebibyte of which the text takes a few kilobytes.
  uint8_t mdah[mdah_header_size];
  if (vesk_disk_read(disk, mda_offset >> VESK_DISK_SECTOR_BITS,
                     mda_offset & (VESK_DISK_SECTOR_SIZE - 1), sizeof mdah, mdah)
      != 0)
    return nullptr;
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
  const uint64_t text_at = mda_offset + raw_offset, wrap_at = mda_offset + mdah_header_size;
  if ((first > 0
       && vesk_disk_read(disk, text_at >> VESK_DISK_SECTOR_BITS,
                         text_at & (VESK_DISK_SECTOR_SIZE - 1), first, text.get())
              != 0)
      || (wrapped > 0
          && vesk_disk_read(disk, wrap_at >> VESK_DISK_SECTOR_BITS,
                            wrap_at & (VESK_DISK_SECTOR_SIZE - 1), wrapped, text.get() + first)
                 != 0))
    return nullptr;
  text.get()[first + wrapped] = '\0';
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
  vesk_diskfilter_note_identity(read_identity, "LVM metadata");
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
