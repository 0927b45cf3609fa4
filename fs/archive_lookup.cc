// Archive listings that learn which lookups may resume, and the lookups
// (see archive_lookup.h).
#include "archive_lookup.h"

#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "../lib/archelp_name.h"
#include "run_reader.h"

#include <algorithm>
#include <new>

namespace vesk_fs_internal {

namespace {

using vesk_archelp_internal::canonical_copy;
using vesk_archelp_internal::canonicalize;

// Hashes of canonical names, sorted once complete.
struct name_set {
  uint64_t *hashes = nullptr;
  size_t count = 0, room = 0;

  ~name_set() { vesk_free(hashes); }
  // False when there is no memory for it.
  bool add(uint64_t h)
  {
    if (count == room) {
      size_t more = room ? 2 * room : 256;
      auto *grown = more > SIZE_MAX / sizeof *hashes
                        ? nullptr
                        : (uint64_t *) vesk_realloc(hashes, more * sizeof *hashes);
      if (!grown)
        return false;
      hashes = grown;
      room = more;
    }
    hashes[count++] = h;
    return true;
  }
  bool has(uint64_t h) const { return std::binary_search(hashes, hashes + count, h); }
};

uint64_t name_hash(const char *name, size_t len) { return fingerprint(name, len); }

// What a whole listing of an archive learnt: the names stored more than
// once, and the names of its links.
struct census {
  name_set repeated;
  name_set links;
};

// A few archives remembered at once, as hints are; the least recently
// used gives way.
constexpr unsigned census_slots = 4;

struct slot {
  bool valid;
  uint64_t used;
  hint_dir archive;
  census *known;
};

slot slots[census_slots];
uint64_t clock;

bool same_archive(const hint_dir &a, const hint_dir &b)
{
  return a.disk_driver == b.disk_driver && a.disk == b.disk
         && a.partition_start == b.partition_start && vesk_strcmp(a.driver, b.driver) == 0;
}

void drop(slot &s)
{
  if (s.known) {
    s.known->~census();
    vesk_free(s.known);
  }
  s = slot{};
}

slot *find(const hint_dir &archive)
{
  for (slot &s : slots)
    if (s.valid && same_archive(s.archive, archive)) {
      s.used = ++clock;
      return &s;
    }
  return nullptr;
}

void keep(const hint_dir &archive, census *known)
{
  slot *s = find(archive);
  if (!s) {
    s = &slots[0];
    for (slot &t : slots)
      if (!t.valid || t.used < s->used)
        s = &t;
  }
  drop(*s);
  *s = {true, ++clock, archive, known};
}

hint_dir archive_of(const archive_cursor &c) { return hint_dir_of(c.driver, c.disk, 0, 0); }

// Notes every name a listing reads, from the archive's start (a link
// followed starts the archive again, and the notes with it) to its end.
struct listing {
  const archive_cursor *c;
  name_set names;
  name_set links;
  bool complete = false;
  bool lost = false;  // a note found no memory: nothing is learnt

  void note(const char *raw, uint32_t mode)
  {
    vesk_unique_ptr<char> name(vesk_strdup(raw));
    if (!name) {
      lost = true;
      return;
    }
    canonicalize(name.get());
    uint64_t h = name_hash(name.get(), vesk_strlen(name.get()));
    bool link = (mode & VESK_ARCHELP_ATTR_TYPE) == VESK_ARCHELP_ATTR_LNK && c->ops->resolve_link;
    if (!names.add(h) || (link && !links.add(h)))
      lost = true;
  }

  // The census of a complete listing, or null.
  census *learnt()
  {
    if (!complete || lost)
      return nullptr;
    auto *known = (census *) vesk_malloc(sizeof(census));
    if (!known)
      return nullptr;
    new (known) census;
    std::sort(names.hashes, names.hashes + names.count);
    std::sort(links.hashes, links.hashes + links.count);
    for (size_t i = 1; i < names.count; i++)
      if (names.hashes[i] == names.hashes[i - 1]
          && (known->repeated.count == 0
              || known->repeated.hashes[known->repeated.count - 1] != names.hashes[i])
          && !known->repeated.add(names.hashes[i])) {
        known->~census();
        vesk_free(known);
        return nullptr;
      }
    std::swap(known->links.hashes, links.hashes);
    std::swap(known->links.count, links.count);
    std::swap(known->links.room, links.room);
    return known;
  }
};

// The walker's operations over the driver's, noting what find_file reads.
int noting_find_file(struct vesk_archelp_data *data, char **name, int32_t *mtime, uint32_t *mode)
{
  auto *l = (listing *) data;
  int err = l->c->ops->find_file(l->c->data, name, mtime, mode);
  if (err)
    return err;
  if (*mode == VESK_ARCHELP_ATTR_END)
    l->complete = true;
  else if (*name)
    l->note(*name, *mode);
  return vesk_err_success;
}

char *noting_resolve_link(struct vesk_archelp_data *data)
{
  auto *l = (listing *) data;
  return l->c->ops->resolve_link(l->c->data);
}

int noting_rewind(struct vesk_archelp_data *data)
{
  auto *l = (listing *) data;
  l->names.count = 0;
  l->links.count = 0;
  return l->c->ops->rewind(l->c->data);
}

// The hint is safe for `wanted` when its name is stored once and no link
// is on its path: neither the name nor any of the leading parts the
// walker would take for a link's name (it ends at a '/' of the name).
bool resumable(const census &known, const char *wanted)
{
  size_t len = vesk_strlen(wanted);
  if (known.repeated.has(name_hash(wanted, len)))
    return false;
  for (size_t k = 0; k <= len; k++)
    if ((k == len || wanted[k] == '/') && known.links.has(name_hash(wanted, k)))
      return false;
  return true;
}

}  // namespace

int archive_dir(const archive_cursor &c, const char *path, vesk_fs_dir_hook_t hook,
                void *hook_data)
{
  listing l;
  l.c = &c;
  vesk_archelp_ops noting = {noting_find_file, c.ops->resolve_link ? noting_resolve_link : nullptr,
                             noting_rewind};
  int err = vesk_archelp_dir((struct vesk_archelp_data *) &l, &noting, path, hook, hook_data);
  if (!err)
    if (census *known = l.learnt())
      keep(archive_of(c), known);
  return err;
}

int archive_open(const archive_cursor &c, const char *path)
{
  slot *s = find(archive_of(c));
  vesk_unique_ptr<char> wanted = s ? canonical_copy(path) : nullptr;
  if (!wanted || !resumable(*s->known, wanted.get())) {
    if (s && !wanted)
      vesk_errno = vesk_err_success;  // no memory for the copy only costs the shortcut
    return vesk_archelp_open(c.data, c.ops, path);
  }
  bool found = false;
  int err = hinted_scan(archive_of(c), [&](uint64_t from, uint64_t, hint_search &search) -> int {
    c.seek(c.data, from);
    for (;;) {
      char *raw = nullptr;
      int32_t mtime;
      uint32_t mode = 0;
      if (int e = c.ops->find_file(c.data, &raw, &mtime, &mode))
        return e;
      if (mode == VESK_ARCHELP_ATTR_END)
        return vesk_err_success;
      vesk_unique_ptr<char> name(raw);
      if (!name)
        continue;
      canonicalize(name.get());
      if (search.visit(c.last(c.data), [&] {
            found = vesk_strcmp(name.get(), wanted.get()) == 0;
            return found ? 1 : 0;
          }))
        return vesk_err_success;
    }
  });
  if (err)
    return err;
  if (!found)
    return vesk_error(vesk_err_not_found, "file `%s' not found", path);
  return vesk_err_success;
}

void forget_archives(const char *driver)
{
  for (slot &s : slots)
    if (s.valid && (!driver || vesk_strcmp(s.archive.driver, driver) == 0))
      drop(s);
}

}  // namespace vesk_fs_internal
