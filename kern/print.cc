// The libraries' printf engine. Arguments are collected into typed slots
// before anything is written, which is what makes numbered arguments ("%2$s")
// possible; output goes through one bounded writer that keeps counting past
// the bound so callers learn the full length.
#include <vesk/print.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <cstdarg>

namespace {

// Every value is stored widened to 64 bits, and the signed kinds are sign-extended.
enum slot_type : int {
  slot_int = 0,
  slot_long = 1,
  slot_longlong = 2,
  slot_uint = 3,
  slot_ulong = 4,
  slot_ulonglong = 5,
  slot_string = 6,
};

struct slot {
  int type;
  uint64_t value;
};

constexpr size_t inline_slots = 32;

// The first 32 slots live inline, and more come from the heap, freed by the destructor. Copying is
// disabled because a copy's slots would point into the other object's storage.
struct arg_list {
  size_t count = 0;
  slot *slots = inline_storage;
  slot inline_storage[inline_slots] = {};

  arg_list() = default;
  arg_list(const arg_list &) = delete;
  arg_list &operator=(const arg_list &) = delete;
  ~arg_list()
  {
    if (slots != inline_storage)
      vesk_free(slots);
  }
};

// These conversions take an argument. Any other is refused in check mode and takes no slot
// otherwise.
bool counts_a_slot(char c)
{
  switch (c) {
  case 'p': case 'x': case 'X': case 'u': case 'd': case 'c': case 'C': case 's':
    return true;
  default:
    return false;
  }
}

// One conversion as written in the format.
struct conversion {
  bool left = false;        // '-'
  bool zero_fill = false;   // width written with a leading 0
  uint32_t width = 0;
  bool has_precision = false;
  uint32_t precision = 0;
  int longs = 0;            // number of 'l'
  bool positional = false;
  uint32_t position = 0;    // 1-based argument number after "n$"
  char spec = 0;            // conversion character, 0 at the end of the text
};

uint32_t read_decimal(const char *&p)
{
  uint32_t v = 0;
  while (vesk_isdigit((unsigned char) *p))
    v = v * 10 + (uint32_t) (*p++ - '0');
  return v;
}

// Reads one conversion; `p` points just after the '%'. On return `p` points
// after the conversion character.
conversion read_conversion(const char *&p)
{
  conversion c;
  // The loop repeats after "n$", so "%2$-5s" reads the position and then the flags and width that
  // follow it.
  for (;;) {
    c.left = false;
    c.zero_fill = false;
    c.width = 0;
    c.has_precision = false;
    c.precision = 0;
    if (*p == '-') {
      c.left = true;
      p++;
    }
    // The '0' is noted before the width is read, so "%08x" zero-fills to width 8.
    if (*p == '0')
      c.zero_fill = true;
    if (vesk_isdigit((unsigned char) *p)) {
      uint32_t w = read_decimal(p);
      if (*p == '$') {
        c.positional = true;
        c.position = w;
        c.zero_fill = false;
        p++;
        continue;  // flags, width and precision are read afresh
      }
      c.width = w;
    }
    break;
  }
  if (*p == '.') {
    p++;
    c.has_precision = true;
    c.precision = read_decimal(p);
  }
  // At most two 'l' are read; a third becomes the conversion character.
  while (c.longs < 2 && *p == 'l') {
    c.longs++;
    p++;
  }
  // At the end of the text spec is 0 and p stays on the terminator, so the callers' loops end.
  c.spec = *p;
  if (*p)
    p++;
  return c;
}

int slot_type_for(const conversion &c)
{
  switch (c.spec) {
  case 'd':
    return c.longs == 0 ? slot_int : c.longs == 1 ? slot_long : slot_longlong;
  case 'u': case 'x': case 'X':
    return c.longs == 0 ? slot_uint : c.longs == 1 ? slot_ulong : slot_ulonglong;
  case 'p':
    return slot_ulonglong;
  case 's':
    return slot_string;
  default:
    // 'c', 'C' and unknown characters take an int.
    return slot_int;
  }
}

// Calls f(conversion, place) for each conversion of `fmt` in order, the
// place being the argument it takes (0-based); stops early when f returns
// false, and then returns false.
template <class F> bool each_conversion(const char *fmt, F f)
{
  // Unnumbered conversions take successive places whatever numbered ones come between. "%2$s %d"
  // puts both at place 1. "%0$" yields the largest size_t, which lies past any count and is
  // skipped.
  size_t next = 0;
  for (const char *p = fmt; *p;) {
    if (*p++ != '%')
      continue;
    if (*p == '%') {
      p++;
      continue;
    }
    conversion c = read_conversion(p);
    size_t n = next++;
    if (c.positional)
      n = (size_t) c.position - 1;
    if (!f(c, n))
      return false;
  }
  return true;
}

// Sets the slot types of the conversions of `fmt` (args.count slots).
void set_types(const char *fmt, arg_list &args)
{
  // A place at or beyond the count gets no type.
  each_conversion(fmt, [&](const conversion &c, size_t n) {
    if (n < args.count)
      args.slots[n].type = slot_type_for(c);
    return true;
  });
}

// The common case in one pass over the format, counting and typing
// together: false when a conversion's place is past the inline storage,
// and the full passes then run. Places past the count are typed too; only
// the first `count` are used.
bool quick_slots(const char *fmt, arg_list &args)
{
  // count is the number of conversions, not the highest place. With "%3$d" the count is 1, so only
  // place 0 is fetched, and that conversion, at place 2, prints nothing.
  size_t count = 0;
  bool fits = each_conversion(fmt, [&](const conversion &c, size_t n) {
    if (counts_a_slot(c.spec))
      count++;
    if (n >= inline_slots)
      return false;
    args.slots[n].type = slot_type_for(c);
    return true;
  });
  args.count = count;
  return fits;
}

// Counts the slots and sets their types. In check mode numbered arguments and
// unknown conversions are refused.
int parse_slots(const char *fmt, arg_list &args, bool check)
{
  // Check mode always takes the full passes, which refuse numbered and unknown conversions.
  if (!check && quick_slots(fmt, args))
    return vesk_err_success;
  size_t count = 0;
  int refused = vesk_err_success;
  each_conversion(fmt, [&](const conversion &c, size_t) {
    if (check && c.positional)
      refused = vesk_error(vesk_err_invalid_arg, "positional arguments are not supported");
    else if (check && !counts_a_slot(c.spec))
      refused = vesk_error(vesk_err_invalid_arg, "unexpected format");
    else if (counts_a_slot(c.spec))
      count++;
    return refused == vesk_err_success;
  });
  if (refused)
    return refused;

  args.count = count;
  // When the allocation fails outside check mode, the error is cleared and only the first 32
  // places are used; later conversions print nothing.
  if (count > inline_slots) {
    auto *s = static_cast<slot *>(vesk_calloc(count, sizeof(slot)));
    if (!s) {
      if (check)
        return vesk_errno;
      vesk_errno = vesk_err_success;
      args.count = inline_slots;
    } else {
      args.slots = s;
    }
  }

  set_types(fmt, args);
  return vesk_err_success;
}

// Values are read in place order, and each slot's type decides how va_arg reads the next argument.
// Places no conversion typed stay int, because inline storage and calloc start zeroed.
void fetch_values(arg_list &args, va_list ap)
{
  for (size_t i = 0; i < args.count; i++) {
    slot &s = args.slots[i];
    switch (s.type) {
    case slot_int:
      s.value = (uint64_t) (int64_t) va_arg(ap, int);
      break;
    case slot_uint:
      s.value = va_arg(ap, unsigned int);
      break;
    case slot_string:
      s.value = (uint64_t) (uintptr_t) va_arg(ap, const char *);
      break;
    default:
      s.value = va_arg(ap, unsigned long long);
      break;
    }
  }
}

// Stores at most bound characters but counts all of them, so the count is the full length.
class writer {
public:
  writer(char *buf, size_t bound) : buf_(buf), bound_(bound) {}
  void put(char c)
  {
    if (count_ < bound_)
      buf_[count_] = c;
    count_++;
  }
  void put(const char *s, size_t n)
  {
    if (count_ < bound_) {
      size_t room = bound_ - count_;
      vesk_memcpy(buf_ + count_, s, n < room ? n : room);
    }
    count_ += n;
  }
  void fill(char c, size_t n)
  {
    for (size_t i = 0; i < n; i++)
      put(c);
  }
  void finish()
  {
    // The buffer needs bound+1 bytes, since the terminator goes at the smaller of count and bound.
    if (buf_)
      buf_[count_ < bound_ ? count_ : bound_] = '\0';
  }
  size_t count() const { return count_; }

private:
  char *buf_;
  size_t bound_;
  size_t count_ = 0;
};

void put_padded(writer &w, const conversion &c, const char *text, size_t len)
{
  // Width pads every kind that goes through here; precision only shortens strings.
  size_t pad = c.width > len ? c.width - len : 0;
  char f = c.zero_fill ? '0' : ' ';
  if (!c.left)
    w.fill(f, pad);
  w.put(text, len);
  if (c.left)
    w.fill(f, pad);
}

// out must hold 21 characters: up to 20 decimal digits of a 64-bit value plus '-'.
size_t number_text(char *out, uint64_t v, unsigned base, bool upper, bool negative)
{
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = digits[v % base];
    v /= base;
  } while (v);
  size_t len = 0;
  if (negative)
    out[len++] = '-';
  while (n)
    out[len++] = tmp[--n];
  return len;
}

void put_utf8(writer &w, uint64_t cp)
{
  if (cp <= 0x7f) {
    w.put((char) cp);
  } else if (cp <= 0x7ff) {
    w.put((char) (0xc0 | (cp >> 6)));
    w.put((char) (0x80 | (cp & 0x3f)));
  } else if (cp <= 0xffff) {
    w.put((char) (0xe0 | (cp >> 12)));
    w.put((char) (0x80 | ((cp >> 6) & 0x3f)));
    w.put((char) (0x80 | (cp & 0x3f)));
  } else if (cp <= 0x10ffff) {
    w.put((char) (0xf0 | (cp >> 18)));
    w.put((char) (0x80 | ((cp >> 12) & 0x3f)));
    w.put((char) (0x80 | ((cp >> 6) & 0x3f)));
    w.put((char) (0x80 | (cp & 0x3f)));
  } else {
    w.put('?');
  }
}

size_t format(char *buf, size_t bound, const char *fmt, const arg_list &args)
{
  writer w(buf, bound);
  size_t next = 0;
  for (const char *p = fmt; *p;) {
    if (*p != '%') {
      // The text up to the next conversion in one piece.
      const char *q = p + 1;
      while (*q && *q != '%')
        q++;
      w.put(p, (size_t) (q - p));
      p = q;
      continue;
    }
    p++;
    if (*p == '%') {
      w.put('%');
      p++;
      continue;
    }
    conversion c = read_conversion(p);
    // A '%' at the end of the text ends the output.
    if (!c.spec)
      break;
    size_t n = next++;
    if (c.positional)
      n = (size_t) c.position - 1;
    // Conversions whose place was not collected print nothing.
    if (n >= args.count)
      continue;
    const slot &s = args.slots[n];
    char text[24];
    switch (c.spec) {
    case 'd': {
      int64_t v = (int64_t) s.value;
      bool neg = v < 0;
      // Negating as unsigned also gives the magnitude of the most negative value: 0 - 2^63 wraps
      // to 2^63.
      uint64_t mag = neg ? 0 - (uint64_t) v : (uint64_t) v;
      put_padded(w, c, text, number_text(text, mag, 10, false, neg));
      break;
    }
    case 'u':
      put_padded(w, c, text, number_text(text, s.value, 10, false, false));
      break;
    case 'x':
    case 'X':
      put_padded(w, c, text, number_text(text, s.value, 16, c.spec == 'X', false));
      break;
    case 'p':
      // The "0x" is outside the padding, so a width pads only the digits.
      w.put("0x", 2);
      put_padded(w, c, text, number_text(text, s.value, 16, false, false));
      break;
    case 'c':
      // Writes the low byte and ignores the width.
      w.put((char) (s.value & 0xff));
      break;
    case 'C':
      // Encodes a code point as UTF-8: 0xe9 becomes the bytes c3 a9. Anything past 0x10ffff prints
      // '?'.
      put_utf8(w, s.value);
      break;
    case 's': {
      const char *str = (const char *) (uintptr_t) s.value;
      if (!str)
        str = "(null)";
      size_t len = 0;
      // With a precision, no more than that many characters are read from the string.
      while (str[len] && (!c.has_precision || len < c.precision))
        len++;
      put_padded(w, c, str, len);
      break;
    }
    default:
      // An unknown conversion character is written as it stands, and its slot is consumed.
      w.put(c.spec);
      break;
    }
  }
  w.finish();
  return w.count();
}

// Collects the types and values of the arguments of `fmt`.
void collect(const char *fmt, va_list ap, arg_list &args)
{
  // The result is ignored: outside check mode the only failure, allocation, is already handled
  // inside.
  parse_slots(fmt, args, false);
  va_list copy;
  // Fetching reads a copy, so the caller's ap is not advanced.
  va_copy(copy, ap);
  fetch_values(args, copy);
  va_end(copy);
}

// One buffer shared by every vesk_vprintf call.
char static_buffer[256];

}  // namespace

extern "C" {

int vesk_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
  if (size == 0)
    return 0;
  arg_list args;
  collect(fmt, ap, args);
  // At most size-1 characters and the terminator are written. The return is the length stored,
  // capped at size-1, so truncation cannot be told from the result.
  size_t full = format(buf, size - 1, fmt, args);
  return (int) (full < size - 1 ? full : size - 1);
}

int vesk_snprintf(char *buf, size_t size, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int r = vesk_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return r;
}

int vesk_vprintf(const char *fmt, va_list ap)
{
  arg_list args;
  collect(fmt, ap, args);
  size_t full = format(static_buffer, sizeof static_buffer - 1, fmt, args);
  // Output of up to 255 characters goes straight out. Longer output is formatted again into a
  // buffer of exactly full+1 bytes.
  if (full <= sizeof static_buffer - 1) {
    vesk_xputs(static_buffer);
    return (int) full;
  }
  char *big = static_cast<char *>(vesk_malloc(full + 1));
  if (!big) {
    vesk_errno = vesk_err_success;
    // When that allocation fails, the cut text ends in "..." at offsets 252 to 254.
    vesk_memcpy(static_buffer + 252, "...", 3);
    static_buffer[255] = '\0';
    vesk_xputs(static_buffer);
    return (int) full;
  }
  // A bound of full leaves the terminator at index full, the last byte of the full+1 allocated.
  format(big, full, fmt, args);
  vesk_xputs(big);
  vesk_free(big);
  return (int) full;
}

int vesk_printf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int r = vesk_vprintf(fmt, ap);
  va_end(ap);
  return r;
}

int vesk_printf_(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int r = vesk_vprintf(fmt, ap);
  va_end(ap);
  return r;
}

int vesk_puts_(const char *text)
{
  vesk_xputs(text);
  vesk_xputs("\n");
  return 1;
}

char *vesk_xvasprintf(const char *fmt, va_list ap)
{
  arg_list args;
  collect(fmt, ap, args);
  // Starts with 256 bytes; a longer result is formatted again into exactly full+1 bytes, so the
  // loop runs at most twice. Returns null if an allocation fails.
  size_t size = 256;
  for (;;) {
    char *buf = static_cast<char *>(vesk_malloc(size));
    if (!buf)
      return nullptr;
    size_t full = format(buf, size - 1, fmt, args);
    if (full <= size - 1)
      return buf;
    vesk_free(buf);
    size = full + 1;
  }
}

char *vesk_xasprintf(const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  char *r = vesk_xvasprintf(fmt, ap);
  va_end(ap);
  return r;
}

// fmt passes when its slot types are a prefix of expected's. "%d" against "%d %s" passes; "%s"
// against "%d" fails.
int vesk_printf_fmt_check(const char *fmt, const char *expected)
{
  if (!fmt || !expected)
    return vesk_error(vesk_err_invalid_arg, "invalid format");
  arg_list want;
  int err = parse_slots(expected, want, true);
  if (err)
    return err;
  arg_list got;
  err = parse_slots(fmt, got, true);
  if (err)
    return err;
  if (got.count > want.count)
    return vesk_error(vesk_err_invalid_arg, "too many arguments");
  // 'u' and 'x' both give an unsigned slot, so they match each other, while 'd' and 'u' do not.
  for (size_t i = 0; i < got.count; i++)
    if (got.slots[i].type != want.slots[i].type)
      return vesk_error(vesk_err_invalid_arg, "arguments types do not match");
  return vesk_err_success;
}

}
