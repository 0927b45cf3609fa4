/* Disks: the open disk handle, the disk driver record, the sector cache
   entry and the disk core's entry points.

   Sector numbers given to vesk_disk_read and vesk_disk_write, partition
   starts and lengths count 512-byte units whatever the device's own sector
   size; a driver's read and write take native sectors of 2^sector_shift
   bytes (native sector = 512-byte sector >> (sector_shift - 9)).

   The disk core (open, close, read, size, driver list, cache table) is
   supplied by the host program; the libraries call it by name. The write
   path (vesk_disk_write) and the shared range check live in the kernel core
   library. */
#ifndef VESK_DISK_H
#define VESK_DISK_H 1

#include <vesk/types.h>
#include <vesk/err.h>

VESK_BEGIN_DECLS

struct vesk_disk;
struct vesk_partition;
struct vesk_disk_member;

/* Numbers of the disk drivers; (driver id, disk id) names one disk. */
enum vesk_disk_dev_id {
  VESK_DISK_DEVICE_LOOPBACK_ID = 2,
  VESK_DISK_DEVICE_DISKFILTER_ID = 4,
  VESK_DISK_DEVICE_CRYPTODISK_ID = 10,
  VESK_DISK_DEVICE_PROCFS_ID = 13,
  /* Drivers of the host program. */
  VESK_DISK_DEVICE_HOSTDISK_ID = 16,
  VESK_DISK_DEVICE_MEMDISK_ID = 17
};

/* Pull levels of a driver's iterate. */
enum vesk_disk_pull {
  VESK_DISK_PULL_NONE = 0,
  VESK_DISK_PULL_REMOVABLE = 1,
  VESK_DISK_PULL_RESCAN = 2,
  VESK_DISK_PULL_MAX = 3
};

typedef int (*vesk_disk_dev_iterate_hook_t)(const char *name, void *data);
typedef void (*vesk_disk_read_hook_t)(vesk_disk_addr_t sector, unsigned offset,
                                      unsigned length, void *data);

/* A disk driver: static record of its module. Fields in this order. */
struct vesk_disk_dev {
  const char *name;
  uint32_t id;
  int (*iterate)(vesk_disk_dev_iterate_hook_t hook, void *hook_data, int pull);
  int (*open)(const char *name, struct vesk_disk *disk);
  void (*close)(struct vesk_disk *disk);
  int (*read)(struct vesk_disk *disk, vesk_disk_addr_t sector, size_t count, char *buf);
  int (*write)(struct vesk_disk *disk, vesk_disk_addr_t sector, size_t count, const char *buf);
  struct vesk_disk_member *(*members)(struct vesk_disk *disk);
  const char *(*volume_driver_name)(struct vesk_disk *disk);
  struct vesk_disk_dev *next;
};
typedef struct vesk_disk_dev *vesk_disk_dev_t;

/* An open disk; allocated and freed by the disk core, filled by the
   driver's open. */
struct vesk_disk {
  char *name; /* whole-disk name, no partition part */
  struct vesk_disk_dev *dev;
  uint64_t sector_count; /* native sectors; all-ones when not known */
  uint32_t sector_shift; /* log2 of the native sector size */
  /* One driver write takes at most transfer_limit << (15 - sector_shift)
     native sectors (transfer_limit times 32 KiB). */
  uint32_t transfer_limit;
  uint64_t id;
  struct vesk_partition *partition; /* the part the handle covers, or null */
  vesk_disk_read_hook_t read_notify;
  void *read_notify_data;
  void *data; /* the driver's */
  /* Where the disk core keeps the disk's write generation (the value
     vesk_disk_generation gives), current at every moment for as long as
     the handle is open: set by the core's open, so that what is kept from
     the disk's bytes compares its generation without a call. Null in a
     handle made otherwise (then the libraries ask vesk_disk_generation). */
  const uint64_t *write_generation;
};
typedef struct vesk_disk *vesk_disk_t;

#define VESK_DISK_SIZE_UNKNOWN UINT64_MAX

struct vesk_disk_member {
  struct vesk_disk *disk;
  struct vesk_disk_member *next;
};

/* The sector cache: 1021 entries of 64-sector (32 KiB) blocks. A block is
   kept in one of the VESK_DISK_CACHE_WAYS entries of its index's set (the
   index's own entry first), so that busy blocks with one index all stay;
   whoever empties a block looks at all of them. */
#define VESK_DISK_CACHE_NUM 1021
#define VESK_DISK_CACHE_WAYS 8
#define VESK_DISK_CACHE_BITS 6
#define VESK_DISK_CACHE_SIZE (VESK_DISK_SECTOR_SIZE << VESK_DISK_CACHE_BITS)

struct vesk_disk_cache_entry {
  uint32_t driver_id;
  uint64_t disk_id;
  uint64_t first_sector; /* first 512-byte sector of the block, a multiple of 64 */
  char *data;            /* the block (from vesk_malloc), or null when empty */
  int lock;              /* 1 while the entry is being changed */
};

extern VESK_EXPORT struct vesk_disk_cache_entry vesk_disk_cache_table[VESK_DISK_CACHE_NUM];

static inline unsigned vesk_disk_cache_get_index(uint32_t driver_id, uint64_t disk_id,
                                                 vesk_disk_addr_t sector)
{
  return (unsigned) (((uint64_t) driver_id * 524287ULL + disk_id * 2606459ULL
                      + (uint32_t) (sector >> VESK_DISK_CACHE_BITS))
                     % VESK_DISK_CACHE_NUM);
}

/* The entry `way` (below VESK_DISK_CACHE_WAYS) of the blocks whose index is
   `index`. The ways lie an eighth of the table apart: a run of busy blocks
   whose indexes fall on another run's (regions of a disk 32 MiB apart, as
   ext4's inode tables of different groups often are) spreads over eight
   parts of the table instead of crowding the entries after its indexes. */
static inline unsigned vesk_disk_cache_way(unsigned index, unsigned way)
{
  return (index + way * (VESK_DISK_CACHE_NUM / VESK_DISK_CACHE_WAYS)) % VESK_DISK_CACHE_NUM;
}

/* Disk core (supplied by the host program). */
extern VESK_EXPORT struct vesk_disk_dev *vesk_disk_dev_list;
VESK_EXPORT void vesk_disk_dev_register(struct vesk_disk_dev *dev);
VESK_EXPORT void vesk_disk_dev_unregister(struct vesk_disk_dev *dev);
VESK_EXPORT struct vesk_disk *vesk_disk_open(const char *name);
VESK_EXPORT void vesk_disk_close(struct vesk_disk *disk);
VESK_EXPORT int vesk_disk_read(struct vesk_disk *disk, vesk_disk_addr_t sector,
                               vesk_off_t offset, size_t size, void *buf);
VESK_EXPORT uint64_t vesk_disk_native_sectors(struct vesk_disk *disk);

/* One buffer of a scattered read. */
struct vesk_disk_span {
  void *buf;
  size_t size;
};
/* Reads the bytes from `sector` on into the spans in turn, as one
   vesk_disk_read of each at the place where the one before ended would
   read them; a run of whole native sectors may go to the driver in one
   call (a composite volume's member reads its chunks of a request so,
   however they lie in the caller's buffer). */
VESK_EXPORT int vesk_disk_read_spans(struct vesk_disk *disk, vesk_disk_addr_t sector,
                                     const struct vesk_disk_span *spans, size_t count);

/* vesk_disk_read that also names the bytes it read: *stamp is non-zero
   when the whole read was served from one block of the sector cache, and
   then two reads of the same length with the same stamp read the same
   bytes. Each fill of a cache block is numbered, never with a number given
   before, and a block is served only while its bytes are those the disk
   reads now (a write to the disk empties the block; after a write under
   the disk, or a drop, it is filled anew), so the stamp (the fill's
   number times VESK_DISK_CACHE_SIZE plus the place of the first byte in
   the block) names bytes at one place of the disk as one fill found them;
   a read k bytes further into the same fill has the stamp plus k. *stamp
   is 0 for a read spanning cache blocks, a large read (straight from the
   driver), a block that could not be cached, and on failure. A reader
   that found stamped bytes sound may take a read of the same stamp and
   length as sound again without looking at the bytes. */
VESK_EXPORT int vesk_disk_read_stamped(struct vesk_disk *disk, vesk_disk_addr_t sector,
                                       vesk_off_t offset, size_t size, void *buf,
                                       uint64_t *stamp);

/* Write generations. The disk core counts the changes of every disk's
   bytes: a disk's generation is 0 while nothing was ever written, and
   takes a new value, larger than every one before, when the bytes it reads
   may have changed: a write to it (vesk_disk_written), a write to any disk
   under it (one its driver reads it from, at any depth), or the disk
   dropped (vesk_disk_cache_drop). The sector cache serves a block only
   under the generation it was filled in (writes to the disk itself empty
   only the blocks they wrote); whatever else is kept from a disk's bytes
   past one operation must be kept with the generation it was read under,
   and served only under the same one. A handle the core opened points at
   the same value (its write_generation). */
VESK_EXPORT uint64_t vesk_disk_generation(const struct vesk_disk *disk);

/* Tells the disk core that the disk's driver wrote to it, or tried to (a
   write that failed may have changed bytes): a new generation for the
   disk and for every disk over it. The write path (vesk_disk_write) calls
   it after each driver write. */
VESK_EXPORT void vesk_disk_written(const struct vesk_disk *disk);

/* Tells the disk core that the disk (driver_id, disk_id) reads bytes of
   `lower`, so that a write to lower, or under it, is a write under that
   disk. The core learns this by itself of every disk that a driver reads
   through vesk_disk_read while it reads its own; a driver whose disk gets
   a lower disk's bytes another way (through a file system, which may serve
   them from what it kept across operations) says so before its disk is
   first read. */
VESK_EXPORT void vesk_disk_stack(uint32_t driver_id, uint64_t disk_id,
                                 const struct vesk_disk *lower);

/* Empties every cache entry of the disk (driver_id, disk_id) and counts
   its bytes as changed (a new generation for it and every disk over it):
   for a disk whose bytes changed behind the stack's back, or whose number
   is given to another disk. A host disk (an image file or block device)
   also takes its size again, for the handles open on it too: a host
   program that rewrote an image, larger or smaller, drops it, and reads
   then reach the image's new end and fail past it. */
VESK_EXPORT void vesk_disk_cache_drop(uint32_t driver_id, uint64_t disk_id);

/* A disk whose bytes end inside its last native sector (an image file or
   a loopback file whose size is no whole number of sectors): its driver
   reads that sector with zeros past the end, and those zeros are not the
   disk's: the range check fails a read or write that reaches them. The
   driver tells the core how many bytes the disk (driver_id, disk_id)
   holds when it learns it (all-ones: whole sectors, as for every disk no
   driver said it of). */
VESK_EXPORT void vesk_disk_set_bytes(uint32_t driver_id, uint64_t disk_id, uint64_t bytes);

/* The bytes the handle covers (its partition's, up to where the disk's
   bytes end): the bound of every offset a reader takes as the disk's,
   such as the end of an archive that has no end mark. All-ones when the
   size is not known. */
VESK_EXPORT uint64_t vesk_disk_bytes(struct vesk_disk *disk);

typedef int (*vesk_disk_write_fn)(struct vesk_disk *disk, vesk_disk_addr_t sector,
                                  vesk_off_t offset, size_t size, const void *buf);
/* Set by vesk_disk_init, cleared by vesk_disk_fini. */
extern VESK_EXPORT vesk_disk_write_fn vesk_disk_write_weak;

/* Kernel core library. */

/* Writes size bytes at 512-byte sector `sector` plus byte `offset`, relative
   to the handle's partition. Returns 0, or -1 when the range check fails
   (vesk_errno is then 11), or vesk_errno after any other failure. A caller
   that passes the failure on returns vesk_errno, never the -1. */
VESK_EXPORT int vesk_disk_write(struct vesk_disk *disk, vesk_disk_addr_t sector,
                                vesk_off_t offset, size_t size, const void *buf);

/* The range check shared by the read and write paths: folds the offset into
   the sector (leaving offset < 512), checks the range against every
   partition of the handle's chain and against the disk (its sectors, and
   the bytes it holds when its last sector is partial: vesk_disk_bytes),
   and turns the sector into an absolute one. Returns 0 or error 11. */
VESK_EXPORT int vesk_disk_adjust_range(struct vesk_disk *disk, vesk_disk_addr_t *sector,
                                       vesk_off_t *offset, size_t size);

/* Empties the cache entry of the block holding `sector` (512-byte units,
   absolute) when it belongs to the disk. */
VESK_EXPORT void vesk_disk_cache_invalidate(uint32_t driver_id, uint64_t disk_id,
                                            vesk_disk_addr_t sector);

VESK_EXPORT void vesk_disk_init(void);
VESK_EXPORT void vesk_disk_fini(void);

VESK_END_DECLS

#endif
