// Archive walker: listings and lookups over a flat stream of full entry
// names (lib/archelp_walk.cc), a name stored more than once being its first
// copy (procfs lists the newest entry of a name first). The archive
// drivers take the last (fs/archive_lookup.h).
#include <vesk/archelp.h>

#include "archelp_walk.h"

extern "C" {

int vesk_archelp_dir(struct vesk_archelp_data *data, struct vesk_archelp_ops *ops,
                     const char *path, vesk_fs_dir_hook_t hook, void *hook_data)
{
  return vesk_archelp_internal::walk_dir(data, ops, path, hook, hook_data, {});
}

int vesk_archelp_open(struct vesk_archelp_data *data, struct vesk_archelp_ops *ops,
                      const char *path)
{
  return vesk_archelp_internal::walk_open(data, ops, path, {});
}

}  // extern "C"
