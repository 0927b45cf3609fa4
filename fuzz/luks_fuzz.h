// Shared by the LUKS1 and LUKS2 header fuzz targets: the input is the start
// of a disk (zero-padded to 256 KiB), unlocked through cryptomount with a
// passphrase of the fixtures on standard input. The header values must never make
// the backends read outside their buffers, size a buffer past the disk, or
// loop without end.
//
// Key-derivation work is the point of a passphrase hash, not a fault: the
// targets cut iteration counts (LUKS1 below 2048, LUKS2 to two digits)
// before the run so that the fuzzer spends its time on the parsers.
#ifndef VESK_FUZZ_LUKS_FUZZ_H
#define VESK_FUZZ_LUKS_FUZZ_H

#include <vesk/command.h>
#include <vesk/crypto.h>
#include <vesk/cryptomount.h>
#include <vesk/err.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include <stdio_ext.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hostdisk.h"

namespace fuzz_luks {

inline void quiet(const char *) {}

inline void start()
{
  static bool started;
  if (started)
    return;
  vesk_gcry_init_all();
  vesk_init_all();
  vesk_xputs = quiet;
  started = true;
}

inline void feed_stdin(const char *text)
{
  int fds[2];
  if (pipe(fds) != 0)
    return;
  ssize_t n = write(fds[1], text, __builtin_strlen(text));
  (void) n;
  close(fds[1]);
  dup2(fds[0], 0);
  close(fds[0]);
  __fpurge(stdin);
  clearerr(stdin);
}

inline std::vector<uint8_t> disk_from(const uint8_t *data, size_t size)
{
  size_t len = size < 256 * 1024 ? 256 * 1024 : (size + 511) & ~size_t{511};
  std::vector<uint8_t> img(len);
  std::copy(data, data + size, img.begin());
  return img;
}

inline void run(const std::vector<uint8_t> &img, const char *passphrase)
{
  vesk_memdisk *m = vesk_memdisk_add("fz", img.data(), img.size());
  vesk_command *cmd = vesk_command_find("cryptomount");
  std::string word = "fz";
  char *argv[] = {word.data(), nullptr};
  feed_stdin(passphrase);
  vesk_errno = vesk_err_success;
  cmd->func(cmd, 1, argv);
  vesk_memdisk_remove(m);
  vesk_errno = vesk_err_success;
}

}  // namespace fuzz_luks

#endif
