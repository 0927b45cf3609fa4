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

// The copy of a name on the way to the wanted path that stands, and a
// link's target, read when the walk met it.
struct path_copy {
  bool seen;
  uint32_t mode;
  uint64_t index;  // the entry's place in the stream, from 0
  char *target;
};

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

// Reads the stream from where it stands to its end, or to its first
// `horizon` entries: into `copies` the copy that stands of each name on
// the way to `wanted` (with its target when it is a link), and every entry
// to each(name, mode, time), which may cut the name and returns false to
// stop the walk with vesk_errno. With `stop_at_name`, stops right after
// the first copy of `wanted`. *read counts the entries read. Returns an
// error code.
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
    canonicalize(name.get());
    const size_t len = vesk_strlen(name.get());
    if (on_path(name.get(), len, wanted)) {
      path_copy &c = copies[len];
      if (!c.seen || o.last_copy) {
        vesk_free(c.target);
        c = {true, mode, index, nullptr};
        if (is_link(ops, mode) && !(c.target = ops->resolve_link(data)))
          return vesk_errno;
      }
      if (stop_at_name && len == wanted_len)
        return vesk_err_success;
    }
    if (!each(name.get(), mode, mtime))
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

// Leaves the stream on its entry `index`, which the walk found named
// `wanted` (the caller wrote `path`).
int go_to(vesk_archelp_data *data, const vesk_archelp_ops *ops, uint64_t index,
          const char *wanted, const char *path)
{
  if (int err = ops->rewind(data))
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
      canonicalize(name.get());
      if (vesk_strcmp(name.get(), wanted) == 0)
        return vesk_err_success;
    }
  }
  // The stream read otherwise the second time.
  return vesk_error(vesk_err_not_found, "file `%s' not found", path);
}

// The children a listing has met, in the order met.
struct child {
  child *next;
  char *name;
  bool own;    // an entry of its own name was met ("name", or "name/")
  bool slash;  // the copy of its own name that stands ends in '/'
  bool below;  // an entry below it was met
  // Of the copy of its own name that stands, else of the first entry
  // below it.
  uint32_t mode;
  int64_t mtime;
};

class children {
 public:
  children() = default;
  children(const children &) = delete;
  children &operator=(const children &) = delete;
  ~children()
  {
    while (first_) {
      child *c = first_;
      first_ = c->next;
      vesk_free(c->name);
      vesk_free(c);
    }
  }

  // Notes an entry of the child `name`: its own (with a '/' after the name
  // when `slash`), or one below it. False when there is no memory.
  bool meet(const char *name, bool own, bool slash, uint32_t mode, int64_t mtime, bool last_copy)
  {
    uint64_t hash = vesk_hash_internal::fnv1a(name, vesk_strlen(name));
    child *c = nullptr;
    by_name_.any(hash, [&](child *k) {
      if (vesk_strcmp(k->name, name) != 0)
        return false;
      c = k;
      return true;
    });
    if (!c) {
      c = (child *) vesk_zalloc(sizeof(child));
      if (!c)
        return false;
      c->name = vesk_strdup(name);
      if (!c->name || !by_name_.add(hash, c)) {
        vesk_free(c->name);
        vesk_free(c);
        return false;
      }
      *tail_ = c;
      tail_ = &c->next;
    }
    const bool stands = own ? !c->own || last_copy : !c->own && !c->below;
    if (stands) {
      c->mode = mode;
      c->mtime = mtime;
    }
    if (own) {
      c->slash = stands ? slash : c->slash;
      c->own = true;
    } else {
      c->below = true;
    }
    return true;
  }

  const child *first() const { return first_; }

  // What a listing says of c: a directory when the copy of its name that
  // stands is one, or when entries lie below it (unless that copy is a
  // link, which lookups follow instead).
  static vesk_dir_entry_info info(const child &c)
  {
    vesk_dir_entry_info info;
    vesk_memset(&info, 0, sizeof info);
    const uint32_t type = c.mode & VESK_ARCHELP_ATTR_TYPE;
    info.is_dir = !c.own || c.slash || type == VESK_ARCHELP_ATTR_DIR
                  || (c.below && type != VESK_ARCHELP_ATTR_LNK);
    if (!(c.mode & VESK_ARCHELP_ATTR_NOTIME)) {
      info.has_mtime = 1;
      info.mtime = c.mtime;
    }
    return info;
  }

 private:
  vesk_hash_internal::hash_slots<child *> by_name_;
  child *first_ = nullptr;
  child **tail_ = &first_;
};

}  // namespace

int walk_dir(struct vesk_archelp_data *data, const struct vesk_archelp_ops *ops,
             const char *path_in, vesk_fs_dir_hook_t hook, void *hook_data,
             const walk_options &o)
{
  text dir = canonical_copy(path_in);
  if (!dir)
    return vesk_errno;
  size_t n = strip_trailing_slashes(dir.get());
  int redirections = 0;

  for (;;) {
    children kids;
    auto each = [&](char *nm, uint32_t mode, int32_t mtime) {
      if (vesk_strncmp(dir.get(), nm, n) != 0 || (n != 0 && nm[n] != '/' && nm[n] != '\0'))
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
      return kids.meet(child, own, own && cut, mode, o.whole_time ? o.whole_time(data) : mtime,
                       o.last_copy);
    };
    path_copies copies;
    uint64_t read;
    int err = read_stream(data, ops, o, dir.get(), UINT64_MAX, false, copies, &read, each);
    // A link that is the directory itself or one of its parents redirects
    // the listing, which then starts over.
    size_t link = err ? no_link : copies.first_link(ops);
    if (link != no_link) {
      if (redirect(dir, link, copies[link].target) != vesk_err_success)
        return vesk_errno;
      if (++redirections == max_link_redirections)
        return too_deep();
      n = strip_trailing_slashes(dir.get());
      if (ops->rewind(data) != vesk_err_success)
        return vesk_errno;
      continue;
    }

    // A stream that broke still lists what it named before, and fails,
    // unless the hook stops the listing before its end: the walk never
    // went past what it was shown.
    vesk::saved_error failure;
    if (err)
      failure.take();
    bool stopped = false;
    for (const child *c = kids.first(); c && !stopped; c = c->next) {
      vesk_dir_entry_info info = children::info(*c);
      stopped = hook(c->name, &info, hook_data);
    }
    if (err && !stopped) {
      failure.restore();
      return err;
    }
    return vesk_errno;
  }
}

int walk_open(struct vesk_archelp_data *data, const struct vesk_archelp_ops *ops,
              const char *path_in, const walk_options &o)
{
  text wanted = canonical_copy(path_in);
  if (!wanted)
    return vesk_errno;
  uint64_t horizon = UINT64_MAX;
  int redirections = 0;

  for (;;) {
    path_copies copies;
    uint64_t read;
    int err = read_stream(data, ops, o, wanted.get(), horizon, !o.last_copy, copies, &read,
                          [](char *, uint32_t, int32_t) { return true; });
    if (err != vesk_err_success)
      return err;
    size_t link = copies.first_link(ops);
    if (link != no_link) {
      const path_copy &l = copies[link];
      // A hard link names its target as it stood when the link was stored.
      horizon = l.mode & VESK_ARCHELP_ATTR_HARDLINK ? l.index : UINT64_MAX;
      if (redirect(wanted, link, l.target) != vesk_err_success)
        return vesk_errno;
      if (++redirections == max_link_redirections)
        return too_deep();
      ops->rewind(data);
      continue;
    }
    const path_copy &found = copies[vesk_strlen(wanted.get())];
    if (!found.seen)
      return vesk_error(vesk_err_not_found, "file `%s' not found", path_in);
    // The walk that stopped at the first copy stands on it.
    if (!o.last_copy && read == found.index + 1)
      return vesk_err_success;
    return go_to(data, ops, found.index, wanted.get(), path_in);
  }
}

}  // namespace vesk_archelp_internal
