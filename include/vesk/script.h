/* Syntax-tree records of the script front end, walked by the executor that
   the host program supplies. */
#ifndef VESK_SCRIPT_H
#define VESK_SCRIPT_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

struct vesk_script_cmd;
typedef int (*vesk_script_exec_fn)(struct vesk_script_cmd *cmd);

/* Head of every command node. */
struct vesk_script_cmd {
  vesk_script_exec_fn exec;
  struct vesk_script_cmd *next;
};

struct vesk_script_mem;

struct vesk_script {
  int refcount;
  struct vesk_script_mem *chain;
  struct vesk_script_cmd *tree;
  struct vesk_script *next_sibling;
};

VESK_END_DECLS

#endif
