// Reads every file of a disk image through the libraries: lists each
// directory with the driver the probe picks and reads each regular file
// whole through the file layer (raw, so nothing is decompressed twice).
// Prints the number of files and bytes read. Used by bench/squashfs.sh:
//   read-all IMAGE
#include <vesk/crypto.h>
#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/startup.h>

#include "hostdisk.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct entry {
  std::string name;
  bool dir;
};

int collect(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  std::string n = name;
  if (n != "." && n != "..")
    ((std::vector<entry> *) data)->push_back({n, (bool) info->is_dir});
  return 0;
}

uint64_t files, bytes;
// On a cache line, as vesk-shell's cat buffer (vesk_host_read_buffer).
constexpr size_t buf_size = 1 << 20;
char *buf;

void walk(vesk_device *dev, vesk_fs *fs, const std::string &path)
{
  std::vector<entry> list;
  if (fs->dir(dev, path.c_str(), collect, &list)) {
    fprintf(stderr, "%s: %s\n", path.c_str(), vesk_errmsg);
    vesk_errno = 0;
  }
  for (auto &e : list) {
    std::string p = path + e.name;
    if (e.dir) {
      walk(dev, fs, p + "/");
      continue;
    }
    vesk_file *f = vesk_file_open(("(hd0)" + p).c_str(), vesk_file_raw);
    if (!f) {
      vesk_errno = 0;  // links that lead nowhere, device nodes
      continue;
    }
    vesk_ssize_t n;
    while ((n = vesk_file_read(f, buf, buf_size)) > 0)
      bytes += (uint64_t) n;
    if (n < 0) {
      fprintf(stderr, "%s: %s\n", p.c_str(), vesk_errmsg);
      vesk_errno = 0;
    }
    files++;
    vesk_file_close(f);
  }
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: read-all IMAGE\n");
    return 2;
  }
  vesk_init_all();
  vesk_gcry_init_all();
  buf = (char *) vesk_host_read_buffer(buf_size);
  if (!buf)
    return fprintf(stderr, "%s\n", vesk_errmsg), 1;
  if (vesk_hostdisk_attach("hd0", argv[1]))
    return fprintf(stderr, "%s\n", vesk_errmsg), 1;
  vesk_device *dev = vesk_device_open("hd0");
  vesk_fs *fs = dev ? vesk_fs_probe(dev) : nullptr;
  if (!fs)
    return fprintf(stderr, "%s\n", vesk_errmsg), 1;
  walk(dev, fs, "/");
  vesk_device_close(dev);
  printf("%llu files, %llu bytes\n", (unsigned long long) files, (unsigned long long) bytes);
  return 0;
}
