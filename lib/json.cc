// JSON reader: a two-pass tokenizer (count, then fill) and getters that walk
// the token array. The tokenizer is lenient in the usual way of small
// embedded readers: bare words are values, and keys need no quotes (member
// lookup only ever matches quoted keys, though).
#include <vesk/err.h>
#include <vesk/json.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include <climits>

namespace {

constexpr int err_nomem = -1;  // out of tokens
constexpr int err_inval = -2;  // a character that does not belong there
constexpr int err_part = -3;   // the text ends inside a value

struct tokenizer {
  const char *js;
  size_t len;
  size_t pos = 0;
  size_t next = 0;  // next free token
  int super = -1;   // token the next value belongs to
  vesk_json_token *tokens = nullptr;
  size_t ntokens = 0;

  bool at_end() const { return pos >= len || js[pos] == '\0'; }

  vesk_json_token *alloc()
  {
    if (next >= ntokens)
      return nullptr;
    vesk_json_token *t = &tokens[next++];
    t->type = VESK_JSMN_UNDEFINED;
    t->start = t->end = -1;
    t->size = 0;
    return t;
  }

  void grow_parent()
  {
    if (tokens && super != -1)
      tokens[super].size++;
  }

  int primitive()
  {
    size_t start = pos;
    for (; !at_end(); pos++) {
      char c = js[pos];
      if (c == '\t' || c == '\r' || c == '\n' || c == ' ' || c == ',' || c == ':' || c == ']'
          || c == '}')
        break;
      if ((unsigned char) c < 32 || (unsigned char) c >= 127) {
        pos = start;
        return err_inval;
      }
    }
    if (tokens) {
      vesk_json_token *t = alloc();
      if (!t) {
        pos = start;
        return err_nomem;
      }
      *t = {VESK_JSMN_PRIMITIVE, (int) start, (int) pos, 0};
      grow_parent();
    } else {
      next++;
    }
    pos--;  // the main loop steps past the delimiter again
    return 0;
  }

  int string()
  {
    size_t start = pos;
    pos++;
    for (; !at_end(); pos++) {
      char c = js[pos];
      if (c == '"') {
        if (tokens) {
          vesk_json_token *t = alloc();
          if (!t) {
            pos = start;
            return err_nomem;
          }
          *t = {VESK_JSMN_STRING, (int) start + 1, (int) pos, 0};
          grow_parent();
        } else {
          next++;
        }
        return 0;
      }
      if (c == '\\' && pos + 1 < len) {
        pos++;
        switch (js[pos]) {
          case '"': case '/': case '\\': case 'b': case 'f': case 'r': case 'n': case 't':
            break;
          case 'u':
            pos++;
            for (int i = 0; i < 4 && !at_end(); i++, pos++)
              if (!vesk_isxdigit((unsigned char) js[pos])) {
                pos = start;
                return err_inval;
              }
            pos--;
            break;
          default:
            pos = start;
            return err_inval;
        }
      }
    }
    pos = start;
    return err_part;
  }

  // Number of tokens, or a negative error.
  int run()
  {
    for (; !at_end(); pos++) {
      char c = js[pos];
      switch (c) {
        case '{':
        case '[': {
          if (!tokens) {
            next++;
            break;
          }
          vesk_json_token *t = alloc();
          if (!t)
            return err_nomem;
          grow_parent();
          t->type = c == '{' ? VESK_JSMN_OBJECT : VESK_JSMN_ARRAY;
          t->start = (int) pos;
          super = (int) next - 1;
          break;
        }
        case '}':
        case ']': {
          if (!tokens)
            break;
          int type = c == '}' ? VESK_JSMN_OBJECT : VESK_JSMN_ARRAY;
          long i = (long) next - 1;
          for (; i >= 0; i--) {
            vesk_json_token *t = &tokens[i];
            if (t->start != -1 && t->end == -1) {
              if (t->type != type)
                return err_inval;
              super = -1;
              t->end = (int) pos + 1;
              break;
            }
          }
          if (i == -1)
            return err_inval;
          for (; i >= 0; i--)
            if (tokens[i].start != -1 && tokens[i].end == -1) {
              super = (int) i;
              break;
            }
          break;
        }
        case '"': {
          int r = string();
          if (r < 0)
            return r;
          break;
        }
        case '\t': case '\r': case '\n': case ' ':
          break;
        case ':':
          super = (int) next - 1;
          break;
        case ',':
          if (tokens && super != -1 && tokens[super].type != VESK_JSMN_ARRAY
              && tokens[super].type != VESK_JSMN_OBJECT)
            for (long i = (long) next - 1; i >= 0; i--)
              if ((tokens[i].type == VESK_JSMN_ARRAY || tokens[i].type == VESK_JSMN_OBJECT)
                  && tokens[i].start != -1 && tokens[i].end == -1) {
                super = (int) i;
                break;
              }
          break;
        default: {
          int r = primitive();
          if (r < 0)
            return r;
          break;
        }
      }
    }
    if (tokens)
      for (size_t i = 0; i < next; i++)
        if (tokens[i].start != -1 && tokens[i].end == -1)
          return err_part;
    return next > INT_MAX ? err_nomem : (int) next;
  }
};

const vesk_json_token &token(const vesk_json *j)
{
  return j->tokens[j->idx];
}

// Terminates the handle's value in place and hands out its text. The kind
// is checked first, so asking an object for a string leaves the byte after
// it alone. A value that runs up to the end of the given length (a bare
// word with no byte after it) cannot be terminated inside the caller's
// buffer: refused.
int value_text(const char **out, const vesk_json *j, bool string_only)
{
  const vesk_json_token &t = token(j);
  if (t.type != VESK_JSMN_STRING && (string_only || t.type != VESK_JSMN_PRIMITIVE))
    return vesk_err_invalid_arg;
  if (t.start < 0 || t.end < t.start || (size_t) t.end >= j->length)
    return vesk_err_invalid_arg;
  j->string[t.end] = '\0';
  *out = j->string + t.start;
  return 0;
}

// The handle itself, or the value of its member `key`.
int select(vesk_json *out, const vesk_json *parent, const char *key)
{
  if (!key) {
    *out = *parent;
    return 0;
  }
  return vesk_json_getvalue(out, parent, key);
}

}  // namespace

extern "C" {

int vesk_json_parse(vesk_json **out, char *text, size_t length)
{
  if (!text || length > INT_MAX)
    return vesk_err_invalid_arg;
  vesk_unique_ptr<vesk_json> json(static_cast<vesk_json *>(vesk_zalloc(sizeof(vesk_json))));
  if (!json)
    return vesk_err_nomem;
  tokenizer counter{text, length};
  int count = counter.run();
  if (count <= 0)
    return vesk_err_invalid_arg;
  vesk_unique_ptr<vesk_json_token> tokens(
      static_cast<vesk_json_token *>(vesk_calloc((size_t) count, sizeof(vesk_json_token))));
  if (!tokens)
    return vesk_err_nomem;
  tokenizer filler{text, length};
  filler.tokens = tokens.get();
  filler.ntokens = (size_t) count;
  int filled = filler.run();
  if (filled <= 0)
    return vesk_err_invalid_arg;
  json->tokens = tokens.release();
  json->string = text;
  json->idx = 0;
  json->count = (size_t) filled;
  json->length = length;
  *out = json.release();
  return 0;
}

void vesk_json_free(vesk_json *json)
{
  if (!json)
    return;
  vesk_free(json->tokens);
  vesk_free(json);
}

int vesk_json_getsize(size_t *size, const vesk_json *json)
{
  int s = token(json).size;
  if (s < 0)
    return vesk_err_range;
  *size = (size_t) s;
  return 0;
}

int vesk_json_gettype(vesk_json_type_t *type, const vesk_json *json)
{
  switch (token(json).type) {
    case VESK_JSMN_OBJECT: *type = VESK_JSON_OBJECT; return 0;
    case VESK_JSMN_ARRAY: *type = VESK_JSON_ARRAY; return 0;
    case VESK_JSMN_STRING: *type = VESK_JSON_STRING; return 0;
    case VESK_JSMN_PRIMITIVE: *type = VESK_JSON_VALUE; return 0;
    default: return vesk_err_invalid_arg;
  }
}

int vesk_json_getchild(vesk_json *out, const vesk_json *parent, size_t n)
{
  const vesk_json_token &p = token(parent);
  if (p.size < 0 || n >= (size_t) p.size)
    return vesk_err_range;
  // Every token in front of the wanted child is skipped together with the
  // tokens that hang below it: each visited token adds its own children
  // to the count still to skip.
  size_t skip = n;
  size_t i = parent->idx + 1;
  while (skip > 0) {
    if (i >= parent->count)
      return vesk_err_range;
    int s = parent->tokens[i].size;
    skip += s > 0 ? (size_t) s : 0;
    skip--;
    i++;
  }
  if (i >= parent->count)
    return vesk_err_range;
  *out = *parent;
  out->idx = i;
  return 0;
}

int vesk_json_getvalue(vesk_json *out, const vesk_json *parent, const char *key)
{
  if (token(parent).type != VESK_JSMN_OBJECT)
    return vesk_err_invalid_arg;
  size_t size;
  if (vesk_json_getsize(&size, parent))
    return vesk_err_invalid_arg;
  for (size_t i = 0; i < size; i++) {
    vesk_json child;
    if (vesk_json_getchild(&child, parent, i))
      return vesk_err_invalid_arg;
    const char *name;
    if (value_text(&name, &child, true))
      continue;
    if (vesk_strcmp(name, key) == 0)
      return vesk_json_getchild(out, &child, 0);
  }
  return vesk_err_not_found;
}

int vesk_json_getstring(const char **out, const vesk_json *parent, const char *key)
{
  vesk_json value;
  int err = select(&value, parent, key);
  if (err)
    return err;
  return value_text(out, &value, true);
}

int vesk_json_getuint64(uint64_t *out, const vesk_json *parent, const char *key)
{
  vesk_json value;
  int err = select(&value, parent, key);
  if (err)
    return err;
  const char *text;
  if ((err = value_text(&text, &value, false)))
    return err;
  const char *end;
  vesk_errno = vesk_err_success;
  *out = vesk_strtoul(text, &end, 10);
  if (vesk_errno != vesk_err_success || *end != '\0')
    return vesk_err_not_number;
  return 0;
}

int vesk_json_getint64(int64_t *out, const vesk_json *parent, const char *key)
{
  vesk_json value;
  int err = select(&value, parent, key);
  if (err)
    return err;
  const char *text;
  if ((err = value_text(&text, &value, false)))
    return err;
  const char *end;
  vesk_errno = vesk_err_success;
  *out = vesk_strtol(text, &end, 10);
  if (vesk_errno != vesk_err_success || *end != '\0')
    return vesk_err_not_number;
  return 0;
}

}  // extern "C"
