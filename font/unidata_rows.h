// How font/unidata.cc spells its rows: row(start, length, bidi class,
// combining type, mirrored, joining type) packs the 48-bit little-endian
// value of one property-table row at compile time.
#ifndef VESK_FONT_UNIDATA_ROWS_H
#define VESK_FONT_UNIDATA_ROWS_H 1

#include <vesk/unicode.h>

namespace {

constexpr vesk_unicode_compact_range row(uint32_t start, uint32_t len, vesk_bidi_type bidi,
                                         uint32_t comb, uint32_t mirror, uint32_t join)
{
  uint64_t v = (uint64_t) start | (uint64_t) len << 21 | (uint64_t) bidi << 30
               | (uint64_t) comb << 35 | (uint64_t) mirror << 43 | (uint64_t) join << 44;
  return {{(uint8_t) v, (uint8_t) (v >> 8), (uint8_t) (v >> 16), (uint8_t) (v >> 24),
           (uint8_t) (v >> 32), (uint8_t) (v >> 40)}};
}

constexpr vesk_bidi_type L = VESK_BIDI_TYPE_L, LRE = VESK_BIDI_TYPE_LRE, LRO = VESK_BIDI_TYPE_LRO,
                         R = VESK_BIDI_TYPE_R, AL = VESK_BIDI_TYPE_AL, RLE = VESK_BIDI_TYPE_RLE,
                         RLO = VESK_BIDI_TYPE_RLO, PDF = VESK_BIDI_TYPE_PDF, EN = VESK_BIDI_TYPE_EN,
                         ES = VESK_BIDI_TYPE_ES, ET = VESK_BIDI_TYPE_ET, AN = VESK_BIDI_TYPE_AN,
                         CS = VESK_BIDI_TYPE_CS, NSM = VESK_BIDI_TYPE_NSM, BN = VESK_BIDI_TYPE_BN,
                         B = VESK_BIDI_TYPE_B, S = VESK_BIDI_TYPE_S, WS = VESK_BIDI_TYPE_WS,
                         ON = VESK_BIDI_TYPE_ON;

}  // namespace

#endif
