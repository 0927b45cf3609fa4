/* Extended commands: a command with an option table. A common dispatcher
   parses the options before calling the command's own function. */
#ifndef VESK_EXTCMD_H
#define VESK_EXTCMD_H 1

#include <vesk/types.h>
#include <vesk/err.h>
#include <vesk/command.h>
#include <vesk/arg.h>

VESK_BEGIN_DECLS

struct vesk_extcmd;
struct vesk_script;

/* Built on the stack for one call of an extended command. */
struct vesk_extcmd_invocation {
  struct vesk_extcmd *extcmd;
  struct vesk_arg_list *state; /* null when the command has no option table */
  struct vesk_script *script;  /* the script the command runs in, or null */
};
typedef struct vesk_extcmd_invocation *vesk_extcmd_invocation_t;

typedef int (*vesk_extcmd_func_t)(struct vesk_extcmd_invocation *ctxt, int argc, char **args);

struct vesk_extcmd {
  struct vesk_command *cmd;
  vesk_extcmd_func_t func;
  const struct vesk_arg_desc *options; /* or null */
  void *data;
};
typedef struct vesk_extcmd *vesk_extcmd_t;

VESK_EXPORT struct vesk_extcmd *vesk_register_extcmd_prio(const char *name, vesk_extcmd_func_t func,
                                                          int flags, const char *summary,
                                                          const char *description,
                                                          const struct vesk_arg_desc *options,
                                                          int prio);
VESK_EXPORT struct vesk_extcmd *vesk_register_extcmd(const char *name, vesk_extcmd_func_t func,
                                                     int flags, const char *summary,
                                                     const char *description,
                                                     const struct vesk_arg_desc *options);
VESK_EXPORT struct vesk_extcmd *vesk_register_extcmd_lockdown(const char *name,
                                                              vesk_extcmd_func_t func, int flags,
                                                              const char *summary,
                                                              const char *description,
                                                              const struct vesk_arg_desc *options);
VESK_EXPORT void vesk_unregister_extcmd(struct vesk_extcmd *ext);

/* The command function of every extended command. */
VESK_EXPORT int vesk_extcmd_dispatch(struct vesk_command *cmd, int argc, char **argv);
/* The same with the script the command runs in (for the script executor). */
VESK_EXPORT int vesk_extcmd_dispatcher(struct vesk_command *cmd, int argc, char **argv,
                                       struct vesk_script *script);
/* What an extended command registered under lockdown runs instead. */
VESK_EXPORT int vesk_extcmd_lockdown(struct vesk_extcmd_invocation *ctxt, int argc, char **args);

VESK_END_DECLS

#endif
