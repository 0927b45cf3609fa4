// romfs, read only: an image header, then chains of 16-byte file headers,
// one chain per directory, each header followed by its name and data. Every
// header's checksum is verified as the chains are walked; hard links are
// resolved to the header they name. The operations are the driver shell's,
// over the shared path walk. A name is looked up from where the last lookup
// in its directory found its name; nothing else is kept between operations.
#include <vesk/byteorder.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "chain_guard.h"
#include "../kern/corrupt.h"
#include "driver_shell.h"
#include "fs_limits.h"
#include "lookup_hint.h"

#include <cstddef>
#include <cstring>

namespace {

using namespace vesk_fs_internal;

// Image header.
constexpr size_t head_size = 512;  // what the mount reads and checksums at most
constexpr size_t hd_magic = 0;
constexpr size_t hd_total_size = 8;
constexpr size_t hd_volume_name = 16;
constexpr char magic[8] = {'-', 'r', 'o', 'm', '1', 'f', 's', '-'};

// File header.
constexpr size_t fh_size = 16;
constexpr size_t fh_next = 0;
constexpr size_t fh_spec = 4;
constexpr size_t fh_data_size = 8;
constexpr size_t fh_name = 16;
constexpr uint32_t next_mask = ~15u;
constexpr uint32_t type_mask = 7;

enum type : uint32_t {
  type_hard_link = 0,
  type_dir = 1,
  type_file = 2,
  type_symlink = 3,
  // 4 to 7: a block device, a character device, a socket, a FIFO.
};

// Names are read in pieces of this many bytes (a multiple of 16).
constexpr size_t name_piece = 256;

struct mount_ctx {
  uint64_t first_header;
  struct vesk_disk *disk;
  uint64_t device_bytes;  // UINT64_MAX when the disk does not know
  uint64_t serial;        // the image header's magic, size and checksum, hashed
};

struct node {
  uint64_t header_at;  // of the linked header, for a hard link
  mount_ctx *mount;
  uint64_t data_at;  // file or link data; a directory's first entry header
  uint8_t header[fh_size];
};

// One operation's volume: the mount and its root.
struct volume {
  mount_ctx m;
  node root;
};

int read_at(mount_ctx *m, uint64_t at, size_t len, void *buf)
{
  return vesk_disk_read(m->disk, at >> 9, at & 511, len, buf);
}

// Sum of the big-endian words in the first len & ~3 bytes.
uint32_t word_sum(const uint8_t *p, size_t len)
{
  uint32_t sum = 0;
  for (size_t i = 0; i + 4 <= len; i += 4)
    sum += vesk_be32(p + i);
  return sum;
}

// A disk read past the end of the device means no romfs here: the disk's
// message, as a refusal.
int refuse_out_of_range()
{
  if (vesk_errno == vesk_err_range)
    return vesk_corrupt("%s", vesk_errmsg);
  return vesk_errno;
}

int read_image_header(struct vesk_device *device, mount_ctx *m)
{
  if (!device->disk)
    return vesk_corrupt("not a disk");
  m->disk = device->disk;
  m->device_bytes = disk_bytes(m->disk);
  uint8_t head[head_size];
  if (read_at(m, 0, head_size, head))
    return refuse_out_of_range();
  // The magic first: a refusal of an image that has it names the driver.
  if (vesk_memcmp(head + hd_magic, magic, sizeof magic) != 0)
    return vesk_corrupt("not romfs");
  vesk_fs_recognised();
  uint32_t total = vesk_be32(head + hd_total_size);
  if (total < head_size)
    return vesk_corrupt("too short filesystem");
  if (word_sum(head, head_size) != 0)
    return vesk_corrupt("checksum incorrect");
  m->serial = fingerprint(head, hd_volume_name);

  // The volume name ends at its NUL, which may lie in a later sector.
  uint64_t at = hd_volume_name;
  const uint8_t *sector = head;
  uint8_t next[512];
  for (;;) {
    size_t in = at & 511;
    while (in < 512 && at < total && sector[in] != 0) {
      in++;
      at++;
    }
    if (at >= total || in < 512)
      break;
    if (read_at(m, at, sizeof next, next))
      return refuse_out_of_range();
    sector = next;
  }
  m->first_header = (at + 16) & ~(uint64_t) 15;
  return vesk_err_success;
}

// Reads the NUL-terminated name at `at` (16-byte aligned) in 16-byte
// chunks: *chunks is how many it spans, the NUL's chunk included, and the
// sum of their words is added to *sum. The name must end on the device.
int read_name(mount_ctx *m, uint64_t at, vesk_unique_ptr<char> *name, uint64_t *chunks,
              uint32_t *sum)
{
  size_t room = name_piece, len = 0;
  vesk_unique_ptr<char> buf((char *) vesk_malloc(room));
  if (!buf)
    return vesk_errno;
  for (;;) {
    // Each piece is a whole number of chunks within the device.
    uint64_t pos = at + len;
    size_t piece = name_piece;
    if (m->device_bytes != UINT64_MAX) {
      uint64_t left = pos < m->device_bytes ? m->device_bytes - pos : 0;
      if (left < piece)
        piece = (size_t) (left & ~(uint64_t) 15);
    }
    // The disk's end is the reason (an image cut short, as a rule).
    if (piece == 0)
      return vesk_error(vesk_err_range,
                        "romfs name at %llu does not end on the device of %llu bytes",
                        (unsigned long long) at, (unsigned long long) m->device_bytes);
    if (len + piece > room) {
      room *= 2;
      char *bigger = (char *) vesk_realloc(buf.get(), room);
      if (!bigger)
        return vesk_errno;
      buf.release();
      buf.reset(bigger);
    }
    if (read_at(m, pos, piece, buf.get() + len))
      return vesk_errno;
    const char *nul = (const char *) memchr(buf.get() + len, 0, piece);
    if (nul) {
      size_t end = (size_t) (nul - buf.get());
      size_t used = (end / 16 + 1) * 16;
      *chunks = used / 16;
      *sum += word_sum((const uint8_t *) buf.get(), used);
      *name = std::move(buf);
      return vesk_err_success;
    }
    len += piece;
  }
}

uint32_t header_type(const uint8_t *h) { return vesk_be32(h + fh_next) & type_mask; }

// Fills a node for the header at h (its copy in header) and returns its kind.
int resolve(mount_ctx *m, uint64_t h, const uint8_t *header, uint64_t name_chunks, node *n)
{
  n->header_at = h;
  n->mount = m;
  n->data_at = h + fh_name + 16 * name_chunks;
  vesk_memcpy(n->header, header, fh_size);
  switch (header_type(header)) {
  case type_file: return vesk_fshelp_kind_file;
  case type_symlink: return vesk_fshelp_kind_symlink;
  case type_dir: n->data_at = vesk_be32(header + fh_spec); return vesk_fshelp_kind_dir;
  case type_hard_link: break;
  default: return vesk_fshelp_kind_special;  // a device node, a socket or a FIFO
  }
  uint64_t linked = vesk_be32(header + fh_spec);
  n->header_at = linked;
  if (read_at(m, linked, fh_size, n->header))
    return -1;
  switch (header_type(n->header)) {
  case type_file:
  case type_symlink: {
    vesk_unique_ptr<char> name;
    uint64_t chunks;
    uint32_t unused = 0;
    if (read_name(m, linked + fh_name, &name, &chunks, &unused))
      return -1;
    n->data_at = linked + fh_name + 16 * chunks;
    return header_type(n->header) == type_file ? vesk_fshelp_kind_file
                                               : vesk_fshelp_kind_symlink;
  }
  case type_dir: n->data_at = vesk_be32(n->header + fh_spec); return vesk_fshelp_kind_dir;
  case type_hard_link: return vesk_fshelp_kind_skip;  // a link to a link: none written
  default: return vesk_fshelp_kind_special;
  }
}

// One header of a directory's chain, its name read and its checksum
// verified.
struct chain_entry {
  uint64_t at;
  uint8_t header[fh_size];
  vesk_unique_ptr<char> name;
  uint64_t chunks;  // of the name
};

// Calls fn(ordinal, entry, node, kind) for the headers of a chain from the
// one at h, the ordinal-th of its directory, in chain order, until fn
// returns 1 (stop) or -1 (a failure, error set); the node is the entry
// resolved (hard links to what they name). Returns 1 when fn stopped the
// walk, -1 on a failure (error set), 0 at the end of the chain.
template <class Fn> int for_each_header(mount_ctx *m, uint64_t h, uint64_t ordinal, Fn fn)
{
  // A chain that comes back to a header it passed would be walked for ever.
  chain_guard guard;
  for (; h != 0; ordinal++) {
    if (!guard.next(h)) {
      vesk_corrupt("romfs header chain returns to %llu", (unsigned long long) h);
      return -1;
    }
    chain_entry e;
    e.at = h;
    if (read_at(m, h, fh_size, e.header))
      return -1;
    uint32_t sum = word_sum(e.header, fh_size);
    if (read_name(m, h + fh_name, &e.name, &e.chunks, &sum))
      return -1;
    if (sum != 0) {
      vesk_corrupt("invalid checksum");
      return -1;
    }
    node n;
    int kind = resolve(m, h, e.header, e.chunks, &n);
    if (kind < 0)
      return -1;
    if (int stop = fn(ordinal, e, n, kind))
      return stop;
    h = vesk_be32(e.header + fh_next) & next_mask;
  }
  return 0;
}

// Failures return 1 with the error state set.
int iterate_dir(vesk_fshelp_node_t fdir, vesk_fshelp_iterate_dir_hook_t hook, void *hook_data)
{
  node *dir = (node *) fdir;
  auto each = [&](uint64_t, const chain_entry &e, const node &n, int kind) {
    auto *copy = (node *) vesk_malloc(sizeof(node));
    if (!copy)
      return -1;
    *copy = n;
    return hook(e.name.get(), kind, (vesk_fshelp_node_t) copy, hook_data) ? 1 : 0;
  };
  return for_each_header(dir->mount, dir->data_at, 0, each) != 0;
}

// The path walk's lookup. A chain is read from the header where the last
// lookup in the directory found its name, round to there. Positions are
// the headers' places in the chain (the header's offset is what reaches
// one): a chain need not run forward through the image. As a search of
// the whole chain does, the lookup takes a failure on the way (a header
// unread, a checksum that does not hold) for a name not found, but for
// the disk's end (error 11: a header or name past the end of an image cut
// short), beyond which the name may lie: that fails the lookup.
int lookup_name(vesk_fshelp_node_t fdir, const char *want, vesk_fshelp_node_t *found, int *kind)
{
  node *dir = (node *) fdir;
  mount_ctx *m = dir->mount;
  *found = nullptr;
  node hit;
  int hit_kind = 0;
  bool hit_found = false;
  hint_dir key = hint_dir_of("romfs", m->disk, m->serial, dir->data_at);
  int err = hinted_scan(key, [&](uint64_t from, uint64_t locator, hint_search &search) {
    auto each = [&](uint64_t ordinal, const chain_entry &e, const node &n, int k) {
      uint64_t print = fingerprint(&e.at, sizeof e.at);
      print = fingerprint(e.header, fh_size, print);
      print = fingerprint(e.name.get(), vesk_strlen(e.name.get()), print);
      hint_entry entry{ordinal, ordinal + 1, print, e.at};
      return search.visit(entry, [&] {
        if (!listing_name_matches(want, e.name.get(), k))
          return 0;
        hit = n;
        hit_kind = k;
        hit_found = true;
        return 1;
      }) ? 1 : 0;
    };
    int r = for_each_header(m, from ? locator : dir->data_at, from, each);
    return r < 0 ? vesk_errno : vesk_err_success;
  });
  if (err == vesk_err_range)
    return err;
  if (err || !hit_found) {
    vesk_errno = vesk_err_success;  // the walk reports the name not found
    return vesk_err_success;
  }
  auto *copy = (node *) vesk_malloc(sizeof(node));
  if (!copy)
    return vesk_errno;
  *copy = hit;
  *found = (vesk_fshelp_node_t) copy;
  *kind = hit_kind;
  return vesk_err_success;
}

uint32_t node_size(const node *n) { return vesk_be32(n->header + fh_data_size); }

char *read_symlink(vesk_fshelp_node_t fnode)
{
  node *n = (node *) fnode;
  uint32_t size = node_size(n);
  if (size > max_symlink_size) {
    vesk_corrupt_value("size", size, max_symlink_size, "romfs symbolic link at %llu",
                       (unsigned long long) n->header_at);
    return nullptr;
  }
  auto *text = (char *) vesk_malloc(size + 1);
  if (!text)
    return nullptr;
  if (read_at(n->mount, n->data_at, size, text)) {
    vesk_free(text);
    return nullptr;
  }
  text[size] = '\0';
  return text;
}

void make_root(mount_ctx *m, node *root)
{
  vesk_memset(root, 0, sizeof *root);
  root->header_at = m->first_header;
  root->mount = m;
  root->data_at = m->first_header;
}

constexpr shell_hooks<volume, node> hooks = {
  .name = "romfs",
  .installer_flags = {0, 0},
  .row = {nullptr, 0},  // no module references
  .mount = [](struct vesk_device *device) -> volume * {
    vesk_unique_ptr<volume> v((volume *) vesk_zalloc(sizeof(volume)));
    if (!v || read_image_header(device, &v->m))
      return nullptr;
    make_root(&v->m, &v->root);
    return v.release();
  },
  .root = [](volume *v) { return &v->root; },
  .lookup = lookup_name,
  .iterate = iterate_dir,
  .symlink = read_symlink,
  .open_found = [](volume *, node *found, struct vesk_file *file) -> int {
    file->size = node_size(found);
    return vesk_err_success;
  },
  .read = [](volume *v, node *n, struct vesk_file *file, char *buf, size_t len) -> vesk_ssize_t {
    struct vesk_disk *disk = v->m.disk;
    disk->read_notify = file->read_notify;
    disk->read_notify_data = file->read_notify_data;
    int err = read_at(&v->m, n->data_at + file->offset, len, buf);
    disk->read_notify = nullptr;
    return err ? -1 : (vesk_ssize_t) len;
  },
  // The volume name with its padding, ending at its NUL.
  .label = [](volume *v) -> char * {
    size_t len = (size_t) (v->m.first_header - hd_volume_name);
    vesk_unique_ptr<char> text((char *) vesk_malloc(len + 1));
    if (!text || read_at(&v->m, hd_volume_name, len, text.get()))
      return nullptr;
    text.get()[len] = '\0';
    return text.release();
  },
};
using romfs = shell<hooks>;

}  // namespace

extern "C" VESK_EXPORT void vesk_romfs_init(void) { romfs::start(); }
extern "C" VESK_EXPORT void vesk_romfs_fini(void) { romfs::stop(); }
