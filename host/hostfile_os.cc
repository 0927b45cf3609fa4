// Linux answers to the questions the host-file layer asks the host program:
// the size and sector size of a block device, the ZFS dataset that holds a
// directory, and a system-specific relative path (none: the generic walk
// serves).
#include <vesk/hostdev.h>
#include <vesk/util.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

extern "C" {

uint64_t vesk_util_get_fd_size_os(int fd, const char *, unsigned *sector_shift)
{
  uint64_t bytes;
  if (ioctl(fd, BLKGETSIZE64, &bytes) < 0)
    return ~(uint64_t) 0;
  if (sector_shift) {
    int sector_size = 512;
    if (ioctl(fd, BLKSSZGET, &sector_size) < 0 || sector_size < 512
        || (sector_size & (sector_size - 1)) != 0)
      sector_size = 512;
    *sector_shift = (unsigned) __builtin_ctz((unsigned) sector_size);
  }
  return bytes;
}

// The mount table line whose device number is that of `dir` and whose type
// is "zfs" names the dataset as its source: POOL or POOL/DATASET.
void vesk_find_zpool_from_dir(const char *dir, char **pool, char **dataset)
{
  *pool = nullptr;
  *dataset = nullptr;
  struct stat st;
  if (stat(dir, &st) < 0)
    return;
  FILE *f = fopen("/proc/self/mountinfo", "re");
  if (!f)
    return;
  char *line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) > 0) {
    unsigned maj, min;
    if (sscanf(line, "%*u %*u %u:%u", &maj, &min) != 2 || makedev(maj, min) != st.st_dev)
      continue;
    // Optional fields end at " - "; then type, source, options.
    char *rest = strstr(line, " - ");
    if (!rest)
      continue;
    char type[64], source[4096];
    if (sscanf(rest, " - %63s %4095s", type, source) != 2 || strcmp(type, "zfs") != 0)
      continue;
    char *slash = strchr(source, '/');
    if (slash) {
      *slash = '\0';
      *dataset = xstrdup(slash + 1);
    }
    *pool = xstrdup(source);
    break;
  }
  free(line);
  fclose(f);
}

char *vesk_make_system_path_relative_to_its_root_os(const char *)
{
  return nullptr;
}

}  // extern "C"
