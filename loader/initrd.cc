// The initial RAM disk: the `initrd` arguments laid end to end, each on a
// 4-byte boundary, with newc:NAME:FILE arguments wrapped into cpio newc
// archives (one per run of such arguments, with a record for every
// directory the member names need and a closing trailer). Two passes: the
// first opens every file and adds up the exact size, the second writes.
#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fwkern.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "linux_loader.h"

namespace {

// Open type of the parts: an initrd, read as stored (no decompression).
constexpr unsigned initrd_open_type = vesk_file_raw | 4;
// The newc size and name-size fields are 32-bit.
constexpr uint64_t newc_field_max = 0xffffffffu;

const char newc_prefix[] = "newc:";
const char trailer_name[] = "TRAILER!!!";
constexpr size_t trailer_name_length = sizeof(trailer_name) - 1;

int overflow()
{
  return vesk_error(vesk_err_range, "overflow is detected");
}

// *total += n; false when that would pass 64 bits.
bool grow(uint64_t *total, uint64_t n)
{
  if (*total + n < *total)
    return false;
  *total += n;
  return true;
}

bool round_up4(uint64_t *total)
{
  return grow(total, (0 - *total) & 3);
}

// A newc argument: "newc:", any slashes, NAME, ":", FILE. NAME is returned
// without the slashes; FILE is the rest, colons and all.
bool split_newc(const char *arg, const char **name, size_t *name_length, const char **file)
{
  for (size_t i = 0; i + 1 < sizeof(newc_prefix); i++)
    if (arg[i] != newc_prefix[i])
      return false;
  const char *p = arg + sizeof(newc_prefix) - 1;
  while (*p == '/')
    p++;
  const char *colon = vesk_strchr(p, ':');
  if (!colon)
    return false;
  *name = p;
  *name_length = (size_t) (colon - p);
  *file = colon + 1;
  return true;
}

void put_hex8(char *p, uint32_t v)
{
  for (int i = 7; i >= 0; i--, v >>= 4)
    p[i] = "0123456789abcdef"[v & 15];
}

bool same_name(const char *node_name, const char *component, size_t length)
{
  for (size_t i = 0; i < length; i++)
    if (node_name[i] != component[i])
      return false;
  return node_name[length] == '\0';
}

newc_dir *find_dir(newc_dir *level, const char *component, size_t length)
{
  for (; level; level = level->next)
    if (same_name(level->name, component, length))
      return level;
  return nullptr;
}

// The bytes of the directory records that newc_add_dirs would add for
// `name` to `tree`, without changing the tree. Once one directory is
// missing all below it are (a new node has no children).
uint64_t missing_dirs_size(const char *name, newc_dir *tree)
{
  uint64_t size = 0;
  bool missing = false;
  const char *p = name;
  for (;;) {
    while (*p == '/')
      p++;
    const char *end = p;
    while (*end && *end != '/')
      end++;
    if (!*end)
      return size;
    newc_dir *node = missing ? nullptr : find_dir(tree, p, (size_t) (end - p));
    if (!node) {
      missing = true;
      if (!grow(&size, newc_record_size((uint64_t) (end - name))))
        return UINT64_MAX;
    } else {
      tree = node->child;
    }
    p = end + 1;
  }
}

}  // namespace

extern "C" char *newc_write_record(char *position, const char *name, size_t name_length,
                                   uint32_t mode, uint64_t size)
{
  if (size > newc_field_max) {
    vesk_error(vesk_err_range, "newc member of %llu bytes: the format holds at most 4 GiB - 1",
               (unsigned long long) size);
    return nullptr;
  }
  if (name_length >= newc_field_max) {
    vesk_error(vesk_err_range, "newc member name too long");
    return nullptr;
  }
  char *p = position;
  const char magic[] = "070701";
  for (int i = 0; i < 6; i++)
    *p++ = magic[i];
  auto field = [&p](uint32_t v) {
    put_hex8(p, v);
    p += 8;
  };
  field(0);                                // ino
  field(mode);                             // mode
  field(0);                                // uid
  field(0);                                // gid
  field(1);                                // nlink
  field(0);                                // mtime
  field((uint32_t) size);                  // filesize
  field(0);                                // devmajor
  field(0);                                // devminor
  field(0);                                // rdevmajor
  field(0);                                // rdevminor
  field((uint32_t) (name_length + 1));     // namesize, with the terminator
  field(0);                                // check
  for (size_t i = 0; i < name_length; i++)
    *p++ = name[i];
  char *end = position + newc_record_size(name_length);
  while (p < end)
    *p++ = '\0';
  return end;
}

extern "C" void newc_free_dirs(struct newc_dir *dir)
{
  while (dir) {
    newc_dir *next = dir->next;
    newc_free_dirs(dir->child);
    vesk_free(dir->name);
    vesk_free(dir);
    dir = next;
  }
}

extern "C" int newc_add_dirs(const char *name, struct newc_dir **tree, char *position,
                             uint64_t *size)
{
  *size = 0;
  newc_dir **level = tree;
  const char *p = name;
  for (;;) {
    while (*p == '/')
      p++;
    const char *end = p;
    while (*end && *end != '/')
      end++;
    // The last component is the member itself.
    if (!*end)
      return vesk_err_success;
    size_t length = (size_t) (end - p);
    newc_dir *node = find_dir(*level, p, length);
    if (!node) {
      uint64_t record = newc_record_size((uint64_t) (end - name));
      if (*size + record < *size)
        return overflow();
      node = static_cast<newc_dir *>(vesk_zalloc(sizeof(newc_dir)));
      if (!node)
        return vesk_errno;
      node->name = vesk_strndup(p, length);
      if (!node->name) {
        vesk_free(node);
        return vesk_errno;
      }
      if (position) {
        vesk_dprintf("linux", "Creating directory %s, %s\n", name, end);
        if (!newc_write_record(position + *size, name, (size_t) (end - name), newc_mode_dir, 0)) {
          vesk_free(node->name);
          vesk_free(node);
          return vesk_errno;
        }
      }
      node->next = *level;
      *level = node;
      *size += record;
    }
    level = &node->child;
    p = end + 1;
  }
}

extern "C" void initrd_set_close(struct initrd_set *set)
{
  if (!set->parts)
    return;
  for (int i = 0; i < set->part_count; i++) {
    vesk_free(set->parts[i].newc_name);
    vesk_file_close(set->parts[i].file);
  }
  vesk_free(set->parts);
  set->parts = nullptr;
  set->part_count = 0;
}

extern "C" uint64_t initrd_set_size(const struct initrd_set *set)
{
  return set->total_size;
}

extern "C" int initrd_set_open(int argc, char **argv, struct initrd_set *set)
{
  vesk_memset(set, 0, sizeof(*set));
  set->parts = static_cast<initrd_part *>(vesk_calloc((size_t) argc, sizeof(initrd_part)));
  if (!set->parts)
    return vesk_errno;

  newc_dir *tree = nullptr;
  bool run_open = false;
  uint64_t total = 0;
  int i;
  for (i = 0; i < argc; i++) {
    initrd_part *part = &set->parts[i];
    const char *name, *file_name;
    size_t name_length;
    if (!round_up4(&total))
      goto overflowed;
    if (split_newc(argv[i], &name, &name_length, &file_name)) {
      part->newc_name = vesk_strndup(name, name_length);
      if (!part->newc_name)
        goto failed;
      uint64_t dirs;
      if (newc_add_dirs(part->newc_name, &tree, nullptr, &dirs) != vesk_err_success)
        goto failed;
      if (!grow(&total, newc_record_size(name_length)) || !grow(&total, dirs))
        goto overflowed;
      run_open = true;
    } else {
      file_name = argv[i];
      if (run_open) {
        if (!grow(&total, newc_trailer_size))
          goto overflowed;
        run_open = false;
        newc_free_dirs(tree);
        tree = nullptr;
      }
    }
    part->file = vesk_file_open(file_name, initrd_open_type);
    if (!part->file)
      goto failed;
    set->part_count++;
    part->size = vesk_file_size(part->file);
    // The newc size field is 32-bit: a larger member cannot be described.
    if (part->newc_name && part->size > newc_field_max) {
      vesk_error(vesk_err_range, "newc member `%s' is %llu bytes; the format holds at most 4 GiB - 1",
                 part->newc_name, (unsigned long long) part->size);
      goto failed;
    }
    if (!grow(&total, part->size))
      goto overflowed;
  }
  if (run_open && (!round_up4(&total) || !grow(&total, newc_trailer_size)))
    goto overflowed;
  newc_free_dirs(tree);
  set->total_size = total;
  return vesk_err_success;

overflowed:
  overflow();
failed:
  // A part whose name was copied but whose file is not open yet is not
  // counted: its name is released here.
  if (i < argc && !set->parts[i].file) {
    vesk_free(set->parts[i].newc_name);
    set->parts[i].newc_name = nullptr;
  }
  newc_free_dirs(tree);
  initrd_set_close(set);
  return vesk_errno;
}

extern "C" int initrd_set_load(struct initrd_set *set, char **argv, void *target)
{
  char *const base = static_cast<char *>(target);
  // Every write is checked against the size the first pass computed, so
  // that the two passes can never disagree into a write past the pages.
  char *const end = base + set->total_size;
  char *p = base;
  newc_dir *tree = nullptr;
  bool run_open = false;
  auto room = [&](uint64_t n) { return n <= (uint64_t) (end - p); };
  auto pad = [&]() {
    while (((uintptr_t) (p - base) & 3) && p < end)
      *p++ = '\0';
  };
  auto trailer = [&]() {
    if (!room(newc_trailer_size))
      return false;
    p = newc_write_record(p, trailer_name, trailer_name_length, 0, 0);
    return true;
  };

  for (int i = 0; i < set->part_count; i++) {
    initrd_part *part = &set->parts[i];
    pad();
    if (part->newc_name) {
      size_t name_length = vesk_strlen(part->newc_name);
      uint64_t dirs = missing_dirs_size(part->newc_name, tree);
      if (dirs == UINT64_MAX || !room(dirs) || !room(dirs + newc_record_size(name_length)))
        goto too_small;
      if (newc_add_dirs(part->newc_name, &tree, p, &dirs) != vesk_err_success)
        goto failed;
      p += dirs;
      p = newc_write_record(p, part->newc_name, name_length, newc_mode_file, part->size);
      if (!p)
        goto failed;
      run_open = true;
    } else if (run_open) {
      if (!trailer())
        goto too_small;
      run_open = false;
      newc_free_dirs(tree);
      tree = nullptr;
    }
    if (!room(part->size))
      goto too_small;
    vesk_ssize_t got = vesk_file_read(part->file, p, (size_t) part->size);
    if (got < 0 || (uint64_t) got != part->size) {
      if (vesk_errno == vesk_err_success)
        vesk_error(vesk_err_file_read, "premature end of file %s", argv[i]);
      goto failed;
    }
    p += part->size;
  }
  if (run_open) {
    pad();
    if (!trailer())
      goto too_small;
  }
  newc_free_dirs(tree);
  if (p != end) {
    vesk_error(vesk_err_internal, "initrd of %llu bytes came out as %llu",
               (unsigned long long) set->total_size, (unsigned long long) (p - base));
    initrd_set_close(set);
    return vesk_errno;
  }
  return vesk_err_success;

too_small:
  vesk_error(vesk_err_internal, "initrd larger than its computed size of %llu bytes",
             (unsigned long long) set->total_size);
failed:
  newc_free_dirs(tree);
  initrd_set_close(set);
  return vesk_errno;
}
