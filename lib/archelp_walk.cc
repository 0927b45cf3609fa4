// Archive walker: listings and lookups over a flat stream of full entry
// names, following symbolic links by rewriting the wanted path and starting
// the stream over.
//
// A name may be stored more than once: tar -r and tar -u append a newer
// copy of a file, a cpio archive may name a path twice. Unpacking leaves
// the last copy, so that is the entry of the name where the options say
// so (else the first): a lookup reads the whole stream before it knows
// which copy that is, then goes back to it; a listing reports each child when the
// stream has ended, with the kind and time of the copy of its name that
// stands. The same holds for the names on the way to the wanted one: a
// link redirects the walk when the copy of its name that stands is the
// link, and the shortest such name goes first, as a path is resolved one
// directory at a time. A hard link names a file as it was when the link
// was stored: the copy of its target stored before it.
//
// With one_kind (the archive drivers), each name is also one kind to
// every operation, as unpacking leaves it: entries are placed one after
// the other, a copy that is no directory never replaces a directory with
// entries below it (tar -x, bsdtar -x and cpio -idu all keep it), and an
// entry below a name that stands as a file or a link then is left out; a
// listing or a lookup of what is not there, or through a file, fails as
// the shared path walk fails, and so does an open of a directory.
//
// The entries under one child of a directory need not follow each other:
// writers store them in the order they meet them, and some move entries
// (newc holds back the names of a file with several links until its last
// one) so that other children come between. A listing reports each child
// once, in the order the stream first names it, whatever runs its entries
// form.
#include "archelp_walk.h"

#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "archelp_name.h"
#include "hash_slots.h"
#include "../kern/entry_error.h"
#include "../kern/saved_error.h"

namespace vesk_archelp_internal {

namespace {

// Redirections allowed within one walk before it is taken for a loop.
constexpr int max_link_redirections = 8;
constexpr size_t no_link = SIZE_MAX;

using text = vesk_unique_ptr<char>;

bool is_link(const vesk_archelp_ops *ops, uint32_t mode)
{
  return ops->resolve_link && (mode & VESK_ARCHELP_ATTR_TYPE) == VESK_ARCHELP_ATTR_LNK;
}

// Whether the entry `name` (len bytes) lies on the way to `wanted`: it is
// wanted itself or one of its leading directories.
bool on_path(const char *name, size_t len, const char *wanted)
{
  return vesk_strncmp(wanted, name, len) == 0 && (wanted[len] == '\0' || wanted[len] == '/');
}

int too_deep()
{
  return vesk_error(vesk_err_link_depth, "too deep nesting of symlinks");
}

// Directory part of a canonical path: trailing '/' removed; returns its
// length.
size_t strip_trailing_slashes(char *path)
{
  size_t n = vesk_strlen(path);
  while (n > 0 && path[n - 1] == '/')
    path[--n] = '\0';
  return n;
}

bool is_dir_mode(uint32_t mode) { return (mode & VESK_ARCHELP_ATTR_TYPE) == VESK_ARCHELP_ATTR_DIR; }

// The copy of a name on the way to the wanted path that stands, and a
// link's target, read when the walk met it.
struct path_copy {
  bool seen;
  uint32_t mode;
  uint64_t index;  // the entry's place in the stream, from 0
  uint64_t place;  // where it lies (walk_options::place), when known
  char *target;
  // An entry was placed below the name (one_kind): it is a directory that
  // is not empty (made by the entry when the name has no copy of its own).
  bool below;
};

// What a name on the way stands as, one_kind.
enum class standing { absent, dir, link, other };

standing kind_of(const vesk_archelp_ops *ops, const path_copy &c)
{
  if (c.seen)
    return is_dir_mode(c.mode) ? standing::dir : is_link(ops, c.mode) ? standing::link : standing::other;
  return c.below ? standing::dir : standing::absent;
}

// The names on the way to a path, by their length: each is a leading part
// of the path, so its length tells which.
class path_copies {
 public:
  path_copies() = default;
  path_copies(const path_copies &) = delete;
  path_copies &operator=(const path_copies &) = delete;
  ~path_copies() { release(); }

  // Room for the names on the way to a path of `len` bytes; false when
  // there is no memory.
  bool make(size_t len)
  {
    release();
    copies_ = (path_copy *) vesk_calloc(len + 1, sizeof(path_copy));
    len_ = len;
    return copies_ != nullptr;
  }
  path_copy &operator[](size_t len) { return copies_[len]; }

  // The shortest name whose copy that stands is a link with a target: its
  // length, or no_link.
  size_t first_link(const vesk_archelp_ops *ops) const
  {
    for (size_t k = 0; k <= len_; k++)
      if (copies_[k].seen && is_link(ops, copies_[k].mode) && copies_[k].target[0])
        return k;
    return no_link;
  }

 private:
  void release()
  {
    for (size_t i = 0; copies_ && i <= len_; i++)
      vesk_free(copies_[i].target);
    vesk_free(copies_);
    copies_ = nullptr;
  }

  path_copy *copies_ = nullptr;
  size_t len_ = 0;
};

size_t entry_name(char *name, uint32_t *mode, const walk_options &o)
{
  return canonical_entry_name(name, mode, o.one_kind);
}

// Reads the stream from where it stands to its end, or to its first
// `horizon` entries: into `copies` the copy that stands of each name on
// the way to `wanted` (with its target when it is a link), and every entry
// to each(name, mode, time, placed), which may cut the name and returns
// false to stop the walk with vesk_errno. With one_kind, an entry is
// placed as unpacking places it, one after the other: not below a name
// on the way that stands as a file or a link then (`placed` false), and
// not over a directory with entries below it when it is none (a later
// copy never replaces a directory that is not empty). With
// `stop_at_name`, stops right after the first copy of `wanted`. *read
// counts the entries read. Returns an error code.
template <class Each>
int read_stream(vesk_archelp_data *data, const vesk_archelp_ops *ops, const walk_options &o,
                const char *wanted, uint64_t horizon, bool stop_at_name, path_copies &copies,
                uint64_t *read, Each &&each)
{
  const size_t wanted_len = vesk_strlen(wanted);
  *read = 0;
  if (!copies.make(wanted_len))
    return vesk_errno;
  while (*read < horizon) {
    char *raw = nullptr;
    int32_t mtime = 0;
    uint32_t mode = 0;
    if (int err = ops->find_file(data, &raw, &mtime, &mode))
      return err;
    if (mode == VESK_ARCHELP_ATTR_END)
      return vesk_err_success;
    const uint64_t index = (*read)++;
    text name(raw);
    if (!name)
      continue;
    const size_t len = entry_name(name.get(), &mode, o);
    bool placed = true;
    if (o.one_kind && len > 0) {
      // The names on the way to `wanted` that lead to this entry (its
      // leading directories), shortest first; the root is a directory.
      const char *n = name.get();
      size_t common = 0;
      while (common < len && n[common] == wanted[common])
        common++;
      auto leads = [&](size_t k) { return n[k] == '/' && (k < common || wanted[k] == '\0'); };
      const size_t last = common < len ? common : len - 1;
      for (size_t k = 1; k <= last && placed; k++)
        if (leads(k)) {
          standing st = kind_of(ops, copies[k]);
          placed = st == standing::absent || st == standing::dir;
        }
      if (placed) {
        copies[0].below = true;
        for (size_t k = 1; k <= last; k++)
          if (leads(k))
            copies[k].below = true;
      }
    }
    if (placed && on_path(name.get(), len, wanted)) {
      path_copy &c = copies[len];
      const bool keeps = o.one_kind && !is_dir_mode(mode) && kind_of(ops, c) == standing::dir
                         && c.below;
      if (keeps) {
        vesk_dprintf("archelp", "`%s' is a directory that is not empty: a later copy is passed over\n",
                     name.get());
      } else if (!c.seen || o.last_copy) {
        vesk_free(c.target);
        c.seen = true;
        c.mode = mode;
        c.index = index;
        c.place = o.place ? o.place(data) : 0;
        c.target = nullptr;
        if (is_link(ops, mode) && !(c.target = ops->resolve_link(data)))
          return vesk_errno;
      }
      if (stop_at_name && len == wanted_len)
        return vesk_err_success;
    }
    if (!each(name.get(), mode, mtime, placed))
      return vesk_errno;
  }
  return vesk_err_success;
}

// Replaces `wanted` by the path through the link whose name is its first
// `len` bytes: the link's directory, its target, and what follows the
// link's name in `wanted` (a target from the root leaves out the
// directory). Returns an error code.
int redirect(text &wanted, size_t len, const char *target)
{
  const char *w = wanted.get();
  size_t dir_len = target[0] == '/' ? 0 : len;
  while (dir_len > 0 && w[dir_len - 1] != '/')
    dir_len--;
  const char *rest = w + len;
  if (*rest == '/')
    rest++;
  size_t target_len = vesk_strlen(target);
  size_t rest_len = vesk_strlen(rest);
  // directory + target + '/' + rest + NUL; each part is bounded by a text
  // already in memory, so the sum cannot wrap.
  text path(static_cast<char *>(vesk_malloc(dir_len + target_len + rest_len + 2)));
  if (!path)
    return vesk_errno;
  char *p = path.get();
  vesk_memcpy(p, w, dir_len);
  p += dir_len;
  vesk_memcpy(p, target, target_len);
  p += target_len;
  if (rest_len) {
    *p++ = '/';
    vesk_memcpy(p, rest, rest_len);
    p += rest_len;
  }
  *p = '\0';

  vesk_dprintf("archelp", "symlink redirected %s to %s\n", w, path.get());
  canonicalize(path.get());
  wanted = std::move(path);
  return vesk_err_success;
}

// Leaves the stream on the entry `found`, which the walk found named
// `wanted` (the caller wrote `path`).
int go_to(vesk_archelp_data *data, const vesk_archelp_ops *ops, const walk_options &o,
          const path_copy &found, const char *wanted, const char *path)
{
  const uint64_t index = o.stand_at ? 0 : found.index;
  if (int err = o.stand_at ? o.stand_at(data, found.place) : ops->rewind(data))
    return err;
  for (uint64_t i = 0; i <= index; i++) {
    char *raw = nullptr;
    int32_t mtime;
    uint32_t mode = 0;
    if (int err = ops->find_file(data, &raw, &mtime, &mode))
      return err;
    text name(raw);
    if (mode == VESK_ARCHELP_ATTR_END)
      break;
    if (i == index && name) {
      entry_name(name.get(), &mode, o);
      if (vesk_strcmp(name.get(), wanted) == 0)
        return vesk_err_success;
    }
  }
  // The stream read otherwise the second time.
  return vesk_error(vesk_err_not_found, "file `%s' not found", path);
}

}  // namespace

dir_listing::~dir_listing() { clear(); }

void dir_listing::clear()
{
  vesk_free(records_);
  vesk_free(names_);
  vesk_free(index_);
  records_ = nullptr;
  names_ = nullptr;
  index_ = nullptr;
  count_ = room_ = names_len_ = names_room_ = 0;
  index_mask_ = 0;
}

size_t dir_listing::bytes() const
{
  return room_ * sizeof(record) + names_room_ + (index_ ? (index_mask_ + 1) * sizeof(uint64_t) : 0);
}

// An index slot: the upper half of the name's hash, and the record's
// number plus one (0: a free slot); its place comes from the lower half.
uint64_t dir_listing::slot_of(uint64_t hash, size_t i)
{
  return (hash & ~(uint64_t) UINT32_MAX) | (uint64_t) (i + 1);
}

void dir_listing::place(uint64_t hash, size_t i)
{
  size_t at = hash & index_mask_;
  while (index_[at])
    at = (at + 1) & index_mask_;
  index_[at] = slot_of(hash, i);
}

dir_listing::record *dir_listing::find(const char *name, size_t len, uint64_t hash) const
{
  if (!index_)
    return nullptr;
  const uint64_t tag = hash & ~(uint64_t) UINT32_MAX;
  for (size_t at = hash & index_mask_; index_[at]; at = (at + 1) & index_mask_) {
    if ((index_[at] & ~(uint64_t) UINT32_MAX) != tag)
      continue;
    record &r = records_[(index_[at] & UINT32_MAX) - 1];
    if (vesk_strlen(names_ + r.name_at) == len && vesk_memcmp(names_ + r.name_at, name, len) == 0)
      return &r;
  }
  return nullptr;
}

// Room for one more child: the records, its name's bytes and the index
// grow by doubling (the index is rebuilt from the names).
bool dir_listing::make_room(size_t name_len)
{
  if (count_ >= UINT32_MAX - 1) {
    vesk_error(vesk_err_nomem, "out of memory");
    return false;
  }
  if (count_ == room_) {
    size_t room = room_ ? 2 * room_ : 64;
    auto *more = (record *) vesk_realloc(records_, room * sizeof(record));
    if (!more)
      return false;
    records_ = more;
    room_ = room;
  }
  if (names_room_ - names_len_ < name_len + 1) {
    size_t room = names_room_ ? names_room_ : 1024;
    while (room - names_len_ < name_len + 1)
      room *= 2;
    auto *more = (char *) vesk_realloc(names_, room);
    if (!more)
      return false;
    names_ = more;
    names_room_ = room;
  }
  if (2 * (count_ + 1) > (index_ ? index_mask_ + 1 : 0)) {
    size_t room = index_ ? 2 * (index_mask_ + 1) : 128;
    auto *bigger = (uint64_t *) vesk_calloc(room, sizeof(uint64_t));
    if (!bigger)
      return false;
    vesk_free(index_);
    index_ = bigger;
    index_mask_ = room - 1;
    for (size_t i = 0; i < count_; i++) {
      const char *n = names_ + records_[i].name_at;
      place(vesk_hash_internal::fnv1a(n, vesk_strlen(n)), i);
    }
  }
  return true;
}

bool dir_listing::own_copy(const char *name, uint32_t *mode, uint64_t *place) const
{
  const size_t len = vesk_strlen(name);
  const record *c = find(name, len, vesk_hash_internal::fnv1a(name, len));
  if (!c || !c->own)
    return false;
  *mode = c->mode;
  *place = c->place;
  return true;
}

bool dir_listing::meet(const char *name, bool own, bool slash, uint32_t mode, int64_t mtime,
                       uint64_t at, const walk_options &o)
{
  const size_t len = vesk_strlen(name);
  const uint64_t hash = vesk_hash_internal::fnv1a(name, len);
  record *c = find(name, len, hash);
  if (!c) {
    if (!make_room(len))
      return false;
    c = &records_[count_];
    *c = {};
    c->name_at = names_len_;
    vesk_memcpy(names_ + names_len_, name, len + 1);
    names_len_ += len + 1;
    place(hash, count_++);
  }
  if (o.one_kind) {
    // Placed as unpacking places it (see read_stream).
    const bool dir = c->own ? (c->mode & VESK_ARCHELP_ATTR_TYPE) == VESK_ARCHELP_ATTR_DIR
                            : c->below;
    if (own && (mode & VESK_ARCHELP_ATTR_TYPE) != VESK_ARCHELP_ATTR_DIR && dir && c->below)
      return true;
    if (!own && c->own && !dir)
      return true;
  }
  const bool stands = own ? !c->own || o.last_copy : !c->own && !c->below;
  if (stands) {
    c->mode = mode;
    c->mtime = mtime;
    c->place = at;
  }
  if (own) {
    c->slash = stands ? slash : c->slash;
    c->own = true;
  } else {
    c->below = true;
  }
  return true;
}

// What a listing says of a child: a directory when the copy of its name
// that stands is one, or when entries lie below it (unless that copy is a
// link, which lookups follow instead; with one_kind, no entry below a
// name that stands as another kind is placed).
bool dir_listing::report(vesk_fs_dir_hook_t hook, void *hook_data) const
{
  for (size_t i = 0; i < count_; i++) {
    const record &c = records_[i];
    vesk_dir_entry_info info;
    vesk_memset(&info, 0, sizeof info);
    const uint32_t type = c.mode & VESK_ARCHELP_ATTR_TYPE;
    info.is_dir = !c.own || c.slash || type == VESK_ARCHELP_ATTR_DIR
                  || (c.below && type != VESK_ARCHELP_ATTR_LNK);
    if (!(c.mode & VESK_ARCHELP_ATTR_NOTIME)) {
      info.has_mtime = 1;
      info.mtime = c.mtime;
    }
    if (hook(names_ + c.name_at, &info, hook_data))
      return true;
  }
  return false;
}

namespace {

// With one_kind: whether the names on the way to `wanted` (copies, of a
// stream read to its end) lead to it through directories, and what it
// stands as; else an error: error 5 where a name is not there, error 4
// where a name before it is no directory. `path` is the caller's.
int reach(const vesk_archelp_ops *ops, path_copies &copies, const char *wanted, const char *path,
          standing *found)
{
  const size_t len = vesk_strlen(wanted);
  for (size_t k = 1; k <= len; k++) {
    if (k < len && wanted[k] != '/')
      continue;
    standing st = kind_of(ops, copies[k]);
    if (st == standing::absent)
      return vesk_error(vesk_err_not_found, "file `%s' not found", path);
    if (k < len && st != standing::dir)
      return vesk_error(vesk_err_wrong_type, "not a directory");
  }
  *found = len ? kind_of(ops, copies[len]) : standing::dir;
  return vesk_err_success;
}

}  // namespace

int walk_dir_into(struct vesk_archelp_data *data, const struct vesk_archelp_ops *ops,
                  const char *path_in, const walk_options &o, dir_listing *kids)
{
  text dir = canonical_copy(path_in);
  if (!dir)
    return vesk_errno;
  size_t n = strip_trailing_slashes(dir.get());
  int redirections = 0;

  for (;;) {
    kids->clear();
    auto each = [&](char *nm, uint32_t mode, int32_t mtime, bool placed) {
      if (!placed || vesk_strncmp(dir.get(), nm, n) != 0 || (n != 0 && nm[n] != '/' && nm[n] != '\0'))
        return true;
      char *child = nm + n;
      while (*child == '/')
        child++;
      char *cut = vesk_strchr(child, '/');
      if (cut)
        *cut = '\0';
      // The directory's own entry.
      if (*child == '\0')
        return true;
      const bool own = !cut || cut[1] == '\0';
      return kids->meet(child, own, own && cut, mode, o.whole_time ? o.whole_time(data) : mtime,
                        o.place ? o.place(data) : 0, o);
    };
    path_copies copies;
    uint64_t read;
    int err = read_stream(data, ops, o, dir.get(), UINT64_MAX, false, copies, &read, each);
    // A link that is the directory itself or one of its parents redirects
    // the listing, which then starts over.
    size_t link = err ? no_link : copies.first_link(ops);
    if (link != no_link) {
      kids->clear();
      if (redirect(dir, link, copies[link].target) != vesk_err_success)
        return vesk_errno;
      if (++redirections == max_link_redirections)
        return too_deep();
      n = strip_trailing_slashes(dir.get());
      if (ops->rewind(data) != vesk_err_success)
        return vesk_errno;
      continue;
    }
    // A stream that broke lists what it named before.
    if (err)
      return err;
    // Only a directory lists.
    standing st = standing::dir;
    if (o.one_kind && reach(ops, copies, dir.get(), path_in, &st))
      return vesk_errno;
    if (st != standing::dir) {
      kids->clear();
      return vesk_error(vesk_err_wrong_type, "not a directory");
    }
    return vesk_err_success;
  }
}

int report_listing(const dir_listing &kids, int err, vesk_fs_dir_hook_t hook, void *hook_data)
{
  // A stream that broke still lists what it named before, and fails,
  // unless the hook stops the listing before its end: the walk never went
  // past what it was shown.
  vesk::saved_error failure;
  if (err)
    failure.take();
  bool stopped = kids.report(hook, hook_data);
  if (err && !stopped) {
    failure.restore();
    return err;
  }
  return vesk_errno;
}

int walk_dir(struct vesk_archelp_data *data, const struct vesk_archelp_ops *ops,
             const char *path_in, vesk_fs_dir_hook_t hook, void *hook_data,
             const walk_options &o)
{
  dir_listing kids;
  int err = walk_dir_into(data, ops, path_in, o, &kids);
  return report_listing(kids, err, hook, hook_data);
}

int walk_open(struct vesk_archelp_data *data, const struct vesk_archelp_ops *ops,
              const char *path_in, const walk_options &o)
{
  text wanted = canonical_copy(path_in);
  if (!wanted)
    return vesk_errno;
  if (o.one_kind)
    strip_trailing_slashes(wanted.get());
  uint64_t horizon = UINT64_MAX;
  int redirections = 0;

  for (;;) {
    path_copies copies;
    uint64_t read;
    int err = read_stream(data, ops, o, wanted.get(), horizon, !o.last_copy, copies, &read,
                          [](char *, uint32_t, int32_t, bool) { return true; });
    if (err != vesk_err_success)
      return err;
    size_t link = copies.first_link(ops);
    if (link != no_link) {
      const path_copy &l = copies[link];
      // A hard link names its target as it stood when the link was stored.
      horizon = l.mode & VESK_ARCHELP_ATTR_HARDLINK ? l.index : UINT64_MAX;
      if (redirect(wanted, link, l.target) != vesk_err_success)
        return vesk_errno;
      if (o.one_kind)
        strip_trailing_slashes(wanted.get());
      if (++redirections == max_link_redirections)
        return too_deep();
      ops->rewind(data);
      continue;
    }
    const path_copy &found = copies[vesk_strlen(wanted.get())];
    if (o.one_kind) {
      standing st;
      if (reach(ops, copies, wanted.get(), path_in, &st))
        return vesk_errno;
      if (st == standing::dir)
        return vesk_not_regular_file(path_in);
    } else if (!found.seen) {
      return vesk_error(vesk_err_not_found, "file `%s' not found", path_in);
    }
    // The walk that stopped at the first copy stands on it.
    if (!o.last_copy && read == found.index + 1)
      return vesk_err_success;
    return go_to(data, ops, o, found, wanted.get(), path_in);
  }
}

}  // namespace vesk_archelp_internal
