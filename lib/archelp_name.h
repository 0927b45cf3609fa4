// The canonical form of an archive entry's name, by which the archive
// walker (lib/archelp.cc) compares names, and by which an archive
// driver's own lookups (fs/archive_lookup.cc) compare them alike.
#ifndef VESK_LIB_ARCHELP_NAME_H
#define VESK_LIB_ARCHELP_NAME_H 1

#include <vesk/mm.h>
#include <vesk/str.h>

#include <cstddef>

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
