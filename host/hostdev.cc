// Host device lookups on Linux. The questions that need volume managers or
// pools answer "none" here.
#include <vesk/devmapper.h>
#include <vesk/hostdev.h>
#include <vesk/util.h>

#include <dirent.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// Deep enough for /dev/disk/by-id and the like; symbolic links are not
// followed, so the walk cannot loop.
constexpr int max_dir_depth = 4;

bool find_in(const std::string &dir, dev_t dev, int depth, std::string &found)
{
  DIR *d = opendir(dir.c_str());
  if (!d)
    return false;
  bool hit = false;
  std::vector<std::string> subdirs;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      continue;
    if (S_ISBLK(st.st_mode) && st.st_rdev == dev) {
      found = path;
      hit = true;
      break;
    }
    if (S_ISDIR(st.st_mode))
      subdirs.push_back(path);
  }
  closedir(d);
  if (!hit && depth < max_dir_depth)
    for (const std::string &sub : subdirs)
      if (find_in(sub, dev, depth + 1, found))
        return true;
  return hit;
}

}  // namespace

extern "C" {

char *vesk_find_device(const char *dir, dev_t dev)
{
  std::string found;
  if (!find_in(dir ? dir : "/dev", dev, 0, found))
    return nullptr;
  return xstrdup(found.c_str());
}

void vesk_util_pull_device(const char *) {}

char *vesk_util_get_vesk_dev(const char *) { return nullptr; }

// On Linux, LVM volumes and LUKS mappings reach the host as device-mapper
// nodes.
int vesk_util_get_dev_abstraction(const char *path) { return vesk_util_get_dm_abstraction(path); }

uint64_t vesk_util_get_fd_size_os(int fd, const char *, unsigned *sector_shift)
{
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
    return UINT64_MAX;
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
    return UINT64_MAX;
  int sector_size = 0;
  unsigned shift = 9;
  if (ioctl(fd, BLKSSZGET, &sector_size) == 0 && sector_size > 0)
    while ((1 << shift) < sector_size && shift < 30)
      shift++;
  if (sector_shift)
    *sector_shift = shift;
  return bytes;
}

void vesk_find_zpool_from_dir(const char *, char **pool, char **dataset)
{
  if (pool)
    *pool = nullptr;
  if (dataset)
    *dataset = nullptr;
}

char *vesk_make_system_path_relative_to_its_root_os(const char *) { return nullptr; }

}
