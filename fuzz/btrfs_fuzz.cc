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
// reached; and first the data checksums that the checksum items of its
// leaves hold, of the bytes where a chunk item of a leaf or of the
// superblock's array (single or DUP: its first stripe) maps them, so that
// changed file data reach the decoders. An input whose first record's sector number has its top bit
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

// A chunk: its logical start and length, and where its first stripe lies.
struct chunk {
  uint64_t start, length, physical;
};

// The leaves among the blocks that carry the volume's UUID: each item
// (its key and data) to `f`.
template <class F> void each_leaf_item(std::vector<unsigned char> &b, const unsigned char *fsid,
                                       uint32_t nodesize, F f)
{
  for (size_t at = 0; at + nodesize <= b.size(); at += 4096) {
    unsigned char *n = b.data() + at;
    uint32_t count = vesk_le32(n + 96);
    if (at == sb_at || memcmp(n + 32, fsid, 16) != 0 || n[100] != 0
        || count > (nodesize - 101) / 25)
      continue;
    for (uint32_t i = 0; i < count; i++) {
      const unsigned char *item = n + 101 + 25 * i;
      uint32_t off = vesk_le32(item + 17), len = vesk_le32(item + 21);
      if (off <= nodesize - 101 && len <= nodesize - 101 - off)
        f(item, n + 101 + off, len);
    }
  }
}

// Stamps the data checksums of a CRC-32C volume with 4 KiB sectors.
void seal_data(std::vector<unsigned char> &b, const unsigned char *fsid, uint32_t nodesize)
{
  const unsigned char *s = b.data() + sb_at;
  if (vesk_le32(s + 0x90) != 4096)
    return;
  std::vector<chunk> chunks;
  auto add = [&](uint64_t start, const unsigned char *item, size_t len) {
    if (len >= 48 + 32)
      chunks.push_back({start, vesk_le64(item), vesk_le64(item + 48 + 8)});
  };
  for (size_t pos = 0; pos + 17 + 48 + 32 <= 2048;) {
    const unsigned char *k = s + 0x32B + pos;
    uint16_t stripes = vesk_le16(k + 17 + 44);
    if (k[8] != 228 || stripes == 0)
      break;
    add(vesk_le64(k + 9), k + 17, 48 + 32);
    pos += 17 + 48 + 32 * (size_t) stripes;
  }
  each_leaf_item(b, fsid, nodesize, [&](const unsigned char *key, unsigned char *data, uint32_t len) {
    if (key[8] == 228)
      add(vesk_le64(key + 9), data, len);
  });
  each_leaf_item(b, fsid, nodesize, [&](const unsigned char *key, unsigned char *data, uint32_t len) {
    if (vesk_le64(key) != (uint64_t) -10 || key[8] != 128)
      return;
    uint64_t start = vesk_le64(key + 9);
    for (uint32_t i = 0; i < len / 4; i++) {
      uint64_t logical = start + 4096ull * i;
      for (const chunk &c : chunks)
        if (logical >= c.start && logical - c.start < c.length) {
          uint64_t at = c.physical + (logical - c.start);
          if (at < b.size() && b.size() - at >= 4096)
            vesk_put_le32(data + 4 * i, vesk_getcrc32c(0, b.data() + at, 4096));
          break;
        }
    }
  });
}

// Stamps the checksums of a CRC-32C volume's data, superblock and nodes.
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
  if (nodesize >= 4096 && nodesize <= 65536 && (nodesize & (nodesize - 1)) == 0) {
    seal_data(b, fsid, nodesize);
    for (size_t at = 0; at + nodesize <= b.size(); at += 4096)
      if (at != sb_at && memcmp(b.data() + at + 32, fsid, 16) == 0)
        stamp(b.data() + at, nodesize);
  }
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
