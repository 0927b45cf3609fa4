/* Debug lines tagged with a class word; printed only when the variable
   "debug" names the class or "all". */
#ifndef VESK_DEBUG_H
#define VESK_DEBUG_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

VESK_EXPORT int vesk_debug_enabled(const char *condition);
VESK_EXPORT int vesk_strword(const char *list, const char *word);
VESK_EXPORT void vesk_real_dprintf(const char *file, int line, const char *condition,
                                   const char *fmt, ...) VESK_PRINTF(4, 5);

#define vesk_dprintf(condition, ...) vesk_real_dprintf(__FILE__, __LINE__, condition, __VA_ARGS__)

VESK_END_DECLS

#endif
