// The LZMA2 and BCJ decoders behind the xz stream decoder, as seven
// functions over liblzma's raw decoder. Hidden inside the modules library:
// only the stream decoder calls them.
#ifndef VESK_IO_XZ_FILTERS_H
#define VESK_IO_XZ_FILTERS_H 1

#include <vesk/xz.h>

#define VESK_HIDDEN __attribute__((visibility("hidden")))

struct xz_dec_lzma2;
struct xz_dec_bcj;

extern "C" {

// dict_max as xz_dec_init takes it; null when memory runs out.
VESK_HIDDEN xz_dec_lzma2 *xz_dec_lzma2_create(uint32_t dict_max);
// Takes the LZMA2 properties byte of a block: 0, or xz_status_unsupported
// for a dictionary size above what the format allows.
VESK_HIDDEN int xz_dec_lzma2_reset(xz_dec_lzma2 *s, uint8_t props);
// Status 0 (more needed), 1 (end of the LZMA2 data), or 2, 4, 5.
VESK_HIDDEN int xz_dec_lzma2_run(xz_dec_lzma2 *s, xz_dec_buf *b);
VESK_HIDDEN void xz_dec_lzma2_end(xz_dec_lzma2 *s);

VESK_HIDDEN xz_dec_bcj *xz_dec_bcj_create(int single_call);
// Takes a block's BCJ filter id: 0, or xz_status_unsupported.
VESK_HIDDEN int xz_dec_bcj_reset(xz_dec_bcj *s, uint8_t id);
// The LZMA2 data of the block through the branch filter.
VESK_HIDDEN int xz_dec_bcj_run(xz_dec_bcj *s, xz_dec_lzma2 *lzma2, xz_dec_buf *b);

}

#endif
