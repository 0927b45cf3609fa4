// The switch that makes every run-time choice of a processor-specific path
// (CRC-32C and Adler-32 instructions, libgcrypt's hardware ciphers and
// digests) take the portable one: VESK_PORTABLE set to anything but "" or
// "0". Tests run that way to check the portable code on processors where it
// would otherwise never run.
#ifndef VESK_KERN_PORTABLE_H
#define VESK_KERN_PORTABLE_H 1

#include <cstdlib>
#include <cstring>

namespace vesk {

inline bool portable_only()
{
  const char *v = std::getenv("VESK_PORTABLE");
  return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace vesk

#endif
