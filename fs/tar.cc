// tar archives stored raw on a device ("tarfs"): POSIX ustar headers, GNU
// long-name and long-link records ('L', 'K') and the path, link path and
// size of POSIX extended headers ('x'); records about other members (ACLs
// and the like) are passed over, and old GNU sparse members are listed
// (their data is not read). The driver hands the archive walker its
// entries one after the other; listings, lookups and links are the
// walker's, but a lookup that cannot end before the member the last one
// found reads on from there (see archive_memory).
#include <vesk/archelp.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/debug.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "../kern/corrupt.h"
#include "lookup_hint.h"

#include <cstddef>

namespace {

// Header block (the first 500 bytes are read).
constexpr size_t h_name = 0;
constexpr size_t h_name_len = 100;
constexpr size_t h_mode = 100;
constexpr size_t h_size = 124;
constexpr size_t h_mtime = 136;
constexpr size_t h_type = 156;
constexpr size_t h_link = 157;
constexpr size_t h_link_len = 100;
constexpr size_t h_magic = 257;
constexpr size_t h_prefix = 345;
constexpr size_t h_prefix_len = 155;
constexpr size_t h_read = 500;
static_assert(h_prefix + h_prefix_len == h_read);
constexpr uint64_t block = 512;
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

struct stream {
  struct vesk_disk *disk;
  uint64_t header;       // byte offset of the current header
  uint64_t next_header;  // 0 after mount and rewind
  uint64_t data;         // byte offset of the current entry's data
  uint64_t size;
  char *link;  // the current entry's link target
  size_t link_room;
  uint8_t type;      // type flag of the current member
  bool sparse;       // its data is a GNU sparse map, not the file
  bool noting;       // the names read go to the archive memory
};

void note_name(const char *raw, bool link);

int read_bytes(stream *s, uint64_t at, size_t len, void *buf)
{
  return vesk_disk_read(s->disk, at / block, (vesk_off_t) (at % block), len, buf);
}

// An octal field: digits from its start up to its width or the first
// other character. GNU tar writes values too large for the digits in
// base 256: a first byte with bit 7 set, then a big-endian two's
// complement number (bit 6 its sign); one beyond 64 bits is all ones.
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
  uint64_t v = 0;
  for (size_t i = 0; i < width && field[i] >= '0' && field[i] <= '7'; i++)
    v = v << 3 | (uint64_t) (field[i] - '0');
  return v;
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

stream *mount(struct vesk_disk *disk)
{
  uint8_t h[h_read];
  if (vesk_disk_read(disk, 0, 0, sizeof h, h) || !has_magic(h)) {
    vesk_corrupt("not a tarfs filesystem");
    return nullptr;
  }
  auto *s = (stream *) vesk_zalloc(sizeof(stream));
  if (s)
    s->disk = disk;
  return s;
}

void release(stream *s)
{
  if (s) {
    vesk_free(s->link);
    vesk_free(s);
  }
}

// The data of an extension record at `at` (size bytes) as a new text.
char *read_extension(stream *s, uint64_t at, uint64_t size)
{
  if (size > max_extension) {
    vesk_corrupt_value("size", size, max_extension, "tar extension header at %llu",
                       (unsigned long long) at);
    return nullptr;
  }
  auto *text = (char *) vesk_malloc((size_t) size + 1);
  if (!text)
    return nullptr;
  if (read_bytes(s, at + block, (size_t) size, text)) {
    vesk_free(text);
    return nullptr;
  }
  text[size] = '\0';
  return text;
}

int set_link(stream *s, const char *text, size_t len)
{
  if (s->link_room < len + 1) {
    size_t room = 2 * (len + 1);
    char *buf = (char *) vesk_zalloc(room);
    if (!buf)
      return vesk_errno;
    vesk_free(s->link);
    s->link = buf;
    s->link_room = room;
  }
  vesk_memcpy(s->link, text, len);
  s->link[len] = '\0';
  return vesk_err_success;
}

// What an extended header says about the member after it.
struct pax {
  vesk_unique_ptr<char> path;
  vesk_unique_ptr<char> linkpath;
  bool has_size = false;
  uint64_t size = 0;
  bool sparse = false;
};

// Records "LENGTH KEY=VALUE\n"; the length counts the whole record.
int parse_pax(const char *text, size_t len, uint64_t at, pax &out)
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
      out.linkpath.reset(vesk_strndup(value, value_len));
      if (!out.linkpath)
        return vesk_errno;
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
int sparse_map_blocks(stream *s, uint64_t header, const uint8_t *h, uint64_t *bytes)
{
  *bytes = 0;
  uint8_t more = h[h_sparse_extended];
  while (more) {
    *bytes += block;
    // Each block read advances; a map that runs on ends at the disk's end.
    if (read_bytes(s, header + *bytes + sparse_block_extended, 1, &more))
      return vesk_errno;
  }
  return vesk_err_success;
}

// The next header's entry; *skip when it is a metadata record, which is
// passed over with the extension records before it.
int read_entry(stream *s, char **name_out, int32_t *mtime, uint32_t *mode, bool *skip)
{
  *skip = false;
  s->header = s->next_header;
  vesk_unique_ptr<char> long_name;
  bool long_link = false;
  pax ext;
  uint8_t h[h_read];
  for (unsigned headers = 1;; headers++) {
    if (read_bytes(s, s->header, sizeof h, h))
      return vesk_errno;
    if (h[h_name] == 0 && h[h_prefix] == 0) {
      *mode = VESK_ARCHELP_ATTR_END;
      return vesk_err_success;
    }
    if (!has_magic(h))
      return vesk_corrupt("invalid tar archive");
    const uint8_t type = h[h_type];
    uint64_t size = number(h + h_size, 12);
    if (type != 'L' && type != 'K' && type != 'x' && type != 'g')
      break;
    if (headers == max_headers)
      return vesk_corrupt("tar entry at %llu has more than %u extension headers",
                     (unsigned long long) s->next_header, max_headers - 1);
    vesk_unique_ptr<char> text(read_extension(s, s->header, size));
    if (!text)
      return vesk_errno;
    if (type == 'L') {
      long_name = std::move(text);
    } else if (type == 'K') {
      if (set_link(s, text.get(), vesk_strlen(text.get())))
        return vesk_errno;
      long_link = true;
    } else if (type == 'x') {
      // The entry's own extended header: a global one ('g') names no entry.
      if (parse_pax(text.get(), (size_t) size, s->header, ext))
        return vesk_errno;
    }
    s->header += block + round_up(size);
  }

  const uint8_t type = h[h_type];
  if (ext.path)
    long_name = std::move(ext.path);
  if (ext.linkpath) {
    if (set_link(s, ext.linkpath.get(), vesk_strlen(ext.linkpath.get())))
      return vesk_errno;
    long_link = true;
  }
  char *name;
  if (long_name) {
    name = long_name.release();
  } else {
    // The prefix field is POSIX's ("ustar\0"); GNU headers ("ustar  ")
    // keep other data there.
    size_t prefix_len = h[h_magic + 5] == '\0' ? field_len(h + h_prefix, h_prefix_len) : 0;
    name = (char *) vesk_malloc(prefix_len + 2 + h_name_len);
    if (!name)
      return vesk_errno;
    char *p = name;
    vesk_memcpy(p, h + h_prefix, prefix_len);
    p += prefix_len;
    if (prefix_len)
      *p++ = '/';
    vesk_memcpy(p, h + h_name, h_name_len);
    p[h_name_len] = '\0';
  }

  s->size = ext.has_size ? ext.size : number(h + h_size, 12);
  uint64_t map = 0;
  if (type == 'S' && sparse_map_blocks(s, s->header, h, &map)) {
    vesk_free(name);
    return vesk_errno;
  }
  s->data = s->header + block + map;
  if (s->size > UINT64_MAX - block - s->data) {
    vesk_free(name);
    return vesk_corrupt("tar entry at %llu of %llu bytes", (unsigned long long) s->header,
                   (unsigned long long) s->size);
  }
  s->next_header = s->data + round_up(s->size);
  if (metadata_record(type)) {
    vesk_free(name);
    *skip = true;
    return vesk_err_success;
  }
  s->type = type;
  s->sparse = type == 'S' || ext.sparse;
  if (mtime)
    *mtime = (int32_t) (uint32_t) number(h + h_mtime, 12);
  if (mode) {
    // The type comes from the flag alone; some writers put one in the mode.
    uint32_t m = (uint32_t) number(h + h_mode, 8) & 07777;
    if (type == '0')
      m |= VESK_ARCHELP_ATTR_FILE;
    else if (type == '1' || type == '2')
      m |= VESK_ARCHELP_ATTR_LNK;
    else if (type == '5')
      m |= VESK_ARCHELP_ATTR_DIR;
    *mode = m;
  }
  if (!long_link && set_link(s, (const char *) h + h_link, field_len(h + h_link, h_link_len))) {
    vesk_free(name);
    return vesk_errno;
  }
  *name_out = name;
  return vesk_err_success;
}

int find_file(vesk_archelp_data *data, char **name_out, int32_t *mtime, uint32_t *mode)
{
  auto *s = (stream *) data;
  // Every record passed over moves the next header on by a block or more.
  for (bool skip = true; skip;)
    if (read_entry(s, name_out, mtime, mode, &skip))
      return vesk_errno;
  if (s->noting && *mode != VESK_ARCHELP_ATTR_END)
    note_name(*name_out, (*mode & VESK_ARCHELP_ATTR_TYPE) == VESK_ARCHELP_ATTR_LNK);
  return vesk_err_success;
}

// A symbolic link's target is relative to its directory; a hard link
// names another member by its full path in the archive.
char *resolve_link(vesk_archelp_data *data)
{
  auto *s = (stream *) data;
  if (s->type == '1')
    return vesk_xasprintf("/%s", s->link);
  return vesk_strdup(s->link);
}

int rewind_stream(vesk_archelp_data *data)
{
  ((stream *) data)->next_header = 0;
  return vesk_err_success;
}

struct vesk_archelp_ops ops = {find_file, resolve_link, rewind_stream};

// Opening the members of a directory one after another (ls -l does) would
// read the archive from its start for each, as a lookup takes the first
// member of the name (a name may stand again later: tar -r appends a newer
// copy) and a symbolic link met on the way redirects it. So the driver
// remembers, for the archive it read last, where the last lookup found its
// member, and every name (and, apart, every link's name) before that
// point, as bits of a Bloom filter. A lookup whose name and whose leading
// directories the filter has never seen, and which no link there could
// redirect, cannot end before that point: it reads on from there. Any
// other lookup (a name seen, a link that may redirect it, a name that is
// not plain, a failure) reads the archive from its start, as before.
constexpr unsigned seen_bits_log = 23;  // a MiB of bits: at 50,000 names,
                                        // 1 in 100,000 lookups mistaken
constexpr uint64_t seen_mask = (1ull << seen_bits_log) - 1;
constexpr uint64_t link_seed = 0x6c696e6b;  // "link": a link's name apart

struct archive_memory {
  bool valid;
  uint32_t disk_driver;
  uint64_t disk;
  uint64_t partition_start;
  uint64_t head_fp;    // of the archive's first header
  uint64_t found_at;   // the header of the member the last lookup found
  uint64_t found_fp;   // of that header
  uint64_t resume_at;  // the header after it: every name before is seen
  uint8_t *seen;
  bool unplain;        // a name that is not plain was met: the filter
                       // cannot say what the walker makes of it
};

archive_memory memory;

void forget_archive()
{
  vesk_free(memory.seen);
  memory = archive_memory{};
}

// Bit positions of a name in the filter (three, from two hashes).
template <typename Each>
void seen_bits(const char *name, size_t len, bool link, Each &&each)
{
  uint64_t a = vesk_fs_internal::fingerprint(name, len, link ? link_seed : 1);
  uint64_t b = vesk_fs_internal::fingerprint(name, len, a) | 1;
  for (uint64_t i = 0; i < 3; i++)
    each((a + i * b) & seen_mask);
}

void note_seen(const char *name, bool link)
{
  if (memory.seen)
    seen_bits(name, vesk_strlen(name), link,
              [](uint64_t bit) { memory.seen[bit >> 3] |= (uint8_t) (1u << (bit & 7)); });
}

bool maybe_seen(const char *name, size_t len, bool link)
{
  bool all = true;
  seen_bits(name, len, link, [&](uint64_t bit) {
    all = all && (memory.seen[bit >> 3] & (1u << (bit & 7)));
  });
  return all;
}

// The name as the archive walker compares it, when that takes no more
// than dropping leading "/" and "./": null for a name with empty, "." or
// ".." components further on (the walker's own rules then apply).
const char *plain_name(const char *name)
{
  for (;;) {
    while (*name == '/')
      name++;
    if (name[0] == '.' && name[1] == '/')
      name += 2;
    else if (name[0] == '.' && name[1] == '\0')
      name++;
    else
      break;
  }
  for (const char *p = name; *p;) {
    const char *end = p;
    while (*end && *end != '/')
      end++;
    size_t n = (size_t) (end - p);
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
      return nullptr;
    p = *end ? end + 1 : end;
  }
  return name;
}

// Notes a name the walker reads from the start.
void note_name(const char *raw, bool link)
{
  if (const char *name = plain_name(raw))
    note_seen(name, link);
  else
    memory.unplain = true;
}

// Whether a link named `link` lies on the way to `want` (is it, or one of
// its leading directories).
bool on_the_way(const char *link, const char *want)
{
  size_t n = vesk_strlen(link);
  return vesk_strncmp(want, link, n) == 0 && (want[n] == '\0' || want[n] == '/');
}

uint64_t header_fp(stream *s, uint64_t at, bool *ok)
{
  uint8_t h[block];
  *ok = read_bytes(s, at, sizeof h, h) == vesk_err_success;
  return vesk_fs_internal::fingerprint(h, sizeof h);
}

// Whether the archive is the one remembered: the same disk and first
// header. Otherwise the memory starts over for it.
void know_archive(stream *s)
{
  bool ok;
  uint64_t head = header_fp(s, 0, &ok);
  uint32_t driver = s->disk->dev ? s->disk->dev->id : 0;
  uint64_t start = vesk_partition_get_start(s->disk->partition);
  if (memory.valid && memory.disk_driver == driver && memory.disk == s->disk->id
      && memory.partition_start == start && memory.head_fp == head)
    return;
  if (!memory.seen)
    memory.seen = (uint8_t *) vesk_zalloc(1u << (seen_bits_log - 3));
  else
    vesk_memset(memory.seen, 0, 1u << (seen_bits_log - 3));
  vesk_errno = vesk_err_success;
  uint8_t *seen = memory.seen;
  memory = archive_memory{false, driver, s->disk->id, start, head, 0, 0, 0, seen, false};
}

// Reads on from the member the last lookup found. 1: found (the stream is
// at it), 0: not in the archive, -1: the answer is the walk's from the
// start.
int resume_lookup(stream *s, const char *want)
{
  bool ok;
  if (!memory.valid || header_fp(s, memory.found_at, &ok) != memory.found_fp || !ok)
    return -1;
  for (const char *p = want;; p++) {
    if ((*p == '/' || *p == '\0') && maybe_seen(want, (size_t) (p - want), true))
      return -1;
    if (!*p)
      break;
  }
  if (maybe_seen(want, vesk_strlen(want), false))
    return -1;
  vesk_dprintf("tarfs", "lookup of `%s' resumes at %llu\n", want,
               (unsigned long long) memory.resume_at);
  s->next_header = memory.resume_at;
  for (;;) {
    char *raw = nullptr;
    uint32_t mode = 0;
    if (find_file((vesk_archelp_data *) s, &raw, nullptr, &mode)) {
      vesk_errno = vesk_err_success;
      return -1;
    }
    if (mode == VESK_ARCHELP_ATTR_END)
      return 0;
    vesk_unique_ptr<char> owner(raw);
    const char *name = plain_name(raw);
    const bool link = (mode & VESK_ARCHELP_ATTR_TYPE) == VESK_ARCHELP_ATTR_LNK;
    if (!name || (link && on_the_way(name, want)))
      return -1;
    note_seen(name, link);
    if (vesk_strcmp(name, want) == 0) {
      memory.found_at = s->header;
      memory.found_fp = header_fp(s, s->header, &ok);
      memory.resume_at = s->next_header;
      return 1;
    }
  }
}

// The archive walker's own lookup from the start, every name it meets
// noted on the way.
int lookup_from_start(stream *s, const char *path)
{
  vesk_dprintf("tarfs", "lookup of `%s' reads the archive from its start\n", path);
  s->noting = memory.seen != nullptr;
  s->next_header = 0;
  int err = vesk_archelp_open((vesk_archelp_data *) s, &ops, path);
  s->noting = false;
  if (err || !memory.seen)
    return err;
  bool ok;
  memory.found_at = s->header;
  memory.found_fp = header_fp(s, s->header, &ok);
  memory.resume_at = s->next_header;
  memory.valid = ok && !memory.unplain;
  return vesk_err_success;
}

int lookup(stream *s, const char *path)
{
  know_archive(s);
  const char *want = path[0] == '/' ? plain_name(path + 1) : nullptr;
  if (want && memory.seen) {
    switch (resume_lookup(s, want)) {
    case 1: return vesk_err_success;
    case 0: return vesk_error(vesk_err_not_found, "file `%s' not found", path);
    default: break;
    }
  }
  return lookup_from_start(s, path);
}

int tar_dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
            void *hook_data)
{
  stream *s = mount(device->disk);
  if (!s)
    return vesk_errno;
  int err = vesk_archelp_dir((vesk_archelp_data *) s, &ops, path, hook, hook_data);
  release(s);
  return err;
}

int tar_open(struct vesk_file *file, const char *path)
{
  stream *s = mount(file->device->disk);
  if (!s)
    return vesk_errno;
  if (lookup(s, path)) {
    release(s);
    return vesk_errno;
  }
  if (s->sparse) {
    release(s);
    return vesk_error(vesk_err_unsupported, "sparse tar member not supported");
  }
  file->data = s;
  file->size = s->size;
  file->offset = 0;
  return vesk_err_success;
}

vesk_ssize_t tar_read(struct vesk_file *file, char *buf, size_t len)
{
  auto *s = (stream *) file->data;
  s->disk->read_notify = file->read_notify;
  s->disk->read_notify_data = file->read_notify_data;
  int err = read_bytes(s, s->data + file->offset, len, buf);
  s->disk->read_notify = nullptr;
  return err ? -1 : (vesk_ssize_t) len;
}

int tar_close(struct vesk_file *file)
{
  release((stream *) file->data);
  file->data = nullptr;
  return vesk_errno;
}

struct vesk_fs tar_fs = {
  nullptr, nullptr, "tarfs", tar_dir, tar_open, tar_read, tar_close,
  nullptr, nullptr, nullptr, nullptr, 0, 0,
};

}  // namespace

extern "C" {

VESK_EXPORT void vesk_tar_init(void) { vesk_fs_register(&tar_fs); }
VESK_EXPORT void vesk_tar_fini(void)
{
  vesk_fs_unregister(&tar_fs);
  forget_archive();
}

}  // extern "C"
