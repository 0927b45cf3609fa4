/* ISO 9660 with Joliet names and the Rock Ridge entries of the System Use
   Sharing Protocol (names, file types, symbolic links). Files are read
   straight from the extents of their directory records, so a file made of
   several extents reads as one. */

#include <vesk/byteorder.h>
#include <vesk/charset.h>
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

#include "chain_guard.h"
#include "../kern/corrupt.h"
#include "../kern/entry_error.h"
#include "driver_shell.h"
#include "file_kind.h"
#include "lookup_hint.h"
#include "text.h"
#include "../lib/calendar.h"

namespace {

using namespace vesk_fs_internal;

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
   that comes back to an area it read before is refused as a loop. */
constexpr unsigned max_continuation_areas = 256;
/* Largest continuation area read. */
constexpr uint32_t max_continuation_length = 64 * 1024;

/* After a read past the end of the disk, that read's message follows (a
   disc image cut short). */
int not_iso()
{
  return vesk_errno == vesk_err_range ? vesk_corrupt_because("not a ISO9660 filesystem")
                                      : vesk_corrupt("not a ISO9660 filesystem");
}

struct iso_node;

struct iso_volume;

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

struct iso_volume {
  uint8_t descriptor[vd::size];
  struct vesk_disk *disk;
  int rockridge;
  int skip;
  int joliet;
  iso_node root; /* one extent: the root record of the descriptor */
};

size_t node_bytes(uint64_t room, size_t link_len)
{
  size_t records = room > 8 ? (size_t) room * dr::size : 8 * dr::size;
  return offsetof(iso_node, records) + records + link_len;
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

/* Reads a directory's bytes a block at a time: a record, its name and its
   system use area come from the block in hand (the format never lets a
   record cross a block), so a walk over the directory reads each block
   once. What the block in hand does not hold whole is read on its own, as
   it stands. */
struct dir_reader {
  iso_node *dir;
  uint64_t end;
  uint64_t start = UINT64_MAX;  /* of the block in hand */
  uint64_t failed = UINT64_MAX; /* a block that could not be read whole */
  size_t len = 0;
  uint8_t block[block_size];

  explicit dir_reader(iso_node *d) : dir(d), end(node_size(d)) {}

  /* The n bytes at pos in the block in hand (read when needed), or null. */
  const uint8_t *in_block(uint64_t pos, size_t n)
  {
    if (start == UINT64_MAX || pos < start || pos - start + n > len) {
      uint64_t want = pos - pos % block_size;
      if (want != start && want != failed)
        load(want);
      if (start == UINT64_MAX || pos < start || pos - start + n > len)
        return nullptr;
    }
    return block + (pos - start);
  }

  /* As read_node. */
  int read(uint64_t pos, size_t n, void *out)
  {
    if (const uint8_t *p = in_block(pos, n)) {
      vesk_memcpy(out, p, n);
      return 0;
    }
    return read_node(dir, pos, n, out);
  }

  void load(uint64_t want)
  {
    start = UINT64_MAX;
    len = 0;
    if (want >= end) {
      failed = want;
      return;
    }
    size_t n = end - want < block_size ? (size_t) (end - want) : block_size;
    if (read_node(dir, want, n, block)) {
      vesk_errno = vesk_err_success;
      failed = want;
      return;
    }
    start = want;
    len = n;
  }
};

/* The SUSP entries of one system use area, its continuation areas
   included, handed one by one to step; a non-zero step result ends the
   walk. Returns an error code. */
template <typename Step>
int susp_walk(iso_node *node, uint64_t pos, int64_t size, Step step, dir_reader *reader = nullptr)
{
  if (size <= 0)
    return 0;
  vesk_unique_ptr<uint8_t> buf;
  const uint8_t *area = reader ? reader->in_block(pos, (size_t) size) : nullptr;
  if (!area) {
    buf.reset((uint8_t *) vesk_malloc((size_t) size));
    if (!buf)
      return vesk_errno;
    if (read_node(node, pos, (size_t) size, buf.get()))
      return vesk_errno;
    area = buf.get();
  }
  /* Continuation areas are told apart by their byte on the disk. */
  chain_guard guard(max_continuation_areas);
  size_t len = (size_t) size;
  size_t at = 0;
  for (;;) {
    /* The entries end at the area's last byte or at a length of 0. */
    if (at + 2 >= len || area[at + 2] == 0)
      return 0;
    const uint8_t *e = area + at;
    unsigned elen = e[2];
    if (elen < 4)
      return vesk_corrupt_value("length", elen, 4, "SUSP entry shorter than its header");
    if (elen > len - at)
      return vesk_corrupt_value("length", elen, len - at, "SUSP entry reaches past its area");
    if (e[0] == 'S' && e[1] == 'T')
      return 0;
    if (e[0] == 'C' && e[1] == 'E') {
      if (elen < 28)
        return vesk_corrupt_value("length", elen, 28, "SUSP continuation entry too short");
      uint32_t block = vesk_le32(e + 4);
      uint32_t offset = vesk_le32(e + 12);
      uint32_t clen = vesk_le32(e + 20);
      if (!guard.next((uint64_t) block * block_size + offset))
        return guard.over_cap() ? vesk_corrupt_value("areas", guard.taken, max_continuation_areas,
                                                     "too many continuation areas")
                                : vesk_corrupt("continuation area loop at block %u", block);
      if (clen > max_continuation_length)
        return vesk_corrupt_value("length", clen, max_continuation_length,
                                  "continuation area");
      if (clen == 0)
        return 0;
      buf.reset((uint8_t *) vesk_malloc(clen));
      if (!buf)
        return vesk_errno;
      if (vesk_disk_read(node->volume->disk, (uint64_t) block * (block_size >> 9), offset, clen,
                         buf.get())
          != 0)
        return vesk_errno;
      area = buf.get();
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
    if (block == first_descriptor_block)
      vesk_fs_recognised();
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

  /* For the next record; the buffers stay. */
  void reset()
  {
    name.len = 0;
    kind = 0;
    link.len = 0;
    has_link = continued = zisofs = relocated = false;
    has_child_link = has_parent_link = false;
    child_link = parent_link = 0;
    failed = false;
  }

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
      // The POSIX mode's low bytes (of its little-endian copy); a type no
      // system writes leaves the kind to the record's flags.
      kind = unix_mode::kind(vesk_le16(e + 4), 0);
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
          vesk_corrupt_value("end", at + 2 > len ? at + 2 : at + 2 + e[at + 1], len,
                             "symbolic link component reaches past its entry");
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
  /* The fixed part and the one-byte name. */
  uint8_t own[dr::size + 1];
  if (vesk_disk_read(vol->disk, (uint64_t) block * (block_size >> 9), 0, sizeof own, own) != 0
      || own[dr::length] < dr::size + 1 || own[dr::name_length] != 1 || own[dr::name] != 0
      || !(own[dr::flags] & dr::flag_dir) || vesk_le32(own + dr::extent) != block)
    return vesk_corrupt("Rock Ridge link to block %u names no directory", block);
  vesk_memcpy(rec, own, dr::size);
  /* Only this one extent is read. */
  rec[dr::flags] &= (uint8_t) ~dr::flag_more_extents;
  return 0;
}

/* A directory entry as a walk sees it. */
struct entry_view {
  const char *name;
  int kind;
  const uint8_t *records; /* count records of dr::size bytes: its extents */
  uint64_t count;
  const entry_state *st;
};

/* The walk over a directory's records, in stored order. The reader, the
   entry state and the buffers serve the whole walk: nothing is allocated
   per entry. A damaged record (no name, a name longer than the record,
   Rock Ridge entries that cannot be read, a relocation link that leads to
   no directory) is left out and the walk goes on past it, as xorriso and
   isoinfo list the records after it; the first such damage is kept for
   the walk's caller to report once it has not found what it sought
   (report_damage). */
class record_walk {
 public:
  explicit record_walk(iso_node *dir) : dir_(dir), vol_(dir->volume), r_(dir)
  {
    extents_.reset((uint8_t *) vesk_malloc(8 * dr::size));
  }

  /* Calls fn(entry, start, next) for each entry from byte `from` (0, or
     the start of a record): start is its first record, next where the
     record after its last extent's begins. A non-zero result stops the
     walk (a negative one as a failure). Returns 1 when stopped, else 0 (a
     failure leaves its error set). */
  template <typename Fn>
  int run(uint64_t from, Fn fn)
  {
    if (!extents_)
      return 0;
    for (uint64_t o = from; o < r_.end;) {
      uint64_t next;
      int r = entry_at(o, &next);
      if (r < 0)
        return 0;
      if (r > 0) {
        int res = fn(view_, o, next);
        if (res < 0)
          return 0;
        if (res)
          return 1;
      }
      o = next;
    }
    return 0;
  }

  /* After a walk that ended without finding what it sought: the first
     damaged record it left out is the error, unless it failed of itself. */
  void report_damage() const { damage_.report(); }

 private:
  /* The record at o left out for the damage in the error state, which is
     kept: the walk goes on at `at` (the next record, or where the block's
     next record would be when the record's own length is in doubt). */
  int left_out(uint64_t at, uint64_t *next)
  {
    damage_.note();
    *next = at;
    return 0;
  }

  /* The entry whose record starts at o, in view_: 1, with where the next
     record starts; 0 for none there (the rest of a block, a relocated
     directory, a damaged record left out); -1 on failure (error set). */
  int entry_at(uint64_t o, uint64_t *next)
  {
    /* A record never crosses a block, and the bytes after a block's last
       record are zeros: the length byte alone tells whether one follows
       (a block may end fewer bytes after its last record than a record's
       fixed part takes, the directory's last block too). */
    uint8_t length;
    if (r_.read(o, 1, &length))
      return -1;
    /* Where the block's next record would begin: after its last, and
       past a record whose length cannot be trusted (what lies between is
       never read as records). */
    const uint64_t block_end = (o / block_size + 1) * block_size;
    if (length == 0) {
      *next = block_end;
      return 0;
    }
    if (r_.read(o, dr::size, rec_))
      return -1;
    st_.reset();
    unsigned n = rec_[dr::name_length];
    /* Every record names its file ("." and ".." by one byte): a record
       with none is damage, such as a record cut short inside its fixed
       part and read on as zeros. */
    if (n == 0) {
      vesk_corrupt("ISO 9660 directory record at offset %llu of the directory at block %u has "
                   "no name",
                   (unsigned long long) o, vesk_le32(dir_->record(0) + dr::extent));
      return left_out(length >= dr::size && o + length <= block_end ? o + length : block_end,
                      next);
    }
    /* The fixed part and the name must fit in the record, or its fields
       would run into the next one; which of the two lengths is wrong is
       not known, so neither tells where the next record begins. */
    if (length < dr::size + n) {
      vesk_corrupt("directory record of %u bytes with a %u-byte name", length, n);
      return left_out(block_end, next);
    }
    if (vol_->rockridge) {
      int64_t base = 34 + 2 * (n / 2);
      int64_t size = (int64_t) length - base;
      if (susp_walk(
              dir_, o + (uint64_t) base + (uint64_t) vol_->skip, size,
              [&](const uint8_t *e, unsigned len) { return st_.step(e, len); }, &r_)
          || st_.failed) {
        /* Left out with the records of its other extents. */
        vesk::saved_error why;
        why.take();
        st_.reset();
        const uint8_t *records;
        uint64_t count;
        if (!extents_of(o, false, &records, &count, next))
          return -1;
        why.restore();
        return left_out(*next, next);
      }
    }
    /* (Used before the walk reads beyond this record.) */
    const uint8_t *raw_name = r_.in_block(o + dr::name, n);
    if (!raw_name) {
      if (r_.read(o + dr::name, n, name_copy_))
        return -1;
      raw_name = name_copy_;
    }
    const bool self_or_parent = n == 1 && (raw_name[0] == 0 || raw_name[0] == 1);
    /* A directory deeper than the format allows was moved (to rr_moved,
       say) and marked RE there; it is listed where its CL entry stands. */
    if (st_.relocated && !self_or_parent) {
      *next = o + rec_[dr::length];
      return 0;
    }
    int kind = st_.kind;
    if (kind == 0)
      kind = (rec_[dr::flags] & dr::flag_dir) ? vesk_fshelp_kind_dir : vesk_fshelp_kind_file;
    const char *name = name_of(raw_name, n, self_or_parent, &kind);
    /* The entry stands for the directory a link leads to: CL for the
       moved directory, PL for the real parent of a moved one. */
    const bool parent = self_or_parent && raw_name[0] == 1;
    const bool linked = st_.has_child_link || (st_.has_parent_link && parent);
    if (linked) {
      if (read_own_record(vol_, st_.has_child_link ? st_.child_link : st_.parent_link,
                          extents_.get()))
        return left_out(o + length, next);
      kind = (kind & vesk_fshelp_case_blind) | vesk_fshelp_kind_dir;
    }
    uint64_t count = 1;
    const uint8_t *records = rec_;
    if (!extents_of(o, linked, &records, &count, next))
      return -1;
    view_ = entry_view{name, kind, records, count, &st_};
    return 1;
  }

  /* The entry's name: Rock Ridge's, "." or "..", or the record's own (a
     plain one lower-cased, its version cut, and matched ignoring case). */
  const char *name_of(const uint8_t *raw_name, unsigned n, bool self_or_parent, int *kind)
  {
    if (!st_.name.empty())
      return st_.name.data.get();
    if (self_or_parent)
      return raw_name[0] == 0 ? "." : "..";
    if (vol_->joliet) {
      utf16_to_utf8(name_buf_, raw_name, n / 2, utf16_order::big);
    } else {
      vesk_memcpy(name_buf_, raw_name, n);
      name_buf_[n] = '\0';
    }
    char *semi = vesk_strrchr(name_buf_, ';');
    if (semi)
      *semi = '\0';
    if (vol_->joliet)
      return name_buf_;
    for (char *p = name_buf_; *p; p++)
      *p = (char) vesk_tolower((unsigned char) *p);
    size_t l = vesk_strlen(name_buf_);
    if (l > 0 && name_buf_[l - 1] == '.')
      name_buf_[l - 1] = '\0';
    *kind |= vesk_fshelp_case_blind;
    return name_buf_;
  }

  /* The records of the entry's extents at o: the one in the directory,
     unless a link stands for another (`linked`: its record read into
     extents_ already) or more extents follow (then gathered in
     extents_); *next, where the record after the last one begins. False
     on failure (error set). */
  bool extents_of(uint64_t o, bool linked, const uint8_t **records, uint64_t *count,
                  uint64_t *next)
  {
    bool gathered = linked;
    uint64_t last_len = rec_[dr::length];
    if (!gathered && (rec_[dr::flags] & dr::flag_more_extents)) {
      vesk_memcpy(extents_.get(), rec_, dr::size);
      gathered = true;
    }
    uint64_t n = 1;
    while (gathered && (extents_.get()[(n - 1) * dr::size + dr::flags] & dr::flag_more_extents)) {
      o += last_len;
      uint8_t more[dr::size];
      if (o >= r_.end) {
        vesk_corrupt_value("offset", o, r_.end, "file extents continue past the directory");
        return false;
      }
      if (r_.read(o, dr::size, more))
        return false;
      if (more[dr::length] == 0) {
        vesk_corrupt("file extents continue where no record is, at offset %llu of the directory",
                     (unsigned long long) o);
        return false;
      }
      if (n == room_ && !grow())
        return false;
      vesk_memcpy(extents_.get() + n * dr::size, more, dr::size);
      n++;
      last_len = more[dr::length];
    }
    *records = gathered ? extents_.get() : rec_;
    *count = n;
    *next = o + last_len;
    return true;
  }

  bool grow()
  {
    auto *bigger = (uint8_t *) vesk_realloc(extents_.get(), (size_t) (room_ * 2) * dr::size);
    if (!bigger)
      return false;
    extents_.release();
    extents_.reset(bigger);
    room_ *= 2;
    return true;
  }

  iso_node *dir_;
  iso_volume *vol_;
  dir_reader r_;
  entry_state st_;
  uint8_t rec_[dr::size];
  vesk_unique_ptr<uint8_t> extents_; /* the extents of the entry in hand */
  uint64_t room_ = 8;
  uint8_t name_copy_[256];
  /* 255 name bytes: 127 Joliet units. */
  char name_buf_[utf8_room_utf16(127) + 1];
  entry_view view_{};
  vesk::entry_damage damage_;
};

/* A node of its own for a directory entry: its extents, its link text. */
iso_node *make_node(iso_volume *vol, const entry_view &e)
{
  uint64_t room = e.count > 8 ? e.count : 8;
  size_t link_len = e.st->has_link ? e.st->link.len : 0;
  size_t bytes = node_bytes(room, 0);
  size_t need = offsetof(iso_node, records) + (size_t) e.count * dr::size + link_len + 1;
  auto *node = (iso_node *) vesk_zalloc(need > bytes ? need : bytes);
  if (!node)
    return nullptr;
  node->volume = vol;
  node->room = room;
  node->count = e.count;
  vesk_memcpy(node->tail(), e.records, (size_t) e.count * dr::size);
  if (e.st->has_link) {
    uint8_t *text = node->tail() + e.count * dr::size;
    if (link_len)
      vesk_memcpy(text, e.st->link.data.get(), link_len);
    text[link_len] = '\0';
    node->symlink = 1;
  }
  node->zisofs = e.st->zisofs;
  return node;
}

// A directory record's date: years 1900 to 2155.
int64_t recording_time(const uint8_t *d, bool *ok)
{
  int64_t t = 0;
  *ok = vesk::calendar::to_unix(d[0] + 1900, d[1], d[2], d[3], d[4], d[5], &t);
  return t - (int64_t) (int8_t) d[6] * 900;
}

bool date_empty(const uint8_t *d)
{
  for (unsigned i = 0; i < 16; i++)
    if (d[i])
      return false;
  return true;
}

struct vesk_dl *iso_module;

/* The path walk's lookup: the first entry in stored order that bears the
   name (ignoring the case of ASCII letters where the entry says so)
   becomes a node; no other entry does. The directory is read from where
   the last lookup in it found its name (the shared resume hint), wrapping
   round, so a listing whose entries are opened in order costs a few
   records a name. A name not found where a damaged record was passed over
   fails with that damage: the record may have been the name's. */
int lookup(vesk_fshelp_node_t dir_p, const char *want, vesk_fshelp_node_t *found, int *kind)
{
  auto *dir = (iso_node *) dir_p;
  iso_volume *vol = dir->volume;
  iso_node *hit = nullptr;
  int hit_kind = 0;
  auto key = hint_dir_of("iso9660", vol->disk, fingerprint(vol->descriptor, vd::size),
                         vesk_le32(dir->record(0) + dr::extent));
  int err = hinted_scan(key, [&](uint64_t from, uint64_t, hint_search &search) {
    record_walk walk(dir);
    walk.run(from, [&](const entry_view &e, uint64_t start, uint64_t next) {
      uint64_t fp = fingerprint(e.records, dr::size);
      fp = fingerprint(e.name, vesk_strlen(e.name), fp);
      return search.visit(hint_entry{start, next, fp, 0}, [&] {
        if (!listing_name_matches(want, e.name, e.kind))
          return 0;
        hit = make_node(vol, e);
        if (!hit)
          return -1;
        hit_kind = e.kind;
        return 1;
      }) ? 1 : 0;
    });
    if (!hit)
      walk.report_damage();
    return vesk_errno;
  });
  if (err) {
    vesk_free(hit);
    return err;
  }
  *found = (vesk_fshelp_node_t) hit;
  *kind = hit_kind;
  return 0;
}

char *read_symlink(vesk_fshelp_node_t node_p)
{
  auto *node = (iso_node *) node_p;
  return vesk_strdup(node->symlink ? node->link_text() : "");
}

/* Every entry in stored order, with the time of its first extent's
   record where it converts; then the first damaged record left out, if
   any, is the listing's error. */
void list(iso_volume *, iso_node *dir, vesk_fs_dir_hook_t hook, void *hook_data)
{
  record_walk walk(dir);
  const int stopped = walk.run(0, [&](const entry_view &e, uint64_t, uint64_t) {
    struct vesk_dir_entry_info info = {};
    info.is_dir = (e.kind & ~vesk_fshelp_case_blind) == vesk_fshelp_kind_dir;
    bool ok;
    int64_t t = recording_time(e.records + dr::date, &ok);
    if (ok) {
      info.has_mtime = 1;
      info.mtime = t;
    }
    return hook(e.name, &info, hook_data) ? 1 : 0;
  });
  if (!stopped)
    walk.report_damage();
}

char *volume_label(iso_volume *v)
{
  const uint8_t *id = v->descriptor + vd::volume_id;
  char *text = v->joliet ? utf16_text(id, 16, utf16_order::big)
                         : vesk_strndup((const char *) id, 32);
  if (!text)
    return nullptr;
  size_t l = vesk_strlen(text);
  while (l > 0 && text[l - 1] == ' ')
    text[--l] = '\0';
  return text;
}

char *volume_uuid(iso_volume *v)
{
  const uint8_t *d = v->descriptor + vd::modified;
  if (date_empty(d)) {
    vesk_error(vesk_err_not_number, "no creation date in filesystem to generate UUID");
    return nullptr;
  }
  return vesk_xasprintf("%c%c%c%c-%c%c-%c%c-%c%c-%c%c-%c%c-%c%c", d[0], d[1], d[2], d[3], d[4],
                        d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

int64_t volume_mtime(iso_volume *v)
{
  const uint8_t *d = v->descriptor + vd::modified;
  if (date_empty(d)) {
    vesk_error(vesk_err_not_number, "empty date");
    return 0;
  }
  // Years 0 to 9999, every byte a digit: a byte that is none would give a
  // year the field cannot hold (below 0 or past 9999), not a date.
  bool digits_only = true;
  auto digits = [&](unsigned at, unsigned n) {
    unsigned value = 0;
    for (unsigned i = 0; i < n; i++) {
      digits_only = digits_only && d[at + i] >= '0' && d[at + i] <= '9';
      value = value * 10 + (unsigned) (d[at + i] - '0');
    }
    return value;
  };
  int64_t t;
  const unsigned year = digits(0, 4), month = digits(4, 2), day = digits(6, 2),
                 hour = digits(8, 2), minute = digits(10, 2), second = digits(12, 2);
  if (!digits_only || !vesk::calendar::to_unix(year, month, day, hour, minute, second, &t)) {
    vesk_error(vesk_err_not_number, "incorrect date");
    return 0;
  }
  return t - (int64_t) (int8_t) d[16] * 900;
}
constexpr shell_hooks<iso_volume, iso_node> hooks = {
  .name = "iso9660",
  .installer_flags = {1, 1},
  /* The label takes no reference. */
  .row = {&iso_module, op_dir | op_open | op_uuid | op_mtime},
  .mount = [](struct vesk_device *device) {
    iso_volume *v = ::mount(device->disk);
    if (v)
      root_node(&v->root, v);
    return v;
  },
  .root = [](iso_volume *v) { return &v->root; },
  .lookup = ::lookup,
  .symlink = read_symlink,
  .list = list,
  .open_found = [](iso_volume *, iso_node *found, struct vesk_file *file) -> int {
    /* Its extents hold the compressed stream; handing that out as the
       content would be wrong bytes. */
    if (found->zisofs)
      return vesk_error(vesk_err_unsupported, "zisofs-compressed file not supported");
    file->size = node_size(found);
    return vesk_err_success;
  },
  .read = [](iso_volume *vol, iso_node *n, struct vesk_file *file, char *buf,
             size_t len) -> vesk_ssize_t {
    vol->disk->read_notify = file->read_notify;
    vol->disk->read_notify_data = file->read_notify_data;
    int r = read_node(n, file->offset, len, buf);
    vol->disk->read_notify = nullptr;
    if (r || vesk_errno)
      return -1;
    return (vesk_ssize_t) len;
  },
  .label = volume_label,
  .uuid = volume_uuid,
  .mtime = volume_mtime,
};
using iso9660 = shell<hooks>;

} // namespace

extern "C" {

VESK_EXPORT void vesk_iso9660_init(void) { iso9660::start(); }
VESK_EXPORT void vesk_iso9660_fini(void) { iso9660::stop(); }

} // extern "C"
