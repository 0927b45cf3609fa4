/* Devices: an opened disk (or, through a hook, a network device), named by
   a disk name optionally followed by partition steps (hd0,msdos1). */
#ifndef VESK_DEVICE_H
#define VESK_DEVICE_H 1

#include <vesk/types.h>
#include <vesk/err.h>

VESK_BEGIN_DECLS

struct vesk_disk;

/* A network device made by the vesk_net_open hook; the device owns it and
   its name. */
struct vesk_net {
  char *name;
};

struct vesk_device {
  struct vesk_disk *disk;
  struct vesk_net *net;
};
typedef struct vesk_device *vesk_device_t;

typedef int (*vesk_device_iterate_hook_t)(const char *name, void *data);

extern VESK_EXPORT struct vesk_net *(*vesk_net_open)(const char *name);

/* A null name means the variable "root". */
VESK_EXPORT struct vesk_device *vesk_device_open(const char *name);
VESK_EXPORT int vesk_device_close(struct vesk_device *device);
/* Calls the hook with every disk's name, each followed by the names of its
   partitions as the walk finds them (a parent before what it holds); a
   non-zero result stops everything and is returned. */
VESK_EXPORT int vesk_device_iterate(vesk_device_iterate_hook_t hook, void *hook_data);

VESK_END_DECLS

#endif
