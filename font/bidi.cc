// Bidirectional reordering after the Unicode Bidirectional Algorithm
// (explicit embeddings and overrides, weak and neutral types, implicit
// levels; no isolates, and only line feeds end paragraphs), with line
// wrapping, mirroring and Arabic joining attributes.
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/unicode.h>

#include <algorithm>

namespace {

using glyph = vesk_unicode_glyph;

// `push` only accepts levels below this, so explicit levels reach at most 61. Implicit resolution
// adds at most 1 to an odd level (61 → 62) or 2 to an even one (60 → 62), which keeps every level
// below the 64 that `reorder_line` uses as its "no odd level" value.
constexpr unsigned max_level = 62;  // pushed levels stay below it
// Bounds the nesting depth; pushes past it are counted in `overflow` rather than stored.
constexpr unsigned stack_size = 64;

constexpr uint8_t mirror_attr = VESK_UNICODE_GLYPH_ATTRIBUTE_MIRROR;
constexpr uint8_t left_joined = VESK_UNICODE_GLYPH_ATTRIBUTE_LEFT_JOINED;
constexpr uint8_t right_joined = VESK_UNICODE_GLYPH_ATTRIBUTE_RIGHT_JOINED;
constexpr uint8_t left_explicit = VESK_UNICODE_GLYPH_ATTRIBUTE_LEFT_JOINED_EXPLICIT;
constexpr uint8_t right_explicit = VESK_UNICODE_GLYPH_ATTRIBUTE_RIGHT_JOINED_EXPLICIT;
// The four joining bits, used to swap left and right when a right-to-left glyph's sides are
// exchanged.
constexpr uint8_t joining_attrs = left_joined | right_joined | left_explicit | right_explicit;

glyph code_glyph(uint32_t code)
{
  glyph g{};
  g.base = code;
  return g;
}

// The output array, with room fixed at allocation.
struct output {
  glyph *items;
  size_t capacity, used;
  void put(const glyph &g)
  {
    if (used < capacity)
      items[used++] = g;
  }
};

// The caller's arguments, passed unchanged to every paragraph and its line step.
struct params {
  vesk_bidi_width_fn width;
  void *width_arg;
  vesk_ssize_t max_width;
  uint32_t contchar;
  vesk_term_pos *pos;
  size_t logical_len;
  int primitive_wrap;
};

void set_pos(vesk_term_pos *pos, size_t index, vesk_ssize_t x, unsigned line)
{
  pos[index].valid = 1;
  // x is kept to 15 bits and y to 16 bits by masking, so larger values wrap.
  pos[index].x = (uint32_t) x & 0x7FFF;
  pos[index].y = line & 0xFFFF;
}

// A wrapped line ends with `contchar`, if it is nonzero, and then a newline, so each wrap adds up
// to two glyphs.
void end_line(const params &p, output &out)
{
  if (p.contchar)
    out.put(code_glyph(p.contchar));
  out.put(code_glyph('\n'));
}

// ES, ET and CS glyphs that `resolve_weak` turns into ON are resolved here as neutrals.
bool is_neutral(unsigned t)
{
  return t == VESK_BIDI_TYPE_B || t == VESK_BIDI_TYPE_S || t == VESK_BIDI_TYPE_WS
         || t == VESK_BIDI_TYPE_ON;
}

// Weak types of one level run [s, e) (sos given).
void resolve_weak(glyph *g, size_t s, size_t e, unsigned sos)
{
  // `prev` holds the previous glyph's type after resolution, so rules chain. `last_strong` keeps
  // AL as AL, so an EN after Arabic letters becomes AN.
  unsigned prev = sos, last_strong = sos;
  // Past the run's end this returns ~0u, which matches no type, so a separator at the end of a run
  // becomes ON.
  auto type_at = [&](size_t k) { return k < e ? (unsigned) g[k].bidi_type : ~0u; };
  for (size_t k = s; k < e; k++) {
    unsigned t = g[k].bidi_type;
    switch (t) {
    case VESK_BIDI_TYPE_L:
    case VESK_BIDI_TYPE_R: last_strong = t; break;
    case VESK_BIDI_TYPE_AL:
      last_strong = t;
      t = VESK_BIDI_TYPE_R;
      break;
    case VESK_BIDI_TYPE_EN:
      if (last_strong == VESK_BIDI_TYPE_AL)
        t = VESK_BIDI_TYPE_AN;
      break;
    case VESK_BIDI_TYPE_ES:
      // A separator between two European numbers joins them. For example, "1+2" resolves to EN EN
      // EN.
      t = prev == VESK_BIDI_TYPE_EN && type_at(k + 1) == VESK_BIDI_TYPE_EN ? VESK_BIDI_TYPE_EN
                                                                          : VESK_BIDI_TYPE_ON;
      break;
    case VESK_BIDI_TYPE_ET:
      if (prev == VESK_BIDI_TYPE_EN) {
        t = VESK_BIDI_TYPE_EN;
      } else {
        // A whole ET sequence takes one type: EN if an EN follows it (as in "$$5"), otherwise ON.
        size_t j = k;
        while (j < e && g[j].bidi_type == VESK_BIDI_TYPE_ET)
          j++;
        t = type_at(j) == VESK_BIDI_TYPE_EN ? VESK_BIDI_TYPE_EN : VESK_BIDI_TYPE_ON;
        for (size_t m = k; m < j; m++)
          g[m].bidi_type = (uint8_t) t;
        k = j - 1;  // the rest of the pass starts at the sequence's last glyph
      }
      break;
    case VESK_BIDI_TYPE_CS: {
      unsigned next = type_at(k + 1);
      if (prev == VESK_BIDI_TYPE_EN && next == VESK_BIDI_TYPE_EN)
        t = VESK_BIDI_TYPE_EN;
      else if ((prev == VESK_BIDI_TYPE_AN && next == VESK_BIDI_TYPE_AN)
               || (next == VESK_BIDI_TYPE_EN && last_strong == VESK_BIDI_TYPE_AL))
        t = VESK_BIDI_TYPE_AN;
      else
        t = VESK_BIDI_TYPE_ON;
      break;
    }
    // A nonspacing mark takes the resolved type of the glyph before it, or `sos` at the start of
    // the run.
    case VESK_BIDI_TYPE_NSM: t = prev; break;
    default: break;
    }
    g[k].bidi_type = (uint8_t) t;
    prev = t;
    // An EN in left-to-right context becomes L, but `prev` keeps EN, so a following ES or CS still
    // sees a number.
    if (t == VESK_BIDI_TYPE_EN && last_strong == VESK_BIDI_TYPE_L)
      g[k].bidi_type = VESK_BIDI_TYPE_L;
  }
}

// Neutral types of one level run [s, e).
void resolve_neutral(glyph *g, size_t s, size_t e, unsigned sos, unsigned eos)
{
  unsigned prev_strong = sos;
  // Every glyph of a level run shares one level, so the first glyph's level gives the embedding
  // direction.
  unsigned embedding = (g[s].bidi_level & 1) ? VESK_BIDI_TYPE_R : VESK_BIDI_TYPE_L;
  // Anything that is not L counts as R here, which covers R, EN and AN.
  auto strong = [](unsigned t) -> unsigned {
    return t == VESK_BIDI_TYPE_L ? VESK_BIDI_TYPE_L : VESK_BIDI_TYPE_R;
  };
  for (size_t k = s; k < e;) {
    if (!is_neutral(g[k].bidi_type)) {
      prev_strong = strong(g[k].bidi_type);
      k++;
      continue;
    }
    size_t j = k;
    while (j < e && is_neutral(g[j].bidi_type))
      j++;
    unsigned next_strong = j == e ? eos : strong(g[j].bidi_type);
    // A neutral sequence takes the direction on both its sides when they agree. For example, R ON
    // R gives R, while L WS R at an even level gives L from the embedding.
    unsigned t = prev_strong == next_strong ? prev_strong : embedding;
    for (size_t m = k; m < j; m++)
      g[m].bidi_type = (uint8_t) t;
    k = j;
  }
}

void resolve_implicit(glyph *g, size_t n)
{
  for (size_t k = 0; k < n; k++) {
    // For example, AN at level 0 goes to 2, R at level 0 goes to 1, and L at level 1 goes to 2.
    unsigned t = g[k].bidi_type, level = g[k].bidi_level;
    if (!(level & 1)) {
      if (t == VESK_BIDI_TYPE_R)
        level += 1;
      else if (t == VESK_BIDI_TYPE_AN || t == VESK_BIDI_TYPE_EN)
        level += 2;
    } else if (t == VESK_BIDI_TYPE_L || t == VESK_BIDI_TYPE_EN || t == VESK_BIDI_TYPE_AN) {
      level += 1;
    }
    g[k].bidi_level = (uint8_t) level;
  }
}

// Reverses runs of [a, b) from the highest level down to the lowest odd
// level; with positions, each reversed glyph's x is mirrored inside its
// run.
void reorder_line(glyph *g, size_t a, size_t b, vesk_term_pos *pos)
{
  // 64 lies above every reachable level, so it marks a line with no odd level.
  unsigned highest = 0, lowest_odd = 64;
  for (size_t k = a; k < b; k++) {
    highest = std::max<unsigned>(highest, g[k].bidi_level);
    if (g[k].bidi_level & 1)
      lowest_odd = std::min<unsigned>(lowest_odd, g[k].bidi_level);
  }
  // A line with no odd level is left as it is. With levels 0 1 1 2, level 2 reverses the single
  // glyph, then level 1 reverses the span of three.
  for (unsigned level = highest; lowest_odd != 64 && level >= lowest_odd; level--) {
    for (size_t k = a; k < b;) {
      if (g[k].bidi_level < level) {
        k++;
        continue;
      }
      size_t j = k;
      while (j < b && g[j].bidi_level >= level)
        j++;
      if (pos) {
        // Positions are indexed by `orig_pos` and read before the reverse. x becomes x_first +
        // x_last − x, so 0, 1, 2 turn into 2, 1, 0.
        uint32_t x_first = pos[g[k].orig_pos].x, x_last = pos[g[j - 1].orig_pos].x;
        for (size_t m = k; m < j; m++)
          pos[g[m].orig_pos].x = (x_first + x_last - pos[g[m].orig_pos].x) & 0x7FFF;
      }
      std::reverse(g + k, g + j);
      k = j;
    }
  }
}

// Mirroring and joining attributes of a reordered line [a, b).
void shape_line(glyph *g, size_t a, size_t b)
{
  for (size_t k = a; k < b; k++) {
    // Only right-to-left glyphs (odd levels) are shown mirrored; left-to-
    // right text embedded at an even level keeps its "(" as it is.
    if (!(g[k].bidi_level & 1))
      continue;
    if (vesk_unicode_get_bidi_mirror(g[k].base))
      g[k].attributes |= mirror_attr;
    uint8_t at = g[k].attributes;
    // Reversal exchanges a glyph's sides, so each left bit becomes the matching right bit and each
    // right bit the matching left bit.
    if (at & joining_attrs) {
      uint8_t swapped = (uint8_t) (at & ~joining_attrs);
      if (at & left_joined)
        swapped |= right_joined;
      if (at & right_joined)
        swapped |= left_joined;
      if (at & left_explicit)
        swapped |= right_explicit;
      if (at & right_explicit)
        swapped |= left_explicit;
      g[k].attributes = swapped;
    }
  }
  // A forward pass in visual order. A left- or dual-joining glyph is marked left-joined when a
  // joining glyph precedes it, unless ZWJ or ZWNJ already fixed that side; transparent glyphs pass
  // the state through.
  bool joins = false;
  for (size_t k = a; k < b; k++) {
    uint8_t jt = vesk_unicode_get_join_type(g[k].base);
    if (!(g[k].attributes & left_explicit)
        && (jt == VESK_JOIN_TYPE_LEFT || jt == VESK_JOIN_TYPE_DUAL))
      g[k].attributes = (uint8_t) (joins ? g[k].attributes | left_joined
                                         : g[k].attributes & ~left_joined);
    if (jt == VESK_JOIN_TYPE_NONJOINING || jt == VESK_JOIN_TYPE_LEFT)
      joins = false;
    else if (jt != VESK_JOIN_TYPE_TRANSPARENT)
      joins = true;
  }
  joins = false;
  // The same as the forward pass, run backwards for the right side.
  for (size_t k = b; k-- > a;) {
    uint8_t jt = vesk_unicode_get_join_type(g[k].base);
    if (!(g[k].attributes & right_explicit)
        && (jt == VESK_JOIN_TYPE_RIGHT || jt == VESK_JOIN_TYPE_DUAL))
      g[k].attributes = (uint8_t) (joins ? g[k].attributes | right_joined
                                         : g[k].attributes & ~right_joined);
    if (jt == VESK_JOIN_TYPE_NONJOINING || jt == VESK_JOIN_TYPE_RIGHT)
      joins = false;
    else if (jt != VESK_JOIN_TYPE_TRANSPARENT)
      joins = true;
  }
}

// Wraps, reorders and shapes the n kept glyphs of a paragraph into out.
void line_step(glyph *g, size_t n, const params &p, size_t start_width, output &out)
{
  // An empty paragraph emits nothing, not even a line end.
  if (n == 0)
    return;
  // When `start_width` already fills the line, the text starts on a fresh line.
  if (p.max_width > 0 && start_width >= (size_t) p.max_width) {
    end_line(p, out);
    start_width = 0;
  }
  vesk_ssize_t width = (vesk_ssize_t) start_width, width_at_space = 0;
  size_t line_start = 0;
  bool have_space = false, first_line = true;
  size_t last_space = 0;
  unsigned line = 0;
  // `k` runs to `n` inclusive: the pass at `n` emits the last line and records the position just
  // after the text at `logical_len`.
  for (size_t k = 0; k <= n; k++) {
    if (p.pos && k < n)
      set_pos(p.pos, g[k].orig_pos, width, line);
    if (p.pos && k == n)
      set_pos(p.pos, p.logical_len, width, line);
    vesk_ssize_t w = 0;
    if (k < n && p.width) {
      w = p.width(&g[k], p.width_arg);
      width += w;
    }
    if (k < n && (g[k].base == ' ' || g[k].base == '\t') && !p.primitive_wrap) {
      have_space = true;
      last_space = k;
      width_at_space = width;
    }
    // A line ends only when the width passes `max_width`, or at the end of the text.
    if (k != n && !(p.max_width > 0 && width > p.max_width))
      continue;

    line++;
    size_t brk;
    bool at_space = false;
    vesk_ssize_t next_width;
    // With no space inside the line, the break falls at `k`, and glyph `k` starts the next line
    // with width `w`. On the first line after a nonzero `start_width`, if the glyphs alone would
    // fit on a fresh line, the break is at 0 instead, moving all of them down.
    if (k == n || !have_space || last_space <= line_start) {
      if (k < n && line_start == 0 && start_width != 0 && !p.primitive_wrap && first_line
          && width - (vesk_ssize_t) start_width < p.max_width) {
        brk = 0;
        next_width = width - (vesk_ssize_t) start_width;
      } else {
        brk = k;
        next_width = w;
      }
    } else {
      // Breaks at the last space; the next line's width is what came after that space.
      brk = last_space;
      at_space = true;
      next_width = width - width_at_space;
    }

    reorder_line(g, line_start, brk, p.pos);
    shape_line(g, line_start, brk);
    for (size_t m = line_start; m < brk; m++)
      out.put(g[m]);
    // The last segment gets no line end; paragraphs are separated by the newline the caller adds.
    if (brk != n)
      end_line(p, out);
    size_t next_start = brk;
    if (at_space) {
      // The space at the break is destroyed, not output.
      vesk_unicode_destroy_glyph(&g[brk]);
      next_start = brk + 1;
    }
    if (p.pos && next_start < n)
      set_pos(p.pos, g[next_start].orig_pos, 0, line);
    line_start = next_start;
    width = next_width;
    first_line = false;
  }
}

struct embedding {
  uint8_t level;
  // Stores the type plus 1, so that 0 can mean no override.
  uint8_t override_type;  // 0: none, else L or R + 1
};

// One paragraph: clustering, levels, then the line step into out.
vesk_ssize_t paragraph(const uint32_t *text, size_t len, const params &p, size_t start_width,
                       output &out)
{
  vesk_unique_ptr<glyph> work((glyph *) vesk_calloc(len ? len : 1, sizeof(glyph)));
  if (!work)
    return -1;
  glyph *g = work.get();

  // The first L, R or AL code point sets the paragraph level: R or AL give 1, while L or none give
  // 0. The scan covers raw code points, including those inside embeddings.
  unsigned para_level = 0;
  for (size_t i = 0; i < len; i++) {
    vesk_bidi_type t = vesk_unicode_get_bidi_type(text[i]);
    if (t == VESK_BIDI_TYPE_L)
      break;
    if (t == VESK_BIDI_TYPE_R || t == VESK_BIDI_TYPE_AL) {
      para_level = 1;
      break;
    }
  }

  enum { joined_none, after_zwj, after_zwnj } join_state = joined_none;
  unsigned level = para_level, override_type = 0, depth = 0, overflow = 0;
  embedding stack[stack_size];
  bool has_rtl = false, have_previous = false;
  size_t kept = 0;
  // The next level of the wanted parity. For example, from level 0 LRE gives 2 and RLE gives 1;
  // from level 1 LRE gives 2 and RLE gives 3.
  auto push = [&](unsigned new_level, unsigned new_override) {
    if (new_level < max_level && depth < stack_size) {
      stack[depth++] = {(uint8_t) level, (uint8_t) override_type};
      level = new_level;
      override_type = new_override;
    } else {
      // Pushes that are refused are counted, so matching PDFs undo them first and leave the stack
      // in step.
      overflow++;
    }
  };

  for (size_t i = 0; i < len;) {
    uint32_t c = text[i];
    // ZWJ and ZWNJ are not kept. They set the right side of the glyph before them and, through
    // `join_state`, the left side of the next kept glyph.
    if (c == 0x200D || c == 0x200C) {
      if (have_previous) {
        unsigned at = g[kept - 1].attributes;
        g[kept - 1].attributes = (uint8_t) (c == 0x200D ? at | right_joined | right_explicit
                                                        : (at | right_explicit) & ~right_joined);
      }
      join_state = c == 0x200D ? after_zwj : after_zwnj;
      have_previous = false;
      i++;
      continue;
    }
    // Tag characters are skipped entirely.
    if (c >= 0xE0000 && c <= 0xE007F) {
      i++;
      continue;
    }
    glyph &cur = g[kept];
    // Takes a base and its combining marks, so `used` can exceed 1. `orig_pos` records the index
    // of the first code point.
    size_t used = vesk_unicode_aglomerate_comb(text + i, len - i, &cur);
    cur.orig_pos = i;
    i += used;
    vesk_bidi_type t = vesk_unicode_get_bidi_type(cur.base);
    bool keep = false;
    switch (t) {
    case VESK_BIDI_TYPE_LRE: push((level + 2) & ~1u, override_type); break;
    case VESK_BIDI_TYPE_LRO: push((level + 2) & ~1u, VESK_BIDI_TYPE_L + 1); break;
    case VESK_BIDI_TYPE_RLE:
      has_rtl = true;
      push((level + 1) | 1u, override_type);
      break;
    case VESK_BIDI_TYPE_RLO:
      has_rtl = true;
      push((level + 1) | 1u, VESK_BIDI_TYPE_R + 1);
      break;
    case VESK_BIDI_TYPE_PDF:
      if (overflow) {
        overflow--;
      } else if (depth) {
        depth--;
        level = stack[depth].level;
        override_type = stack[depth].override_type;
      }
      break;
    case VESK_BIDI_TYPE_BN: break;
    case VESK_BIDI_TYPE_R:
    case VESK_BIDI_TYPE_AL: has_rtl = true; [[fallthrough]];
    default: keep = true; break;
    }
    // A glyph that is not kept is destroyed, and its slot is reused because `kept` does not
    // advance.
    if (!keep) {
      vesk_unicode_destroy_glyph(&cur);
      continue;
    }
    if (join_state == after_zwj)
      cur.attributes |= left_joined | left_explicit;
    else if (join_state == after_zwnj)
      cur.attributes = (uint8_t) ((cur.attributes | left_explicit) & ~left_joined);
    join_state = joined_none;
    have_previous = true;
    cur.bidi_level = (uint8_t) level;
    // An override replaces the character's own type with L or R.
    cur.bidi_type = (uint8_t) (override_type ? override_type - 1 : (unsigned) t);
    kept++;
  }

  // Without R, AL, RLE or RLO every level becomes 0, so LRE and LRO nesting has no visible effect.
  if (!has_rtl) {
    for (size_t k = 0; k < kept; k++)
      g[k].bidi_level = 0;
  } else {
    auto direction = [](unsigned lvl) -> unsigned {
      return (lvl & 1) ? VESK_BIDI_TYPE_R : VESK_BIDI_TYPE_L;
    };
    // Level runs are maximal spans of kept glyphs that share one level.
    for (size_t s = 0; s < kept;) {
      size_t e = s;
      while (e < kept && g[e].bidi_level == g[s].bidi_level)
        e++;
      // The level of the single neighbouring glyph decides, not the
      // higher of the two levels.
      unsigned sos = direction(s ? g[s - 1].bidi_level : para_level);
      unsigned eos = direction(e < kept ? g[e].bidi_level : para_level);
      resolve_weak(g, s, e, sos);
      resolve_neutral(g, s, e, sos, eos);
      s = e;
    }
    resolve_implicit(g, kept);
  }

  size_t before = out.used;
  line_step(g, kept, p, start_width, out);
  return (vesk_ssize_t) (out.used - before);
}

}  // namespace

extern "C" {

vesk_ssize_t vesk_bidi_logical_to_visual(const uint32_t *logical, size_t logical_len,
                                         struct vesk_unicode_glyph **visual_out,
                                         vesk_bidi_width_fn getcharwidth, void *getcharwidth_arg,
                                         vesk_ssize_t max_width, size_t start_width,
                                         uint32_t contchar, struct vesk_term_pos *pos,
                                         int primitive_wrap)
{
  *visual_out = nullptr;
  // Three slots per code point plus six. `put` drops anything beyond this.
  size_t capacity = 3 * (logical_len + 2);
  auto *items = (glyph *) vesk_calloc(capacity, sizeof(glyph));
  if (!items)
    return -1;
  output out = {items, capacity, 0};
  params p = {getcharwidth, getcharwidth_arg, max_width, contchar, pos, logical_len, primitive_wrap};

  size_t start = 0;
  bool first = true;
  while (true) {
    size_t end = start;
    while (end < logical_len && logical[end] != '\n')
      end++;
    size_t from = out.used;
    // Only the first paragraph starts at `start_width`; the rest start at 0.
    if (paragraph(logical + start, end - start, p, first ? start_width : 0, out) < 0) {
      for (size_t k = 0; k < out.used; k++)
        vesk_unicode_destroy_glyph(&items[k]);
      vesk_free(items);
      return -1;
    }
    // Marks of direction have done their work: they show nothing.
    size_t to = from;
    // Compacts the paragraph's output in place, dropping bare LRM and RLM glyphs; marks that carry
    // combining characters stay.
    for (size_t k = from; k < out.used; k++) {
      bool mark = (items[k].base == 0x200E || items[k].base == 0x200F) && items[k].ncomb == 0;
      if (!mark)
        items[to++] = items[k];
    }
    out.used = to;
    first = false;
    if (end == logical_len)
      break;
    // Paragraphs split only at line feeds, and each split is output as one newline.
    out.put(code_glyph('\n'));
    start = end + 1;
  }
  *visual_out = items;
  return (vesk_ssize_t) out.used;
}

uint32_t vesk_unicode_mirror_code(uint32_t code)
{
  // A linear scan of the pair table up to its zero key. A code with no pair is returned unchanged.
  for (const vesk_unicode_bidi_pair *p = vesk_unicode_bidi_pairs; p->key; p++)
    if (p->key == code)
      return p->replace;
  return code;
}

uint32_t vesk_unicode_shape_code(uint32_t code, uint8_t attributes)
{
  // Only the Arabic block U+0600–U+06FF is shaped.
  if (code < 0x0600 || code > 0x06FF)
    return code;
  for (const vesk_unicode_arabic_shape *s = vesk_unicode_arabic_shapes; s->code; s++) {
    if (s->code != code)
      continue;
    bool left = attributes & left_joined, right = attributes & right_joined;
    // Joined on both sides gives medial, left only gives initial, right only gives final, and
    // neither gives isolated. A zero form falls back to the code itself.
    uint32_t form = left ? (right ? s->medial : s->initial) : (right ? s->final : s->isolated);
    return form ? form : code;
  }
  return code;
}

}  // extern "C"
