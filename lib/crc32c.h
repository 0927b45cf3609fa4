// The two ways vesk_getcrc32c computes CRC-32C; internal to the modules
// library (the tests run both on the same data).
#ifndef VESK_LIB_CRC32C_H
#define VESK_LIB_CRC32C_H 1

#include <cstddef>
#include <cstdint>

namespace vesk::crc32c {

// Both take and return the raw register (not inverted).
uint32_t update_portable(uint32_t reg, const uint8_t *p, size_t n);
// Only where hardware_available() says so.
uint32_t update_hardware(uint32_t reg, const uint8_t *p, size_t n);
bool hardware_available();
// The path vesk_getcrc32c takes: the hardware's where available, unless
// VESK_PORTABLE asks for the portable one.
bool hardware_selected();

}  // namespace vesk::crc32c

#endif
