/* Syntax-tree records of the script front end, walked by the executor that
   the host program supplies; the parser, its lexer and memory pool, the
   argument vectors the executor builds, and the script function table. */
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

/* One block of a parse's memory pool; a chain is named by its newest block
   and freed only as a whole. */
struct vesk_script_mem;

struct vesk_script {
  int refcount;
  struct vesk_script_mem *chain;
  struct vesk_script_cmd *tree;
  struct vesk_script *next_sibling;
  struct vesk_script *children;
};

/* Kinds of the typed pieces a script word is made of. */
enum vesk_script_piece_kind {
  piece_variable = 0,        /* $x outside double quotes */
  piece_text = 1,            /* plain text; escapes are kept */
  piece_translated = 2,      /* $"..." and the text before it in a word */
  piece_quoted_variable = 3, /* $x inside double quotes */
  piece_double_quoted = 4,   /* "..." up to a variable or the closing quote */
  piece_single_quoted = 5,   /* '...' */
  piece_block = 6            /* { ... }: text is the raw source between the braces */
};

struct vesk_script_arg {
  int kind;
  char *text;
  struct vesk_script *block_script;
  struct vesk_script_arg *next;
};

/* One word of a command line per element; the head's count holds the
   number of words, every other element 0. */
struct vesk_script_arglist {
  struct vesk_script_arglist *next;
  struct vesk_script_arg *piece;
  int count;
};

struct vesk_script_cmdline {
  struct vesk_script_cmd cmd;
  struct vesk_script_arglist *words;
};

struct vesk_script_cmdif {
  struct vesk_script_cmd cmd;
  struct vesk_script_cmd *condition;
  struct vesk_script_cmd *then_list;
  struct vesk_script_cmd *else_part;
};

struct vesk_script_cmdfor {
  struct vesk_script_cmd cmd;
  struct vesk_script_arg *variable;
  struct vesk_script_arglist *words;
  struct vesk_script_cmd *body;
};

struct vesk_script_cmdwhile {
  struct vesk_script_cmd cmd;
  struct vesk_script_cmd *condition;
  struct vesk_script_cmd *body;
  int until;
};

/* A command list: cmd.next is its first command, the others follow through
   their own next. */
struct vesk_script_cmdlist {
  struct vesk_script_cmd cmd;
};

/* The caller's source of continuation lines: stores a new line (from
   vesk_malloc or malloc, released with vesk_free) through `line`, or leaves
   it null when there is none. `cont` is 1. The result is not used. */
typedef int (*vesk_script_read_line_fn)(char **line, int cont, void *data);

struct vesk_script_lexer_state {
  vesk_script_read_line_fn read_line;
  void *read_line_data;
  int nesting;
  int record_depth;
  char *record_buffer;
  int record_pos;
  int record_capacity;
  int at_end;
  int merge_open;
  int merge_closed;
  char *piece_buffer;
  int piece_size;
  int piece_capacity;
  int piece_kind;
  int rescanning;
  char *prefix;
  void *scanner;
};

struct vesk_script_parser_state {
  struct vesk_script_mem *function_chain;
  int error_count;
  struct vesk_script_mem *chain;
  struct vesk_script *nested_scripts;
  struct vesk_script_cmd *tree;
  struct vesk_script_lexer_state *lexer;
};

/* Semantic value of the parser: a token's piece list, a word list, a command,
   or what the action at the start of a brace block or function saves. */
struct vesk_script_block_start {
  int offset;
  struct vesk_script_mem *chain;
  struct vesk_script *scripts;
};

union vesk_script_value {
  struct vesk_script_arg *arg;
  struct vesk_script_arglist *arglist;
  struct vesk_script_cmd *cmd;
  struct vesk_script_block_start start;
};

/* Memory pool and tree constructors (the grammar's actions). */
VESK_EXPORT void *vesk_script_malloc(struct vesk_script_parser_state *state, size_t size);
VESK_EXPORT void vesk_script_mem_free(struct vesk_script_mem *chain);
VESK_EXPORT struct vesk_script_mem *vesk_script_mem_record(struct vesk_script_parser_state *state);
VESK_EXPORT struct vesk_script_mem *vesk_script_mem_record_stop(struct vesk_script_parser_state *state,
                                                                struct vesk_script_mem *saved);
VESK_EXPORT struct vesk_script_arg *vesk_script_arg_add(struct vesk_script_parser_state *state,
                                                        struct vesk_script_arg *list, int kind,
                                                        const char *text);
VESK_EXPORT struct vesk_script_arglist *vesk_script_add_arglist(
    struct vesk_script_parser_state *state, struct vesk_script_arglist *list,
    struct vesk_script_arg *piece);
VESK_EXPORT struct vesk_script_cmd *vesk_script_create_cmdline(
    struct vesk_script_parser_state *state, struct vesk_script_arglist *words);
VESK_EXPORT struct vesk_script_cmd *vesk_script_create_cmdif(struct vesk_script_parser_state *state,
                                                             struct vesk_script_cmd *condition,
                                                             struct vesk_script_cmd *then_list,
                                                             struct vesk_script_cmd *else_part);
VESK_EXPORT struct vesk_script_cmd *vesk_script_create_cmdfor(
    struct vesk_script_parser_state *state, struct vesk_script_arg *variable,
    struct vesk_script_arglist *words, struct vesk_script_cmd *body);
VESK_EXPORT struct vesk_script_cmd *vesk_script_create_cmdwhile(
    struct vesk_script_parser_state *state, struct vesk_script_cmd *condition,
    struct vesk_script_cmd *body, int until);
VESK_EXPORT struct vesk_script_cmd *vesk_script_append_cmd(struct vesk_script_parser_state *state,
                                                           struct vesk_script_cmd *list,
                                                           struct vesk_script_cmd *cmd);

/* Script objects. */
VESK_EXPORT struct vesk_script *vesk_script_create(struct vesk_script_cmd *tree,
                                                   struct vesk_script_mem *chain);
VESK_EXPORT void vesk_script_free(struct vesk_script *script);
VESK_EXPORT void vesk_script_unref(struct vesk_script *script);
VESK_EXPORT struct vesk_script *vesk_script_parse(const char *text, vesk_script_read_line_fn read_line,
                                                  void *read_line_data);

/* Lexer glue between the scanner and the parser. */
VESK_EXPORT struct vesk_script_lexer_state *vesk_script_lexer_init(
    struct vesk_script_parser_state *state, const char *text, vesk_script_read_line_fn read_line,
    void *read_line_data);
VESK_EXPORT void vesk_script_lexer_fini(struct vesk_script_lexer_state *lexer);
VESK_EXPORT void vesk_script_lexer_ref(struct vesk_script_lexer_state *lexer);
VESK_EXPORT void vesk_script_lexer_deref(struct vesk_script_lexer_state *lexer);
VESK_EXPORT int vesk_script_lexer_record_start(struct vesk_script_parser_state *state);
VESK_EXPORT void vesk_script_lexer_record(struct vesk_script_parser_state *state, const char *text);
VESK_EXPORT char *vesk_script_lexer_record_stop(struct vesk_script_parser_state *state, int offset);
VESK_EXPORT int vesk_script_lexer_yywrap(struct vesk_script_parser_state *state, const char *input);
VESK_EXPORT int vesk_script_yylex(union vesk_script_value *value,
                                  struct vesk_script_parser_state *state);
VESK_EXPORT void vesk_script_yyerror(struct vesk_script_parser_state *state, const char *message);
VESK_EXPORT int vesk_script_yyparse(struct vesk_script_parser_state *state);

/* Functions defined by scripts: one list sorted by name. */
struct vesk_script_function {
  char *name;
  struct vesk_script *script;
  struct vesk_script_function *next;
  int executing;
};

extern VESK_EXPORT struct vesk_script_function *vesk_script_function_list;

VESK_EXPORT struct vesk_script_function *vesk_script_function_create(struct vesk_script_arg *name,
                                                                     struct vesk_script *script);
VESK_EXPORT struct vesk_script_function *vesk_script_function_find(const char *name);
VESK_EXPORT void vesk_script_function_remove(const char *name);

/* Argument vectors the executor builds while it expands a command line. */
struct vesk_script_argv {
  unsigned argc;
  char **args;
  struct vesk_script *script;
};

VESK_EXPORT int vesk_script_argv_next(struct vesk_script_argv *argv);
VESK_EXPORT int vesk_script_argv_append(struct vesk_script_argv *argv, const char *text,
                                        size_t length);
VESK_EXPORT int vesk_script_argv_split_append(struct vesk_script_argv *argv, const char *text);
VESK_EXPORT int vesk_script_argv_make(struct vesk_script_argv *argv, int argc, char **args);
VESK_EXPORT void vesk_script_argv_free(struct vesk_script_argv *argv);

/* Line entry: parse one logical line (continuation lines from read_line),
   run it through the host's executor and release it. */
VESK_EXPORT int vesk_normal_parse_line(const char *text, vesk_script_read_line_fn read_line,
                                       void *read_line_data);
VESK_EXPORT void vesk_script_init(void);
VESK_EXPORT void vesk_script_fini(void);

/* Host program services: the executor and its command functions. */
struct vesk_command;
int vesk_script_execute(struct vesk_script *script);
int vesk_script_execute_cmdline(struct vesk_script_cmd *cmd);
int vesk_script_execute_cmdlist(struct vesk_script_cmd *cmd);
int vesk_script_execute_cmdif(struct vesk_script_cmd *cmd);
int vesk_script_execute_cmdfor(struct vesk_script_cmd *cmd);
int vesk_script_execute_cmdwhile(struct vesk_script_cmd *cmd);
int vesk_script_break(struct vesk_command *cmd, int argc, char **argv);
int vesk_script_shift(struct vesk_command *cmd, int argc, char **argv);
int vesk_script_setparams(struct vesk_command *cmd, int argc, char **argv);
int vesk_script_return(struct vesk_command *cmd, int argc, char **argv);

VESK_END_DECLS

#endif
