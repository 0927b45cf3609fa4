/* Debug lines tagged with a class word; printed only when the variable
   "debug" names the class or "all". */
#ifndef VESK_DEBUG_H
#define VESK_DEBUG_H 1

#include <vesk/types.h>
#include <vesk/env.h>

VESK_BEGIN_DECLS

VESK_EXPORT int vesk_debug_enabled(const char *condition);
VESK_EXPORT int vesk_strword(const char *list, const char *word);
VESK_EXPORT void vesk_real_dprintf(const char *file, int line, const char *condition,
                                   const char *fmt, ...) VESK_PRINTF(4, 5);

#define vesk_dprintf(condition, ...) vesk_real_dprintf(__FILE__, __LINE__, condition, __VA_ARGS__)

/* A debug class that a hot path (a line per block or per link followed)
   tests at the cost of a compare while the variables stand as they were:
   whether "debug" names it is worked out again only after a variable
   changed (vesk_env_changes) or the context did.

     static struct vesk_debug_class fat_debug = {"fat", 0, 0, 0};
     vesk_dprintf_class(&fat_debug, "next cluster %u\n", next);
*/
struct vesk_debug_class {
  const char *name;
  unsigned long long changes; /* vesk_env_changes when worked out; 0: never */
  const struct vesk_context *context;
  int on;
};

VESK_EXPORT int vesk_debug_class_refresh(struct vesk_debug_class *c);

static inline int vesk_debug_class_on(struct vesk_debug_class *c)
{
  if (c->changes == vesk_env_changes && c->context == vesk_current_context)
    return c->on;
  return vesk_debug_class_refresh(c);
}

#define vesk_dprintf_class(c, ...)                                        \
  do {                                                                    \
    if (vesk_debug_class_on(c))                                           \
      vesk_real_dprintf(__FILE__, __LINE__, (c)->name, __VA_ARGS__);      \
  } while (0)

VESK_END_DECLS

#endif
