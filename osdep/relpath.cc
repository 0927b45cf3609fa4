// The path of a host file as seen from the root of the file system that
// holds it: the canonical path below its mount point, found by walking up
// until the device changes.
#include <vesk/err.h>
#include <vesk/hostfile.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

bool stat_or_fail(const char *path, struct stat *st)
{
  if (stat(path, st) == 0)
    return true;
  vesk_error(vesk_err_io_failure, "cannot stat `%s': %s", path, strerror(errno));
  return false;
}

// The answer: "/DATASET/@" followed by the path on a ZFS dataset, the path
// alone elsewhere.
char *answer(const char *dataset, const char *below)
{
  return dataset ? vesk_xasprintf("/%s/@%s", dataset, below) : vesk_strdup(below);
}

}  // namespace

extern "C" char *vesk_make_system_path_relative_to_its_root(const char *path)
{
  vesk_unique_ptr<char> canonical(vesk_canonicalize_file_name(path));
  if (!canonical) {
    vesk_error(vesk_err_io_failure, "failed to get canonical path of `%s'", path);
    return nullptr;
  }

  if (char *os_answer = vesk_make_system_path_relative_to_its_root_os(canonical.get()))
    return os_answer;

  char *pool = nullptr, *dataset_text = nullptr;
  vesk_find_zpool_from_dir(canonical.get(), &pool, &dataset_text);
  vesk_free(pool);
  vesk_unique_ptr<char> dataset(dataset_text);

  struct stat st;
  if (!stat_or_fail(canonical.get(), &st))
    return nullptr;
  dev_t device = st.st_dev;
  vesk_unique_ptr<char> full(vesk_strdup(canonical.get()));
  if (!full)
    return nullptr;

  // Cut the working path at its last '/' until the device changes. `start`
  // is the position in `full` where the part below the mount point begins.
  char *work = canonical.get();
  size_t start = 0;
  bool stayed = false;
  for (;;) {
    char *cut = strrchr(work, '/');
    if (!cut) {
      vesk_error(vesk_err_internal, "%s", "no `/' in canonical filename");
      return nullptr;
    }
    if (cut == work)
      cut[1] = '\0';
    else
      *cut = '\0';
    if (!stat_or_fail(work, &st))
      return nullptr;
    if (st.st_dev != device) {
      // The path itself is a mount point.
      if (!stayed)
        return answer(dataset.get(), "");
      break;
    }
    stayed = true;
    if (cut == work) {
      start = 0;
      break;
    }
    start = (size_t) (cut - work);
  }

  size_t len = strlen(full.get());
  while (len > start && full.get()[len - 1] == '/')
    full.get()[--len] = '\0';
  return answer(dataset.get(), full.get() + start);
}
