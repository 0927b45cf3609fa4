// Unicode property lookups over the compact table, with caches for the
// first two planes, and the clustering of a base character with its
// variation selector and combining marks into one glyph.
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/unicode.h>

#include <cstring>

namespace {

constexpr uint32_t cached_planes_end = 0x20000;

struct range_props {
  uint32_t start, len;
  uint8_t bidi, comb, mirror, join;
};

range_props decode(const vesk_unicode_compact_range &r)
{
  uint64_t v = 0;
  for (int i = 5; i >= 0; i--)
    v = v << 8 | r.bytes[i];
  return {(uint32_t) (v & 0x1FFFFF), (uint32_t) (v >> 21 & 0x1FF), (uint8_t) (v >> 30 & 0x1F),
          (uint8_t) (v >> 35 & 0xFF), (uint8_t) (v >> 43 & 1), (uint8_t) (v >> 44 & 7)};
}

// One cache per kind of lookup, built on first use and kept; the bidi
// cache holds the class in bits 0-6 and the mirror flag in bit 7.
enum cache_kind { comb_cache, bidi_cache, join_cache, cache_kinds };
uint8_t *caches[cache_kinds];

uint8_t cache_value(cache_kind kind, const range_props &p)
{
  switch (kind) {
  case comb_cache: return p.comb;
  case bidi_cache: return (uint8_t) (p.bidi | p.mirror << 7);
  default: return p.join;
  }
}

// The property byte of `kind` for code: from the cache when it exists,
// else from the first table row that covers code (0 when none does).
uint8_t lookup(cache_kind kind, uint32_t code)
{
  if (!caches[kind]) {
    caches[kind] = (uint8_t *) vesk_zalloc(cached_planes_end);
    if (caches[kind]) {
      for (const vesk_unicode_compact_range *r = vesk_unicode_compact;; r++) {
        range_props p = decode(*r);
        if (!p.len)
          break;
        for (uint32_t c = p.start; c < p.start + p.len && c < cached_planes_end; c++)
          caches[kind][c] = cache_value(kind, p);
      }
    } else {
      vesk_errno = vesk_err_success;  // scan the table instead
    }
  }
  if (caches[kind] && code < cached_planes_end)
    return caches[kind][code];
  for (const vesk_unicode_compact_range *r = vesk_unicode_compact;; r++) {
    range_props p = decode(*r);
    if (!p.len)
      return 0;
    if (p.start <= code && code < p.start + p.len)
      return cache_value(kind, p);
  }
}

bool variation_selector(uint32_t c)
{
  return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool is_base(uint32_t c)
{
  return !variation_selector(c) && vesk_unicode_get_comb_type(c) == VESK_UNICODE_COMB_NONE;
}

// Whether a new mark of combining type n goes before a held mark of type
// e: by ascending type, except that shadda (33) goes before and stays
// before the Arabic vowel marks fathatan to kasra (27 to 32).
bool goes_before(unsigned n, unsigned e)
{
  bool n_vowel = n >= 27 && n <= 32, e_vowel = e >= 27 && e <= 32;
  if (e == 33 && n_vowel)
    return false;
  if (n == 33 && e_vowel)
    return true;
  return n < e;
}

void attach(vesk_unicode_glyph *g, uint32_t code, uint8_t type, unsigned *barrier)
{
  if (g->ncomb == 255)
    return;
  if (type >= VESK_UNICODE_COMB_ME)
    *barrier = g->ncomb;
  if (g->ncomb == 2) {
    auto *marks = (vesk_unicode_combining *) vesk_calloc(3, sizeof(vesk_unicode_combining));
    if (!marks) {
      vesk_errno = vesk_err_success;
      return;
    }
    marks[0] = g->combining_inline[0];
    marks[1] = g->combining_inline[1];
    g->combining_ptr = marks;
  } else if (g->ncomb > 2) {
    auto *marks = (vesk_unicode_combining *) vesk_realloc(
        g->combining_ptr, ((size_t) g->ncomb + 1) * sizeof(vesk_unicode_combining));
    if (!marks) {
      vesk_errno = vesk_err_success;
      return;
    }
    g->combining_ptr = marks;
  }
  // The array is the pointer's from the third mark on; ncomb rises last.
  vesk_unicode_combining *marks = g->ncomb >= 2 ? g->combining_ptr : g->combining_inline;
  unsigned i = *barrier;
  while (i < g->ncomb && !goes_before(type, marks[i].type))
    i++;
  std::memmove(marks + i + 1, marks + i, (g->ncomb - i) * sizeof *marks);
  marks[i].code = code;
  marks[i].type = type;
  g->ncomb++;
}

}  // namespace

extern "C" {

uint8_t vesk_unicode_get_comb_type(uint32_t code)
{
  return lookup(comb_cache, code);
}

vesk_bidi_type vesk_unicode_get_bidi_type(uint32_t code)
{
  return (vesk_bidi_type) (lookup(bidi_cache, code) & 0x7F);
}

int vesk_unicode_get_bidi_mirror(uint32_t code)
{
  return lookup(bidi_cache, code) >> 7;
}

uint8_t vesk_unicode_get_join_type(uint32_t code)
{
  return lookup(join_cache, code);
}

size_t vesk_unicode_aglomerate_comb(const uint32_t *src, size_t count,
                                    struct vesk_unicode_glyph *glyph)
{
  std::memset(glyph, 0, sizeof *glyph);
  if (count > 0 && (src[0] < 0x20 || src[0] == 0x7F)) {
    glyph->base = src[0];
    glyph->estimated_width = 1;
    return 1;
  }
  bool have_base = false;
  unsigned barrier = 0;
  for (size_t i = 0; i < count; i++) {
    uint32_t c = src[i];
    if (c >= 0xFE00 && c <= 0xFE0F) {
      if (have_base)
        glyph->variant = c - 0xFE00 + 1;
      continue;
    }
    if (c >= 0xE0100 && c <= 0xE01EF) {
      if (have_base)
        glyph->variant = c - 0xE0100 + 17;
      continue;
    }
    uint8_t type = vesk_unicode_get_comb_type(c);
    if (type == VESK_UNICODE_COMB_NONE) {
      if (have_base)
        return i;
      have_base = true;
      glyph->base = c;
      glyph->variant = 0;
      glyph->attributes = 0;
      glyph->ncomb = 0;
      glyph->estimated_width = 1;
      continue;
    }
    if (have_base)
      attach(glyph, c, type, &barrier);
  }
  return count;
}

const uint32_t *vesk_unicode_get_comb_start(const uint32_t *str, const uint32_t *cur)
{
  for (const uint32_t *p = cur; p >= str; p--) {
    if (is_base(*p))
      return p;
    if (p == str)
      break;
  }
  return str;
}

const uint32_t *vesk_unicode_get_comb_end(const uint32_t *end, const uint32_t *cur)
{
  for (const uint32_t *p = cur; p < end; p++)
    if (is_base(*p))
      return p;
  return end;
}

void vesk_unicode_destroy_glyph(struct vesk_unicode_glyph *glyph)
{
  if (glyph->ncomb > 2)
    vesk_free(glyph->combining_ptr);
  glyph->ncomb = 0;
}

}  // extern "C"
