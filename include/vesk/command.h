/* Command registry. Modules offer commands by name; several commands may
   share a name and the one with the highest priority is the active one. The
   list is kept sorted by name, then by descending priority, newest first
   among equal priorities, so the first command of each name is active. */
#ifndef VESK_COMMAND_H
#define VESK_COMMAND_H 1

#include <vesk/types.h>
#include <vesk/err.h>

VESK_BEGIN_DECLS

struct vesk_command;

typedef int (*vesk_command_func_t)(struct vesk_command *cmd, int argc, char **argv);

/* Bits of `prio` above the priority itself (bits 0-7). */
enum {
  vesk_cmdp_active = 0x100
};

/* Bits of `flags`. */
enum {
  vesk_cmdf_extended = 0x10,        /* func is the extended-command dispatcher */
  vesk_cmdf_dash_args = 0x80,       /* unknown option words pass as plain arguments */
  vesk_cmdf_leading_options = 0x100 /* options only before the first plain argument */
};

#define VESK_COMMAND_PRIO_MASK 0xff

struct vesk_command {
  /* List links; the record doubles as a named list entry. */
  struct vesk_command *next;
  struct vesk_command **prev;
  const char *name;

  int prio;
  vesk_command_func_t func;
  int flags;
  const char *summary;
  const char *description;
  void *data; /* the extended command of an extended command, else null */
};
typedef struct vesk_command *vesk_command_t;

/* Head of the registry, sorted as described above. */
extern VESK_EXPORT struct vesk_command *vesk_command_list;

VESK_EXPORT struct vesk_command *vesk_register_command_prio(const char *name,
                                                            vesk_command_func_t func,
                                                            const char *summary,
                                                            const char *description, int prio);
VESK_EXPORT void vesk_unregister_command(struct vesk_command *cmd);
VESK_EXPORT int vesk_is_lockdown(void);
VESK_EXPORT struct vesk_command *vesk_register_command_lockdown(const char *name,
                                                                vesk_command_func_t func,
                                                                const char *summary,
                                                                const char *description);
/* What a command registered under lockdown runs instead of its function. */
VESK_EXPORT int vesk_cmd_lockdown(struct vesk_command *cmd, int argc, char **argv);

static inline struct vesk_command *vesk_register_command(const char *name,
                                                         vesk_command_func_t func,
                                                         const char *summary,
                                                         const char *description)
{
  return vesk_register_command_prio(name, func, summary, description, 0);
}

/* The active command of that name (the first of its name on the list). */
static inline struct vesk_command *vesk_command_find(const char *name)
{
  struct vesk_command *cmd;
  for (cmd = vesk_command_list; cmd; cmd = cmd->next) {
    const char *a = cmd->name, *b = name;
    while (*a && *a == *b)
      a++, b++;
    if (*a == *b)
      return cmd;
  }
  return NULL;
}

VESK_END_DECLS

#endif
