/* File-system drivers: the driver record every file system registers, the
   entry information its directory listing reports, and the probe that finds
   the driver of a device. */
#ifndef VESK_FS_H
#define VESK_FS_H 1

#include <vesk/types.h>
#include <vesk/err.h>
#include <vesk/list.h>
#include <vesk/partition.h>

VESK_BEGIN_DECLS

struct vesk_device;
struct vesk_file;

/* Given to a directory hook for each entry; zeroed by the producer. */
struct vesk_dir_entry_info {
  unsigned is_dir : 1;     /* bit 0 */
  unsigned has_mtime : 1;  /* bit 1 */
  unsigned case_blind : 1; /* bit 2: names compare without regard to case */
  unsigned has_inode : 1;  /* bit 3 */
  int64_t mtime;           /* Unix seconds, valid with has_mtime */
  uint64_t inode;          /* valid with has_inode */
};

/* Returns non-zero to stop the listing. */
typedef int (*vesk_fs_dir_hook_t)(const char *name, const struct vesk_dir_entry_info *info,
                                  void *data);

/* A file-system driver: static record of its module. Absent operations are
   null. */
struct vesk_fs {
  struct vesk_fs *next;
  struct vesk_fs **prev;
  const char *name;
  int (*dir)(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
             void *hook_data);
  /* Sets the file's size and data. */
  int (*open)(struct vesk_file *file, const char *path);
  /* Reads at the file's offset (the file layer advances it); -1 on failure. */
  vesk_ssize_t (*read)(struct vesk_file *file, char *buf, size_t length);
  int (*close)(struct vesk_file *file);
  int (*label)(struct vesk_device *device, char **label);
  int (*uuid)(struct vesk_device *device, char **uuid);
  int (*mtime)(struct vesk_device *device, int64_t *mtime);
  int (*embed)(struct vesk_device *device, unsigned *nsectors, unsigned max_nsectors,
               enum vesk_embed_type embed_type, vesk_disk_addr_t **sectors);
  /* Data for host installation tools; nothing in the libraries reads them. */
  int installer_flag_1;
  int installer_flag_2;
};
typedef struct vesk_fs *vesk_fs_t;

/* Registered drivers, probed head first (the reverse of start-up order). */
extern VESK_EXPORT struct vesk_fs *vesk_fs_list;

/* Loads more drivers; non-zero when it loaded one. Set by no module. */
extern VESK_EXPORT int (*vesk_fs_autoload_hook)(void);

/* Registering a record that is already on the list does nothing, so a
   second start of a module cannot link it twice. */
static inline void vesk_fs_register(struct vesk_fs *fs)
{
  if (fs->prev)
    return;
  vesk_list_push(VESK_AS_LIST_P(&vesk_fs_list), VESK_AS_LIST(fs));
}

static inline void vesk_fs_unregister(struct vesk_fs *fs)
{
  vesk_list_remove(VESK_AS_LIST(fs));
}

/* The driver that recognises the device, or null (error 8 "unknown
   filesystem" when none did; another driver error ends the probe). When
   drivers found their own signature on the device and refused the volume
   all the same, the message names them and their reasons, in probe order:
   "unknown filesystem: ext2: filesystem has unsupported incompatible
   features: 0x8000". */
VESK_EXPORT struct vesk_fs *vesk_fs_probe(struct vesk_device *device);

/* Said by a driver, while it mounts, once it has found its own signature
   on the device (its magic where its format puts it, and the fields that
   must go with it): a refusal after that (a feature it does not read,
   damage, a volume cut short) is of a volume of its format, and the
   probe's "unknown filesystem" gives its reason. A driver that found no
   signature does not call it, and stays out of the message. */
VESK_EXPORT void vesk_fs_recognised(void);

/* Reads runs of sectors named by a block list ("0+10,20+5"); never on
   vesk_fs_list. */
extern VESK_EXPORT struct vesk_fs vesk_fs_blocklist;

VESK_END_DECLS

#endif
