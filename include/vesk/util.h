/* Host utility runtime (libveskutil): the common message format, allocation
   that never returns null, whole-file helpers, and the entry points the
   libraries import from the host program (console, keys, module references,
   script execution). Linked whole into every host program. */
#ifndef VESK_UTIL_H
#define VESK_UTIL_H 1

#include <stdio.h>
#include <sys/types.h>
#include <vesk/types.h>

VESK_BEGIN_DECLS

struct vesk_script;
struct vesk_script_cmd;

/* A module handle of a host program: the references its module holds on
   itself. Modules started by vesk_init_all have none (a null handle). */
struct vesk_dl {
  int ref_count;
};

/* Name in front of every message; each program sets it. */
extern const char *program_name;
/* Information messages print only while this is above 0. */
extern int util_verbosity;
/* Console writer; all console output of the libraries goes through it.
   The runtime's writer puts the text on standard output; a program may
   replace it. */
extern void (*vesk_xputs)(const char *text);
/* Above 0 while the libraries write talk with the user rather than a
   command's result: a passphrase prompt, the progress of an unlock, debug
   lines. The runtime's console writer does not look at it; a program's own
   writer may send such text elsewhere (vesk-shell: to standard error, so
   that standard output carries results only). */
extern int vesk_console_messages;
/* Where the errors printed now come from ("run.sh:3", "-c 2:1"), or null:
   vesk_err_printf puts it and ": " in front of what it prints. A script
   executor sets it while it runs a script. */
extern const char *vesk_util_message_origin;

void vesk_util_warn(const char *fmt, ...) VESK_PRINTF(1, 2);
void vesk_util_info(const char *fmt, ...) VESK_PRINTF(1, 2);
void vesk_util_error(const char *fmt, ...) VESK_NORETURN VESK_PRINTF(1, 2);
int vesk_err_printf(const char *fmt, ...) VESK_PRINTF(1, 2);

void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xresize(void *block, size_t size);
char *xstrdup(const char *text);
char *xasprintf(const char *fmt, ...) VESK_PRINTF(1, 2);

void vesk_exit(void) VESK_NORETURN;
uint64_t vesk_host_time_ms(void);

size_t vesk_util_file_size(const char *path);
void vesk_util_load_file(const char *path, void *buffer);
char *vesk_util_read_file(const char *path);
char *vesk_util_path_join(const char *dir, const char *name);
void vesk_util_write_at(const void *buf, size_t size, off_t offset, FILE *out, const char *name);
void vesk_util_write_all(const void *buf, size_t size, FILE *out, const char *name);
int vesk_util_strptr_compare(const void *a, const void *b);

void vesk_refresh(void);
int vesk_getkey(void);
int vesk_dl_ref(struct vesk_dl *mod);
int vesk_dl_unref(struct vesk_dl *mod);

int vesk_script_execute(struct vesk_script *script);
int vesk_script_execute_cmdline(struct vesk_script_cmd *cmd);
int vesk_script_execute_cmdlist(struct vesk_script_cmd *cmd);
int vesk_script_execute_cmdif(struct vesk_script_cmd *cmd);
int vesk_script_execute_cmdfor(struct vesk_script_cmd *cmd);
int vesk_script_execute_cmdwhile(struct vesk_script_cmd *cmd);

VESK_END_DECLS

#endif
