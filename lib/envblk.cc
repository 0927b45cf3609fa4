// The environment block editor. The block never changes size: setting and
// deleting move text inside it and adjust the '#' filler at its end. A
// backslash in the block makes the following byte literal, so an escaped
// line feed does not end a line.
#include <vesk/envblk.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include <cstring>

namespace {

constexpr size_t signature_len = sizeof VESK_ENVBLK_SIGNATURE - 1;

// Position just after the next unescaped line feed at or after pos, or the
// block end when there is none.
size_t next_line(const vesk_envblk *e, size_t pos)
{
  while (pos < e->size) {
    if (e->buf[pos] == '\\') {
      pos += 2;
      continue;
    }
    if (e->buf[pos++] == '\n')
      return pos;
  }
  return e->size;
}

// Position of the unescaped line feed that ends the text starting at pos,
// or the block end when there is none.
size_t line_end(const vesk_envblk *e, size_t pos)
{
  while (pos < e->size) {
    if (e->buf[pos] == '\\')
      pos += 2;
    else if (e->buf[pos] == '\n')
      return pos;
    else
      pos++;
  }
  return e->size;
}

bool starts_entry(const vesk_envblk *e, size_t line, const char *name, size_t name_len)
{
  return std::memcmp(e->buf + line, name, name_len) == 0 && e->buf[line + name_len] == '=';
}

size_t encoded_length(const char *value)
{
  size_t n = 0;
  for (const char *p = value; *p; p++)
    n += (*p == '\\' || *p == '\n') ? 2 : 1;
  return n;
}

void write_escaped(char *out, const char *value)
{
  for (const char *p = value; *p; p++) {
    if (*p == '\\' || *p == '\n')
      *out++ = '\\';
    *out++ = *p;
  }
}

}  // namespace

extern "C" {

vesk_envblk_t vesk_envblk_open(char *buf, size_t size)
{
  if (size < signature_len + 1 || std::memcmp(buf, VESK_ENVBLK_SIGNATURE, signature_len) != 0) {
    vesk_error(vesk_err_wrong_type, "invalid environment block");
    return nullptr;
  }
  auto *e = (vesk_envblk *) vesk_malloc(sizeof(vesk_envblk));
  if (!e)
    return nullptr;
  e->buf = buf;
  e->size = size;
  return e;
}

void vesk_envblk_close(vesk_envblk_t e)
{
  if (!e)
    return;
  vesk_free(e->buf);
  vesk_free(e);
}

int vesk_envblk_set(vesk_envblk_t e, const char *name, const char *value)
{
  // The name is stored as given: with '=' or a line feed in it the line
  // would read back as another entry (or as two lines).
  if (std::strpbrk(name, "=\n")) {
    vesk_error(vesk_err_invalid_arg, "invalid environment variable name `%s'", name);
    return 0;
  }
  size_t name_len = std::strlen(name);
  size_t new_len = encoded_length(value);

  size_t free_start = e->size;
  while (free_start > signature_len && e->buf[free_start - 1] == '#')
    free_start--;
  if (e->buf[free_start - 1] != '\n')
    return 0;
  size_t free_space = e->size - free_start;

  for (size_t line = signature_len; line + name_len + 1 < free_start; line = next_line(e, line)) {
    if (!starts_entry(e, line, name, name_len))
      continue;
    size_t value_start = line + name_len + 1;
    size_t nl = line_end(e, value_start);
    if (nl >= e->size)
      return 0;
    size_t old_len = nl - value_start;
    if (new_len > old_len && new_len - old_len > free_space)
      return 0;
    if (new_len < old_len) {
      size_t diff = old_len - new_len;
      std::memmove(e->buf + value_start + new_len, e->buf + nl, e->size - nl);
      std::memset(e->buf + e->size - diff, '#', diff);
    } else if (new_len > old_len) {
      size_t diff = new_len - old_len;
      std::memmove(e->buf + nl + diff, e->buf + nl, e->size - nl - diff);
    }
    write_escaped(e->buf + value_start, value);
    e->buf[value_start + new_len] = '\n';
    return 1;
  }

  if (free_space < name_len + new_len + 2)
    return 0;
  char *out = e->buf + free_start;
  std::memcpy(out, name, name_len);
  out[name_len] = '=';
  write_escaped(out + name_len + 1, value);
  out[name_len + 1 + new_len] = '\n';
  return 1;
}

void vesk_envblk_delete(vesk_envblk_t e, const char *name)
{
  size_t name_len = std::strlen(name);
  for (size_t line = signature_len; line + name_len + 1 < e->size; line = next_line(e, line)) {
    if (!starts_entry(e, line, name, name_len))
      continue;
    size_t nl = line_end(e, line);
    if (nl >= e->size)
      return;
    size_t len = nl + 1 - line;
    std::memmove(e->buf + line, e->buf + nl + 1, e->size - nl - 1);
    std::memset(e->buf + e->size - len, '#', len);
    return;
  }
}

void vesk_envblk_iterate(vesk_envblk_t e, void *hook_data,
                         int (*hook)(const char *name, const char *value, void *hook_data))
{
  for (size_t line = signature_len; line < e->size;) {
    if (e->buf[line] == '#') {
      line = next_line(e, line);
      continue;
    }
    const char *eq = (const char *) std::memchr(e->buf + line, '=', e->size - line);
    if (!eq)
      return;
    size_t name_len = (size_t) (eq - (e->buf + line));
    size_t value_start = line + name_len + 1;
    size_t nl = line_end(e, value_start);
    if (nl >= e->size)
      return;

    char *text = (char *) vesk_malloc(name_len + 1 + (nl - value_start) + 1);
    if (!text)
      return;
    std::memcpy(text, e->buf + line, name_len);
    text[name_len] = '\0';
    char *value = text + name_len + 1, *out = value;
    for (size_t p = value_start; p < nl; p++) {
      if (e->buf[p] == '\\' && p + 1 < nl)
        p++;
      *out++ = e->buf[p];
    }
    *out = '\0';
    int stop = hook(text, value, hook_data);
    vesk_free(text);
    if (stop)
      return;
    line = nl + 1;
  }
}

}
