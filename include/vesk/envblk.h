/* The environment block: a text file of fixed size holding name=value
   lines after the signature line "# VESK Environment Block", its free space
   at the end filled with '#'. This is the in-memory editor; reading the file
   and writing it back is the host program's work. Values are stored with a
   backslash before every backslash and line feed. */
#ifndef VESK_ENVBLK_H
#define VESK_ENVBLK_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

#define VESK_ENVBLK_SIGNATURE "# VESK Environment Block\n"

struct vesk_envblk {
  char *buf;
  size_t size;
};
typedef struct vesk_envblk *vesk_envblk_t;

/* Takes ownership of buf on success; null with error 4 "invalid environment
   block" when buf is shorter than 26 bytes or lacks the signature. */
VESK_EXPORT vesk_envblk_t vesk_envblk_open(char *buf, size_t size);
VESK_EXPORT void vesk_envblk_close(vesk_envblk_t envblk);
/* 1 when the block now holds name=value; 0 when there is no room or the
   block is malformed (no error set), and with error 18 when the name holds
   '=' or a line feed (it would write another entry). */
VESK_EXPORT int vesk_envblk_set(vesk_envblk_t envblk, const char *name, const char *value);
VESK_EXPORT void vesk_envblk_delete(vesk_envblk_t envblk, const char *name);
/* Calls hook(name, value, data) for every entry in block order until it
   returns non-zero; the texts are valid only during the call. */
VESK_EXPORT void vesk_envblk_iterate(vesk_envblk_t envblk, void *hook_data,
                                     int (*hook)(const char *name, const char *value,
                                                 void *hook_data));

VESK_END_DECLS

#endif
