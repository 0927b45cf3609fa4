/* Option parser of the extended commands: single letters after one dash
   (groupable), long names after two dashes (value after '=' or in the next
   word), "--" to end the options, and the built-in "--help" and "--usage". */
#ifndef VESK_ARG_H
#define VESK_ARG_H 1

#include <vesk/types.h>
#include <vesk/err.h>

VESK_BEGIN_DECLS

struct vesk_extcmd;

/* Bits of `flags` of an option row. */
enum {
  vesk_argf_value_optional = 2, /* the value may be omitted */
  vesk_argf_repeatable = 4      /* may repeat; its values are collected */
};

/* Kinds of value. Every kind other than none and integer takes a text value
   without any check. */
enum {
  vesk_argk_none = 0,
  vesk_argk_string = 1,
  vesk_argk_integer = 2
};

/* One row of an option table; a row whose doc is null ends the table. */
struct vesk_arg_desc {
  const char *long_name; /* or null */
  int short_letter;      /* 0 when none */
  int flags;
  const char *doc;
  const char *arg_name; /* shown after '=' in the help, or null */
  int kind;
};

/* Parsed state: one entry per row of the command's table, in table order.
   An ordinary option has set = 1 once seen and arg its last value (or null);
   a repeatable one has set = number of occurrences and args a null-ended
   array of their values. */
struct vesk_arg_list {
  int set;
  union {
    char *arg;
    char **args;
  };
};

VESK_EXPORT struct vesk_arg_list *vesk_arg_list_alloc(struct vesk_extcmd *cmd, int argc,
                                                      char **argv);
VESK_EXPORT int vesk_arg_parse(struct vesk_extcmd *cmd, int argc, char **argv,
                               struct vesk_arg_list *state, char ***args, int *count);
VESK_EXPORT void vesk_arg_show_help(struct vesk_extcmd *cmd);

VESK_END_DECLS

#endif
