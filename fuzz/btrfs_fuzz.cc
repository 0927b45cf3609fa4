// The Btrfs driver over a 16 MiB memory disk: list every directory it can
// reach, open and read every file, follow links, ask label and UUID. A
// corrupt volume may fail anywhere, but must not crash, hang or leak.
//
// Input: records of a sector number and that sector's bytes (see
// fuzz_fs::on_sector_records); the seeds are the non-zero sectors of the
// single-device volumes btrfs-small and btrfs-names (a directory whose
// items fill many leaves, some names sharing a hash) made by
// tests/fixtures/btrfs/make_images.py.
//
// A changed byte fails the checksum of its node, which would stop nearly
// every input at the first node: before the walk the target stamps the
// CRC-32C of the superblock and of every block that carries the volume's
// UUID where a node does, so that what lies behind the checksums is
// reached. An input whose first record's sector number has its top bit
// set (the disk holds 2^15 sectors, so the bit chooses no sector) is left
// as it is, so that the refusals and the reads from other copies run too.
// The driver keeps sound nodes for later mounts of the same disk and
// superblock; each input forgets them, as it drops the cached sectors.
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/fs.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include "../fs/btrfs_internal.h"
#include "fs_walk.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr size_t sb_at = 65536;

void stamp(unsigned char *block, size_t len)
{
  vesk_put_le32(block, vesk_getcrc32c(0, block + 32, (int32_t) (len - 32)));
}

// Stamps the checksums of a CRC-32C volume's superblock and nodes.
void seal(vesk_memdisk *disk)
{
  std::vector<unsigned char> &b = disk->bytes;
  unsigned char *s = b.data() + sb_at;
  if (memcmp(s + 0x40, "_BHRfS_M", 8) != 0 || vesk_le16(s + 0xC4) != 0)
    return;
  uint32_t nodesize = vesk_le32(s + 0x94);
  bool own_uuid = vesk_le64(s + 0xBC) & 0x400;
  unsigned char fsid[16];
  memcpy(fsid, s + (own_uuid ? 0x23B : 0x20), 16);
  if (nodesize >= 4096 && nodesize <= 65536 && (nodesize & (nodesize - 1)) == 0)
    for (size_t at = 0; at + nodesize <= b.size(); at += 4096)
      if (at != sb_at && memcmp(b.data() + at + 32, fsid, 16) == 0)
        stamp(b.data() + at, nodesize);
  stamp(s, 4096);
}

void read_file(vesk_device *, vesk_fs *, const std::string &path)
{
  fuzz_fs::read_by_name(path, 8);
}

void silence(const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool started = [] {
    vesk_init_all();
    vesk_xputs = silence;
    return true;
  }();
  (void) started;
  bool as_is = size >= 2 && (data[1] & 0x80);
  fuzz_fs::on_sector_records(data, size, [as_is](vesk_device *dev) {
    // The disk is the last input's, rewritten in memory behind the
    // stack's back (no vesk_disk_write): the drop of its cached sectors
    // gave it a new write generation, so no kept node is taken again;
    // forgetting them keeps the store from filling with dead nodes.
    vesk::btrfs::forget_nodes();
    if (!as_is)
      seal((vesk_memdisk *) dev->disk->data);
    vesk_fs *fs = fuzz_fs::find_fs("btrfs");
    fuzz_fs::ask_names(dev, fs, false);
    fuzz_fs::walk(dev, fs, "/", 0, 64, read_file);
  });
  return 0;
}
