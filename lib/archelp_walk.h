// The archive walker's listings and lookups, with the choices its exported
// form (<vesk/archelp.h>) makes fixed: the archive drivers' own lookups
// (fs/archive_lookup.cc) pass their driver's. Built into both libraries.
#ifndef VESK_LIB_ARCHELP_WALK_H
#define VESK_LIB_ARCHELP_WALK_H 1

#include <vesk/archelp.h>
#include <vesk/fs.h>

#include <cstdint>

#pragma GCC visibility push(hidden)

namespace vesk_archelp_internal {

struct walk_options {
  // Which copy of a name stored more than once is the entry of that name:
  // the last (archivers append a newer copy, and unpacking leaves it), or
  // the first (firmware archives, whose readers stop at the first, and
  // the exported walker, whose callers list the newest entry first).
  bool last_copy = false;
  // The whole time of the entry find_file read last, where find_file's 32
  // bits would cut it; null: find_file's own.
  int64_t (*whole_time)(struct vesk_archelp_data *data) = nullptr;
};

// vesk_archelp_dir and vesk_archelp_open, as those options say.
int walk_dir(struct vesk_archelp_data *data, const struct vesk_archelp_ops *ops,
             const char *path, vesk_fs_dir_hook_t hook, void *hook_data,
             const walk_options &options);
int walk_open(struct vesk_archelp_data *data, const struct vesk_archelp_ops *ops,
              const char *path, const walk_options &options);

}  // namespace vesk_archelp_internal

#pragma GCC visibility pop

#endif
