/* Partitions and partition maps. A partition's start and length count
   512-byte sectors relative to its parent (or the disk); the absolute start
   is the sum of `start` along the parent chain. A partition name is the map
   name followed by number+1 (msdos1, gpt2); nested steps are joined by ','. */
#ifndef VESK_PARTITION_H
#define VESK_PARTITION_H 1

#include <vesk/types.h>
#include <vesk/err.h>
#include <vesk/list.h>

VESK_BEGIN_DECLS

struct vesk_disk;
struct vesk_partition_map;

struct vesk_partition {
  int number;                  /* 0-based index in its table */
  vesk_disk_addr_t start;      /* relative to the parent */
  uint64_t length;             /* 512-byte sectors */
  vesk_disk_addr_t table_sector; /* sector of the describing table entry */
  int table_slot;              /* where the entry lies in that sector (map-defined) */
  struct vesk_partition *parent;
  struct vesk_partition_map *map;
  uint8_t mbr_type;            /* msdos map only */
};
typedef struct vesk_partition *vesk_partition_t;

typedef int (*vesk_partition_iterate_hook_t)(struct vesk_disk *disk,
                                             const struct vesk_partition *partition,
                                             void *data);

enum vesk_embed_type {
  VESK_EMBED_PCBIOS = 0
};

struct vesk_partition_map {
  struct vesk_partition_map *next;
  struct vesk_partition_map **prev;
  const char *name;
  /* Calls the hook for each partition of its table on the disk (relative to
     the disk's current partition); error 19 when there is no such table. */
  int (*iterate)(struct vesk_disk *disk, vesk_partition_iterate_hook_t hook, void *hook_data);
  /* Host install tools only; null for most maps. */
  int (*embed)(struct vesk_disk *disk, unsigned *nsectors, unsigned max_nsectors,
               enum vesk_embed_type embed_type, vesk_disk_addr_t **sectors, int warn_short);
};
typedef struct vesk_partition_map *vesk_partition_map_t;

extern VESK_EXPORT struct vesk_partition_map *vesk_partition_map_list;

/* Maps are tried head first. Registering a record that is already on the
   list does nothing (a second start of a module must not link it twice). */
static inline void vesk_partition_map_register(struct vesk_partition_map *map)
{
  if (map->prev)
    return;
  vesk_list_push(VESK_AS_LIST_P(&vesk_partition_map_list), VESK_AS_LIST(map));
}

static inline void vesk_partition_map_unregister(struct vesk_partition_map *map)
{
  vesk_list_remove(VESK_AS_LIST(map));
}

/* Most partitions in one chain (hd0,msdos1,gpt2 is a chain of two) that the
   layer walks or builds; deeper nesting is refused (a hostile image could otherwise nest a table in every
   sector and exhaust the stack). */
#define VESK_PARTITION_MAX_DEPTH 32
/* Most partitions one vesk_partition_iterate walk visits, nested ones
   included. A table nested in a table can fan out (four entries per level
   all pointing at the next table), which the depth bound alone leaves
   exponential; real disks stay far below this. */
#define VESK_PARTITION_MAX_WALK 65536

VESK_EXPORT struct vesk_partition *vesk_partition_probe(struct vesk_disk *disk, const char *text);
VESK_EXPORT int vesk_partition_iterate(struct vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                                       void *hook_data);
VESK_EXPORT char *vesk_partition_get_name(const struct vesk_partition *partition);

/* Absolute start and length of a partition in 512-byte sectors. */
static inline vesk_disk_addr_t vesk_partition_get_start(const struct vesk_partition *p)
{
  vesk_disk_addr_t start = 0;
  for (; p; p = p->parent)
    start += p->start;
  return start;
}

static inline uint64_t vesk_partition_get_len(const struct vesk_partition *p)
{
  return p->length;
}

/* The two maps of the kernel core library. */
VESK_EXPORT int vesk_partition_msdos_iterate(struct vesk_disk *disk,
                                             vesk_partition_iterate_hook_t hook, void *hook_data);
VESK_EXPORT int vesk_gpt_partition_map_iterate(struct vesk_disk *disk,
                                               vesk_partition_iterate_hook_t hook, void *hook_data);
VESK_EXPORT void vesk_part_msdos_init(void);
VESK_EXPORT void vesk_part_msdos_fini(void);
VESK_EXPORT void vesk_part_gpt_init(void);
VESK_EXPORT void vesk_part_gpt_fini(void);

/* Other software known to keep data in the MBR gap. */
struct vesk_embed_signature {
  const char *name;
  const uint8_t *signature;
  int signature_length;
  int type; /* 0 a program, 1 a RAID controller */
};

extern VESK_EXPORT const struct vesk_embed_signature embed_signatures[6];
extern VESK_EXPORT const char message_warn[2][200];

VESK_END_DECLS

#endif
