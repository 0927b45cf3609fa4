// Reads one file of a disk image through the file layer a few bytes a
// call (vesk_file_read, filters applied as an open for reading applies
// them), as a program that parses a file byte by byte reads it. Prints the
// bytes read and a sum of them, so that two builds can be seen to read the
// same. Used by bench/small_reads.sh, which builds it on an earlier commit
// too: it calls only what every build of the libraries exports. PASSES
// reads the file that many times (seeking back to its start), so that a
// run outlasts the clock's steps.
//   small-reads IMAGE PATH [BYTES_A_CALL [PASSES]]
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/startup.h>

#include "hostdisk.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
  if (argc < 3 || argc > 5) {
    fprintf(stderr, "usage: small-reads IMAGE PATH [BYTES_A_CALL [PASSES]]\n");
    return 2;
  }
  const size_t each = argc >= 4 ? strtoul(argv[3], nullptr, 0) : 1;
  const unsigned long passes = argc == 5 ? strtoul(argv[4], nullptr, 0) : 1;
  if (each == 0 || each > 65536 || passes == 0) {
    fprintf(stderr, "small-reads: bytes a call: 1 to 65536; passes: 1 or more\n");
    return 2;
  }
  vesk_init_all();
  if (vesk_hostdisk_attach("hd0", argv[1]))
    return fprintf(stderr, "%s: %s\n", argv[1], vesk_errmsg), 1;
  char name[4096];
  snprintf(name, sizeof name, "(hd0)%s", argv[2]);
  vesk_file *f = vesk_file_open(name, 0);
  if (!f)
    return fprintf(stderr, "%s: %s\n", name, vesk_errmsg), 1;
  static unsigned char buf[65536];
  unsigned long long bytes = 0, sum = 0, calls = 0;
  for (unsigned long pass = 0; pass < passes; pass++) {
    vesk_file_seek(f, 0);
    vesk_ssize_t n;
    do {
      n = vesk_file_read(f, buf, each);
      calls++;
      for (vesk_ssize_t i = 0; i < n; i++)
        sum = sum * 31 + buf[i];
      if (n > 0)
        bytes += (unsigned long long) n;
    } while (n > 0);
    if (n < 0)
      return fprintf(stderr, "%s: %s\n", name, vesk_errmsg), 1;
  }
  vesk_file_close(f);
  printf("%llu bytes in %llu calls, sum %016llx\n", bytes, calls, sum);
  return 0;
}
