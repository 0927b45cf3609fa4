/* Unicode properties, glyph clustering and bidirectional reordering. Text
   is drawn glyph by glyph; one glyph stands for a base character, its
   variation selector and its combining marks. */
#ifndef VESK_UNICODE_H
#define VESK_UNICODE_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Bidirectional classes. */
typedef enum vesk_bidi_type {
  VESK_BIDI_TYPE_L = 0,
  VESK_BIDI_TYPE_LRE,
  VESK_BIDI_TYPE_LRO,
  VESK_BIDI_TYPE_R,
  VESK_BIDI_TYPE_AL,
  VESK_BIDI_TYPE_RLE,
  VESK_BIDI_TYPE_RLO,
  VESK_BIDI_TYPE_PDF,
  VESK_BIDI_TYPE_EN,
  VESK_BIDI_TYPE_ES,
  VESK_BIDI_TYPE_ET,
  VESK_BIDI_TYPE_AN,
  VESK_BIDI_TYPE_CS,
  VESK_BIDI_TYPE_NSM,
  VESK_BIDI_TYPE_BN,
  VESK_BIDI_TYPE_B,
  VESK_BIDI_TYPE_S,
  VESK_BIDI_TYPE_WS,
  VESK_BIDI_TYPE_ON
} vesk_bidi_type;

/* Combining types beyond the canonical combining classes: marks of class
   0 by their general category. */
enum {
  VESK_UNICODE_COMB_NONE = 0,
  VESK_UNICODE_COMB_ME = 253, /* enclosing mark */
  VESK_UNICODE_COMB_MC = 254, /* spacing mark */
  VESK_UNICODE_COMB_MN = 255  /* non-spacing mark */
};

/* Arabic joining types. */
enum {
  VESK_JOIN_TYPE_NONJOINING = 0,
  VESK_JOIN_TYPE_LEFT = 1,
  VESK_JOIN_TYPE_RIGHT = 2,
  VESK_JOIN_TYPE_DUAL = 3,
  VESK_JOIN_TYPE_CAUSING = 4,
  VESK_JOIN_TYPE_TRANSPARENT = 5
};

/* One row of the property table: a 48-bit little-endian value. Bits 0-20
   start, 21-29 length (0 ends the table), 30-34 bidi class, 35-42
   combining type, 43 mirrored, 44-46 joining type. */
struct vesk_unicode_compact_range {
  uint8_t bytes[6];
};

/* The property table, sorted by start; code points no row covers are L,
   not combining, not mirrored, non-joining. */
extern VESK_EXPORT const struct vesk_unicode_compact_range vesk_unicode_compact[];

/* Glyph attribute bits. */
enum {
  VESK_UNICODE_GLYPH_ATTRIBUTE_MIRROR = 0x1,
  VESK_UNICODE_GLYPH_ATTRIBUTE_LEFT_JOINED = 0x2,
  VESK_UNICODE_GLYPH_ATTRIBUTE_RIGHT_JOINED = 0x4,
  VESK_UNICODE_GLYPH_ATTRIBUTE_LEFT_JOINED_EXPLICIT = 0x8,
  VESK_UNICODE_GLYPH_ATTRIBUTE_RIGHT_JOINED_EXPLICIT = 0x10
};

struct vesk_unicode_combining {
  uint32_t code : 21;
  uint32_t type : 8;
};

/* One displayed glyph. A glyph owns its mark array (when it has more than
   two marks); copies share it, and exactly one copy is destroyed with
   vesk_unicode_destroy_glyph. */
struct vesk_unicode_glyph {
  uint32_t base : 23;
  uint32_t variant : 9; /* 1-16: U+FE00-FE0F, 17-256: U+E0100-E01EF */
  uint8_t attributes : 5;
  uint8_t bidi_level : 6;
  uint8_t bidi_type : 5;
  uint8_t ncomb;
  int8_t estimated_width;
  size_t orig_pos;
  union {
    struct vesk_unicode_combining combining_inline[2];
    struct vesk_unicode_combining *combining_ptr;
  };
};

/* The glyph's marks, ncomb of them. */
static inline struct vesk_unicode_combining *vesk_unicode_get_comb(struct vesk_unicode_glyph *g)
{
  return g->ncomb > 2 ? g->combining_ptr : g->combining_inline;
}

VESK_EXPORT uint8_t vesk_unicode_get_comb_type(uint32_t code);
VESK_EXPORT vesk_bidi_type vesk_unicode_get_bidi_type(uint32_t code);
VESK_EXPORT int vesk_unicode_get_bidi_mirror(uint32_t code);
VESK_EXPORT uint8_t vesk_unicode_get_join_type(uint32_t code);

/* Fills glyph with the base, variation and marks that begin src; returns
   the number of code points consumed (at least 1 when count is not 0). */
VESK_EXPORT size_t vesk_unicode_aglomerate_comb(const uint32_t *src, size_t count,
                                                struct vesk_unicode_glyph *glyph);
/* The nearest position at or before cur (not before str), or the first
   from cur (before end), that holds neither a variation selector nor a
   combining character; str, or end, when there is none. */
VESK_EXPORT const uint32_t *vesk_unicode_get_comb_start(const uint32_t *str, const uint32_t *cur);
VESK_EXPORT const uint32_t *vesk_unicode_get_comb_end(const uint32_t *end, const uint32_t *cur);
VESK_EXPORT void vesk_unicode_destroy_glyph(struct vesk_unicode_glyph *glyph);

/* A character and its mirrored counterpart; every pair is listed both
   ways, and a row with key 0 ends the table. */
struct vesk_unicode_bidi_pair {
  uint32_t key, replace;
};
extern VESK_EXPORT const struct vesk_unicode_bidi_pair vesk_unicode_bidi_pairs[];

/* An Arabic letter and its presentation forms (0 where it has none); a
   row with letter 0 ends the table. */
struct vesk_unicode_arabic_shape {
  uint32_t code, isolated, final, medial, initial;
};
extern VESK_EXPORT const struct vesk_unicode_arabic_shape vesk_unicode_arabic_shapes[];

/* Where a logical code point ends up: the width before it on its line
   (15 bits, wrapping) and the line number in its paragraph. */
struct vesk_term_pos {
  uint32_t valid : 1;
  uint32_t x : 15;
  uint32_t y : 16;
};

/* Turns logical text into the glyphs to draw from left to right, one
   paragraph per line feed: clusters, resolves embedding levels, wraps to
   max_width (when above 0) as measured by getcharwidth (null: every glyph
   is 0 wide), reorders each line, marks glyphs to mirror and sets the
   Arabic joining attributes. Wrapped lines end with contchar (unless 0)
   and a line feed. pos, when given, holds logical_len + 1 entries.
   Returns the number of glyphs in the new *visual_out (the caller destroys
   each and frees the array), or -1 when memory runs out. */
typedef vesk_ssize_t (*vesk_bidi_width_fn)(const struct vesk_unicode_glyph *glyph, void *data);
VESK_EXPORT vesk_ssize_t vesk_bidi_logical_to_visual(const uint32_t *logical, size_t logical_len,
                                                     struct vesk_unicode_glyph **visual_out,
                                                     vesk_bidi_width_fn getcharwidth,
                                                     void *getcharwidth_arg,
                                                     vesk_ssize_t max_width, size_t start_width,
                                                     uint32_t contchar, struct vesk_term_pos *pos,
                                                     int primitive_wrap);
/* The mirrored counterpart of code, or code itself. */
VESK_EXPORT uint32_t vesk_unicode_mirror_code(uint32_t code);
/* The Arabic presentation form for a glyph's joining attributes, or code
   itself. */
VESK_EXPORT uint32_t vesk_unicode_shape_code(uint32_t code, uint8_t attributes);

VESK_END_DECLS

#endif
