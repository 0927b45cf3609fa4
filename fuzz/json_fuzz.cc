// The JSON text comes from a volume header. Parsing and every getter must
// stay inside the token array and inside the text (the text is copied into
// a buffer of exactly the input's size, without a terminator), and every
// walk must end.
#include <vesk/err.h>
#include <vesk/json.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void walk(const vesk_json *j, int depth)
{
  if (depth > 64)
    return;
  vesk_json_type_t kind;
  size_t size = 0;
  (void) vesk_json_gettype(&kind, j);
  if (vesk_json_getsize(&size, j))
    return;
  const char *s;
  uint64_t u;
  int64_t i;
  (void) vesk_json_getstring(&s, j, nullptr);
  (void) vesk_json_getuint64(&u, j, nullptr);
  (void) vesk_json_getint64(&i, j, nullptr);
  // Members looked up by the names the volume reader asks for.
  static const char *names[] = {"keyslots", "type", "offset", "size", "0", "a"};
  for (const char *n : names) {
    vesk_json v;
    if (vesk_json_getvalue(&v, j, n) == 0)
      walk(&v, depth + 1);
  }
  for (size_t n = 0; n < size && n < 256; n++) {
    vesk_json c;
    if (vesk_json_getchild(&c, j, n) == 0)
      walk(&c, depth + 1);
  }
  vesk_json c;
  (void) vesk_json_getchild(&c, j, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::vector<char> text(data, data + size);
  vesk_json *json = nullptr;
  if (vesk_json_parse(&json, text.data(), text.size()) == 0) {
    walk(json, 0);
    vesk_json_free(json);
  }
  vesk_errno = vesk_err_success;
  return 0;
}
