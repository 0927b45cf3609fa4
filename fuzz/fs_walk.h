// Shared by the file-system fuzz targets: a memory disk holding the input,
// the questions every driver answers (label, UUID, time), and a bounded walk
// that lists every directory it can reach and reads every file it meets. A
// corrupt volume may fail anywhere, but must not crash, hang or leak; each
// step clears the error it may leave so that the next one starts clean.
#ifndef VESK_FUZZ_FS_WALK_H
#define VESK_FUZZ_FS_WALK_H

#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>

#include "hostdisk.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz_fs {

// Reads the file at `path` (absolute within the volume) in a target's own way.
using reader = void (*)(vesk_device *dev, vesk_fs *fs, const std::string &path);

struct listing {
  struct entry {
    std::string name;
    bool dir;
  };
  std::vector<entry> entries;
  size_t limit;
};

inline int collect(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  auto *out = (listing *) data;
  if (out->entries.size() >= out->limit)
    return 1;
  out->entries.push_back({name, (bool) info->is_dir});
  return 0;
}

// Lists `path` (ending in '/'), keeping at most `limit` entries, reads each
// file through `read` and descends three levels at most.
inline void walk(vesk_device *dev, vesk_fs *fs, const std::string &path, int depth, size_t limit,
                 reader read)
{
  listing list{{}, limit};
  fs->dir(dev, path.c_str(), collect, &list);
  vesk_errno = 0;
  for (auto &e : list.entries) {
    if (e.name == "." || e.name == "..")
      continue;
    std::string p = path + e.name;
    if (!e.dir)
      read(dev, fs, p);
    else if (depth < 3)
      walk(dev, fs, p + "/", depth + 1, limit, read);
  }
}

// Opens the file through the driver itself and reads up to sixteen buffers.
inline void read_through_driver(vesk_device *dev, vesk_fs *fs, const std::string &path)
{
  vesk_file file;
  memset(&file, 0, sizeof(file));
  file.device = dev;
  file.fs = fs;
  if (fs->open(&file, path.c_str()) == 0) {
    static char buf[16384];
    // Bounded: a corrupt size may claim exabytes.
    for (int i = 0; i < 16 && file.offset < file.size; i++) {
      uint64_t n = file.size - file.offset < sizeof buf ? file.size - file.offset : sizeof buf;
      vesk_ssize_t r = fs->read(&file, buf, (size_t) n);
      if (r <= 0)
        break;
      file.offset += (uint64_t) r;
    }
    fs->close(&file);
  }
  vesk_errno = 0;
}

// Opens "(fz)path" through the file layer, reads up to `rounds` buffers of
// `buf` and hands the still open file to `more`, if given.
inline void read_by_name(const std::string &path, int rounds,
                         void (*more)(vesk_file *f, char *buf) = nullptr)
{
  vesk_file *f = vesk_file_open(("(fz)" + path).c_str(), vesk_file_raw);
  if (f) {
    static char buf[65536];
    // Bounded: a corrupt size may claim exabytes.
    for (int i = 0; i < rounds && vesk_file_read(f, buf, sizeof buf) > 0; i++)
      ;
    if (more)
      more(f, buf);
    vesk_file_close(f);
  }
  vesk_errno = 0;
}

// Asks label and UUID (of drivers that have them), and the volume time if
// `with_mtime`.
inline void ask_names(vesk_device *dev, vesk_fs *fs, bool with_mtime)
{
  char *text = nullptr;
  if (fs->label)
    fs->label(dev, &text);
  vesk_free(text);
  text = nullptr;
  if (fs->uuid)
    fs->uuid(dev, &text);
  vesk_free(text);
  if (with_mtime) {
    int64_t t;
    fs->mtime(dev, &t);
  }
  vesk_errno = 0;
}

inline vesk_fs *find_fs(const char *name)
{
  return (vesk_fs *) vesk_named_list_find((vesk_named_list_t) vesk_fs_list, name);
}

// Runs `body` on device "fz", a memory disk holding the input, which ends
// where the input does (inside its last sector for an input of odd size);
// an input shorter than one sector is skipped. With a disk_size beyond the
// input the disk is sparse: the input's whole sectors at its start and
// zeros after them, which cost nothing to store (seeds are images cut
// after their last non-zero byte, and so look whole).
template <class Body>
void on_input_disk(const uint8_t *data, size_t size, Body body, uint64_t disk_size = 0)
{
  vesk_memdisk *disk;
  if (disk_size > size) {
    size &= ~(size_t) 511;
    if (size == 0)
      return;
    disk = vesk_memdisk_add_sparse("fz", disk_size);
    vesk_memdisk_put(disk, 0, data, size);
  } else {
    if (size < 512)
      return;
    disk = vesk_memdisk_add("fz", data, size);
    if (size % 512)
      vesk_memdisk_end_at(disk, size);
  }
  vesk_device *dev = vesk_device_open("fz");
  if (dev) {
    body(dev);
    vesk_device_close(dev);
  }
  vesk_memdisk_remove(disk);
  vesk_errno = 0;
}

// Runs `body` on device "fz", a memory disk of DiskSize bytes that is zero
// but for the sectors the input names: records of a little-endian sector
// number of NumberBytes bytes and the 512 bytes of that sector. Seeds made
// so (the non-zero sectors of a small volume) let the fuzzer mutate
// metadata instead of megabytes of empty space. The disk stays for the
// whole run; only the sectors the last input set are cleared, and the
// disk is dropped, as a host program does after changing an image: what
// was kept of the last input's contents (cached sectors, lookup hints,
// notes) must then serve no more, so each input runs as it would alone,
// and a store that kept serving would show up here.
template <size_t DiskSize, size_t NumberBytes, class Body>
void on_records(const uint8_t *data, size_t size, Body body)
{
  constexpr size_t record = NumberBytes + 512;
  static vesk_memdisk *disk = vesk_memdisk_add("fz", DiskSize);
  static std::vector<size_t> written;
  for (size_t sector : written)
    memset(disk->bytes.data() + sector * 512, 0, 512);
  written.clear();
  for (size_t at = 0; at + record <= size; at += record) {
    size_t sector = 0;
    for (size_t i = 0; i < NumberBytes; i++)
      sector |= (size_t) data[at + i] << (8 * i);
    sector %= DiskSize / 512;
    memcpy(disk->bytes.data() + sector * 512, data + at + NumberBytes, 512);
    written.push_back(sector);
  }
  vesk_device *dev = vesk_device_open("fz");
  if (dev) {
    vesk_disk_cache_drop(dev->disk->dev->id, dev->disk->id);
    body(dev);
    vesk_device_close(dev);
  }
  vesk_errno = 0;
}

// A 16 MiB disk, 16-bit sector numbers.
template <class Body> void on_sector_records(const uint8_t *data, size_t size, Body body)
{
  on_records<16u << 20, 2>(data, size, body);
}

// A 128 MiB disk, 32-bit sector numbers: for formats whose smallest
// volumes spread their metadata over tens of megabytes (F2FS).
template <class Body> void on_wide_sector_records(const uint8_t *data, size_t size, Body body)
{
  on_records<128u << 20, 4>(data, size, body);
}

}  // namespace fuzz_fs

#endif
