// Device-mapper host-disk queries: is device-mapper usable, is a device a
// device-mapper node, and which device and start sector lie under a chain of
// linear mappings. Built as an object of its own that host programs link
// beside the kernel core library.
#include <vesk/devmapper.h>
#include <vesk/err.h>
#include <vesk/str.h>

#include <cstring>
#include <libdevmapper.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

int supported = -1;

// One decimal number at *p followed by `sep` (0: anything may follow);
// advances *p past the separator. A failed conversion leaves no error set.
bool parse_number(const char *&p, uint64_t *value, char sep)
{
  int saved = vesk_errno;
  vesk_errno = vesk_err_success;
  const char *end;
  *value = vesk_strtoull(p, &end, 10);
  bool ok = vesk_errno == vesk_err_success && (sep == 0 || *end == sep);
  vesk_errno = saved == vesk_err_success || !ok ? vesk_err_success : saved;
  if (ok)
    p = sep ? end + 1 : end;
  return ok;
}

bool has_prefix(const char *text, const char *prefix)
{
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

extern "C" {

void device_mapper_null_log(int, const char *, int, int, const char *, ...) {}

int vesk_device_mapper_supported(void)
{
  if (supported < 0) {
    dm_log_with_errno_init(device_mapper_null_log);
    struct dm_task *task = dm_task_create(DM_DEVICE_VERSION);
    supported = task != nullptr;
    if (task)
      dm_task_destroy(task);
    dm_log_with_errno_init(nullptr);
  }
  return supported;
}

int vesk_util_device_is_mapped(const char *path)
{
  struct stat st;
  if (!vesk_device_mapper_supported() || stat(path, &st) != 0 || !S_ISBLK(st.st_mode))
    return 0;
  return dm_is_dm_major(major(st.st_rdev));
}

int vesk_util_device_is_mapped_stat(struct stat *st)
{
  if (!S_ISBLK(st->st_mode) || !vesk_device_mapper_supported())
    return 0;
  return dm_is_dm_major(major(st->st_rdev));
}

int vesk_util_get_dm_node_linear_info(uint64_t dev, uint32_t *out_major, uint32_t *out_minor,
                                      uint64_t *out_start)
{
  uint32_t maj = (uint32_t) (((dev >> 32) & 0xFFFFF000) | ((dev >> 8) & 0xFFF));
  uint32_t min = (uint32_t) (((dev >> 12) & 0xFFFFFF00) | (dev & 0xFF));
  uint64_t start = 0;
  bool followed = false;

  // Each step goes one device down; a table that maps a node onto itself
  // (or a longer loop) would otherwise never end.
  for (int depth = 0; depth < 64; depth++) {
    struct dm_task *task = dm_task_create(DM_DEVICE_TABLE);
    if (!task)
      break;
    if (!dm_task_set_major_minor(task, maj, min, 0) || !dm_task_no_open_count(task) ||
        !dm_task_run(task)) {
      dm_task_destroy(task);
      break;
    }
    const char *uuid = dm_task_get_uuid(task);
    if (has_prefix(uuid, "LVM-") || has_prefix(uuid, "mpath-")) {
      dm_task_destroy(task);
      break;
    }
    uint64_t tstart, tlength;
    char *type = nullptr, *params = nullptr;
    dm_get_next_target(task, nullptr, &tstart, &tlength, &type, &params);
    if (!type || vesk_strcmp(type, "linear") != 0 || !params) {
      dm_task_destroy(task);
      break;
    }

    const char *p = params;
    uint64_t next_major, next_minor, offset;
    bool ok = parse_number(p, &next_major, ':') && next_major <= UINT32_MAX &&
              parse_number(p, &next_minor, ' ') && next_minor <= UINT32_MAX &&
              parse_number(p, &offset, 0);
    dm_task_destroy(task);
    if (!ok)
      return 0;
    maj = (uint32_t) next_major;
    min = (uint32_t) next_minor;
    start += offset;
    followed = true;
    if (!dm_is_dm_major(maj))
      break;
  }

  if (!followed)
    return 0;
  if (out_major)
    *out_major = maj;
  if (out_minor)
    *out_minor = min;
  if (out_start)
    *out_start = start;
  return 1;
}

}
