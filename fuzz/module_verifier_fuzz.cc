// The module object verifier's ELF reader over arbitrary bytes, for every
// architecture row (the first input byte picks the row).
#include "../util/module_verifier.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // fuzz/make_module_verifier_seeds.py writes its seeds for this order.
  static const char *const arches[] = {"i386",   "x86_64", "powerpc", "sparc64", "ia64",   "mipsel",
                                       "mips",   "arm",    "arm64",   "riscv32", "riscv64"};
  if (size < 1)
    return 0;
  const char *arch = arches[data[0] % (sizeof arches / sizeof arches[0])];
  std::vector<unsigned char> bytes(data + 1, data + size);
  try {
    verify_module(bytes, "fuzz.o", arch, "arc");
  } catch (const module_rejected &) {
  }
  return 0;
}
