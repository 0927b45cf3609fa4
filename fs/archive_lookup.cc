// Where the names of an archive stand, as listings and lookups read them,
// and the lookups that go there (see archive_lookup.h).
#include "archive_lookup.h"

#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "../lib/archelp_name.h"
#include "../lib/archelp_walk.h"
#include "../lib/hash_slots.h"
#include "fs_limits.h"
#include "lookup_hint.h"
#include "../kern/corrupt.h"
#include "../kern/disk_stamp.h"
#include "../kern/entry_error.h"
#include "../kern/saved_error.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <new>

namespace vesk_fs_internal {

namespace {

using vesk_archelp_internal::canonical_copy;
using vesk_archelp_internal::canonical_entry_name;
using text = vesk_unique_ptr<char>;

// A name's hash (of its canonical form).
uint64_t name_hash(const char *name, size_t len) { return vesk_hash_internal::fnv1a(name, len); }

// Name hashes and the position of one record noted under each.
class places {
 public:
  bool find(uint64_t hash, uint64_t *position) const
  {
    return places_.any(hash, [&](uint64_t at) {
      if (position)
        *position = at;
      return true;
    });
  }

  // Notes `position` under `hash`, in place of the one noted before when
  // `replace`. False when there is no memory for more (the error state as
  // it was).
  bool add(uint64_t hash, uint64_t position, bool replace)
  {
    if (uint64_t *noted = places_.first(hash)) {
      if (replace)
        *noted = position;
      return true;
    }
    vesk::saved_error before;
    before.take();
    bool added = places_.add(hash, position);
    before.restore();
    return added;
  }

  // Notes the copy of a name at `position` (a directory or not) under
  // `hash`: in place of the copy noted before when `replace`, and
  // whether any copy noted was no directory. False when there is no
  // memory for more (the error state as it was).
  bool add_copy(uint64_t hash, uint64_t position, bool dir, bool replace)
  {
    const uint64_t value = copy_value(position, dir);
    if (uint64_t *noted = places_.first(hash)) {
      *noted = merged(*noted, value, replace);
      return true;
    }
    return add(hash, value, false);
  }

  // Whether a copy of `hash` is noted (to change in place).
  bool has(uint64_t hash) { return places_.first(hash) != nullptr; }

  size_t count() const { return places_.count(); }
  size_t bytes() const { return places_.bytes(); }

  // A copy's value: its position and these.
  static constexpr uint64_t copy_dir = 1ULL << 63;    // it is a directory
  static constexpr uint64_t copy_other = 1ULL << 62;  // a copy noted was none
  static constexpr uint64_t copy_position = copy_other - 1;

  static uint64_t copy_value(uint64_t position, bool dir)
  {
    return position | (dir ? copy_dir : copy_other);
  }
  // What stands of a name noted as `noted` once the copy `value` is met
  // after it: the later copy when `replace`, and whether any was no
  // directory.
  static uint64_t merged(uint64_t noted, uint64_t value, bool replace)
  {
    return (replace ? value : noted) | ((noted | value) & copy_other);
  }

 private:
  vesk_hash_internal::hash_slots<uint64_t> places_;
};

// The copies of names met past the table's cap (see notes), compactly:
// (hash, copy value) pairs in the order met, 16 bytes each where the
// table takes about 32 a name, in runs of a fixed number of pairs (none
// is copied as they grow), each sorted by hash, then position, when a
// lookup first asks after pairs were added to it.
class later_copies {
 public:
  later_copies() = default;
  later_copies(const later_copies &) = delete;
  later_copies &operator=(const later_copies &) = delete;
  ~later_copies()
  {
    for (size_t i = 0; i < runs_; i++)
      vesk_free(run_[i].items);
  }

  // Adds a copy after every one noted, in runs of `run_size` pairs. False
  // when every run is full, or there is no memory for another (the error
  // state as it was).
  bool add(uint64_t hash, uint64_t value, size_t run_size)
  {
    if (!runs_ || run_[runs_ - 1].count == room_) {
      if (runs_ == max_runs)
        return false;
      vesk::saved_error before;
      before.take();
      auto *items = (item *) vesk_malloc(run_size * sizeof(item));
      before.restore();
      if (!items)
        return false;
      run_[runs_++] = {items, 0, 0};
      room_ = run_size;
    }
    run &r = run_[runs_ - 1];
    r.items[r.count++] = {hash, value};
    return true;
  }

  // Calls fn(value) for each copy noted under `hash`, in the order noted.
  template <class Fn> void each(uint64_t hash, Fn &&fn)
  {
    for (size_t i = 0; i < runs_; i++) {
      run &r = run_[i];
      if (r.sorted != r.count) {
        std::sort(r.items, r.items + r.count);
        r.sorted = r.count;
      }
      for (const item *p = std::lower_bound(r.items, r.items + r.count, item{hash, 0});
           p != r.items + r.count && p->hash == hash; p++)
        fn(p->value);
    }
  }

  size_t bytes() const { return runs_ * room_ * sizeof(item); }

  // Runs at most.
  static constexpr size_t max_runs = 9;

 private:
  struct item {
    uint64_t hash, value;
    bool operator<(const item &o) const
    {
      return hash != o.hash ? hash < o.hash
                            : (value & places::copy_position) < (o.value & places::copy_position);
    }
  };
  struct run {
    item *items;
    size_t count, sorted;
  };
  run run_[max_runs] = {};
  size_t runs_ = 0, room_ = 0;
};

using vesk_archelp_internal::dir_listing;

struct listing_deleter {
  void operator()(dir_listing *l) const
  {
    l->~dir_listing();
    vesk_free(l);
  }
};

// Where the entries that carry the data of a file other entries share
// lie, by their file: in the order noted (positions rising), and sorted
// by file, then position, when asked.
class carriers {
 public:
  carriers() = default;
  carriers(const carriers &) = delete;
  carriers &operator=(const carriers &) = delete;
  ~carriers() { vesk_free(items_); }

  // Notes the entry of `file` at `position`, past every one noted. False
  // when there is no memory for it (the error state as it was).
  bool add(const uint64_t file[2], uint64_t position)
  {
    if (count_ == room_) {
      const size_t room = room_ ? 2 * room_ : 64;
      vesk::saved_error before;
      before.take();
      auto *more = (carrier *) vesk_realloc(items_, room * sizeof(carrier));
      before.restore();
      if (!more)
        return false;
      items_ = more;
      room_ = room;
    }
    items_[count_++] = {{file[0], file[1]}, position};
    return true;
  }

  size_t count() const { return count_; }

  // The positions of the first entry of `file` noted after `position`
  // and of the last before it: whether there is each.
  void around(const uint64_t file[2], uint64_t position, bool *after, uint64_t *after_at,
              bool *before, uint64_t *before_at)
  {
    sort();
    carrier *const end = items_ + count_;
    carrier *next = std::upper_bound(items_, end, carrier{{file[0], file[1]}, position});
    *after = next != end && same_file(*next, file);
    if (*after)
      *after_at = next->position;
    carrier *prev = std::lower_bound(items_, end, carrier{{file[0], file[1]}, position});
    *before = prev != items_ && same_file(prev[-1], file);
    if (*before)
      *before_at = prev[-1].position;
  }

 private:
  struct carrier {
    uint64_t file[2];
    uint64_t position;
    bool operator<(const carrier &o) const
    {
      return file[0] != o.file[0] ? file[0] < o.file[0]
             : file[1] != o.file[1] ? file[1] < o.file[1]
                                    : position < o.position;
    }
  };
  static bool same_file(const carrier &c, const uint64_t file[2])
  {
    return c.file[0] == file[0] && c.file[1] == file[1];
  }
  // Sorted again when more were noted since (the notes grow only while a
  // walk reads on from their end, which then reads to the archive's end).
  void sort()
  {
    if (sorted_ == count_)
      return;
    std::sort(items_, items_ + count_);
    sorted_ = count_;
  }

  carrier *items_ = nullptr;
  size_t count_ = 0, room_ = 0, sorted_ = 0;
};

// A listing kept for the directory `path`; replays: callers being handed
// it, while it must stay.
struct kept_listing {
  vesk_unique_ptr<char> path;
  vesk_unique_ptr<char> dir;  // the path in the form names are compared in
  std::unique_ptr<dir_listing, listing_deleter> children;
  bool cut = false;  // the walk that made it ended at the archive's cut
  unsigned replays = 0;
  uint64_t used = 0;
};

// What is known of one archive: the names and links of its entries from
// the first up to `end` (positions count from the archive's first entry):
// where the copy of each name that stands lies (the last noted, or the
// first, as the driver takes them), and the names of which a copy is a
// link.
struct notes {
  places names;
  // The copies of names met first past the cap of `names` (a name is
  // noted in one of the two).
  later_copies later;
  places links;
  // The names that lead to a name noted (its leading directories).
  places dirs;
  uint64_t origin = 0;   // where the archive starts on the disk
  vesk::disk_stamp made_over;  // the disk, and its write generation, they were read under
  uint64_t end = 0;
  bool complete = false;  // `end` is the archive's end
  bool cut = false;       // and the disk's, inside the archive
  // No room for more, or a driver that broke the chain (next_entry): the
  // notes end at `end`.
  bool full = false;
  // The entries that carry data other entries share, from the first up
  // to `shared_end`, which may lie past `end` (they take less room).
  carriers shared;
  uint64_t shared_end = 0;
  bool shared_complete = false;
  bool shared_full = false;
  // The last listings that read the whole archive: the probe lists the
  // root at every open (ls -l opens each child from inside the listing of
  // its directory), and stops at its first child, which a walk knows only
  // at the archive's end.
  kept_listing kept[2];
};

// Names noted per archive in the table (about 32 bytes each, 64 MiB for
// 2,000,000); past them, later_copies notes copies of more names at 16
// bytes each, in runs of half as many (16 MiB), up to 4.5 times as many
// names (144 MiB), while all the names' notes (the leading directories
// and links of names too) take at most max_names_bytes. Past those, a
// lookup reads the archive once from its start (a child of a kept listing
// none: the listing knows where it lies). As many entries that carry
// shared data as in the table (24 bytes each, and room to grow): with
// them, the notes of an archive stay within 256 MiB.
constexpr size_t max_noted = (size_t) 1 << 21;
size_t noted_cap = max_noted;
constexpr size_t max_names_bytes = (size_t) 208 << 20;

// The pairs in a run of later copies.
size_t later_run() { return noted_cap / 2 > 8 ? noted_cap / 2 : 8; }

// The bytes of a listing kept at most (a listing of 2,000,000 children of
// 14-byte names takes 128 MiB); a larger one is let go once reported.
constexpr size_t max_kept_bytes = (size_t) 160 << 20;

// A few archives at once; the least recently used gives way.
constexpr unsigned archive_slots = 4;

struct slot {
  bool valid;
  unsigned busy;  // operations under way on the notes: they stay
  uint64_t used;
  hint_dir archive;
  notes *known;
};

slot slots[archive_slots];
uint64_t clock;

bool same_archive(const hint_dir &a, const hint_dir &b)
{
  return a.disk.same_disk(b.disk) && a.partition_start == b.partition_start
         && vesk_strcmp(a.driver, b.driver) == 0;
}

void drop(slot &s)
{
  if (s.known) {
    s.known->~notes();
    vesk_free(s.known);
  }
  s = slot{};
}

// Whether nothing was written to the disk or under it since the notes
// were read (nor was it dropped, its bytes changed behind its back).
bool still_holds(const archive_entry &e, const notes &n)
{
  return n.origin == e.origin && n.made_over.holds(e.disk);
}

// Ends an operation on the notes.
void done_with(slot *s)
{
  if (s)
    s->busy--;
}

// The notes of the cursor's archive for one operation (done_with ends it),
// as long as the disk reads as it did; new ones when there
// are none. Null when there are none to be had (no memory, no slot that
// no operation uses), the
// error state as it was.
slot *notes_for(const archive_cursor &c)
{
  const archive_entry &e = *c.entry;
  hint_dir archive = hint_dir_of(c.driver, e.disk, 0, 0);
  slot *s = nullptr;
  for (slot &t : slots)
    if (t.valid && same_archive(t.archive, archive))
      s = &t;
  if (s && still_holds(e, *s->known)) {
    s->used = ++clock;
    s->busy++;
    return s;
  }
  if (s) {
    vesk_dprintf(c.driver, "the archive no longer matches its notes: they are dropped\n");
    // An operation under way (a listing whose caller opens its entries)
    // still reads them: this one goes without.
    if (s->busy)
      return nullptr;
    drop(*s);
  }
  s = nullptr;
  for (slot &t : slots)
    if (!t.busy && (!s || !t.valid || (s->valid && t.used < s->used)))
      s = &t;
  if (!s)
    return nullptr;
  drop(*s);
  vesk::saved_error before;
  before.take();
  auto *known = (notes *) vesk_malloc(sizeof(notes));
  before.restore();
  if (!known)
    return nullptr;
  *s = {true, 1, ++clock, archive, new (known) notes};
  known->origin = e.origin;
  known->made_over = vesk::disk_stamp(e.disk);
  return s;
}

bool is_dir(uint32_t mode) { return (mode & VESK_ARCHELP_ATTR_TYPE) == VESK_ARCHELP_ATTR_DIR; }

bool is_link(const archive_cursor &c, uint32_t mode)
{
  return c.ops->resolve_link && (mode & VESK_ARCHELP_ATTR_TYPE) == VESK_ARCHELP_ATTR_LNK;
}

// Marks a walk over the headers, one after the other (archive_read).
class walking {
 public:
  explicit walking(archive_entry *e) : e_(e) { e_->walking = true; }
  ~walking() { e_->walking = false; }
  walking(const walking &) = delete;
  walking &operator=(const walking &) = delete;

 private:
  archive_entry *e_;
};

// Where an entry stands: a find_file started at `position` reads it;
// `next` is where the next find_file starts.
struct archive_place {
  uint64_t position;
  uint64_t next;
};

// How an entry was read (next_entry): from where, whether it starts
// there, as the drivers' contract says (archive_lookup.h), and whether the
// read met the archive's cut (the stream then ends).
struct step {
  uint64_t from = 0;
  bool chained = true;
  bool cut = false;
};

// Reads the next entry with the driver's find_file, from where the cursor
// stands; returns an error code. A read past the disk's end (error 11) is
// the archive's cut: the stream ends there (mode END), and the cursor
// keeps that it met the cut.
int next_entry(const archive_cursor &c, char **name, int32_t *mtime, uint32_t *mode, step *s)
{
  archive_entry &e = *c.entry;
  s->from = e.next_at;
  s->cut = false;
  *name = nullptr;
  const int err = c.ops->find_file((struct vesk_archelp_data *) &e, name, mtime, mode);
  if (err == vesk_err_range) {
    vesk_dprintf(c.driver, "the archive is cut short in the entry read from %llu: %s\n",
                 (unsigned long long) s->from, vesk_errmsg);
    vesk_errno = vesk_err_success;
    vesk_free(*name);
    *name = nullptr;
    *mode = VESK_ARCHELP_ATTR_END;
    e.entry_at = s->from;
    e.cut = s->cut = true;
    s->chained = true;
    return vesk_err_success;
  }
  s->chained = e.entry_at == s->from;
  if (!err && !s->chained)
    vesk_dprintf(c.driver, "the entry read from %llu starts at %llu: the notes give way\n",
                 (unsigned long long) s->from, (unsigned long long) e.entry_at);
  return err;
}

// The notes of a driver that broke the chain end where they are: lookups
// go to the walker.
void give_way(notes &n)
{
  n.full = true;
  n.shared_full = true;
}

// Where the entry find_file read last stands, and where the next begins,
// counted from the archive's first entry.
archive_place last_read(const archive_cursor &c)
{
  const archive_entry &e = *c.entry;
  return {e.entry_at - e.origin, e.next_at - e.origin};
}

// Notes the entry read last (name and mode in the form names are compared
// in) when it continues the notes.
void note(notes &n, const archive_cursor &c, const step &s, const char *name, uint32_t mode)
{
  if (!s.chained)
    return give_way(n);
  archive_place at = last_read(c);
  if (n.full || n.complete || at.position != n.end || c.entry->entry_at < c.entry->origin)
    return;
  // Past the table's cap, the copies of names not in it go to the later
  // copies, while all the names' notes stay within their bytes.
  const bool later = n.names.count() >= noted_cap;
  bool room = at.position <= places::copy_position
              && (!later
                  || n.names.bytes() + n.later.bytes() + n.dirs.bytes() + n.links.bytes()
                         <= max_names_bytes);
  // The hash of each leading directory on the way to the full name's.
  uint64_t h = name_hash(name, 0);
  const char *run = name;
  for (const char *p = name; *p && room; p++)
    if (*p == '/') {
      h = vesk_hash_internal::fnv1a(run, (size_t) (p - run), h);
      room = n.dirs.add(h, 0, false);
      run = p;
    }
  h = vesk_hash_internal::fnv1a(run, vesk_strlen(run), h);
  if (room)
    room = later && !n.names.has(h)
               ? n.later.add(h, places::copy_value(at.position, is_dir(mode)), later_run())
               : n.names.add_copy(h, at.position, is_dir(mode), c.last_copy);
  if (!room || (is_link(c, mode) && !n.links.add(h, at.position, false))) {
    n.full = true;
    return;
  }
  n.end = at.next;
}

// Where the copy of the name of `hash` that stands lies, with its marks
// (places::copy_dir, copy_other), as the notes say: whether one is noted.
bool noted_copy(notes &n, const archive_cursor &c, uint64_t hash, uint64_t *copy)
{
  if (n.names.find(hash, copy))
    return true;
  bool own = false;
  n.later.each(hash, [&](uint64_t value) {
    *copy = own ? places::merged(*copy, value, c.last_copy) : value;
    own = true;
  });
  return own;
}

// The archive ended where the entry read last would start (at its cut,
// when the read met it).
void note_end(notes &n, const archive_cursor &c, const step &s)
{
  if (!s.chained)
    return give_way(n);
  if (!n.full && !n.complete && last_read(c).position == n.end) {
    n.complete = true;
    n.cut = s.cut;
  }
  if (!n.shared_full && last_read(c).position == n.shared_end)
    n.shared_complete = true;
}

// Notes the entry read last when it carries data other entries share and
// continues the notes of those.
void note_shared(notes &n, const archive_cursor &c, const step &s)
{
  if (!s.chained)
    return give_way(n);
  const archive_entry &e = *c.entry;
  archive_place at = last_read(c);
  if (n.shared_full || n.shared_complete || at.position != n.shared_end || e.entry_at < e.origin)
    return;
  if (e.share == archive_share::carries
      && (n.shared.count() >= noted_cap || !n.shared.add(e.file, at.position))) {
    n.shared_full = true;
    return;
  }
  n.shared_end = at.next;
}

// The driver's find_file for the walker, noting what it reads.
struct noting_walk {
  const archive_cursor *c;
  notes *n;  // null: nothing is noted
};

int noting_find_file(struct vesk_archelp_data *data, char **name, int32_t *mtime, uint32_t *mode)
{
  auto &w = *(noting_walk *) data;
  const archive_cursor &c = *w.c;
  step s;
  int err = next_entry(c, name, mtime, mode, &s);
  if (err || !w.n)
    return err;
  if (*mode == VESK_ARCHELP_ATTR_END) {
    note_end(*w.n, c, s);
    return vesk_err_success;
  }
  note_shared(*w.n, c, s);
  if (*name) {
    vesk::saved_error before;
    before.take();
    text copy(vesk_strdup(*name));
    before.restore();
    if (copy) {
      uint32_t m = *mode;
      canonical_entry_name(copy.get(), &m, true);
      note(*w.n, c, s, copy.get(), m);
    }
  }
  return vesk_err_success;
}

char *noting_resolve_link(struct vesk_archelp_data *data)
{
  const archive_cursor &c = *((noting_walk *) data)->c;
  return c.ops->resolve_link((struct vesk_archelp_data *) c.entry);
}

int noting_rewind(struct vesk_archelp_data *data)
{
  const archive_cursor &c = *((noting_walk *) data)->c;
  return c.ops->rewind((struct vesk_archelp_data *) c.entry);
}

vesk_archelp_ops noting_ops(const archive_cursor &c)
{
  return {noting_find_file, c.ops->resolve_link ? noting_resolve_link : nullptr, noting_rewind};
}

// The whole time of the entry the walker read last (its own has 32 bits).
int64_t whole_time(struct vesk_archelp_data *data)
{
  return ((noting_walk *) data)->c->entry->mtime;
}

// Where the entry the walker read last lies, and the way back to it.
uint64_t entry_place(struct vesk_archelp_data *data)
{
  return ((noting_walk *) data)->c->entry->entry_at;
}
int stand_at(struct vesk_archelp_data *data, uint64_t place)
{
  ((noting_walk *) data)->c->entry->next_at = place;
  return vesk_err_success;
}

// The walker's options for the archive drivers.
vesk_archelp_internal::walk_options walk_options(const archive_cursor &c, bool listing)
{
  vesk_archelp_internal::walk_options o;
  o.last_copy = c.last_copy;
  o.whole_time = listing ? whole_time : nullptr;
  o.one_kind = true;
  o.place = entry_place;
  o.stand_at = stand_at;
  return o;
}

// The walker's own lookup from the archive's start.
int walker_open(const archive_cursor &c, notes *n, const char *path, const char *wanted,
                const char *why)
{
  vesk_dprintf(c.driver, "lookup of `%s' goes to the archive walker: %s\n", wanted, why);
  c.ops->rewind((struct vesk_archelp_data *) c.entry);
  c.entry->cut = false;
  noting_walk w{&c, n};
  vesk_archelp_ops ops = noting_ops(c);
  walking scope(c.entry);
  return vesk_archelp_internal::walk_open((struct vesk_archelp_data *) &w, &ops, path,
                                          walk_options(c, false));
}

// Whether the walker, looking for `wanted`, follows the link `name`: the
// link is the name or one of its leading directories.
bool on_path(const char *name, const char *wanted)
{
  size_t len = vesk_strlen(name);
  return vesk_strncmp(wanted, name, len) == 0 && (wanted[len] == '\0' || wanted[len] == '/');
}

// Reads the entry at `position`, where the notes say one lies (the cursor
// then stands on it): its name and mode, or null where none can be read
// (the error state as it was).
text read_noted(const archive_cursor &c, uint64_t position, uint32_t *mode)
{
  c.entry->next_at = c.entry->origin + position;
  char *raw = nullptr;
  int32_t mtime;
  *mode = 0;
  vesk::saved_error before;
  before.take();
  step s;
  bool read = next_entry(c, &raw, &mtime, mode, &s) == vesk_err_success && s.chained
              && *mode != VESK_ARCHELP_ATTR_END;
  before.restore();
  text name(raw);
  return read ? std::move(name) : nullptr;
}

// Reads the entry at `position`: true when it is `wanted` (the cursor
// then stands on it).
bool read_at(const archive_cursor &c, uint64_t position, const char *wanted)
{
  uint32_t mode;
  text name = read_noted(c, position, &mode);
  if (!name)
    return false;
  canonical_entry_name(name.get(), &mode, true);
  return vesk_strcmp(name.get(), wanted) == 0;
}

// Reads on from where the notes end, noting: to the archive's end, or,
// where the first copy of a name stands, to `wanted` or a link on its
// path.
int read_on(const archive_cursor &c, notes &n, const char *wanted)
{
  vesk_dprintf(c.driver, "lookup of `%s' reads on from %llu\n", wanted,
               (unsigned long long) n.end);
  c.entry->next_at = c.entry->origin + n.end;
  walking scope(c.entry);
  for (;;) {
    char *raw = nullptr;
    int32_t mtime;
    uint32_t mode = 0;
    step s;
    if (int err = next_entry(c, &raw, &mtime, &mode, &s))
      return err;
    if (mode == VESK_ARCHELP_ATTR_END) {
      note_end(n, c, s);
      return vesk_err_success;
    }
    note_shared(n, c, s);
    text name(raw);
    if (!name)
      continue;
    canonical_entry_name(name.get(), &mode, true);
    note(n, c, s, name.get(), mode);
    if (n.full)
      return vesk_err_success;
    if (!c.last_copy
        && (vesk_strcmp(name.get(), wanted) == 0 || (is_link(c, mode) && on_path(name.get(), wanted))))
      return vesk_err_success;
  }
}

// A lookup of `w`, in the form names are compared in (the caller wrote
// `path`), over the archive's notes. Each name is one kind, as the walker
// takes it: what the notes cannot tell for sure goes to the walker (a
// link on the way, a name on the way that was stored as a file too, or a
// name with entries below it that was).
int lookup(const archive_cursor &c, notes &n, const char *path, const char *w)
{
  // Which copy of a name stands is known once the archive has been read
  // to its end; where the first stands, once the name has been read.
  uint64_t copy = 0;
  if (!n.complete && !n.full
      && (c.last_copy || !noted_copy(n, c, name_hash(w, vesk_strlen(w)), &copy)))
    if (int err = read_on(c, n, w))
      return err;
  if (n.full)
    return walker_open(c, &n, path, w, "the notes end before the archive does");
  c.entry->cut = n.complete && n.cut;
  // What is not there may lie past the archive's cut.
  auto not_found = [&] {
    return c.entry->cut ? archive_cut(*c.entry)
                        : vesk_error(vesk_err_not_found, "file `%s' not found", path);
  };
  if (!*w)
    return vesk_not_regular_file(path);
  uint64_t h = name_hash(w, 0), unused;
  // The names on the way, shortest first, then the name.
  for (const char *p = w;; p++) {
    if (*p == '/' || !*p) {
      if (n.links.find(h, &unused))
        return walker_open(c, &n, path, w, "a link on its path");
      const bool own = noted_copy(n, c, h, &copy), below = n.dirs.find(h, &unused);
      if (*p && ((own && (copy & places::copy_other)) || (!own && !below)))
        return own ? walker_open(c, &n, path, w, "a name on its path was stored as a file")
                   : not_found();
      if (!*p) {
        if (below && own && (copy & places::copy_other))
          return walker_open(c, &n, path, w, "a directory of its name was stored as a file");
        if (below || (own && (copy & places::copy_dir)))
          return vesk_not_regular_file(path);
        if (!own)
          return not_found();
        break;
      }
    }
    h = vesk_hash_internal::fnv1a(p, 1, h);
  }
  return read_at(c, copy & places::copy_position, w)
             ? vesk_err_success
             : walker_open(c, &n, path, w, "the entry there no longer matches the notes");
}

// Removes the '/' at the end of a name.
void strip_slashes(char *name)
{
  for (size_t len = vesk_strlen(name); len > 0 && name[len - 1] == '/';)
    name[--len] = '\0';
}

// A lookup of `w` (in the form names are compared in; the caller wrote
// `path`) where a listing of its directory is kept: the listing knows
// what the copy of its name that stands is, and where it lies, wherever
// the notes end. Returns an error code, or -1 when the listing cannot
// tell (none of that directory, a name that stands as a link, or that
// has no entry of its own).
int from_kept(const archive_cursor &c, notes &n, const char *path, const char *w)
{
  const char *slash = vesk_strrchr(w, '/');
  const size_t dir_len = slash ? (size_t) (slash - w) : 0;
  for (const kept_listing &k : n.kept) {
    if (!k.children || vesk_strlen(k.dir.get()) != dir_len
        || vesk_strncmp(k.dir.get(), w, dir_len) != 0)
      continue;
    uint32_t mode;
    uint64_t place;
    if (!k.children->own_copy(slash ? slash + 1 : w, &mode, &place) || is_link(c, mode)
        || place < c.entry->origin)
      return -1;
    if (is_dir(mode))
      return vesk_not_regular_file(path);
    c.entry->cut = k.cut;
    return read_at(c, place - c.entry->origin, w) ? vesk_err_success : -1;
  }
  return -1;
}

// Where the data an entry shares with others lie: the data's place and
// size, and whether they are known (one that carries them was found).
struct shared_data {
  bool found = false;
  uint64_t at = 0, size = 0;
  bool summed = false;  // with the sum of their bytes
  uint32_t sum = 0;
};

// Whether the cursor stands on an entry that carries data of `file`
// (which it then takes).
bool carries(const archive_entry &e, const uint64_t file[2], shared_data *d)
{
  if (e.share != archive_share::carries || e.file[0] != file[0] || e.file[1] != file[1])
    return false;
  *d = {true, e.data_at, e.data_size, e.summed, e.sum};
  return true;
}

// Reads the entry at `position`: whether it carries data of `file` (which
// it then takes), as the notes say.
bool read_carrier(const archive_cursor &c, uint64_t position, const uint64_t file[2],
                  shared_data *d)
{
  uint32_t mode;
  return read_noted(c, position, &mode) && carries(*c.entry, file, d);
}

// Reads the archive from `from` (counted from its first entry) for the
// data of `file` that the entry at `at` borrows: into *after those of the
// first entry after it that carries them (where the read stops), into
// *before those of the last before it. Returns an error code.
int read_for_carriers(const archive_cursor &c, uint64_t from, uint64_t at,
                      const uint64_t file[2], shared_data *after, shared_data *before)
{
  vesk_dprintf(c.driver, "the data of the entry at %llu are looked for from %llu\n",
               (unsigned long long) at, (unsigned long long) from);
  archive_entry &e = *c.entry;
  e.next_at = e.origin + from;
  walking scope(&e);
  for (;;) {
    char *raw = nullptr;
    int32_t mtime;
    uint32_t mode = 0;
    step s;
    if (int err = next_entry(c, &raw, &mtime, &mode, &s))
      return err;
    vesk_free(raw);
    if (mode == VESK_ARCHELP_ATTR_END)
      return vesk_err_success;
    const uint64_t position = e.entry_at - e.origin;
    if (position > at && carries(e, file, after))
      return vesk_err_success;
    if (position < at)
      carries(e, file, before);
  }
}

// When the entry the cursor stands on borrows its data from another
// entry of its file, goes to them: those of the first entry after it
// that carries them, else of the nearest before it (none: it is empty).
// The notes tell where those lie up to their end; past it, the archive is
// read on from there (all of it without notes). The cursor stays on the
// entry. Returns an error code.
int borrow_data(const archive_cursor &c, notes *n)
{
  archive_entry &e = *c.entry;
  if (e.share != archive_share::borrows || e.entry_at < e.origin)
    return vesk_err_success;
  const uint64_t at = e.entry_at - e.origin, file[2] = {e.file[0], e.file[1]};
  const uint64_t entry_at = e.entry_at, next_at = e.next_at, data_at = e.data_at;
  const int64_t mtime = e.mtime;
  shared_data after, before;
  // Where the notes end, and whether they tell.
  uint64_t from = 0;
  bool told = false;
  if (n) {
    bool noted_after, noted_before;
    uint64_t after_at = 0, before_at = 0;
    n->shared.around(file, at, &noted_after, &after_at, &noted_before, &before_at);
    from = n->shared_end;
    // Each in the notes is the nearest on its side up to their end.
    const bool sound = noted_after ? read_carrier(c, after_at, file, &after)
                       : noted_before ? read_carrier(c, before_at, file, &before)
                                      : true;
    told = sound && (noted_after || n->shared_complete);
    if (!sound) {
      vesk_dprintf(c.driver, "the entry at %llu no longer matches the notes\n",
                   (unsigned long long) (noted_after ? after_at : before_at));
      from = 0;
    }
  }
  // One read past the notes finds those after the entry, and those before
  // it nearer than the notes' own.
  const int err = told ? vesk_err_success : read_for_carriers(c, from, at, file, &after, &before);
  e.entry_at = entry_at;
  e.next_at = next_at;
  e.mtime = mtime;
  e.share = archive_share::borrows;
  e.file[0] = file[0];
  e.file[1] = file[1];
  if (err)
    return err;
  // Past the cut, the data of the name may have been lost with an entry
  // that carried them.
  if (!after.found && e.cut && c.last_copy)
    return archive_cut(e);
  const shared_data &d = after.found ? after : before;
  e.data_at = d.found ? d.at : data_at;
  e.data_size = d.found ? d.size : 0;
  e.summed = d.found && d.summed;
  e.sum = d.sum;
  return vesk_err_success;
}

// The sum of the bytes, modulo 2^32.
uint32_t byte_sum(const uint8_t *p, size_t len)
{
  uint32_t sum = 0;
  for (size_t i = 0; i < len; i++)
    sum += p[i];
  return sum;
}

// Takes the bytes of a read of the entry's data at `offset` into the
// running sum, which then holds those from the data's start to the
// read's end: the bytes between where it stood and `offset` (a read that
// skipped them) are read from the disk. Returns an error code.
int sum_data(archive_entry *e, uint64_t offset, const char *buf, size_t len)
{
  uint8_t piece[4096];
  while (e->summed_to < offset) {
    const size_t n = (size_t) std::min<uint64_t>(sizeof piece, offset - e->summed_to);
    if (vesk_disk_read(e->disk, 0, e->data_at + e->summed_to, n, piece))
      return vesk_errno;
    e->running += byte_sum(piece, n);
    e->summed_to += n;
  }
  if (offset + len > e->summed_to) {
    const size_t done = (size_t) (e->summed_to - offset);
    e->running += byte_sum((const uint8_t *) buf + done, len - done);
    e->summed_to = offset + len;
  }
  return vesk_err_success;
}

// The sum of all the entry's data, once read, against the one stored.
int check_sum(const archive_entry *e, const struct vesk_file *file)
{
  if (e->running == e->sum)
    return vesk_err_success;
  return vesk_corrupt("checksum error in `%s': its data sum to 0x%x, its header says 0x%x",
                      file->name ? file->name : "an archive entry", (unsigned) e->running,
                      (unsigned) e->sum);
}

}  // namespace

int archive_read(archive_entry *e, uint64_t at, size_t len, void *buf)
{
  constexpr size_t window_size = VESK_DISK_CACHE_SIZE;
  if (e->window && at >= e->window_at && at - e->window_at <= e->window_len
      && len <= e->window_len - (at - e->window_at)) {
    vesk_memcpy(buf, e->window + (at - e->window_at), len);
    return vesk_err_success;
  }
  if (!e->walking || len > window_size / 4)
    return vesk_disk_read(e->disk, 0, at, len, buf);
  if (!e->window) {
    e->window = (uint8_t *) vesk_malloc(window_size);
    if (!e->window)
      return vesk_errno;
  }
  // From the sector holding `at`, as far as the disk goes (a read of a
  // whole cache block goes straight to the disk's driver; a shorter one,
  // at the disk's end, through the cache).
  const uint64_t size = disk_bytes(e->disk);
  const uint64_t from = at & ~(uint64_t) (VESK_DISK_SECTOR_SIZE - 1);
  e->window_len = 0;
  if (at >= size || len > size - at)
    return vesk_disk_read(e->disk, 0, at, len, buf);
  const size_t n = size - from < window_size ? (size_t) (size - from) : window_size;
  vesk::saved_error before;
  before.take();
  const int err = vesk_disk_read(e->disk, 0, from, n, e->window);
  before.restore();
  // A window that cannot be read whole may still hold the bytes asked for.
  if (err)
    return vesk_disk_read(e->disk, 0, at, len, buf);
  e->window_at = from;
  e->window_len = n;
  vesk_memcpy(buf, e->window + (at - from), len);
  return vesk_err_success;
}

void archive_forget_window(archive_entry *e) { e->window_len = 0; }

void archive_free_window(archive_entry *e)
{
  vesk_free(e->window);
  e->window = nullptr;
  e->window_len = 0;
}

int archive_rewind(struct vesk_archelp_data *data)
{
  auto *e = (archive_entry *) data;
  e->next_at = e->origin;
  return vesk_err_success;
}

int archive_dir(const archive_cursor &c, const char *path, vesk_fs_dir_hook_t hook,
                void *hook_data)
{
  archive_forget_window(c.entry);
  c.entry->cut = false;
  slot *s = notes_for(c);
  notes *n = s ? s->known : nullptr;
  kept_listing *kept = n ? n->kept : nullptr, *k = nullptr;
  const size_t kept_count = n ? std::size(n->kept) : 0;
  for (size_t i = 0; i < kept_count; i++)
    if (kept[i].children && vesk_strcmp(kept[i].path.get(), path) == 0)
      k = &kept[i];
  std::unique_ptr<dir_listing, listing_deleter> walked;
  int err = vesk_err_success;
  if (!k) {
    vesk_dprintf(c.driver, "listing of `%s' reads the archive\n", path);
    noting_walk w{&c, n};
    vesk_archelp_ops ops = noting_ops(c);
    walked.reset((dir_listing *) vesk_malloc(sizeof(dir_listing)));
    if (!walked) {
      done_with(s);
      return vesk_errno;
    }
    new (walked.get()) dir_listing;
    walking scope(c.entry);
    err = vesk_archelp_internal::walk_dir_into((struct vesk_archelp_data *) &w, &ops, path,
                                               walk_options(c, true), walked.get());
    // A directory not met before the archive's cut may lie past it.
    if (err == vesk_err_not_found && c.entry->cut)
      err = archive_cut(*c.entry);
    // Kept in place of the least recently used that no caller is handed,
    // when the walk read the whole archive (a listing too large to keep
    // stays while the caller is handed it: it opens the children).
    for (size_t i = 0; i < kept_count && !err; i++)
      if (!kept[i].replays && (!k || kept[i].used < k->used))
        k = &kept[i];
    if (k) {
      vesk::saved_error before;
      before.take();
      vesk_unique_ptr<char> kept_path(vesk_strdup(path)), dir(canonical_copy(path));
      before.restore();
      if (kept_path && dir) {
        strip_slashes(dir.get());
        k->path = std::move(kept_path);
        k->dir = std::move(dir);
        k->children = std::move(walked);
        k->cut = c.entry->cut;
      } else {
        k = nullptr;
      }
    }
  }
  // A listing that ended at the archive's cut lists what lies before it,
  // then fails.
  if (!err && (k ? k->cut : c.entry->cut))
    err = archive_cut(*c.entry);
  if (k) {
    k->used = ++clock;
    k->replays++;
    err = vesk_archelp_internal::report_listing(*k->children, err, hook, hook_data);
    if (!--k->replays && k->children->bytes() > max_kept_bytes)
      k->children.reset();
  } else {
    err = vesk_archelp_internal::report_listing(*walked, err, hook, hook_data);
  }
  done_with(s);
  return err;
}

int archive_open(const archive_cursor &c, const char *path)
{
  text wanted = canonical_copy(path);
  if (!wanted)
    return vesk_errno;
  archive_entry &e = *c.entry;
  archive_forget_window(&e);
  e.cut = false;
  // A '/' at its end names the same entry, as in a path walk.
  strip_slashes(wanted.get());
  slot *s = notes_for(c);
  int err = -1;
  if (s)
    err = from_kept(c, *s->known, path, wanted.get());
  if (err < 0)
    err = s ? lookup(c, *s->known, path, wanted.get())
            : walker_open(c, nullptr, path, wanted.get(), "no notes to be had");
  // The walker's answer for a name it did not meet before the cut.
  if (err == vesk_err_not_found && e.cut)
    err = archive_cut(e);
  if (!err)
    err = borrow_data(c, s ? s->known : nullptr);
  done_with(s);
  // The first copy of a name stands whatever the part lost held.
  if (!c.last_copy)
    e.cut = false;
  // Only a read that reaches the data's end tells of the cut: data that
  // run past it, or none, fail here.
  if (!err && e.cut && !e.special
      && (e.data_size == 0 || e.data_at > disk_bytes(e.disk)
          || e.data_size > disk_bytes(e.disk) - e.data_at))
    err = archive_cut(e);
  return err;
}

vesk_ssize_t archive_read_data(archive_entry *e, struct vesk_file *file, char *buf, size_t len)
{
  if (archive_read_bytes(e, file, buf, len))
    return -1;
  const bool at_end = (uint64_t) file->offset + len == e->data_size;
  if (e->summed && (sum_data(e, file->offset, buf, len) || (at_end && check_sum(e, file))))
    return -1;
  if (at_end && e->cut)
    archive_cut(*e);
  return (vesk_ssize_t) len;
}

int archive_cut(const archive_entry &e)
{
  return vesk_error(vesk_err_range, "archive cut short: disk `%s' ends at byte %llu, before the archive's end",
                    e.disk->name, (unsigned long long) disk_bytes(e.disk));
}

void archive_notes_cap(size_t names)
{
  noted_cap = names ? names : max_noted;
  forget_archives();
}

void forget_archives(const char *driver)
{
  for (slot &s : slots)
    if (s.valid && (!driver || vesk_strcmp(s.archive.driver, driver) == 0))
      drop(s);
}

}  // namespace vesk_fs_internal
