// Archive walker: listings and lookups over a flat stream of full entry
// names, following symbolic links by rewriting the wanted path and starting
// the stream over.
//
// The entries under one child of a directory need not follow each other:
// writers store them in the order they meet them, and some move entries
// (newc holds back the names of a file with several links until its last
// one) so that other children come between. A listing reports each child
// once, at its first entry, whatever runs its entries form.
#include <vesk/archelp.h>
#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "archelp_name.h"
#include "hash_slots.h"

namespace {

// Redirections allowed within one walk before it is taken for a loop.
constexpr int max_link_redirections = 8;

using text = vesk_unique_ptr<char>;
using vesk_archelp_internal::canonical_copy;
using vesk_archelp_internal::canonicalize;

bool is_link(uint32_t mode)
{
  return (mode & VESK_ARCHELP_ATTR_TYPE) == VESK_ARCHELP_ATTR_LNK;
}

// The link step: when the entry `name` is a link that the wanted path goes
// through, replace `wanted` by the path through the link's target and tell
// the caller to start over. Returns an error code.
int follow_link(vesk_archelp_data *data, const vesk_archelp_ops *ops, const char *name,
                uint32_t mode, text &wanted, bool &redirected)
{
  redirected = false;
  if (!is_link(mode) || !ops->resolve_link)
    return vesk_err_success;
  size_t name_len = vesk_strlen(name);
  const char *w = wanted.get();
  if (vesk_strncmp(w, name, name_len) != 0 || (w[name_len] != '\0' && w[name_len] != '/'))
    return vesk_err_success;

  const char *last_slash = vesk_strrchr(name, '/');
  size_t dir_len = last_slash ? (size_t) (last_slash - name) + 1 : 0;
  const char *rest = w + name_len;
  if (*rest == '/')
    rest++;

  text target(ops->resolve_link(data));
  if (!target)
    return vesk_errno;
  if (!target.get()[0])
    return vesk_err_success;

  size_t target_len = vesk_strlen(target.get());
  size_t rest_len = vesk_strlen(rest);
  if (target.get()[0] == '/')
    dir_len = 0;
  // directory + target + '/' + rest + NUL; each part is bounded by a text
  // already in memory, so the sum cannot wrap.
  text path(static_cast<char *>(vesk_malloc(dir_len + target_len + rest_len + 2)));
  if (!path)
    return vesk_errno;
  char *p = path.get();
  vesk_memcpy(p, name, dir_len);
  p += dir_len;
  vesk_memcpy(p, target.get(), target_len);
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
  redirected = true;
  return vesk_err_success;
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

// The children a listing has reported (also before a link redirected it:
// the hook has seen them).
class reported_children {
 public:
  reported_children() = default;
  reported_children(const reported_children &) = delete;
  reported_children &operator=(const reported_children &) = delete;
  ~reported_children()
  {
    names_.each([](char *name) { vesk_free(name); });
  }

  // 1 when `child` is new (it is now reported), 0 when it was reported
  // before, -1 when there is no memory to keep it (error set).
  int add(const char *child)
  {
    size_t len = vesk_strlen(child);
    uint64_t hash = vesk_hash_internal::fnv1a(child, len);
    if (names_.any(hash, [&](const char *seen) { return vesk_strcmp(seen, child) == 0; }))
      return 0;
    text copy(vesk_strdup(child));
    if (!copy || !names_.add(hash, copy.get()))
      return -1;
    copy.release();
    return 1;
  }

 private:
  vesk_hash_internal::hash_slots<char *> names_;
};

}  // namespace

extern "C" {

int vesk_archelp_dir(struct vesk_archelp_data *data, struct vesk_archelp_ops *ops,
                     const char *path_in, vesk_fs_dir_hook_t hook, void *hook_data)
{
  text dir = canonical_copy(path_in);
  if (!dir)
    return vesk_errno;
  size_t n = strip_trailing_slashes(dir.get());
  reported_children reported;
  int redirections = 0;

  for (;;) {
    char *raw = nullptr;
    int32_t mtime = 0;
    uint32_t mode = 0;
    if (ops->find_file(data, &raw, &mtime, &mode) != vesk_err_success)
      break;
    if (mode == VESK_ARCHELP_ATTR_END)
      break;
    text name(raw);
    if (!name)
      continue;
    canonicalize(name.get());
    char *nm = name.get();

    // A link that is the directory itself or one of its parents redirects
    // the listing, which then starts over.
    bool redirected;
    if (follow_link(data, ops, nm, mode, dir, redirected) != vesk_err_success)
      return vesk_errno;
    if (redirected) {
      if (++redirections == max_link_redirections)
        return too_deep();
      n = strip_trailing_slashes(dir.get());
      if (ops->rewind(data) != vesk_err_success)
        return vesk_errno;
      continue;
    }

    if (vesk_strncmp(dir.get(), nm, n) != 0 || (n != 0 && nm[n] != '/' && nm[n] != '\0'))
      continue;
    char *child = nm + n;
    while (*child == '/')
      child++;
    char *cut = vesk_strchr(child, '/');
    if (cut)
      *cut = '\0';
    // The directory's own entry, or another entry of a child already
    // reported.
    if (*child == '\0')
      continue;
    int added = reported.add(child);
    if (added < 0)
      return vesk_errno;
    if (added == 0)
      continue;

    vesk_dir_entry_info info;
    vesk_memset(&info, 0, sizeof info);
    info.is_dir = cut != nullptr || (mode & VESK_ARCHELP_ATTR_TYPE) == VESK_ARCHELP_ATTR_DIR;
    if (!(mode & VESK_ARCHELP_ATTR_NOTIME)) {
      info.has_mtime = 1;
      info.mtime = mtime;
    }
    if (hook(child, &info, hook_data))
      break;
  }
  return vesk_errno;
}

int vesk_archelp_open(struct vesk_archelp_data *data, struct vesk_archelp_ops *ops,
                      const char *path_in)
{
  text wanted = canonical_copy(path_in);
  if (!wanted)
    return vesk_errno;
  int redirections = 0;

  for (;;) {
    char *raw = nullptr;
    int32_t mtime = 0;
    uint32_t mode = 0;
    int err = ops->find_file(data, &raw, &mtime, &mode);
    if (err != vesk_err_success)
      return err;
    if (mode == VESK_ARCHELP_ATTR_END)
      return vesk_error(vesk_err_not_found, "file `%s' not found", path_in);
    text name(raw);
    if (!name)
      continue;
    canonicalize(name.get());

    bool redirected;
    err = follow_link(data, ops, name.get(), mode, wanted, redirected);
    if (err != vesk_err_success)
      return err;
    if (redirected) {
      if (++redirections == max_link_redirections)
        return too_deep();
      ops->rewind(data);
      continue;
    }
    if (vesk_strcmp(name.get(), wanted.get()) == 0)
      return vesk_err_success;
  }
}

}  // extern "C"
