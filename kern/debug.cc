// Debug lines, switched per class by the variable "debug".
#include <vesk/debug.h>
#include <vesk/env.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <cstdarg>

#include "message_scope.h"

namespace {
bool is_separator(int c)
{
  return vesk_isspace(c) || c == ',' || c == ';' || c == '|' || c == '&';
}
}  // namespace

extern "C" {

int vesk_strword(const char *list, const char *word)
{
  const char *p = list;
  while (*p && is_separator((unsigned char) *p))
    p++;
  while (*p) {
    const char *w = word;
    while (*p && !is_separator((unsigned char) *p) && *w == *p)
      p++, w++;
    bool list_word_ended = !*p || is_separator((unsigned char) *p);
    bool word_ended = !*w || is_separator((unsigned char) *w);
    if (list_word_ended && word_ended)
      return 1;
    while (*p && !is_separator((unsigned char) *p))
      p++;
    while (*p && is_separator((unsigned char) *p))
      p++;
  }
  return 0;
}

int vesk_debug_enabled(const char *condition)
{
  // Drivers ask on their hot paths (every mount, every debug line), and
  // "debug" is mostly unset: that answer is kept while the variables and
  // the context stay as they were.
  static unsigned long long unset_at;
  static const struct vesk_context *unset_in;
  if (unset_at == vesk_env_changes && unset_in == vesk_current_context)
    return 0;
  const char *debug = vesk_env_get("debug");
  if (!debug) {
    unset_at = vesk_env_changes;
    unset_in = vesk_current_context;
    return 0;
  }
  return vesk_strword(debug, "all") || vesk_strword(debug, condition);
}

int vesk_debug_class_refresh(struct vesk_debug_class *c)
{
  c->on = vesk_debug_enabled(c->name);
  c->changes = vesk_env_changes;
  c->context = vesk_current_context;
  return c->on;
}

void vesk_real_dprintf(const char *file, int line, const char *condition, const char *fmt, ...)
{
  if (!vesk_debug_enabled(condition))
    return;
  // A debug line explains; it is no part of what a command produces.
  vesk_message_scope talk;
  vesk_printf("%s:%d: ", file, line);
  va_list ap;
  va_start(ap, fmt);
  vesk_vprintf(fmt, ap);
  va_end(ap);
  vesk_refresh();
}

}
