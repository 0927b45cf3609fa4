// Slicing-by-8 tables of reflected CRCs, computed at compile time: table 0
// is the classic byte-at-a-time table, table k advances a byte k positions
// further.
#ifndef VESK_LIB_CRC_TABLES_H
#define VESK_LIB_CRC_TABLES_H 1

#include <array>
#include <cstdint>

namespace vesk::crc {

template <class T> using slice_tables = std::array<std::array<T, 256>, 8>;

// `poly` is the reflected polynomial.
template <class T> constexpr slice_tables<T> make_tables(T poly)
{
  slice_tables<T> t{};
  for (unsigned i = 0; i < 256; i++) {
    T r = i;
    for (int k = 0; k < 8; k++)
      r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
    t[0][i] = r;
  }
  for (unsigned i = 0; i < 256; i++)
    for (unsigned k = 1; k < 8; k++)
      t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

}  // namespace vesk::crc

#endif
