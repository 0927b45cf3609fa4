// Whole ZFS pools through the file layer: the dataset listing from "/",
// every directory the walk reaches and every file it meets, the pool's
// name, GUID and time, and the information commands' queries. The keys
// of the generated encrypted pool are imported, so its blocks are
// decrypted too. A corrupt pool may fail anywhere, but must not crash,
// hang or leak.
//
// Input: records of a little-endian u16 sector number and the 512 bytes
// of that sector on an 8 MiB memory disk; every other sector is zero. The
// seeds are the non-zero sectors of the generated pools with datasets,
// system attributes, links and encryption (tests/fixtures/zfs/
// make_synthetic.py writes them). The labels' checksums are stamped
// before the walk (zfs_seal.h).
#include <vesk/byteorder.h>
#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/startup.h>
#include <vesk/util.h>
#include <vesk/zfs.h>

#include "fs_walk.h"
#include "zfs_seal.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t disk_size = 8u << 20;
constexpr size_t record = 2 + 512;

void read_file(vesk_device *, vesk_fs *, const std::string &path)
{
  fuzz_fs::read_by_name(path, 4);
}

void silence(const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = [] {
    vesk_init_all();
    vesk_xputs = silence;
    // The generated encrypted pool's wrapping keys.
    uint8_t raw[32], two[32];
    for (int i = 0; i < 32; i++) {
      raw[i] = (uint8_t) (0x40 + i);
      two[i] = (uint8_t) (0xA0 + i);
    }
    static const char pass[] = "correct horse battery staple";
    vesk_zfs_add_key(raw, sizeof raw, 0);
    vesk_zfs_add_key(two, sizeof two, 0);
    vesk_zfs_add_key((const uint8_t *) pass, sizeof pass - 1, 1);
    return true;
  }();
  (void) started;
  static vesk_memdisk *disk = vesk_memdisk_add("fz", disk_size);
  static std::vector<size_t> written;
  for (size_t sector : written)
    memset(disk->bytes.data() + sector * 512, 0, 512);
  written.clear();
  for (size_t at = 0; at + record <= size; at += record) {
    size_t sector = vesk_le16(data + at) % (disk_size / 512);
    memcpy(disk->bytes.data() + sector * 512, data + at + 2, 512);
    written.push_back(sector);
  }
  fuzz_zfs::seal_labels(disk->bytes);
  vesk_device *dev = vesk_device_open("fz");
  if (dev)
    vesk_disk_cache_drop(dev->disk->dev->id, dev->disk->id);
  vesk_fs *fs = fuzz_fs::find_fs("zfs");
  if (dev && fs) {
    fuzz_fs::ask_names(dev, fs, true);
    fuzz_fs::walk(dev, fs, "/", 0, 32, read_file);
    uint64_t obj;
    vesk_zfs_getmdnobj(dev, "/", &obj);
    char *list = nullptr;
    vesk_zfs_fetch_nvlist(dev, &list);
    vesk_free(list);
  }
  if (dev)
    vesk_device_close(dev);
  vesk_errno = 0;
  return 0;
}
