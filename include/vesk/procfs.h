/* Generated text files that modules publish without storage behind them.
   The module "procfs" offers them as the files of the root directory of the
   pseudo disk "proc" (file system "procfs"); a file's text is produced once,
   when it is opened. */
#ifndef VESK_PROCFS_H
#define VESK_PROCFS_H 1

#include <vesk/types.h>
#include <vesk/list.h>

VESK_BEGIN_DECLS

/* Static record of the publishing module. */
struct vesk_procfs_entry {
  struct vesk_procfs_entry *next;
  struct vesk_procfs_entry **prev;
  const char *name; /* the file name, without '/' */
  /* The whole text as a new block (vesk_malloc), its length stored in
     *size; null with vesk_errno set when it cannot be made. */
  char *(*read_contents)(uint64_t *size);
};

/* Newest entry first. */
extern VESK_EXPORT struct vesk_procfs_entry *vesk_procfs_entries;

/* An entry already registered stays where it is: pushed again it would be
   its own successor, and the listing of "proc" would never end. */
static inline void vesk_procfs_register(struct vesk_procfs_entry *entry)
{
  if (!entry->prev)
    vesk_list_push(VESK_AS_LIST_P(&vesk_procfs_entries), VESK_AS_LIST(entry));
}

static inline void vesk_procfs_unregister(struct vesk_procfs_entry *entry)
{
  vesk_list_remove(VESK_AS_LIST(entry));
}

VESK_EXPORT void vesk_procfs_init(void);
VESK_EXPORT void vesk_procfs_fini(void);

VESK_END_DECLS

#endif
