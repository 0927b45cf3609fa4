// Path walk and block read shared by the file-system drivers. The walk keeps
// the path as a stack of nodes, so ".." goes back along the path walked
// (through link targets too), never through the file system's own parent
// links. The block read asks the disk for runs of neighbouring blocks, not
// for one block at a time.
#include <vesk/byteorder.h>
#include <vesk/disk.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "lookup_hint.h"
#include "../kern/corrupt.h"
#include "../kern/entry_error.h"
#include "run_reader.h"

namespace {

// Links followed in one walk before it gives up.
constexpr int max_links = 8;

struct stack_entry {
  vesk_fshelp_node_t node;
  int kind;
  stack_entry *next;
};

struct walk {
  const char *path;  // as the caller gave it, for messages
  vesk_fshelp_node_t root;
  int links;
  stack_entry *top;
  vesk_fshelp_iterate_dir_t iterate_dir;
  vesk_fshelp_lookup_t lookup;
  vesk_fshelp_read_symlink_t read_symlink;
};

void free_node(walk &w, vesk_fshelp_node_t node)
{
  if (node != w.root)
    vesk_free(node);
}

void pop(walk &w)
{
  stack_entry *e = w.top;
  w.top = e->next;
  free_node(w, e->node);
  vesk_free(e);
}

void clear(walk &w)
{
  while (w.top)
    pop(w);
}

int push(walk &w, vesk_fshelp_node_t node, int kind)
{
  auto *e = (stack_entry *) vesk_malloc(sizeof(stack_entry));
  if (!e) {
    free_node(w, node);
    return vesk_errno;
  }
  e->node = node;
  e->kind = kind & ~vesk_fshelp_case_blind;
  e->next = w.top;
  w.top = e;
  return vesk_err_success;
}

int restart(walk &w)
{
  clear(w);
  return push(w, w.root, vesk_fshelp_kind_dir);
}

struct search {
  const char *name;
  vesk_fshelp_node_t found;
  int kind;
};

int search_hook(const char *name, int kind, vesk_fshelp_node_t node, void *data)
{
  auto *s = (search *) data;
  if (!vesk_fs_internal::listing_name_matches(s->name, name, kind)) {
    vesk_free(node);
    return 0;
  }
  s->found = node;
  s->kind = kind;
  return 1;
}

int find_in_dir(walk &w, const char *name, vesk_fshelp_node_t *found, int *kind)
{
  *found = nullptr;
  *kind = 0;
  if (w.lookup)
    return w.lookup(w.top->node, name, found, kind);
  search s{name, nullptr, 0};
  if (!w.iterate_dir(w.top->node, search_hook, &s) && vesk_errno)
    return vesk_errno;
  *found = s.found;
  *kind = s.kind;
  return vesk_err_success;
}

int walk_text(walk &w, char *text, int depth);

int follow_link(walk &w, int depth)
{
  if (++w.links >= max_links)
    return vesk_error(vesk_err_link_depth, "too deep nesting of symlinks");
  char *target = w.read_symlink(w.top->node);
  if (!target)
    return vesk_errno ? vesk_errno : vesk_corrupt("invalid symlink");
  int err;
  if (target[0] == '/')
    err = restart(w);
  else {
    pop(w);  // resolve in the directory that holds the link
    err = vesk_err_success;
  }
  if (!err)
    err = walk_text(w, target, depth + 1);
  vesk_free(target);
  return err;
}

// Walks `text` (modified in place, restored part by part) against the stack.
int walk_text(walk &w, char *text, int depth)
{
  char *p = text;
  for (;;) {
    while (*p == '/')
      p++;
    if (!*p)
      return vesk_err_success;
    char *end = p;
    while (*end && *end != '/')
      end++;
    if (w.top->kind != vesk_fshelp_kind_dir)
      return vesk_error(vesk_err_wrong_type, "not a directory");
    size_t len = (size_t) (end - p);
    if (len == 1 && p[0] == '.') {
      // stays
    } else if (len == 2 && p[0] == '.' && p[1] == '.') {
      if (w.top->next)
        pop(w);
    } else {
      char saved = *end;
      *end = '\0';
      vesk_fshelp_node_t node;
      int kind;
      int err = find_in_dir(w, p, &node, &kind);
      *end = saved;
      if (err) {
        if (node)
          free_node(w, node);
        return err;
      }
      if (!node)
        return vesk_error(vesk_err_not_found, "file `%s' not found", w.path);
      err = push(w, node, kind);
      if (err)
        return err;
      if (w.top->kind == vesk_fshelp_kind_symlink) {
        err = follow_link(w, depth);
        if (err)
          return err;
      }
    }
    p = end;
  }
}

int find_file(walk &w, vesk_fshelp_node_t *found, int expected_kind)
{
  if (!w.path || w.path[0] != '/')
    return vesk_error(vesk_err_name_syntax, "invalid file name `%s'", w.path ? w.path : "");
  int err = restart(w);
  if (err)
    return err;
  char *copy = vesk_strdup(w.path);
  if (!copy) {
    clear(w);
    return vesk_errno;
  }
  err = walk_text(w, copy, 0);
  vesk_free(copy);
  if (err) {
    clear(w);
    return err;
  }
  vesk_fshelp_node_t node = w.top->node;
  int kind = w.top->kind;
  w.top->node = w.root;  // detach: popping the root frees nothing
  clear(w);
  *found = node;
  if (expected_kind == vesk_fshelp_kind_file && kind != vesk_fshelp_kind_file)
    return vesk_not_regular_file(w.path);
  if (expected_kind == vesk_fshelp_kind_dir && kind != vesk_fshelp_kind_dir)
    return vesk_error(vesk_err_wrong_type, "not a directory");
  return vesk_err_success;
}

}  // namespace

bool vesk_fs_internal::listing_name_matches(const char *want, const char *name, int kind)
{
  if ((kind & ~vesk_fshelp_case_blind) == vesk_fshelp_kind_skip)
    return false;
  return (kind & vesk_fshelp_case_blind) ? vesk_strcasecmp(want, name) == 0
                                         : vesk_strcmp(want, name) == 0;
}

extern "C" int vesk_fshelp_find_file(const char *path, vesk_fshelp_node_t root,
                                     vesk_fshelp_node_t *found,
                                     vesk_fshelp_iterate_dir_t iterate_dir,
                                     vesk_fshelp_read_symlink_t read_symlink, int expected_kind)
{
  walk w{path, root, 0, nullptr, iterate_dir, nullptr, read_symlink};
  return find_file(w, found, expected_kind);
}

extern "C" int vesk_fshelp_find_file_lookup(const char *path, vesk_fshelp_node_t root,
                                            vesk_fshelp_node_t *found,
                                            vesk_fshelp_lookup_t lookup,
                                            vesk_fshelp_read_symlink_t read_symlink,
                                            int expected_kind)
{
  walk w{path, root, 0, nullptr, nullptr, lookup, read_symlink};
  return find_file(w, found, expected_kind);
}

namespace {

// The block read, for any mapping: map(i, &count) gives the disk block of
// file block i (0 = a hole) and how many blocks from i on continue that
// mapping. Blocks that follow each other on disk are read in one disk
// read, up to the disk's transfer limit; holes are zeros and cost no read.
// The outcome is that of reading block by block: the same bytes, the same
// pieces reported to the notification (the disk core reports each piece
// it reads with its own sector, offset and length), and a failing map ends
// the read after the blocks before it were read.
template <typename Map>
vesk_ssize_t read_blocks(struct vesk_disk *disk, vesk_disk_read_hook_t notify, void *notify_data,
                         vesk_off_t pos, vesk_off_t len, char *buf, Map map, vesk_off_t file_size,
                         int log2_block_sectors, vesk_disk_addr_t first_sector)
{
  if (log2_block_sectors < 0 || log2_block_sectors + VESK_DISK_SECTOR_BITS >= 31) {
    vesk_error(vesk_err_range, "blocksize too large");
    return -1;
  }
  const int shift = log2_block_sectors + VESK_DISK_SECTOR_BITS;
  if (pos > file_size) {
    vesk_error(vesk_err_range, "attempt to read past the end of file");
    return -1;
  }
  if (len > file_size - pos)
    len = file_size - pos;
  if (len == 0)
    return 0;

  const uint64_t end = pos + len;  // <= file_size: no overflow
  const uint64_t last = (end - 1) >> shift;
  vesk_fs_internal::run_reader runs(disk, notify, notify_data);
  for (uint64_t i = pos >> shift; i <= last;) {
    uint64_t count = 1;
    vesk_disk_addr_t block = map(i, &count);
    if (vesk_errno)
      return runs.fail();
    if (count == 0 || count > last - i + 1)
      count = last - i + 1;
    uint64_t from = i << shift, to = (i + count) << shift;
    if (from < pos)
      from = pos;
    if (to > end)
      to = end;
    if (block == 0) {
      if (!runs.flush())
        return -1;
      vesk_memset(buf + (from - pos), 0, (size_t) (to - from));
    } else if (!runs.add((block << log2_block_sectors) + first_sector,
                         from & ((1ULL << shift) - 1), (size_t) (to - from), buf + (from - pos))) {
      return -1;
    }
    i += count;
  }
  if (!runs.flush())
    return -1;
  return (vesk_ssize_t) len;
}

}  // namespace

extern "C" vesk_ssize_t vesk_fshelp_read_file(struct vesk_disk *disk, vesk_fshelp_node_t node,
                                              vesk_disk_read_hook_t notify, void *notify_data,
                                              vesk_off_t pos, vesk_off_t len, char *buf,
                                              vesk_fshelp_get_block_t get_block,
                                              vesk_off_t file_size, int log2_block_sectors,
                                              vesk_disk_addr_t first_sector)
{
  // One block per call of the driver's map; neighbours on disk still merge.
  auto map = [&](uint64_t i, uint64_t *) { return get_block(node, i); };
  return read_blocks(disk, notify, notify_data, pos, len, buf, map, file_size, log2_block_sectors,
                     first_sector);
}

extern "C" vesk_ssize_t vesk_fshelp_read_file_runs(struct vesk_disk *disk, vesk_fshelp_node_t node,
                                                   vesk_disk_read_hook_t notify,
                                                   void *notify_data, vesk_off_t pos,
                                                   vesk_off_t len, char *buf,
                                                   vesk_fshelp_get_run_t get_run,
                                                   vesk_off_t file_size, int log2_block_sectors,
                                                   vesk_disk_addr_t first_sector)
{
  auto map = [&](uint64_t i, uint64_t *count) { return get_run(node, i, count); };
  return read_blocks(disk, notify, notify_data, pos, len, buf, map, file_size, log2_block_sectors,
                     first_sector);
}

extern "C" char *vesk_fshelp_uuid_text(const uint8_t *u)
{
  // Hex digits in place, as "%04x%04x-%04x-%04x-%04x-%04x%04x%04x" puts
  // them: the Btrfs probe asks for the UUID on every open.
  static const char hex[] = "0123456789abcdef";
  char *text = (char *) vesk_malloc(37);
  if (!text)
    return nullptr;
  char *p = text;
  for (unsigned i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      *p++ = '-';
    *p++ = hex[u[i] >> 4];
    *p++ = hex[u[i] & 15];
  }
  *p = '\0';
  return text;
}
