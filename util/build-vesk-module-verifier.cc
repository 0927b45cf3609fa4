// build-vesk-module-verifier FILE ARCH PLATFORM: silent with status 0 when
// the module object passes; otherwise the first problem and status 1.
#include "module_verifier.h"

#include <vesk/util.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
  program_name = "build-vesk-module-verifier";
  if (argc != 4) {
    fprintf(stderr, "usage: %s FILE ARCH PLATFORM\n", argv[0]);
    return 1;
  }
  const char *file = argv[1];
  if (!verifier_knows_arch(argv[2]))
    vesk_util_error("%s: unknown arch: %s", file, argv[2]);
  size_t size = vesk_util_file_size(file);
  std::vector<unsigned char> bytes(size);
  if (size) {
    char *data = vesk_util_read_file(file);
    std::memcpy(bytes.data(), data, size);
    free(data);
  }
  try {
    verify_module(bytes, file, argv[2], argv[3]);
  } catch (const module_rejected &e) {
    vesk_util_error("%s", e.what());
  }
  return 0;
}
