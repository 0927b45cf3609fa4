// Makes the seeds of probe_fuzz: runs the target's walk over each image
// given and writes, in the target's input format, the image's size and the
// non-zero sectors the walk read, in the order it first read them, up to a
// budget. A seed so holds the superblocks, root directories and first
// files that a short cut of the image would miss, and little else.
//
//   probe-seeds OUTDIR BUDGET_KIB IMAGE[:SHIFT] ...
//
// SHIFT 12 attaches the image as a disk of 4096-byte sectors. Images over
// the target's largest disk are skipped.
#include <vesk/byteorder.h>
#include <vesk/diskfilter.h>
#include <vesk/err.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include "hostdisk.h"
#include "probe_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Sectors in the order first read, in two groups by phase of the walk
// (probe_walk::ctx): what the chosen drivers and the device listing read
// (the volume's own metadata, partition tables, composite-volume
// metadata) comes first; what the probe and the other drivers read, to
// learn that the format is not theirs, comes last. Within each, sectors
// read through the traced disk handles are known exactly; the others only
// by the 32 KiB cache block the memory disk served (handles the walk does
// not trace: the device listing's, a driver's own).
enum { own, others };
std::vector<uint64_t> exact[2], coarse[2];
std::set<uint64_t> seen_exact[2], seen_coarse[2];
probe_walk::ctx *walking;
vesk_memdisk *tracing;
int last_phase;

int phase()
{
  return walking ? walking->phase : 0;
}

int group()
{
  return phase() == 1 || phase() == 3 ? own : others;
}

void note_exact(vesk_disk_addr_t sector, unsigned offset, unsigned length, void *)
{
  int g = group();
  uint64_t first = sector + offset / 512;
  uint64_t last = sector + (offset + (uint64_t) length - 1) / 512;
  for (uint64_t s = first; length && s <= last; s++)
    if (seen_exact[g].insert(s).second)
      exact[g].push_back(s);
}

// A new phase starts with an empty cache, so that the blocks it reads
// reach the memory disk and are counted as its own.
void rearm(vesk_device *dev)
{
  if (phase() != last_phase) {
    last_phase = phase();
    vesk_disk_cache_drop(VESK_DISK_DEVICE_MEMDISK_ID, tracing->id);
  }
  if (dev && dev->disk) {
    dev->disk->read_notify = note_exact;
    dev->disk->read_notify_data = nullptr;
  }
}

void silence(const char *) {}

// Loads the data extents of a (sparse) image file into a sparse memory disk.
vesk_memdisk *load(const std::string &path, unsigned shift, uint64_t &size)
{
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0)
    return nullptr;
  off_t end = lseek(fd, 0, SEEK_END);
  size = (uint64_t) end & ~(((uint64_t) 1 << shift) - 1);
  if (size == 0 || size > (probe_walk::max_sectors << 9)) {
    close(fd);
    return nullptr;
  }
  vesk_memdisk *disk = vesk_memdisk_add_sparse("fz", size, shift);
  std::vector<char> buf(1 << 20);
  off_t at = 0;
  while (at < (off_t) size) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0 || data >= (off_t) size)
      break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole > (off_t) size)
      hole = (off_t) size;
    for (off_t p = data; p < hole;) {
      size_t n = (size_t) std::min<off_t>(hole - p, (off_t) buf.size());
      ssize_t r = pread(fd, buf.data(), n, p);
      if (r <= 0)
        break;
      vesk_memdisk_put(disk, (uint64_t) p, buf.data(), (size_t) r);
      p += r;
    }
    at = hole;
  }
  close(fd);
  return disk;
}

// What a seed alone offers: each device the disk layer lists (up to
// eight), the driver the probe finds there and how many names its root
// lists.
int describe(const char *name, void *data)
{
  auto *out = (std::string *) data;
  if (std::count(out->begin(), out->end(), ';') >= 8)
    return 1;
  *out += name;
  vesk_device *dev = vesk_device_open(name);
  if (dev) {
    vesk_fs *fs = vesk_fs_probe(dev);
    if (fs) {
      probe_walk::listing list{{}, 1000};
      fs->dir(dev, "/", probe_walk::collect, &list);
      *out += std::string(" ") + fs->name + " " + std::to_string(list.entries.size());
    }
    vesk_device_close(dev);
  }
  *out += "; ";
  vesk_errno = 0;
  return 0;
}

std::string check(const std::string &seed)
{
  probe_walk::geometry g = probe_walk::read_geometry((const uint8_t *) seed.data());
  vesk_memdisk *disk = vesk_memdisk_add_sparse("fz", g.sectors << 9, g.shift);
  for (size_t at = probe_walk::header_size; at + probe_walk::record_size <= seed.size();
       at += probe_walk::record_size)
    vesk_memdisk_put(disk, (uint64_t) vesk_le32(seed.data() + at) << 9, seed.data() + at + 4, 512);
  std::string what;
  vesk_device_iterate(describe, &what);
  vesk_diskfilter_fini();
  vesk_diskfilter_init();
  vesk_memdisk_remove(disk);
  vesk_errno = 0;
  return what;
}

bool zero(const char *p)
{
  for (int i = 0; i < 512; i++)
    if (p[i])
      return false;
  return true;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 4) {
    fprintf(stderr, "usage: %s OUTDIR BUDGET_KIB IMAGE[:SHIFT] ...\n", argv[0]);
    return 2;
  }
  std::filesystem::path out = argv[1];
  size_t budget = (size_t) atoi(argv[2]) * 1024;
  vesk_init_all();
  vesk_xputs = silence;
  for (int i = 3; i < argc; i++) {
    std::string arg = argv[i];
    unsigned shift = 9;
    if (arg.size() > 3 && arg.compare(arg.size() - 3, 3, ":12") == 0) {
      shift = 12;
      arg.resize(arg.size() - 3);
    }
    uint64_t size;
    vesk_memdisk *disk = load(arg, shift, size);
    if (!disk) {
      fprintf(stderr, "%s: skipped\n", arg.c_str());
      continue;
    }
    for (int g : {own, others}) {
      exact[g].clear();
      seen_exact[g].clear();
      coarse[g].clear();
      seen_coarse[g].clear();
    }
    tracing = disk;
    last_phase = 0;
    disk->after_read = [shift](uint64_t sector, uint64_t count, char *) {
      uint64_t per = 1u << (shift - 9);
      int g = group();
      for (uint64_t s = sector * per; s < (sector + count) * per; s++)
        if (seen_coarse[g].insert(s).second)
          coarse[g].push_back(s);
    };
    probe_walk::ctx c;
    c.rearm = rearm;
    c.file_notify = note_exact;
    c.read_size = 512;
    walking = &c;
    vesk_device *dev = vesk_device_open("fz");
    if (dev) {
      probe_walk::file_systems(c, dev, "fz", true);
      vesk_device_close(dev);
    }
    vesk_errno = 0;
    probe_walk::devices(c, "fz");
    disk->after_read = nullptr;

    std::string seed;
    uint8_t word[4];
    vesk_put_le32(word, (uint32_t) (size >> 9) | (shift == 12 ? probe_walk::big_sectors : 0));
    seed.append((const char *) word, 4);
    std::set<uint64_t> taken;
    char sector[512];
    for (auto *list : {&exact[own], &coarse[own], &exact[others], &coarse[others]})
      for (uint64_t s : *list) {
        if (seed.size() + probe_walk::record_size > budget + probe_walk::header_size)
          break;
        if (s >= (size >> 9) || !taken.insert(s).second)
          continue;
        uint64_t byte = s << 9;
        auto it = disk->pages.find(byte / vesk_memdisk::page_size);
        if (it == disk->pages.end())
          continue;
        memcpy(sector, it->second.get() + byte % vesk_memdisk::page_size, 512);
        if (zero(sector))
          continue;
        vesk_put_le32(word, (uint32_t) s);
        seed.append((const char *) word, 4);
        seed.append(sector, 512);
      }
    vesk_diskfilter_fini();
    vesk_diskfilter_init();
    vesk_memdisk_remove(disk);
    vesk_errno = 0;
    std::filesystem::path p(arg);
    std::string name = p.parent_path().filename().string() + "_" + p.stem().string();
    // The shortest prefix (in steps of eight sectors, 32 at least) that
    // shows what the whole budget shows.
    std::string full = check(seed);
    size_t records = (seed.size() - probe_walk::header_size) / probe_walk::record_size;
    for (size_t k = 32; k < records; k += 8) {
      std::string cut = seed.substr(0, probe_walk::header_size + k * probe_walk::record_size);
      if (check(cut) == full) {
        seed = cut;
        records = k;
        break;
      }
    }
    std::ofstream(out / name, std::ios::binary) << seed;
    printf("%s: %zu sectors: %s\n", name.c_str(), records, full.c_str());
  }
  return 0;
}
