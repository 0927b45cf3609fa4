// tar archives stored raw on a device ("tarfs"): POSIX ustar headers, GNU
// long-name and long-link records ('L', 'K') and the path, link path and
// size of POSIX extended headers ('x'); records about other members (ACLs
// and the like) are passed over, and old GNU sparse members are listed
// (their data is not read); a member whose name holds a ".." component is
// passed over, as tar -x and bsdtar -x refuse it. Every header's checksum
// is compared before anything of it is used. The driver hands the archive walker its
// entries one after the other; listings, lookups and links are the
// walker's. What listings and lookups read of an archive is kept, so that
// a later lookup goes straight to the name (see archive_lookup.h).
#include <vesk/archelp.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "archive_lookup.h"
#include "../lib/archelp_name.h"
#include "fs_limits.h"
#include "../kern/corrupt.h"

#include <cstddef>

namespace {

using namespace vesk_fs_internal;

// Header block: read whole, as its checksum covers all of it.
constexpr size_t h_name = 0;
constexpr size_t h_name_len = 100;
constexpr size_t h_mode = 100;
constexpr size_t h_size = 124;
constexpr size_t h_mtime = 136;
constexpr size_t h_chksum = 148;
constexpr size_t h_chksum_len = 8;
constexpr size_t h_type = 156;
constexpr size_t h_link = 157;
constexpr size_t h_link_len = 100;
constexpr size_t h_magic = 257;
constexpr size_t h_prefix = 345;
constexpr size_t h_prefix_len = 155;
constexpr size_t h_read = 512;
static_assert(h_prefix + h_prefix_len <= h_read && h_chksum + h_chksum_len == h_type);
constexpr uint64_t block = 512;
static_assert(h_read == block);
// An old GNU sparse member ('S') whose map does not fit its header goes on
// in blocks of their own between the header and the data, each with this
// flag set while another follows.
constexpr size_t h_sparse_extended = 482;
constexpr size_t sparse_block_extended = 504;
static_assert(h_sparse_extended < h_read);

// Extension records (long names, long links, extended headers) larger than
// this are damage: they must not size an allocation.
constexpr uint64_t max_extension = 1 << 20;
// Headers read for one entry: the member's and two extensions ('L' and
// 'K', or a global and an entry's extended header).
constexpr unsigned max_headers = 3;

// The cursor: where the current entry's parts lie. The link target is
// read from its place when the walker asks for it.
struct cursor : archive_entry {
  uint64_t header;   // the member's own header, after its extension records
  uint64_t link_at;  // the current entry's link target, link_len bytes
  uint64_t link_len;
  uint8_t type;  // type flag of the current member
  bool sparse;   // its data is a GNU sparse map, not the file
};

int read_bytes(cursor *c, uint64_t at, size_t len, void *buf)
{
  return archive_read(c, at, len, buf);
}

// The octal digits of a field after any leading blanks, up to its width
// or the first other byte; *digits counts them. Writers differ in where
// they put the digits: GNU tar and bsdtar fill the field with leading
// zeros, old GNU tar, Perl's Archive::Tar and others right-align them
// behind blanks ("        261 "). A field of blanks or NULs alone is 0.
uint64_t octal_digits(const uint8_t *field, size_t width, size_t *digits)
{
  size_t i = 0;
  while (i < width && field[i] == ' ')
    i++;
  const size_t first = i;
  uint64_t v = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; i++)
    v = v << 3 | (uint64_t) (field[i] - '0');
  *digits = i - first;
  return v;
}

// A numeric field: octal digits (octal_digits). GNU tar writes values too
// large for the digits in base 256: a first byte with bit 7 set, then a
// big-endian two's complement number (bit 6 its sign); one beyond 64 bits
// is all ones.
uint64_t number(const uint8_t *field, size_t width)
{
  if (field[0] & 0x80) {
    const bool negative = field[0] & 0x40;
    uint64_t v = negative ? UINT64_MAX << 7 : 0;
    v |= field[0] & 0x7F;
    for (size_t i = 1; i < width; i++) {
      if (!negative && v >> 56)
        return UINT64_MAX;
      v = v << 8 | field[i];
    }
    return v;
  }
  size_t digits;
  return octal_digits(field, width, &digits);
}

// A time field: octal digits, or GNU's base 256 (a signed number, before
// 1970 too); false for one beyond 64 signed bits.
bool time_field(const uint8_t *field, size_t width, int64_t *seconds)
{
  if (!(field[0] & 0x80)) {
    *seconds = (int64_t) number(field, width);  // at most 12 digits: 36 bits
    return true;
  }
  const bool negative = field[0] & 0x40;
  const uint8_t fill = negative ? 0xFF : 0x00;
  if ((field[0] & 0x7F) != (fill & 0x7F))
    return false;
  for (size_t i = 1; i + 8 < width; i++)
    if (field[i] != fill)
      return false;
  uint64_t v = 0;
  for (size_t i = width - 8; i < width; i++)
    v = v << 8 | field[i];
  *seconds = (int64_t) v;
  return (*seconds < 0) == negative;
}

size_t field_len(const uint8_t *field, size_t width)
{
  size_t n = 0;
  while (n < width && field[n])
    n++;
  return n;
}

uint64_t round_up(uint64_t n) { return (n + block - 1) & ~(block - 1); }

bool has_magic(const uint8_t *h) { return vesk_memcmp(h + h_magic, "ustar", 5) == 0; }

// The member's name as the header stores it (the POSIX prefix, '/', the
// name field), for messages: control bytes shown as '?'.
void stored_name(const uint8_t *h, char (&out)[h_prefix_len + 1 + h_name_len + 1])
{
  size_t n = 0;
  auto put = [&](const uint8_t *field, size_t width) {
    for (size_t i = 0; i < width && field[i]; i++)
      out[n++] = field[i] < 0x20 || field[i] == 0x7F ? '?' : (char) field[i];
  };
  if (h[h_magic + 5] == '\0' && h[h_prefix]) {
    put(h + h_prefix, h_prefix_len);
    out[n++] = '/';
  }
  put(h + h_name, h_name_len);
  out[n] = '\0';
}

// v as octal text with a leading 0.
void octal(uint64_t v, char (&out)[24])
{
  char digits[23];
  size_t n = 0;
  do {
    digits[n++] = (char) ('0' + (v & 7));
    v >>= 3;
  } while (v);
  out[0] = '0';
  for (size_t i = 0; i < n; i++)
    out[1 + i] = digits[n - 1 - i];
  out[1 + n] = '\0';
}

// Every header carries the sum of its 512 bytes, the checksum field itself
// counted as eight blanks, in octal digits. POSIX sums
// the bytes unsigned; some writers summed signed chars, which differs where
// a byte has its top bit set: either sum is taken. A header whose sum does
// not match is damaged, whatever its fields now say.
int check_header_sum(const uint8_t *h, uint64_t at)
{
  // Every byte summed, then the field's own taken out (a loop without
  // a branch, which the compiler unrolls: a walk sums every header);
  // a byte with its top bit set counts 256 less as a signed char.
  uint32_t sum = 0, high = 0;
  for (size_t i = 0; i < h_read; i++) {
    sum += h[i];
    high += h[i] >> 7;
  }
  for (size_t i = h_chksum; i < h_chksum + h_chksum_len; i++) {
    sum -= h[i];
    high -= h[i] >> 7;
  }
  sum += 8 * ' ';
  const int32_t signed_sum = (int32_t) sum - 256 * (int32_t) high;
  size_t digits;
  const uint64_t stored = octal_digits(h + h_chksum, h_chksum_len, &digits);
  const bool given = digits > 0;
  if (given && (stored == sum || (signed_sum >= 0 && stored == (uint64_t) signed_sum)))
    return vesk_err_success;
  char name[h_prefix_len + 1 + h_name_len + 1];
  stored_name(h, name);
  const char *open = *name ? " (name `" : "", *close = *name ? "')" : "";
  // Both in octal, as tar writes them.
  char stored_text[24], sum_text[24];
  octal(stored, stored_text);
  octal(sum, sum_text);
  if (!given)
    return vesk_corrupt("tar header at %llu: no checksum, its bytes sum to %s%s%s%s",
                        (unsigned long long) at, sum_text, open, name, close);
  return vesk_corrupt("tar header at %llu: checksum %s, its bytes sum to %s%s%s%s",
                      (unsigned long long) at, stored_text, sum_text, open, name, close);
}

// The data of an extension record at `at` (size bytes) as a new text.
char *read_extension(cursor *c, uint64_t at, uint64_t size)
{
  if (size > max_extension) {
    vesk_corrupt_value("size", size, max_extension, "tar extension header at %llu",
                       (unsigned long long) at);
    return nullptr;
  }
  auto *text = (char *) vesk_malloc((size_t) size + 1);
  if (!text)
    return nullptr;
  if (read_bytes(c, at + block, (size_t) size, text)) {
    vesk_free(text);
    return nullptr;
  }
  text[size] = '\0';
  return text;
}

// Where a text lies on the disk: len bytes at `at`.
struct place {
  uint64_t at = 0;
  uint64_t len = 0;
  bool given = false;
};

// A time as read: one of 64 signed bits, one beyond them, or no number.
enum class time_read { fits, beyond, malformed };

// What an extended header says about the member after it.
struct pax {
  vesk_unique_ptr<char> path;
  place linkpath;
  bool has_size = false;
  uint64_t size = 0;
  bool sparse = false;
  // "mtime": decimal seconds, signed, with a fraction maybe; POSIX tar
  // writes it for a time the header's octal digits do not hold (and 0
  // in the header). Its first bytes are kept for the message of one that
  // does not fit or is no number.
  bool has_mtime = false;
  time_read mtime_read = time_read::fits;
  int64_t mtime = 0;
  char mtime_text[33] = {};
};

// A pax time: [-]DIGITS[.DIGITS], rounded down to whole seconds.
time_read pax_time(const char *v, size_t len, int64_t *seconds)
{
  size_t i = 0;
  const bool negative = len > 0 && v[0] == '-';
  if (negative)
    i++;
  const size_t first = i;
  while (i < len && v[i] >= '0' && v[i] <= '9')
    i++;
  const size_t whole_end = i;
  bool fraction = false;
  if (i < len && v[i] == '.')
    for (i++; i < len && v[i] >= '0' && v[i] <= '9'; i++)
      fraction |= v[i] != '0';
  if (whole_end == first || i != len)
    return time_read::malformed;
  uint64_t whole = 0;
  for (i = first; i < whole_end; i++) {
    if (whole > (UINT64_MAX - 9) / 10)
      return time_read::beyond;
    whole = whole * 10 + (uint64_t) (v[i] - '0');
  }
  // Down to whole seconds: -1.5 is -2.
  const uint64_t below = negative && fraction ? whole + 1 : whole;
  if (below < whole || below > (negative ? (uint64_t) INT64_MAX + 1 : (uint64_t) INT64_MAX))
    return time_read::beyond;
  *seconds = negative ? (int64_t) (0 - below) : (int64_t) below;
  return time_read::fits;
}

// Records "LENGTH KEY=VALUE\n"; the length counts the whole record. The
// text lies at `text_at` on the disk, its header at `at`.
int parse_pax(const char *text, size_t len, uint64_t at, uint64_t text_at, pax &out)
{
  size_t pos = 0;
  while (pos < len) {
    size_t n = 0, i = pos;
    while (i < len && text[i] >= '0' && text[i] <= '9' && n <= len)
      n = n * 10 + (size_t) (text[i++] - '0');
    if (i == pos || i >= len || text[i] != ' ' || n > len - pos || n < i - pos + 2
        || text[pos + n - 1] != '\n')
      return vesk_corrupt("tar extended header at %llu: bad record at %llu",
                     (unsigned long long) at, (unsigned long long) pos);
    const char *key = text + i + 1;
    const char *end = text + pos + n - 1;
    const char *eq = key;
    while (eq < end && *eq != '=')
      eq++;
    if (eq == end)
      return vesk_corrupt("tar extended header at %llu: bad record at %llu",
                     (unsigned long long) at, (unsigned long long) pos);
    size_t key_len = (size_t) (eq - key);
    const char *value = eq + 1;
    size_t value_len = (size_t) (end - value);
    auto is = [&](const char *k) {
      return vesk_strlen(k) == key_len && vesk_memcmp(key, k, key_len) == 0;
    };
    if (is("path") || is("GNU.sparse.name")) {
      out.path.reset(vesk_strndup(value, value_len));
      if (!out.path)
        return vesk_errno;
    } else if (is("linkpath")) {
      // The value ends at a NUL, as a text does.
      size_t len = 0;
      while (len < value_len && value[len])
        len++;
      out.linkpath = {text_at + (uint64_t) (value - text), len, true};
    } else if (is("mtime")) {
      out.has_mtime = true;
      out.mtime_read = pax_time(value, value_len, &out.mtime);
      const size_t kept =
          value_len < sizeof out.mtime_text ? value_len : sizeof out.mtime_text - 1;
      vesk_memcpy(out.mtime_text, value, kept);
      out.mtime_text[kept] = '\0';
    } else if (is("size")) {
      uint64_t v = 0;
      size_t d = 0;
      for (; d < value_len && value[d] >= '0' && value[d] <= '9'; d++) {
        if (v > (UINT64_MAX - 9) / 10)
          return vesk_corrupt("tar extended header at %llu: size out of range",
                         (unsigned long long) at);
        v = v * 10 + (uint64_t) (value[d] - '0');
      }
      out.has_size = d > 0;
      out.size = v;
    } else if (key_len > 11 && vesk_memcmp(key, "GNU.sparse.", 11) == 0) {
      out.sparse = true;
    }
    pos += n;
  }
  return vesk_err_success;
}

// Records that describe another member or the archive, and are no member
// of their own: Solaris ACLs ('A', written before the file they belong
// to), extended attributes ('E') and extended headers ('X'), GNU volume
// labels ('V') and lists of renamed members ('N').
bool metadata_record(uint8_t type)
{
  return type == 'A' || type == 'E' || type == 'X' || type == 'V' || type == 'N';
}

// Bytes of sparse-map blocks after an old GNU sparse header at `header`.
int sparse_map_blocks(cursor *c, uint64_t header, const uint8_t *h, uint64_t *bytes)
{
  *bytes = 0;
  uint8_t more = h[h_sparse_extended];
  while (more) {
    *bytes += block;
    // Each block read advances; a map that runs on ends at the disk's end.
    if (read_bytes(c, header + *bytes + sparse_block_extended, 1, &more))
      return vesk_errno;
  }
  return vesk_err_success;
}

// What the extension records before a member say of it.
struct extensions {
  vesk_unique_ptr<char> long_name;
  place long_link;
  pax ext;
};

// Reads the headers of the next entry from c->next_at: its extension
// records into x, its member header into h (c->header is where it lies).
// *end when the archive ends there.
int read_headers(cursor *c, uint8_t (&h)[h_read], extensions &x, bool *end)
{
  *end = false;
  c->header = c->next_at;
  // A writer that never closed the archive, or a stream cut between two
  // members, leaves no end blocks: the disk's end where the next entry
  // would start ends the archive, as tar and bsdtar take it. Within an
  // entry (after its extension records) it is a cut.
  const uint64_t disk_end = disk_bytes(c->disk);
  if (c->header == disk_end) {
    *end = true;
    return vesk_err_success;
  }
  // The disk ends inside the block: zeros there are the end blocks of an
  // archive cut short inside them, and end it as GNU tar takes it; other
  // bytes are a header cut short, and the read below fails at the end.
  if (disk_end > c->header && disk_end - c->header < block) {
    const size_t held = (size_t) (disk_end - c->header);
    if (read_bytes(c, c->header, held, h))
      return vesk_errno;
    size_t i = 0;
    while (i < held && h[i] == 0)
      i++;
    if (i == held) {
      *end = true;
      return vesk_err_success;
    }
  }
  for (unsigned headers = 1;; headers++) {
    if (read_bytes(c, c->header, sizeof h, h))
      return vesk_errno;
    // The archive ends at a block whose name and prefix are empty and
    // which holds no magic: the zero blocks tar writes there carry no
    // checksum. One that holds the magic is a header (of a member that
    // names nothing, passed over by read_entry) and is checked.
    if (!has_magic(h)) {
      if (h[h_name] == 0 && h[h_prefix] == 0) {
        *end = true;
        return vesk_err_success;
      }
      return vesk_corrupt("invalid tar archive");
    }
    if (check_header_sum(h, c->header))
      return vesk_errno;
    const uint8_t type = h[h_type];
    uint64_t size = number(h + h_size, 12);
    if (type != 'L' && type != 'K' && type != 'x' && type != 'g')
      return vesk_err_success;
    if (headers == max_headers)
      return vesk_corrupt("tar entry at %llu has more than %u extension headers",
                     (unsigned long long) c->next_at, max_headers - 1);
    vesk_unique_ptr<char> text(read_extension(c, c->header, size));
    if (!text)
      return vesk_errno;
    if (type == 'L')
      x.long_name = std::move(text);
    else if (type == 'K')
      x.long_link = {c->header + block, vesk_strlen(text.get()), true};
    // An entry's own extended header: a global one ('g') names no entry.
    else if (type == 'x' && parse_pax(text.get(), (size_t) size, c->header, c->header + block, x.ext))
      return vesk_errno;
    c->header += block + round_up(size);
  }
}

// The member's name from its header: the prefix field is POSIX's
// ("ustar\0"); GNU headers ("ustar  ") keep other data there.
char *header_name(const uint8_t *h)
{
  size_t prefix_len = h[h_magic + 5] == '\0' ? field_len(h + h_prefix, h_prefix_len) : 0;
  auto *name = (char *) vesk_malloc(prefix_len + 2 + h_name_len);
  if (!name)
    return nullptr;
  char *p = name;
  vesk_memcpy(p, h + h_prefix, prefix_len);
  p += prefix_len;
  if (prefix_len)
    *p++ = '/';
  vesk_memcpy(p, h + h_name, h_name_len);
  p[h_name_len] = '\0';
  return name;
}

// The mode the walker sees: the type comes from the flag alone; some
// writers put one in the mode field.
uint32_t entry_mode(const uint8_t *h)
{
  uint32_t m = (uint32_t) number(h + h_mode, 8) & 07777;
  const uint8_t type = h[h_type];
  if (type == '0')
    m |= VESK_ARCHELP_ATTR_FILE;
  else if (type == '1')
    m |= VESK_ARCHELP_ATTR_LNK | VESK_ARCHELP_ATTR_HARDLINK;
  else if (type == '2')
    m |= VESK_ARCHELP_ATTR_LNK;
  else if (type == '5')
    m |= VESK_ARCHELP_ATTR_DIR;
  return m;
}

// The next entry; *skip when it is a metadata record, which is passed
// over with the extension records before it.
int read_entry(cursor *c, char **name_out, int32_t *mtime, uint32_t *mode, bool *skip)
{
  *skip = false;
  uint8_t h[h_read];
  extensions x;
  bool end;
  if (read_headers(c, h, x, &end))
    return vesk_errno;
  if (end) {
    *mode = VESK_ARCHELP_ATTR_END;
    return vesk_err_success;
  }
  const uint8_t type = h[h_type];
  // No data follow a hard link or a directory (POSIX), whatever size their
  // header or extended header gives: some writers give a directory the
  // size its folder takes, or a hard link its target's; tar and bsdtar
  // read the next header right after them.
  if (type == '1' || type == '5')
    c->data_size = 0;
  else
    c->data_size = x.ext.has_size ? x.ext.size : number(h + h_size, 12);
  uint64_t map = 0;
  if (type == 'S' && sparse_map_blocks(c, c->header, h, &map))
    return vesk_errno;
  c->data_at = c->header + block + map;
  if (c->data_size > UINT64_MAX - block - c->data_at)
    return vesk_corrupt("tar entry at %llu of %llu bytes", (unsigned long long) c->header,
                   (unsigned long long) c->data_size);
  c->next_at = c->data_at + round_up(c->data_size);
  if (metadata_record(type)) {
    *skip = true;
    return vesk_err_success;
  }
  char *name = x.ext.path ? x.ext.path.release()
               : x.long_name ? x.long_name.release()
                             : header_name(h);
  if (!name)
    return vesk_errno;
  // A member that names nothing is no entry: passed over as bsdtar does
  // (GNU tar names it "."), and the members after it are read.
  if (!*name) {
    vesk_free(name);
    vesk_dprintf("tar", "tar header at %llu names nothing: passed over\n",
                 (unsigned long long) c->header);
    *skip = true;
    return vesk_err_success;
  }
  // A member whose name holds a ".." component is one tar -x and bsdtar -x
  // refuse to unpack ("Member name contains '..'", "Path contains '..'"),
  // also where the climb stays inside the archive (a/../x): it never takes
  // the place of the member its name comes to, nor makes a folder on its
  // way. Passed over, as the tree they leave has it.
  if (vesk_archelp_internal::has_dot_dot(name)) {
    vesk_dprintf("tar", "tar member `%s' at %llu climbs with `..': passed over\n", name,
                 (unsigned long long) c->header);
    vesk_free(name);
    *skip = true;
    return vesk_err_success;
  }
  c->type = type;
  // A character device, a block device or a FIFO.
  c->special = type == '3' || type == '4' || type == '6';
  c->sparse = type == 'S' || x.ext.sparse;
  place link = x.ext.linkpath.given ? x.ext.linkpath
               : x.long_link.given  ? x.long_link
                                    : place{c->header + h_link, field_len(h + h_link, h_link_len), true};
  c->link_at = link.at;
  c->link_len = link.len;
  *mode = entry_mode(h);
  time_read when = x.ext.has_mtime ? x.ext.mtime_read
                   : time_field(h + h_mtime, 12, &c->mtime) ? time_read::fits
                                                            : time_read::beyond;
  if (x.ext.has_mtime)
    c->mtime = x.ext.mtime;
  // Listed without a time rather than with a wrong one.
  if (when == time_read::beyond)
    vesk_dprintf("tar", "time of `%s' beyond 64 bits: listed without time\n", name);
  else if (when == time_read::malformed)
    vesk_dprintf("tar",
                 "time of `%s' malformed in its extended header (mtime=%s): listed without "
                 "time\n",
                 name, x.ext.mtime_text);
  if (when != time_read::fits)
    *mode |= VESK_ARCHELP_ATTR_NOTIME;
  if (mtime)
    *mtime = (int32_t) (uint32_t) (uint64_t) c->mtime;
  *name_out = name;
  return vesk_err_success;
}

int find_file(vesk_archelp_data *data, char **name_out, int32_t *mtime, uint32_t *mode)
{
  auto *c = (cursor *) data;
  c->entry_at = c->next_at;
  // Every record passed over moves the next header on by a block or more.
  for (bool skip = true; skip;)
    if (read_entry(c, name_out, mtime, mode, &skip))
      return vesk_errno;
  return vesk_err_success;
}

// A symbolic link's target is relative to its directory; a hard link
// names another member by its full path in the archive.
char *resolve_link(vesk_archelp_data *data)
{
  auto *c = (cursor *) data;
  const size_t lead = c->type == '1' ? 1 : 0;
  auto *text = (char *) vesk_malloc(lead + (size_t) c->link_len + 1);
  if (!text)
    return nullptr;
  text[0] = '/';
  if (c->link_len && read_bytes(c, c->link_at, (size_t) c->link_len, text + lead)) {
    vesk_free(text);
    return nullptr;
  }
  text[lead + c->link_len] = '\0';
  return text;
}

struct tar : archive_shell<tar, cursor> {
  static constexpr shell_row row = {nullptr, 0};  // no module references
  static constexpr const char *name = "tarfs";
  static struct vesk_archelp_ops ops;

  static cursor *mount(struct vesk_device *device)
  {
    uint8_t h[h_read];
    if (!device->disk || vesk_disk_read(device->disk, 0, 0, sizeof h, h) || !has_magic(h)) {
      vesk_corrupt("not a tarfs filesystem");
      return nullptr;
    }
    vesk_fs_recognised();
    auto *c = (cursor *) vesk_zalloc(sizeof(cursor));
    if (c)
      c->disk = device->disk;
    return c;
  }
  static int found(cursor *c)
  {
    return c->sparse ? vesk_error(vesk_err_unsupported, "sparse tar member not supported")
                     : vesk_err_success;
  }
};

struct vesk_archelp_ops tar::ops = {find_file, resolve_link, archive_rewind};

struct vesk_fs tar_fs = tar::record();

}  // namespace

extern "C" VESK_EXPORT void vesk_tar_init(void) { tar::start(&tar_fs); }
extern "C" VESK_EXPORT void vesk_tar_fini(void) { tar::stop(&tar_fs); }
