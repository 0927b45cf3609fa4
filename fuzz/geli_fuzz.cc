// The GELI backend over a source given as bytes: the scan of the metadata in
// the last 512-byte sector, and for a recognised volume the key recovery
// with a passphrase from the input, then the volume's first and last
// sectors through the sector engine (with zone keys) when it opens.
// Input: a flags byte (bit 0 boot-only scan, bit 1 identifier filter
// "0"), a passphrase length byte, the passphrase, then the source.
// A PBKDF2 iteration count above 1024 in the metadata is cut down, so a
// single input cannot run for minutes.
#include <vesk/byteorder.h>
#include <vesk/crypto.h>
#include <vesk/cryptodisk.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/geli.h>
#include <vesk/mm.h>
#include <vesk/util.h>

#include "../disk/cryptodisk_volume.h"
#include "hostdisk.h"

#include <stdio.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

void silence(const char *) {}

// Standard input holds the passphrase line for the prompt.
bool feed_stdin(const std::string &line)
{
  int fds[2];
  if (pipe(fds) != 0)
    return false;
  bool ok = write(fds[1], line.data(), line.size()) == (ssize_t) line.size();
  close(fds[1]);
  dup2(fds[0], 0);
  close(fds[0]);
  __fpurge(stdin);
  clearerr(stdin);
  return ok;
}

constexpr size_t md_iterations = 43;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static vesk_cryptodisk_dev *geli = [] {
    vesk_gcry_init_all();
    vesk_geli_init();
    vesk_xputs = silence;
    return vesk_cryptodisk_list;
  }();
  if (size < 2 || size > (1u << 20))
    return 0;
  int flags = data[0];
  size_t passlen = data[1];
  if (size - 2 < passlen)
    return 0;
  std::string passphrase(reinterpret_cast<const char *>(data + 2), passlen);
  if (passphrase.find('\n') != std::string::npos)
    return 0;
  std::vector<uint8_t> source(data + 2 + passlen, data + size);
  // The disk holds whole sectors; its last one is the metadata.
  source.resize(source.size() / 512 * 512);
  if (source.size() >= 512) {
    uint8_t *it = &source[source.size() - 512 + md_iterations];
    int32_t n = (int32_t) vesk_le32(it);
    if (n > 1024)
      vesk_put_le32(it, (uint32_t) n & 1023);
  }

  vesk_memdisk *mem = vesk_memdisk_add("gz", source.data(), source.size());
  vesk_disk *disk = vesk_disk_open("gz");
  if (disk) {
    vesk_errno = vesk_err_success;
    vesk_cryptodisk_t dev = geli->scan(disk, (flags & 2) ? "0" : nullptr, flags & 1);
    // Volume sectors above 32 KiB are refused when the volume's disk is
    // opened, so the engine never sees them.
    if (dev && dev->sector_shift <= 15 && feed_stdin(passphrase + "\n") &&
        geli->recover_key(disk, dev) == 0) {
      size_t n = (size_t) 1 << dev->sector_shift;
      std::vector<uint8_t> buf(2 * n);
      uint64_t last = dev->data_sectors ? dev->data_sectors - 1 : 0;
      for (uint64_t s : {(uint64_t) 0, last, (uint64_t) 1 << 20}) {
        size_t len = s == last && dev->data_sectors ? n : buf.size();
        vesk_cryptodisk_decrypt(dev, buf.data(), len, s, (size_t) dev->sector_shift);
      }
    }
    vesk::cryptodisk::release_record(dev);
    vesk_disk_close(disk);
  }
  vesk_memdisk_remove(mem);
  vesk_errno = vesk_err_success;
  return 0;
}
