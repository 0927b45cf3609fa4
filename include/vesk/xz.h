/* The .xz stream decoder: stream header, blocks, index and footer, with the
   block data handed to the LZMA2 decoder (optionally behind one BCJ branch
   filter). Streaming: each call consumes what input it can and produces
   what output room allows. Used by the xz file filter (module "xzio") and
   by SquashFS for its xz chunks. */
#ifndef VESK_XZ_H
#define VESK_XZ_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Owned by the caller; the decoder advances the two positions. */
struct xz_dec_buf {
  const uint8_t *input_data;
  uint64_t input_pos;
  uint64_t input_size;
  uint8_t *output_data;
  uint64_t output_pos;
  uint64_t output_size;
};

enum xz_dec_status {
  xz_status_ok = 0,          /* more input or output room needed */
  xz_status_end = 1,         /* the stream footer is decoded and verified */
  xz_status_no_memory = 2,
  xz_status_not_xz = 3,      /* no stream magic */
  xz_status_unsupported = 4, /* options this decoder does not handle */
  xz_status_corrupt = 5,     /* corrupt data, or a verified value differs */
  xz_status_stalled = 6      /* no progress possible with the buffers given */
};

struct xz_dec_state;

/* dict_max 0: single-call mode (the whole stream in one call; the state is
   reset on every call). Otherwise multi-call mode, with an LZMA2
   dictionary of dict_max bytes at first, enlarged when a block asks for
   more. Null when memory runs out (no error code is set). */
VESK_EXPORT struct xz_dec_state *xz_dec_init(uint32_t dict_max);
/* Ready for the start of a new stream. */
VESK_EXPORT void xz_dec_reset(struct xz_dec_state *s);
/* An xz_dec_status. Status 1 comes once per stream; reset before the
   next one. 2 to 6 end the stream as an error. */
VESK_EXPORT int xz_dec_run(struct xz_dec_state *s, struct xz_dec_buf *b);
/* Null is accepted. */
VESK_EXPORT void xz_dec_end(struct xz_dec_state *s);

VESK_EXPORT void vesk_xzio_init(void);
VESK_EXPORT void vesk_xzio_fini(void);
VESK_EXPORT void vesk_lzopio_init(void);
VESK_EXPORT void vesk_lzopio_fini(void);

VESK_END_DECLS

#endif
