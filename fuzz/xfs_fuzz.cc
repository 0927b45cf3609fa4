// The XFS driver over a 16 MiB memory disk: list every directory it can
// reach, open and read every file, follow links, ask label and UUID. A
// corrupt volume may fail anywhere, but must not crash, hang or leak.
//
// Input: records of a little-endian u16 sector number and the 512 bytes
// of that sector; every other sector is zero. The seeds are the non-zero
// sectors of small volumes made by mkfs.xfs (tests/fixtures/xfs/
// make_images.py writes them), so the fuzzer mutates metadata instead of
// megabytes of empty space.
//
// On a version 5 volume a changed byte fails the checksum of what holds
// it, which would stop nearly every input at the superblock or the first
// inode: before the walk the target stamps the CRC-32C of every version 5
// structure the driver checks, found by its magic where such a structure
// may lie (inodes at each inode's place of every block, tree, directory
// and link blocks at the start of a block), so that what lies behind the
// checksums is reached. An input whose first record's sector number has
// its top bit set (the disk holds 2^15 sectors, so the bit chooses no
// sector) is left as it is, so that the refusals run too.
#include <vesk/byteorder.h>
#include <vesk/checksum.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include "fs_walk.h"

#include <cstdint>
#include <string>

namespace {

// The checksum of len bytes at p, kept at p + at (CRC-32C over them with
// the field as zeros, little-endian).
void stamp(unsigned char *p, size_t len, size_t at)
{
  vesk_put_le32(p + at, 0);
  vesk_put_le32(p + at, vesk_getcrc32c(0, p, (int32_t) len));
}

void seal(vesk_memdisk *disk)
{
  std::vector<unsigned char> &b = disk->bytes;
  unsigned char *sb = b.data();
  if (vesk_be32(sb) != 0x58465342 || (vesk_be16(sb + 100) & 0xF) != 5)
    return;
  const unsigned blocklog = sb[120], inodelog = sb[122], dirblklog = sb[192];
  const unsigned sectsize = vesk_be16(sb + 102);
  if (blocklog < 9 || blocklog > 16 || inodelog < 8 || inodelog > blocklog || dirblklog > 10)
    return;
  const size_t bs = (size_t) 1 << blocklog, inode = (size_t) 1 << inodelog, dir = bs << dirblklog;
  for (size_t at = bs; at + bs <= b.size(); at += bs) {
    unsigned char *p = b.data() + at;
    const size_t left = b.size() - at;
    const uint32_t magic = vesk_be32(p);
    const uint16_t index_magic = vesk_be16(p + 8);
    if (magic == 0x424D4133) {  // "BMA3", a fork's B+tree
      stamp(p, bs, 64);
    } else if (magic == 0x58444233 || magic == 0x58444433) {  // "XDB3", "XDD3"
      if (dir <= left)
        stamp(p, dir, 4);
    } else if (magic == 0x58534C4D) {  // "XSLM", a link's target: header and bytes
      size_t len = (56 + (size_t) vesk_be32(p + 8) + bs - 1) & ~(bs - 1);
      if (len <= left)
        stamp(p, len, 12);
    } else if (index_magic == 0x3EBE || index_magic == 0x3DF1 || index_magic == 0x3DFF) {
      if (dir <= left)
        stamp(p, dir, 12);
    } else {
      for (size_t i = 0; i < bs; i += inode)
        if (vesk_be16(p + i) == 0x494E && p[i + 4] >= 3)  // "IN", version 3
          stamp(p + i, inode, 100);
    }
  }
  if (sectsize >= 512 && sectsize <= 32768 && (sectsize & (sectsize - 1)) == 0)
    stamp(sb, sectsize, 224);
}

// And far out, where large offsets are mapped.
void read_far_end(vesk_file *f, char *buf)
{
  if (f->size > (1ull << 40) && vesk_file_seek(f, f->size - 4096) != (vesk_off_t) -1)
    vesk_file_read(f, buf, 4096);
}

void read_file(vesk_device *, vesk_fs *, const std::string &path)
{
  fuzz_fs::read_by_name(path, 8, read_far_end);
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
    if (!as_is)
      seal((vesk_memdisk *) dev->disk->data);
    vesk_fs *fs = fuzz_fs::find_fs("xfs");
    if (!fs)
      return;
    fuzz_fs::ask_names(dev, fs, false);
    fuzz_fs::walk(dev, fs, "/", 0, 64, read_file);
  });
  return 0;
}
