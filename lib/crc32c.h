// The ways vesk_getcrc32c computes CRC-32C; internal to the modules
// library (the tests run them all on the same data).
#ifndef VESK_LIB_CRC32C_H
#define VESK_LIB_CRC32C_H 1

#include <cstddef>
#include <cstdint>

namespace vesk::crc32c {

// All take and return the raw register (not inverted).
uint32_t update_portable(uint32_t reg, const uint8_t *p, size_t n);
// The processor's instruction, only where hardware_available() says so:
// three streams side by side, joined by carry-less multiply where
// clmul_available() says so, by tables otherwise.
uint32_t update_hardware(uint32_t reg, const uint8_t *p, size_t n);
// Each join by one way: the multiply only where clmul_available(); the
// tables wherever hardware_available().
uint32_t update_hardware_clmul(uint32_t reg, const uint8_t *p, size_t n);
uint32_t update_hardware_tables(uint32_t reg, const uint8_t *p, size_t n);
bool hardware_available();
bool clmul_available();
// The path vesk_getcrc32c takes: the hardware's where available, unless
// VESK_PORTABLE asks for the portable one.
bool hardware_selected();

}  // namespace vesk::crc32c

#endif
