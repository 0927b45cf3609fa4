// The path of a host file as seen from the root of the file system that
// holds it: the canonical path below its mount point, found by walking up
// until the device changes.
#include <vesk/hostfile.h>
#include <vesk/util.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

void stat_or_die(const char *path, struct stat *st)
{
  if (stat(path, st) < 0)
    vesk_util_error("cannot stat `%s': %s", path, strerror(errno));
}

}  // namespace

extern "C" char *vesk_make_system_path_relative_to_its_root(const char *path)
{
  char *canonical = vesk_canonicalize_file_name(path);
  if (!canonical)
    vesk_util_error("failed to get canonical path of `%s'", path);

  if (char *os_answer = vesk_make_system_path_relative_to_its_root_os(canonical)) {
    free(canonical);
    return os_answer;
  }

  char *pool = nullptr, *dataset = nullptr;
  vesk_find_zpool_from_dir(canonical, &pool, &dataset);
  free(pool);

  struct stat st;
  stat_or_die(canonical, &st);
  dev_t device = st.st_dev;
  char *full = xstrdup(canonical);

  // Cut the working path at its last '/' until the device changes. `start`
  // is the position in `full` where the part below the mount point begins.
  size_t start = 0;
  bool stayed = false;
  for (;;) {
    char *cut = strrchr(canonical, '/');
    if (!cut)
      vesk_util_error("%s", "no `/' in canonical filename");
    if (cut == canonical)
      cut[1] = '\0';
    else
      *cut = '\0';
    stat_or_die(canonical, &st);
    if (st.st_dev != device) {
      if (!stayed) {
        // The path itself is a mount point.
        free(canonical);
        free(full);
        char *r = dataset ? xasprintf("/%s/@", dataset) : xstrdup("");
        free(dataset);
        return r;
      }
      break;
    }
    stayed = true;
    if (cut == canonical) {
      start = 0;
      break;
    }
    start = (size_t) (cut - canonical);
  }
  free(canonical);

  size_t len = strlen(full);
  while (len > start && full[len - 1] == '/')
    full[--len] = '\0';
  char *r = dataset ? xasprintf("/%s/@%s", dataset, full + start) : xstrdup(full + start);
  free(full);
  free(dataset);
  return r;
}
