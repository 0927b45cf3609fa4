/* ISO 9660 with Joliet names and the Rock Ridge entries of the System Use
   Sharing Protocol (names, file types, symbolic links). Files are read
   straight from the extents of their directory records, so a file made of
   several extents reads as one. */

#include <vesk/byteorder.h>
#include <vesk/charset.h>
#include <vesk/datetime.h>
#include <vesk/disk.h>
#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

namespace {

constexpr unsigned block_size = 2048;
constexpr unsigned first_descriptor_block = 16;

/* Volume descriptor (the first 847 bytes are kept). */
namespace vd {
constexpr unsigned type = 0;
constexpr unsigned ident = 1;
constexpr unsigned volume_id = 40;
constexpr unsigned escapes = 88;
constexpr unsigned root_record = 156;
constexpr unsigned modified = 830;
constexpr unsigned size = 847;
constexpr uint8_t primary = 1;
constexpr uint8_t supplementary = 2;
constexpr uint8_t terminator = 255;
static_assert(modified + 17 == size);
} // namespace vd

/* Directory record. */
namespace dr {
constexpr unsigned length = 0;
constexpr unsigned extent = 2;
constexpr unsigned data_length = 10;
constexpr unsigned date = 18;
constexpr unsigned flags = 25;
constexpr unsigned name_length = 32;
constexpr unsigned name = 33;
constexpr unsigned size = 33;
constexpr uint8_t flag_dir = 0x02;
constexpr uint8_t flag_more_extents = 0x80;
} // namespace dr

/* A walk of continuation areas visits at most this many areas; a chain
   that comes back to an area it read before is refused earlier. */
constexpr unsigned max_continuation_areas = 256;
/* Largest continuation area read. */
constexpr uint32_t max_continuation_length = 64 * 1024;

int not_iso() { return vesk_error(vesk_err_fs_invalid, "not a ISO9660 filesystem"); }

struct iso_node;

struct iso_volume {
  uint8_t descriptor[vd::size];
  struct vesk_disk *disk;
  int rockridge;
  int skip;
  int joliet;
  iso_node *node; /* the opened file's node */
};

struct iso_node {
  iso_volume *volume;
  uint64_t count; /* extents in use */
  uint64_t room;  /* records the node can hold; 0 for a root node on the stack */
  int symlink;
  int zisofs;     /* a Rock Ridge ZF entry: the extents hold compressed data */
  /* count records of dr::size bytes, then the link text when symlink is
     set; the node is allocated larger when it holds more than eight. */
  uint8_t records[8 * dr::size];

  // The records and the link text run on past the array in a node
  // allocated larger: address them from the node, not by array index.
  uint8_t *tail() { return reinterpret_cast<uint8_t *>(this) + offsetof(iso_node, records); }
  uint8_t *record(uint64_t i) { return tail() + i * dr::size; }
  const char *link_text() { return (const char *) tail() + count * dr::size; }
};

size_t node_bytes(uint64_t room, size_t link_len)
{
  size_t records = room > 8 ? (size_t) room * dr::size : 8 * dr::size;
  return offsetof(iso_node, records) + records + link_len;
}

iso_node *new_node(iso_volume *vol)
{
  auto *n = (iso_node *) vesk_zalloc(node_bytes(8, 0));
  if (n) {
    n->volume = vol;
    n->room = 8;
  }
  return n;
}

uint64_t node_size(iso_node *n)
{
  uint64_t total = 0;
  for (uint64_t i = 0; i < n->count; i++)
    total += vesk_le32(n->record(i) + dr::data_length);
  return total;
}

/* Reads len bytes at byte pos of the node's data, across its extents. */
int read_node(iso_node *n, uint64_t pos, size_t len, void *buf)
{
  char *out = (char *) buf;
  uint64_t i = 0;
  while (len > 0) {
    while (i < n->count && pos >= vesk_le32(n->record(i) + dr::data_length)) {
      pos -= vesk_le32(n->record(i) + dr::data_length);
      i++;
    }
    if (i >= n->count)
      return vesk_error(vesk_err_range, "read out of range");
    uint64_t avail = vesk_le32(n->record(i) + dr::data_length) - pos;
    size_t piece = len < avail ? len : (size_t) avail;
    uint64_t sector = (uint64_t) vesk_le32(n->record(i) + dr::extent) * (block_size >> 9);
    if (vesk_disk_read(n->volume->disk, sector, pos, piece, out) != 0)
      return vesk_errno;
    out += piece;
    len -= piece;
    pos += piece;
  }
  return 0;
}

/* The SUSP entries of one system use area, its continuation areas
   included, handed one by one to step; a non-zero step result ends the
   walk. Returns an error code. */
template <typename Step>
int susp_walk(iso_node *node, uint64_t pos, int64_t size, Step step)
{
  if (size <= 0)
    return 0;
  vesk_unique_ptr<uint8_t> buf((uint8_t *) vesk_malloc((size_t) size));
  if (!buf)
    return vesk_errno;
  if (read_node(node, pos, (size_t) size, buf.get()))
    return vesk_errno;
  struct area {
    uint32_t block, offset;
  } seen[max_continuation_areas];
  unsigned areas = 0;
  size_t len = (size_t) size;
  size_t at = 0;
  for (;;) {
    /* The entries end at the area's last byte or at a length of 0. */
    if (at + 2 >= len || buf.get()[at + 2] == 0)
      return 0;
    const uint8_t *e = buf.get() + at;
    unsigned elen = e[2];
    if (elen < 4 || elen > len - at)
      return vesk_error(vesk_err_fs_invalid, "SUSP entry of length %u reaches past its area",
                        elen);
    if (e[0] == 'S' && e[1] == 'T')
      return 0;
    if (e[0] == 'C' && e[1] == 'E') {
      if (elen < 28)
        return vesk_error(vesk_err_fs_invalid, "SUSP entry of length %u reaches past its area",
                          elen);
      uint32_t block = vesk_le32(e + 4);
      uint32_t offset = vesk_le32(e + 12);
      uint32_t clen = vesk_le32(e + 20);
      for (unsigned i = 0; i < areas; i++)
        if (seen[i].block == block && seen[i].offset == offset)
          return vesk_error(vesk_err_fs_invalid, "continuation area loop at block %u", block);
      if (areas == max_continuation_areas)
        return vesk_error(vesk_err_fs_invalid, "too many continuation areas");
      if (clen > max_continuation_length)
        return vesk_error(vesk_err_fs_invalid, "continuation area of %u bytes", clen);
      seen[areas++] = {block, offset};
      if (clen == 0)
        return 0;
      buf.reset((uint8_t *) vesk_malloc(clen));
      if (!buf)
        return vesk_errno;
      if (vesk_disk_read(node->volume->disk, (uint64_t) block * (block_size >> 9), offset, clen,
                         buf.get())
          != 0)
        return vesk_errno;
      len = clen;
      at = 0;
      continue;
    }
    if (step(e, elen))
      return 0;
    at += elen;
  }
}

/* Appends bytes to a growing text. */
struct text_buf {
  vesk_unique_ptr<char> data;
  size_t len = 0, cap = 0;

  bool append(const void *src, size_t n)
  {
    if (len + n + 1 > cap) {
      size_t want = (len + n + 1) * 2;
      char *p = (char *) vesk_realloc(data.get(), want);
      if (!p)
        return false;
      data.release();
      data.reset(p);
      cap = want;
    }
    vesk_memcpy(data.get() + len, src, n);
    len += n;
    data.get()[len] = '\0';
    return true;
  }
  bool append(const char *s) { return append(s, vesk_strlen(s)); }
  bool empty() const { return len == 0; }
};

/* Finds out whether the root directory carries Rock Ridge entries. */
int detect_rockridge(iso_volume *vol)
{
  vol->rockridge = 0;
  iso_node root{};
  root.volume = vol;
  root.count = 1;
  vesk_memcpy(root.record(0), vol->descriptor + vd::root_record, dr::size);
  uint8_t dot[dr::size];
  uint64_t sector = (uint64_t) vesk_le32(root.record(0) + dr::extent) * (block_size >> 9);
  if (vesk_disk_read(vol->disk, sector, 0, sizeof(dot), dot) != 0)
    return not_iso();
  unsigned n = dot[dr::name_length];
  int pos = 32 + (int) n + (int) (n % 2);
  int size = (int) dot[dr::length] - pos;
  if (size <= 0)
    return 0;
  uint8_t area[256];
  if (vesk_disk_read(vol->disk, sector, (uint64_t) pos, (size_t) size, area) != 0)
    return not_iso();
  if (size < 7 || area[0] != 'S' || area[1] != 'P')
    return 0;
  vol->skip = area[6];
  int r = susp_walk(&root, (uint64_t) pos, size, [&](const uint8_t *e, unsigned) {
    if (e[0] == 'E' && e[1] == 'R') {
      vol->rockridge = 1;
      return 1;
    }
    return 0;
  });
  if (r)
    return not_iso();
  return 0;
}

iso_volume *mount(struct vesk_disk *disk)
{
  vesk_unique_ptr<iso_volume> vol((iso_volume *) vesk_zalloc(sizeof(iso_volume)));
  if (!vol)
    return nullptr;
  vol->disk = disk;
  for (uint64_t block = first_descriptor_block;; block++) {
    uint8_t d[vd::size];
    if (vesk_disk_read(disk, block * (block_size >> 9), 0, sizeof(d), d) != 0
        || vesk_memcmp(d + vd::ident, "CD001", 5) != 0) {
      not_iso();
      return nullptr;
    }
    bool take = false;
    if (d[vd::type] == vd::primary) {
      take = true;
    } else if (d[vd::type] == vd::supplementary && !vol->rockridge && d[vd::escapes] == 0x25
               && d[vd::escapes + 1] == 0x2F
               && (d[vd::escapes + 2] == 0x40 || d[vd::escapes + 2] == 0x43
                   || d[vd::escapes + 2] == 0x45)) {
      take = true;
      vol->joliet = 1;
    }
    if (take) {
      vesk_memcpy(vol->descriptor, d, sizeof(d));
      if (detect_rockridge(vol.get()))
        return nullptr;
    }
    if (d[vd::type] == vd::terminator)
      break;
  }
  return vol.release();
}

void root_node(iso_node *root, iso_volume *vol)
{
  vesk_memset(root, 0, sizeof(*root));
  root->volume = vol;
  root->count = 1;
  root->room = 0;
  vesk_memcpy(root->record(0), vol->descriptor + vd::root_record, dr::size);
}

/* Name, kind and link text of one directory record, as its Rock Ridge
   entries give them. */
struct entry_state {
  text_buf name;
  int kind = 0;
  text_buf link;
  bool has_link = false;
  bool continued = false; /* the last link component continues */
  bool zisofs = false;
  bool relocated = false; /* RE: the moved directory itself, listed at its CL */
  bool has_child_link = false;
  bool has_parent_link = false;
  uint32_t child_link = 0;  /* CL: block of the directory moved away from here */
  uint32_t parent_link = 0; /* PL: block of the moved directory's real parent */
  bool failed = false;

  int step(const uint8_t *e, unsigned len)
  {
    if (e[0] == 'N' && e[1] == 'M') {
      if (len < 5)
        return 0;
      if (e[4] & 0x02) {
        name.len = 0;
        failed |= !name.append(".");
      } else if (e[4] & 0x04) {
        name.len = 0;
        failed |= !name.append("..");
      } else {
        failed |= !name.append(e + 5, len - 5);
      }
    } else if (e[0] == 'P' && e[1] == 'X') {
      if (len < 6)
        return 0;
      switch (e[5] >> 4) {
      case 0x4:
        kind = vesk_fshelp_kind_dir;
        break;
      case 0x8:
        kind = vesk_fshelp_kind_file;
        break;
      case 0xA:
        kind = vesk_fshelp_kind_symlink;
        break;
      default:
        break;
      }
    } else if (e[0] == 'Z' && e[1] == 'F') {
      zisofs = true;
    } else if (e[0] == 'R' && e[1] == 'E') {
      relocated = true;
    } else if (e[0] == 'C' && e[1] == 'L') {
      if (len < 8)
        return 0;
      has_child_link = true;
      child_link = vesk_le32(e + 4);
    } else if (e[0] == 'P' && e[1] == 'L') {
      if (len < 8)
        return 0;
      has_parent_link = true;
      parent_link = vesk_le32(e + 4);
    } else if (e[0] == 'S' && e[1] == 'L') {
      has_link = true;
      for (unsigned at = 5; at < len;) {
        if (at + 2 > len || at + 2 + e[at + 1] > len) {
          vesk_error(vesk_err_fs_invalid, "symbolic link component reaches past its entry");
          failed = true;
          return 1;
        }
        uint8_t flags = e[at];
        uint8_t clen = e[at + 1];
        switch (flags & 0x1E) {
        case 0:
          if (!link.empty() && !continued)
            failed |= !link.append("/");
          failed |= !link.append(e + at + 2, clen);
          continued = (flags & 0x01) != 0;
          break;
        case 0x02:
          failed |= !link.append("./");
          break;
        case 0x04:
          failed |= !link.append("../");
          break;
        case 0x08:
          failed |= !link.append("/");
          break;
        default:
          break;
        }
        at += clen + 2;
      }
    }
    return failed ? 1 : 0;
  }
};

/* Reads the record a directory holds of itself (its first, ".") at block:
   where a Rock Ridge child or parent link leads. */
int read_own_record(iso_volume *vol, uint32_t block, uint8_t rec[dr::size])
{
  if (vesk_disk_read(vol->disk, (uint64_t) block * (block_size >> 9), 0, dr::size, rec) != 0
      || rec[dr::length] < dr::size + 1 || rec[dr::name_length] != 1 || rec[dr::name] != 0
      || !(rec[dr::flags] & dr::flag_dir) || vesk_le32(rec + dr::extent) != block)
    return vesk_error(vesk_err_fs_invalid, "Rock Ridge link to block %u names no directory",
                      block);
  /* Only this one extent is read. */
  rec[dr::flags] &= (uint8_t) ~dr::flag_more_extents;
  return 0;
}

/* Converts big-endian UTF-16 to a new UTF-8 text of five bytes per unit. */
char *joliet_name(const uint8_t *raw, size_t units)
{
  vesk_unique_ptr<uint16_t> u((uint16_t *) vesk_malloc(units * 2 + 2));
  char *out = (char *) vesk_malloc(units * 5 + 1);
  if (!u || !out) {
    vesk_free(out);
    return nullptr;
  }
  for (size_t i = 0; i < units; i++)
    u.get()[i] = vesk_be16(raw + 2 * i);
  *vesk_utf16_to_utf8((uint8_t *) out, u.get(), units) = '\0';
  return out;
}

/* Lists the directory node: each entry goes to the hook with a new node
   that the hook owns. Returns 1 when the hook stopped the listing, else 0
   (a failure leaves its error set). */
int iterate_dir(iso_node *dir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  iso_volume *vol = dir->volume;
  const uint64_t end = node_size(dir);
  uint64_t o = 0;
  while (o < end) {
    uint8_t rec[dr::size];
    if (read_node(dir, o, dr::size, rec))
      return 0;
    if (rec[dr::length] == 0) {
      o = (o / block_size + 1) * block_size;
      continue;
    }
    entry_state st;
    unsigned n = rec[dr::name_length];
    /* The fixed part and the name must fit in the record, or its fields
       would run into the next one. */
    if (rec[dr::length] < dr::size + n) {
      vesk_error(vesk_err_fs_invalid, "directory record of %u bytes with a %u-byte name",
                 rec[dr::length], n);
      return 0;
    }
    if (vol->rockridge) {
      int64_t base = 34 + 2 * (n / 2);
      int64_t size = (int64_t) rec[dr::length] - base;
      if (susp_walk(dir, o + (uint64_t) base + (uint64_t) vol->skip, size,
                    [&](const uint8_t *e, unsigned len) { return st.step(e, len); })
          || st.failed)
        return 0;
    }
    uint8_t raw_name[256];
    if (read_node(dir, o + dr::name, n, raw_name))
      return 0;
    const bool self_or_parent = n == 1 && (raw_name[0] == 0 || raw_name[0] == 1);
    /* A directory deeper than the format allows was moved (to rr_moved,
       say) and marked RE there; it is listed where its CL entry stands. */
    if (st.relocated && !self_or_parent) {
      o += rec[dr::length];
      continue;
    }
    vesk_unique_ptr<iso_node> node(new_node(vol));
    if (!node)
      return 0;
    int kind = st.kind;
    if (kind == 0)
      kind = (rec[dr::flags] & dr::flag_dir) ? vesk_fshelp_kind_dir : vesk_fshelp_kind_file;
    vesk_unique_ptr<char> name;
    if (!st.name.empty()) {
      name.reset(st.name.data.release());
    } else if (self_or_parent) {
      name.reset(vesk_strdup(raw_name[0] == 0 ? "." : ".."));
    } else if (!vol->joliet) {
      name.reset((char *) vesk_malloc(n + 1));
      if (name) {
        vesk_memcpy(name.get(), raw_name, n);
        name.get()[n] = '\0';
        char *semi = vesk_strrchr(name.get(), ';');
        if (semi)
          *semi = '\0';
        for (char *p = name.get(); *p; p++)
          *p = (char) vesk_tolower((unsigned char) *p);
        size_t l = vesk_strlen(name.get());
        if (l > 0 && name.get()[l - 1] == '.')
          name.get()[l - 1] = '\0';
      }
      kind |= vesk_fshelp_case_blind;
    } else {
      name.reset(joliet_name(raw_name, n / 2));
      if (name) {
        char *semi = vesk_strrchr(name.get(), ';');
        if (semi)
          *semi = '\0';
      }
    }
    if (!name)
      return 0;

    /* The records of the file's extents. */
    vesk_memcpy(node->record(0), rec, dr::size);
    node->count = 1;
    uint64_t last_len = rec[dr::length];
    if (st.has_child_link || (st.has_parent_link && self_or_parent && raw_name[0] == 1)) {
      /* The entry stands for the directory the link leads to: CL for the
         moved directory, PL for the real parent of a moved one. */
      if (read_own_record(vol, st.has_child_link ? st.child_link : st.parent_link,
                          node->record(0)))
        return 0;
      kind = (kind & vesk_fshelp_case_blind) | vesk_fshelp_kind_dir;
    }
    while (node->record(node->count - 1)[dr::flags] & dr::flag_more_extents) {
      o += last_len;
      uint8_t next[dr::size];
      if (o >= end || read_node(dir, o, dr::size, next) || next[dr::length] == 0) {
        vesk_error(vesk_err_fs_invalid, "file extents continue past the directory");
        return 0;
      }
      if (node->count == node->room) {
        uint64_t room = node->room * 2;
        auto *bigger = (iso_node *) vesk_realloc(node.get(), node_bytes(room, 0));
        if (!bigger)
          return 0;
        node.release();
        node.reset(bigger);
        node->room = room;
      }
      vesk_memcpy(node->record(node->count), next, dr::size);
      node->count++;
      last_len = next[dr::length];
    }
    if (st.has_link) {
      size_t need = node_bytes(node->room, 0) - offsetof(iso_node, records);
      size_t used = (size_t) node->count * dr::size;
      if (used + st.link.len + 1 > need) {
        auto *bigger = (iso_node *) vesk_realloc(
            node.get(), offsetof(iso_node, records) + used + st.link.len + 1);
        if (!bigger)
          return 0;
        node.release();
        node.reset(bigger);
      }
      vesk_memcpy(node->tail() + used, st.link.data ? st.link.data.get() : "", st.link.len);
      node->tail()[used + st.link.len] = '\0';
      node->symlink = 1;
    }
    node->zisofs = st.zisofs;
    if (hook(name.get(), kind, (vesk_fshelp_node_t) node.release(), hook_data))
      return 1;
    o += last_len;
  }
  return 0;
}

int64_t recording_time(const uint8_t *d, bool *ok)
{
  struct vesk_datetime dt;
  dt.year = (uint16_t) (d[0] + 1900);
  dt.month = d[1];
  dt.day = d[2];
  dt.hour = d[3];
  dt.minute = d[4];
  dt.second = d[5];
  int64_t t;
  *ok = vesk_datetime_to_seconds(&dt, &t) != 0;
  return t - (int64_t) (int8_t) d[6] * 900;
}

bool date_empty(const uint8_t *d)
{
  for (unsigned i = 0; i < 16; i++)
    if (d[i])
      return false;
  return true;
}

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

struct vesk_dl *iso_module;

int fshelp_iterate(vesk_fshelp_node_t dir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  return iterate_dir((iso_node *) dir, hook, hook_data);
}

char *read_symlink(vesk_fshelp_node_t node_p)
{
  auto *node = (iso_node *) node_p;
  return vesk_strdup(node->symlink ? node->link_text() : "");
}

struct dir_ctx {
  vesk_fs_dir_hook_t hook;
  void *data;
};

int list_hook(const char *name, int kind, vesk_fshelp_node_t node_p, void *data)
{
  auto *node = (iso_node *) node_p;
  auto *ctx = (dir_ctx *) data;
  struct vesk_dir_entry_info info;
  vesk_memset(&info, 0, sizeof(info));
  info.is_dir = (kind & ~vesk_fshelp_case_blind) == vesk_fshelp_kind_dir;
  bool ok;
  int64_t t = recording_time(node->record(0) + dr::date, &ok);
  if (ok) {
    info.has_mtime = 1;
    info.mtime = t;
  }
  vesk_free(node);
  return ctx->hook(name, &info, ctx->data);
}

int iso_dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
            void *hook_data)
{
  dl_ref_guard ref(iso_module);
  vesk_unique_ptr<iso_volume> vol(mount(device->disk));
  if (!vol)
    return vesk_errno;
  iso_node root;
  root_node(&root, vol.get());
  auto *root_p = (vesk_fshelp_node_t) &root;
  vesk_fshelp_node_t found = nullptr;
  if (vesk_fshelp_find_file(path, root_p, &found, fshelp_iterate, read_symlink,
                            vesk_fshelp_kind_dir)
      == 0) {
    dir_ctx ctx{hook, hook_data};
    iterate_dir((iso_node *) found, list_hook, &ctx);
  }
  if (found && found != root_p)
    vesk_free(found);
  return vesk_errno;
}

int iso_open(struct vesk_file *file, const char *path)
{
  dl_ref_guard ref(iso_module);
  vesk_unique_ptr<iso_volume> vol(mount(file->device->disk));
  if (!vol)
    return vesk_errno;
  iso_node root;
  root_node(&root, vol.get());
  auto *root_p = (vesk_fshelp_node_t) &root;
  vesk_fshelp_node_t found = nullptr;
  if (vesk_fshelp_find_file(path, root_p, &found, fshelp_iterate, read_symlink,
                            vesk_fshelp_kind_file)
      != 0) {
    if (found && found != root_p)
      vesk_free(found);
    return vesk_errno;
  }
  auto *node = (iso_node *) found;
  if (node->zisofs) {
    /* Its extents hold the compressed stream; handing that out as the
       content would be wrong bytes. */
    vesk_free(node);
    return vesk_error(vesk_err_unsupported, "zisofs-compressed file not supported");
  }
  vol->node = node;
  file->data = vol.release();
  file->size = node_size(node);
  file->offset = 0;
  ref.keep();
  return 0;
}

vesk_ssize_t iso_read(struct vesk_file *file, char *buf, size_t len)
{
  auto *vol = (iso_volume *) file->data;
  vol->disk->read_notify = file->read_notify;
  vol->disk->read_notify_data = file->read_notify_data;
  int r = read_node(vol->node, file->offset, len, buf);
  vol->disk->read_notify = nullptr;
  if (r || vesk_errno)
    return -1;
  return (vesk_ssize_t) len;
}

int iso_close(struct vesk_file *file)
{
  auto *vol = (iso_volume *) file->data;
  if (vol) {
    vesk_free(vol->node);
    vesk_free(vol);
  }
  file->data = nullptr;
  vesk_dl_unref(iso_module);
  return 0;
}

int iso_label(struct vesk_device *device, char **label)
{
  *label = nullptr;
  vesk_unique_ptr<iso_volume> vol(mount(device->disk));
  if (!vol)
    return vesk_errno;
  const uint8_t *id = vol->descriptor + vd::volume_id;
  char *text;
  if (vol->joliet) {
    text = joliet_name(id, 16);
  } else {
    text = (char *) vesk_malloc(33);
    if (text) {
      vesk_memcpy(text, id, 32);
      text[32] = '\0';
    }
  }
  if (!text)
    return vesk_errno;
  size_t l = vesk_strlen(text);
  while (l > 0 && text[l - 1] == ' ')
    text[--l] = '\0';
  *label = text;
  return vesk_errno;
}

int iso_uuid(struct vesk_device *device, char **uuid)
{
  dl_ref_guard ref(iso_module);
  *uuid = nullptr;
  vesk_unique_ptr<iso_volume> vol(mount(device->disk));
  if (!vol)
    return vesk_errno;
  const uint8_t *d = vol->descriptor + vd::modified;
  if (date_empty(d))
    return vesk_error(vesk_err_not_number, "no creation date in filesystem to generate UUID");
  *uuid = vesk_xasprintf("%c%c%c%c-%c%c-%c%c-%c%c-%c%c-%c%c-%c%c", d[0], d[1], d[2], d[3], d[4],
                         d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
  return vesk_errno;
}

int iso_mtime(struct vesk_device *device, int64_t *seconds)
{
  dl_ref_guard ref(iso_module);
  vesk_unique_ptr<iso_volume> vol(mount(device->disk));
  if (!vol)
    return vesk_errno;
  const uint8_t *d = vol->descriptor + vd::modified;
  if (date_empty(d))
    return vesk_error(vesk_err_not_number, "empty date");
  auto digits = [&](unsigned at, unsigned n) {
    int v = 0;
    for (unsigned i = 0; i < n; i++)
      v = v * 10 + (d[at + i] - '0');
    return v;
  };
  struct vesk_datetime dt;
  dt.year = (uint16_t) digits(0, 4);
  dt.month = (uint8_t) digits(4, 2);
  dt.day = (uint8_t) digits(6, 2);
  dt.hour = (uint8_t) digits(8, 2);
  dt.minute = (uint8_t) digits(10, 2);
  dt.second = (uint8_t) digits(12, 2);
  int64_t t;
  if (!vesk_datetime_to_seconds(&dt, &t))
    return vesk_error(vesk_err_not_number, "incorrect date");
  *seconds = t - (int64_t) (int8_t) d[16] * 900;
  return 0;
}

struct vesk_fs iso_fs = [] {
  struct vesk_fs fs = {};
  fs.name = "iso9660";
  fs.dir = iso_dir;
  fs.open = iso_open;
  fs.read = iso_read;
  fs.close = iso_close;
  fs.label = iso_label;
  fs.uuid = iso_uuid;
  fs.mtime = iso_mtime;
  fs.installer_flag_1 = 1;
  fs.installer_flag_2 = 1;
  return fs;
}();

} // namespace

extern "C" {

VESK_EXPORT void vesk_iso9660_init(void)
{
  iso_module = nullptr; /* started by the start-up list */
  vesk_fs_register(&iso_fs);
}

VESK_EXPORT void vesk_iso9660_fini(void) { vesk_fs_unregister(&iso_fs); }

} // extern "C"
