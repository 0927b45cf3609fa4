// The canonical form of an archive entry's name, by which the archive
// walker (lib/archelp.cc) compares names, and by which an archive
// driver's own lookups (fs/archive_lookup.cc) compare them alike.
#ifndef VESK_LIB_ARCHELP_NAME_H
#define VESK_LIB_ARCHELP_NAME_H 1

#include <vesk/archelp.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma GCC visibility push(hidden)

namespace vesk_archelp_internal {

// Brings a name to its canonical form in place: runs of '/' count as one,
// leading ones are dropped, "." components are dropped and ".." removes
// the component before it. Nothing that comes out can lead above the
// start: a ".." there is dropped.
inline void canonicalize(char *name)
{
  size_t in = 0, out = 0;
  while (name[in]) {
    while (name[in] == '/')
      in++;
    if (name[in] == '.' && (name[in + 1] == '/' || name[in + 1] == '\0')) {
      in++;
      continue;
    }
    if (name[in] == '.' && name[in + 1] == '.' && (name[in + 2] == '/' || name[in + 2] == '\0')) {
      in += 2;
      // Every component written so far ends in '/', so drop back to the
      // '/' before the last one (or to the start).
      if (out > 0) {
        out--;
        while (out > 0 && name[out - 1] != '/')
          out--;
      }
      continue;
    }
    while (name[in] && name[in] != '/')
      name[out++] = name[in++];
    if (name[in] == '/')
      name[out++] = name[in++];
  }
  name[out] = '\0';
}

// Calls fn(component, length) for each component of a name in order
// (runs of '/' separate them, as one); stops at the first call that
// returns true, and says whether one did.
template <class Fn> bool find_component(const char *name, Fn &&fn)
{
  for (const char *p = name; *p;) {
    while (*p == '/')
      p++;
    const char *end = p;
    while (*end && *end != '/')
      end++;
    if (end != p && fn(p, (size_t) (end - p)))
      return true;
    p = end;
  }
  return false;
}

inline bool is_dot_dot(const char *component, size_t len)
{
  return len == 2 && component[0] == '.' && component[1] == '.';
}

// Whether a name has a ".." component (the C library's search passes
// over the names without "..": a walk may ask of every entry).
inline bool has_dot_dot(const char *name)
{
  return std::strstr(name, "..") && find_component(name, is_dot_dot);
}

// Whether a name comes to lead above its start: a ".." component with
// no component before it to take away (a leading '/' is dropped, as
// canonicalize drops it). Unpacking writes such an entry outside the
// folder it unpacks into (cpio -idu) or refuses it.
inline bool leaves_start(const char *name)
{
  size_t depth = 0;
  return find_component(name, [&](const char *p, size_t len) {
    if (is_dot_dot(p, len)) {
      if (depth == 0)
        return true;
      depth--;
    } else if (len != 1 || p[0] != '.') {
      depth++;
    }
    return false;
  });
}

// An entry's name in the form names are compared in: canonical, and with
// `one_kind` without a '/' at its end, which makes the entry a directory
// (old tar writers mark directories only so) unless it is a link.
// Returns its length.
inline size_t canonical_entry_name(char *name, uint32_t *mode, bool one_kind)
{
  canonicalize(name);
  size_t len = vesk_strlen(name);
  if (!one_kind || len == 0 || name[len - 1] != '/')
    return len;
  while (len > 0 && name[len - 1] == '/')
    name[--len] = '\0';
  if ((*mode & VESK_ARCHELP_ATTR_TYPE) != VESK_ARCHELP_ATTR_LNK)
    *mode = (*mode & ~VESK_ARCHELP_ATTR_TYPE) | VESK_ARCHELP_ATTR_DIR;
  return len;
}

// A path given by the caller without its first character ('/'), canonical.
inline vesk_unique_ptr<char> canonical_copy(const char *path)
{
  vesk_unique_ptr<char> r(vesk_strdup(path[0] ? path + 1 : path));
  if (r)
    canonicalize(r.get());
  return r;
}

}  // namespace vesk_archelp_internal

#pragma GCC visibility pop

#endif
