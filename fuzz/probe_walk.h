// What probe_fuzz does with a disk, shared with the program that makes its
// seeds (probe_seeds.cc), so that a seed holds the sectors this walk reads.
//
// Every file system meets the input: the probe picks a driver, which lists
// three levels and reads files; then every other registered driver is asked
// for label, UUID and time and to list "/" (and, where it can, reads a few
// files). Finally every device the disk layer offers (partitions found by
// every partition map, composite volumes the detectors assembled) is
// described as `ls -l` describes it and its root listed. All work is
// bounded, so the time of one input is bounded too.
#ifndef VESK_FUZZ_PROBE_WALK_H
#define VESK_FUZZ_PROBE_WALK_H

#include <vesk/byteorder.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/normal.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace probe_walk {

// The input's header: a little-endian 32-bit word whose top bit asks for a
// disk of 4096-byte sectors and whose low 31 bits give its size in 512-byte
// sectors, limited to max_sectors; then records of a little-endian 32-bit
// sector number (taken modulo the disk's size) and that sector's 512 bytes.
constexpr size_t header_size = 4;
constexpr size_t record_size = 4 + 512;
constexpr uint32_t big_sectors = 0x80000000u;
constexpr uint64_t max_sectors = 1u << 20;  // 512 MiB, sparse

struct geometry {
  uint64_t sectors;  // 512-byte units
  unsigned shift;    // native sector size
};

inline geometry read_geometry(const uint8_t *data)
{
  uint32_t word = vesk_le32(data);
  geometry g{word & ~big_sectors, (word & big_sectors) ? 12u : 9u};
  if (g.sectors > max_sectors)
    g.sectors = max_sectors;
  uint64_t per = 1u << (g.shift - 9);
  g.sectors &= ~(per - 1);
  if (g.sectors == 0)
    g.sectors = per;
  return g;
}

// Called after each driver operation by the seed maker, which follows the
// sectors read through the device's disk handle (drivers reset its read
// notification as they go); null in the fuzz target.
using rearm_fn = void (*)(vesk_device *dev);

struct ctx {
  rearm_fn rearm = nullptr;
  vesk_disk_read_hook_t file_notify = nullptr;  // put on files read through a driver
  void *file_notify_data = nullptr;
  int files_left = 0;
  size_t read_size = 16384;  // per read through a driver
  // What the walk is doing, for the seed maker: 0 probing, 1 walking the
  // probe's driver, 2 asking the other drivers, 3 listing devices (reading
  // partition tables, assembling composite volumes), 4 describing one.
  int phase = 0;

  void again(vesk_device *dev) const
  {
    vesk_errno = 0;
    if (rearm)
      rearm(dev);
  }
};

struct listing {
  struct entry {
    std::string name;
    bool dir;
  };
  std::vector<entry> entries;
  size_t limit;
  ctx *c = nullptr;
  vesk_device *dev = nullptr;
};

inline int collect(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  auto *out = (listing *) data;
  if (out->entries.size() >= out->limit)
    return 1;
  out->entries.push_back({name, (bool) info->is_dir});
  if (out->c && out->c->rearm)
    out->c->rearm(out->dev);
  return 0;
}

inline void ask_names(ctx &c, vesk_device *dev, vesk_fs *fs)
{
  char *text = nullptr;
  if (fs->label)
    fs->label(dev, &text);
  vesk_free(text);
  c.again(dev);
  text = nullptr;
  if (fs->uuid)
    fs->uuid(dev, &text);
  vesk_free(text);
  c.again(dev);
  int64_t t;
  if (fs->mtime)
    fs->mtime(dev, &t);
  c.again(dev);
}

// Opens the file through the driver on `dev` and reads up to `rounds`
// buffers (bounded: a corrupt size may claim exabytes).
inline void read_through_driver(ctx &c, vesk_device *dev, vesk_fs *fs, const std::string &path,
                                int rounds)
{
  if (c.files_left <= 0)
    return;
  c.files_left--;
  vesk_file file;
  memset(&file, 0, sizeof(file));
  file.device = dev;
  file.fs = fs;
  file.read_notify = c.file_notify;
  file.read_notify_data = c.file_notify_data;
  if (fs->open(&file, path.c_str()) == 0) {
    static char buf[16384];
    size_t want = c.read_size < sizeof buf ? c.read_size : sizeof buf;
    for (int i = 0; i < rounds && file.offset < file.size; i++) {
      uint64_t n = file.size - file.offset < want ? file.size - file.offset : want;
      c.again(dev);
      vesk_ssize_t r = fs->read(&file, buf, (size_t) n);
      if (r <= 0)
        break;
      file.offset += (uint64_t) r;
    }
    fs->close(&file);
  }
  c.again(dev);
}

// Lists `path` (ending in '/'), at most `limit` entries, reads the files
// met and descends to `max_depth`.
inline void walk(ctx &c, vesk_device *dev, vesk_fs *fs, const std::string &path, int depth,
                 int max_depth, size_t limit, int rounds)
{
  listing list{{}, limit, &c, dev};
  fs->dir(dev, path.c_str(), collect, &list);
  c.again(dev);
  for (auto &e : list.entries) {
    if (e.name == "." || e.name == "..")
      continue;
    std::string p = path + e.name;
    if (!e.dir)
      read_through_driver(c, dev, fs, p, rounds);
    else if (depth < max_depth)
      walk(c, dev, fs, p + "/", depth + 1, max_depth, limit, rounds);
  }
}

// Opens "(device)path" through the file layer, so the filters see the file
// too, and reads a few buffers.
inline void read_by_name(const std::string &device, const std::string &path)
{
  vesk_file *f = vesk_file_open(("(" + device + ")" + path).c_str(), 0);
  if (f) {
    static char buf[65536];
    for (int i = 0; i < 4 && vesk_file_read(f, buf, sizeof buf) > 0; i++)
      ;
    vesk_file_close(f);
  }
  vesk_errno = 0;
}

// The first files of the root, found by a listing through the file layer's
// probe, read by name.
inline void read_some_by_name(vesk_device *dev, vesk_fs *fs, const std::string &device, int count)
{
  listing list{{}, 16};
  fs->dir(dev, "/", collect, &list);
  vesk_errno = 0;
  for (auto &e : list.entries)
    if (!e.dir && count-- > 0)
      read_by_name(device, "/" + e.name);
}

// The file systems of one device: the probe's driver walked deeply, then
// every other driver asked about the same bytes.
inline void file_systems(ctx &c, vesk_device *dev, const std::string &device, bool every_driver)
{
  c.phase = 0;
  c.again(dev);
  vesk_fs *chosen = vesk_fs_probe(dev);
  c.again(dev);
  if (chosen) {
    c.phase = 1;
    c.files_left = 24;
    ask_names(c, dev, chosen);
    walk(c, dev, chosen, "/", 0, 2, 32, 4);
    read_some_by_name(dev, chosen, device, 2);
    c.again(dev);
  }
  if (!every_driver)
    return;
  c.phase = 2;
  for (vesk_fs *fs = vesk_fs_list; fs; fs = fs->next) {
    if (fs == chosen)
      continue;
    ask_names(c, dev, fs);
    c.files_left = 4;
    walk(c, dev, fs, "/", 0, 1, 16, 1);
  }
}

struct device_walk {
  ctx *c;
  std::string self;
  int left;
};

inline int each_device(const char *name, void *data)
{
  auto *w = (device_walk *) data;
  if (w->left-- <= 0)
    return 1;
  w->c->phase = 4;
  vesk_normal_print_device_info(name);
  vesk_errno = 0;
  if (w->self != name) {
    vesk_device *dev = vesk_device_open(name);
    if (dev) {
      file_systems(*w->c, dev, name, false);
      w->c->phase = 3;
      vesk_device_close(dev);
    }
  }
  vesk_errno = 0;
  return 0;
}

// Everything the disk layer offers, as `ls -l` lists it: the disk, its
// partitions under every map, composite volumes assembled from it.
inline void devices(ctx &c, const std::string &self)
{
  c.phase = 3;
  device_walk w{&c, self, 24};
  vesk_device_iterate(each_device, &w);
  vesk_errno = 0;
}

}  // namespace probe_walk

#endif
