// Where the names of an archive stand, as listings and lookups read them,
// and the lookups that go there (see archive_lookup.h).
#include "archive_lookup.h"

#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "../lib/archelp_name.h"
#include "lookup_hint.h"
#include "../kern/saved_error.h"

#include <new>

namespace vesk_fs_internal {

namespace {

using vesk_archelp_internal::canonical_copy;
using vesk_archelp_internal::canonicalize;
using text = vesk_unique_ptr<char>;

// A name's hash (of its canonical form); 0 marks a free slot below.
uint64_t name_hash(const char *name, size_t len)
{
  uint64_t h = fingerprint(name, len);
  return h ? h : 1;
}

// Name hashes and the position of the first record noted under each.
class first_places {
 public:
  first_places() = default;
  first_places(const first_places &) = delete;
  first_places &operator=(const first_places &) = delete;
  ~first_places() { vesk_free(slots_); }

  bool find(uint64_t hash, uint64_t *position) const
  {
    if (!slots_)
      return false;
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].hash == 0)
        return false;
      if (slots_[i].hash == hash) {
        *position = slots_[i].position;
        return true;
      }
    }
  }

  // Keeps the first position of each hash. False when there is no memory
  // for more (the error state as it was).
  bool add(uint64_t hash, uint64_t position)
  {
    if (2 * (count_ + 1) > mask_ + 1 && !grow())
      return false;
    size_t i = hash & mask_;
    while (slots_[i].hash != 0 && slots_[i].hash != hash)
      i = (i + 1) & mask_;
    if (slots_[i].hash == 0) {
      slots_[i] = {hash, position};
      count_++;
    }
    return true;
  }

  size_t count() const { return count_; }

 private:
  struct slot {
    uint64_t hash;
    uint64_t position;
  };

  bool grow()
  {
    size_t room = slots_ ? 2 * (mask_ + 1) : 64;
    vesk::saved_error before;
    before.take();
    auto *bigger = (slot *) vesk_zalloc(room * sizeof(slot));
    before.restore();
    if (!bigger)
      return false;
    for (size_t i = 0; slots_ && i <= mask_; i++)
      if (slots_[i].hash) {
        size_t j = slots_[i].hash & (room - 1);
        while (bigger[j].hash)
          j = (j + 1) & (room - 1);
        bigger[j] = slots_[i];
      }
    vesk_free(slots_);
    slots_ = bigger;
    mask_ = room - 1;
    return true;
  }

  slot *slots_ = nullptr;
  size_t count_ = 0;
  size_t mask_ = 0;
};

// What is known of one archive: the names and links of its entries from
// the first up to `end`.
struct notes {
  first_places names;
  first_places links;
  uint64_t end = 0;
  bool complete = false;  // `end` is the archive's end
  bool full = false;      // no room for more: the notes end at `end`
};

// Names noted per archive at most (about 32 bytes each).
constexpr size_t max_noted = (size_t) 1 << 21;

// A few archives at once; the least recently used gives way.
constexpr unsigned archive_slots = 4;

struct slot {
  bool valid;
  uint64_t used;
  hint_dir archive;
  notes *known;
};

slot slots[archive_slots];
uint64_t clock;

bool same_archive(const hint_dir &a, const hint_dir &b)
{
  return a.disk_driver == b.disk_driver && a.disk == b.disk
         && a.partition_start == b.partition_start && vesk_strcmp(a.driver, b.driver) == 0;
}

void drop(slot &s)
{
  if (s.known) {
    s.known->~notes();
    vesk_free(s.known);
  }
  s = slot{};
}

// The notes of the cursor's archive, new ones when there are none (null
// when there is no memory for them, the error state as it was).
notes *notes_of(const archive_cursor &c)
{
  hint_dir archive = hint_dir_of(c.driver, c.disk, 0, 0);
  slot *s = nullptr;
  for (slot &t : slots)
    if (t.valid && same_archive(t.archive, archive))
      s = &t;
  if (!s) {
    s = &slots[0];
    for (slot &t : slots)
      if (!t.valid || t.used < s->used)
        s = &t;
    drop(*s);
    vesk::saved_error before;
    before.take();
    auto *known = (notes *) vesk_malloc(sizeof(notes));
    before.restore();
    if (!known)
      return nullptr;
    *s = {true, 0, archive, new (known) notes};
  }
  s->used = ++clock;
  return s->known;
}

bool is_link(const archive_cursor &c, uint32_t mode)
{
  return c.ops->resolve_link && (mode & VESK_ARCHELP_ATTR_TYPE) == VESK_ARCHELP_ATTR_LNK;
}

// Notes the entry find_file read last (canonical name, mode) when it
// continues the notes.
void note(notes &n, const archive_cursor &c, const char *name, uint32_t mode)
{
  archive_place at = c.last(c.data);
  if (n.full || n.complete || at.position != n.end)
    return;
  uint64_t h = name_hash(name, vesk_strlen(name));
  if (n.names.count() >= max_noted || !n.names.add(h, at.position)
      || (is_link(c, mode) && !n.links.add(h, at.position))) {
    n.full = true;
    return;
  }
  n.end = at.next;
}

// The archive ended where find_file read last.
void note_end(notes &n, const archive_cursor &c)
{
  if (!n.full && c.last(c.data).position == n.end)
    n.complete = true;
}

// The driver's find_file for the walker, noting what it reads.
struct noting_walk {
  const archive_cursor *c;
};

int noting_find_file(struct vesk_archelp_data *data, char **name, int32_t *mtime, uint32_t *mode)
{
  const archive_cursor &c = *((noting_walk *) data)->c;
  int err = c.ops->find_file(c.data, name, mtime, mode);
  if (err)
    return err;
  notes *n = notes_of(c);
  if (!n)
    return vesk_err_success;
  if (*mode == VESK_ARCHELP_ATTR_END) {
    note_end(*n, c);
  } else if (*name) {
    vesk::saved_error before;
    before.take();
    text copy(vesk_strdup(*name));
    before.restore();
    if (copy) {
      canonicalize(copy.get());
      note(*n, c, copy.get(), *mode);
    }
  }
  return vesk_err_success;
}

char *noting_resolve_link(struct vesk_archelp_data *data)
{
  const archive_cursor &c = *((noting_walk *) data)->c;
  return c.ops->resolve_link(c.data);
}

int noting_rewind(struct vesk_archelp_data *data)
{
  const archive_cursor &c = *((noting_walk *) data)->c;
  return c.ops->rewind(c.data);
}

vesk_archelp_ops noting_ops(const archive_cursor &c)
{
  return {noting_find_file, c.ops->resolve_link ? noting_resolve_link : nullptr, noting_rewind};
}

// The walker's own lookup from the archive's start.
int walker_open(const archive_cursor &c, const char *path, const char *wanted, const char *why)
{
  vesk_dprintf(c.driver, "lookup of `%s' goes to the archive walker: %s\n", wanted, why);
  c.ops->rewind(c.data);
  noting_walk w{&c};
  vesk_archelp_ops ops = noting_ops(c);
  return vesk_archelp_open((struct vesk_archelp_data *) &w, &ops, path);
}

// Whether the walker, looking for `wanted`, follows the link `name`: the
// link is the name or one of its leading directories.
bool on_path(const char *name, const char *wanted)
{
  size_t len = vesk_strlen(name);
  return vesk_strncmp(wanted, name, len) == 0 && (wanted[len] == '\0' || wanted[len] == '/');
}

// Reads the entry at `position`: true when it is `wanted` (the cursor
// then stands on it).
bool read_at(const archive_cursor &c, uint64_t position, const char *wanted)
{
  c.seek(c.data, position);
  char *raw = nullptr;
  int32_t mtime;
  uint32_t mode = 0;
  vesk::saved_error before;
  before.take();
  bool read = c.ops->find_file(c.data, &raw, &mtime, &mode) == vesk_err_success
              && mode != VESK_ARCHELP_ATTR_END;
  before.restore();
  text name(raw);
  if (!read || !name)
    return false;
  canonicalize(name.get());
  return vesk_strcmp(name.get(), wanted) == 0;
}

// Reads on from where the notes end, noting, to the name or the
// archive's end.
int read_on(const archive_cursor &c, notes &n, const char *path, const char *wanted)
{
  vesk_dprintf(c.driver, "lookup of `%s' reads on from %llu\n", wanted,
               (unsigned long long) n.end);
  c.seek(c.data, n.end);
  for (;;) {
    char *raw = nullptr;
    int32_t mtime;
    uint32_t mode = 0;
    if (int err = c.ops->find_file(c.data, &raw, &mtime, &mode))
      return err;
    if (mode == VESK_ARCHELP_ATTR_END) {
      note_end(n, c);
      return vesk_error(vesk_err_not_found, "file `%s' not found", path);
    }
    text name(raw);
    if (!name)
      continue;
    canonicalize(name.get());
    note(n, c, name.get(), mode);
    if (is_link(c, mode) && on_path(name.get(), wanted))
      return walker_open(c, path, wanted, "a link on its path");
    if (vesk_strcmp(name.get(), wanted) == 0)
      return vesk_err_success;
  }
}

}  // namespace

int archive_dir(const archive_cursor &c, const char *path, vesk_fs_dir_hook_t hook,
                void *hook_data)
{
  noting_walk w{&c};
  vesk_archelp_ops ops = noting_ops(c);
  return vesk_archelp_dir((struct vesk_archelp_data *) &w, &ops, path, hook, hook_data);
}

int archive_open(const archive_cursor &c, const char *path)
{
  text wanted = canonical_copy(path);
  if (!wanted)
    return vesk_errno;
  notes *n = notes_of(c);
  if (!n)
    return walker_open(c, path, wanted.get(), "no memory for notes");
  // The first link on the name's path and the name's first record, as far
  // as the notes know them.
  const char *w = wanted.get();
  size_t len = vesk_strlen(w);
  uint64_t link_at = UINT64_MAX, name_at = UINT64_MAX, at;
  for (size_t k = 0; k <= len; k++)
    if ((k == len || w[k] == '/') && n->links.find(name_hash(w, k), &at) && at < link_at)
      link_at = at;
  n->names.find(name_hash(w, len), &name_at);
  // A link noted at the name's own first record is that record: the
  // walker follows it.
  if (link_at != UINT64_MAX && link_at <= name_at)
    return walker_open(c, path, w, "a link on its path");
  if (name_at != UINT64_MAX)
    return read_at(c, name_at, w) ? vesk_err_success
                                  : walker_open(c, path, w, "not where the notes put it");
  if (n->complete)
    return vesk_error(vesk_err_not_found, "file `%s' not found", path);
  return read_on(c, *n, path, w);
}

void forget_archives(const char *driver)
{
  for (slot &s : slots)
    if (s.valid && (!driver || vesk_strcmp(s.archive.driver, driver) == 0))
      drop(s);
}

}  // namespace vesk_fs_internal
