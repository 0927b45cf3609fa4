// The LZMA2 and BCJ decoders of the xz stream decoder, over liblzma's raw
// decoder. A reset only records the block's options; the first run after it
// builds the filter chain (the branch filter in front of LZMA2 when the
// block has one), so a block always starts with fresh decoder state while
// liblzma keeps its dictionary buffer from block to block when the size
// stays.
#include "xz_filters.h"

#include <lzma.h>

#include <cstdlib>
#include <new>

struct xz_dec_lzma2 {
  lzma_stream strm;
  // Dictionary size the next chain is built with: at least dict_max, and
  // never smaller than a block asked for before (a larger dictionary
  // decodes the same data, and keeping the size lets liblzma keep its
  // buffer).
  uint32_t dict_size;
  bool ready;        // the chain of the current block is built
  bool have_stream;  // strm holds a coder that lzma_end must release
  uint8_t chain_bcj; // branch filter id of the built chain, 0 for none
};

struct xz_dec_bcj {
  uint8_t id;
};

namespace {

// Dictionary size of the LZMA2 properties byte (the byte is at most 39).
uint32_t dict_size_of(uint8_t props)
{
  return (2u | (props & 1u)) << (props / 2 + 11);
}

int status_of(lzma_ret ret)
{
  switch (ret) {
  case LZMA_OK:
  // liblzma says this on the second call in a row without progress; the
  // stream decoder decides about stalls itself.
  case LZMA_BUF_ERROR:
    return xz_status_ok;
  case LZMA_STREAM_END:
    return xz_status_end;
  case LZMA_MEM_ERROR:
  case LZMA_MEMLIMIT_ERROR:
    return xz_status_no_memory;
  case LZMA_OPTIONS_ERROR:
    return xz_status_unsupported;
  default:
    return xz_status_corrupt;
  }
}

int build_chain(xz_dec_lzma2 *s, uint8_t bcj)
{
  lzma_options_lzma opt{};
  opt.dict_size = s->dict_size;
  lzma_filter chain[3];
  int n = 0;
  if (bcj)
    chain[n++] = lzma_filter{bcj, nullptr};
  chain[n++] = lzma_filter{LZMA_FILTER_LZMA2, &opt};
  chain[n] = lzma_filter{LZMA_VLI_UNKNOWN, nullptr};
  lzma_ret ret = lzma_raw_decoder(&s->strm, chain);
  s->have_stream = true;
  if (ret != LZMA_OK)
    return status_of(ret);
  s->ready = true;
  s->chain_bcj = bcj;
  return xz_status_ok;
}

int run_chain(xz_dec_lzma2 *s, uint8_t bcj, xz_dec_buf *b)
{
  if (!s->ready || s->chain_bcj != bcj) {
    int st = build_chain(s, bcj);
    if (st != xz_status_ok)
      return st;
  }
  if (b->input_pos > b->input_size || b->output_pos > b->output_size)
    return xz_status_corrupt;
  s->strm.next_in = b->input_data + b->input_pos;
  s->strm.avail_in = b->input_size - b->input_pos;
  s->strm.next_out = b->output_data + b->output_pos;
  s->strm.avail_out = b->output_size - b->output_pos;
  lzma_ret ret = lzma_code(&s->strm, LZMA_RUN);
  b->input_pos = (uint64_t) (s->strm.next_in - b->input_data);
  b->output_pos = (uint64_t) (s->strm.next_out - b->output_data);
  if (ret != LZMA_OK && ret != LZMA_BUF_ERROR)
    s->ready = false;  // whatever comes next starts a new chain
  return status_of(ret);
}

}  // namespace

extern "C" {

xz_dec_lzma2 *xz_dec_lzma2_create(uint32_t dict_max)
{
  auto *s = static_cast<xz_dec_lzma2 *>(std::calloc(1, sizeof(xz_dec_lzma2)));
  if (!s)
    return nullptr;
  s->strm = LZMA_STREAM_INIT;
  s->dict_size = dict_max;
  return s;
}

int xz_dec_lzma2_reset(xz_dec_lzma2 *s, uint8_t props)
{
  if (props > 39)
    return xz_status_unsupported;
  uint32_t want = dict_size_of(props);
  if (want > s->dict_size)
    s->dict_size = want;
  s->ready = false;
  return xz_status_ok;
}

int xz_dec_lzma2_run(xz_dec_lzma2 *s, xz_dec_buf *b)
{
  return run_chain(s, 0, b);
}

void xz_dec_lzma2_end(xz_dec_lzma2 *s)
{
  if (!s)
    return;
  if (s->have_stream)
    lzma_end(&s->strm);
  std::free(s);
}

xz_dec_bcj *xz_dec_bcj_create(int)
{
  return static_cast<xz_dec_bcj *>(std::calloc(1, sizeof(xz_dec_bcj)));
}

int xz_dec_bcj_reset(xz_dec_bcj *s, uint8_t id)
{
  switch (id) {
  case LZMA_FILTER_X86:
  case LZMA_FILTER_POWERPC:
  case LZMA_FILTER_IA64:
  case LZMA_FILTER_ARM:
  case LZMA_FILTER_ARMTHUMB:
  case LZMA_FILTER_SPARC:
#ifdef LZMA_FILTER_ARM64
  case LZMA_FILTER_ARM64:
#endif
    s->id = id;
    return xz_status_ok;
  default:
    return xz_status_unsupported;
  }
}

int xz_dec_bcj_run(xz_dec_bcj *s, xz_dec_lzma2 *lzma2, xz_dec_buf *b)
{
  return run_chain(lzma2, s->id, b);
}

}
