/* Environment variables with optional read and write hooks, kept in a
   context of 13 hash buckets. */
#ifndef VESK_ENV_H
#define VESK_ENV_H 1

#include <vesk/types.h>
#include <vesk/err.h>

VESK_BEGIN_DECLS

struct vesk_env_entry;
typedef const char *(*vesk_env_read_fn)(struct vesk_env_entry *var, const char *val);
typedef char *(*vesk_env_write_fn)(struct vesk_env_entry *var, const char *val);

struct vesk_env_entry {
  char *name;
  char *value;
  vesk_env_read_fn read_hook;
  vesk_env_write_fn write_hook;
  struct vesk_env_entry *next;
  struct vesk_env_entry **prevp;
  struct vesk_env_entry *sorted_next;
  int global;
};

#define VESK_ENV_HASHSIZE 13

struct vesk_context {
  struct vesk_env_entry *vars[VESK_ENV_HASHSIZE];
  struct vesk_context *prev;
};

extern VESK_EXPORT struct vesk_context *vesk_current_context;

/* Counts the changes to variables (each set, unset and hook change; never
   0): what was worked out from a variable's value holds while the count
   and vesk_current_context stand as they were then. */
extern VESK_EXPORT unsigned long long vesk_env_changes;

VESK_EXPORT const char *vesk_env_get(const char *name);
VESK_EXPORT int vesk_env_set(const char *name, const char *value);
VESK_EXPORT void vesk_env_unset(const char *name);
VESK_EXPORT int vesk_register_variable_hook(const char *name, vesk_env_read_fn read_hook,
                                            vesk_env_write_fn write_hook);
VESK_EXPORT int vesk_env_export(const char *name);
VESK_EXPORT struct vesk_env_entry *vesk_env_update_get_sorted(void);

VESK_END_DECLS

#endif
