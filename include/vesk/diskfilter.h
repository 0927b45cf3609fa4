/* Composite disks: volume groups gathered from member disks by detectors
   (md RAID, NVIDIA RAID, dynamic disks, LVM) and offered as disks of the
   driver "diskfilter" under names such as "md/0", "lvm/VG-LV" and
   "lvmid/VGUUID/LVUUID".

   A group belongs to the layer once vesk_diskfilter_vg_register accepted it
   (or vesk_diskfilter_make_raid built it); vesk_diskfilter_fini frees it.
   Sectors, extents, starts and sizes count 512-byte units. */
#ifndef VESK_DISKFILTER_H
#define VESK_DISKFILTER_H 1

#include <vesk/types.h>
#include <vesk/err.h>
#include <vesk/list.h>
#include <vesk/raid6.h>

VESK_BEGIN_DECLS

struct vesk_disk;
struct vesk_disk_member;

/* Segment kinds. */
enum vesk_diskfilter_kind {
  VESK_DISKFILTER_STRIPED = 0, /* striped, or linear with one node */
  VESK_DISKFILTER_MIRROR = 1,
  VESK_DISKFILTER_RAID4 = 4,
  VESK_DISKFILTER_RAID5 = 5,
  VESK_DISKFILTER_RAID6 = 6,
  VESK_DISKFILTER_RAID10 = 10
};

/* Layout bits of RAID4/5/6 segments; md's layouts 0 to 3 (left-asymmetric,
   right-asymmetric, left-symmetric, right-symmetric) read directly. RAID6
   segments also use VESK_RAID_LAYOUT_MUL_FROM_POS (<vesk/raid6.h>). */
#define VESK_RAID_LAYOUT_RIGHT_MASK 1     /* parity moves up one member per row */
#define VESK_RAID_LAYOUT_SYMMETRIC_MASK 2 /* data continue after the parity */
/* RAID10: bits 0-7 near copies, 8-15 far copies, 16 and up non-zero = offset. */

/* The member a detector found: uuid bytes (uuid_size > 0, owned by whoever
   the contract says) or a numeric id (uuid_size 0). */
struct vesk_diskfilter_pv_key {
  union {
    char *uuid;
    int32_t id;
  };
  uint64_t uuid_size;
};

struct vesk_diskfilter_vg;
struct vesk_diskfilter_lv;

struct vesk_diskfilter_pv {
  struct vesk_diskfilter_pv_key key; /* uuid owned when uuid_size != 0 */
  char *name;                        /* for messages */
  struct vesk_disk *disk;            /* whole-disk handle; null while missing */
  uint64_t partition_start;          /* absolute start of the container */
  uint64_t partition_size;           /* sectors of the container */
  uint64_t data_start;               /* absolute once found; detector-relative before */
  struct vesk_diskfilter_pv *next;
  void *private_id;                  /* the detector's (freed with vesk_free) */
  char **partmap_names;              /* map names of the container, innermost first, null-ended */
};

struct vesk_diskfilter_node {
  uint64_t start;                  /* inside the member's data or the volume */
  char *name;                      /* owned: freed with the group */
  struct vesk_diskfilter_pv *pv;   /* exactly one of pv and lv for a usable node */
  struct vesk_diskfilter_lv *lv;
};

struct vesk_diskfilter_segment {
  uint64_t start_extent;
  uint64_t extent_count;
  uint32_t kind;                   /* enum vesk_diskfilter_kind */
  int32_t layout;
  uint64_t member_size;
  uint32_t node_count;
  uint32_t node_room;
  struct vesk_diskfilter_node *nodes;
  uint32_t stripe_size;
};

struct vesk_diskfilter_lv {
  char *open_name;                 /* the name it is opened and listed by */
  char *uuid_name;                 /* a second name it opens by */
  char *name;
  int32_t number;                  /* unique per process: the disk id */
  uint32_t segment_count;
  uint64_t segment_room;
  uint64_t size;
  int32_t readable_since;          /* 0 = never had enough members */
  int32_t scanned;                 /* already probed as a container */
  int32_t visible;
  struct vesk_diskfilter_segment *segments;
  struct vesk_diskfilter_vg *vg;
  struct vesk_diskfilter_lv *next;
  void *private_id;
};

struct vesk_diskfilter;

struct vesk_diskfilter_vg {
  char *uuid;                      /* owned */
  uint64_t uuid_size;
  char *name;
  uint64_t extent_size;            /* sectors per extent */
  struct vesk_diskfilter_pv *pv_list;
  struct vesk_diskfilter_lv *lv_list;
  struct vesk_diskfilter_vg *next;
  struct vesk_diskfilter *driver;  /* the detector that attached a member */
};

/* A detector: static record of its module. detect gets a handle whose
   partition is the container probed and a zeroed key; it returns the
   group the container belongs to and fills the key and the data start (or
   all ones to keep the group's own), or null (error 11: not a member). */
struct vesk_diskfilter {
  struct vesk_diskfilter *next;
  struct vesk_diskfilter **prev;
  const char *name;
  struct vesk_diskfilter_vg *(*detect)(struct vesk_disk *disk,
                                       struct vesk_diskfilter_pv_key *key,
                                       uint64_t *start);
};
typedef struct vesk_diskfilter *vesk_diskfilter_t;

/* What a group learns from a member (its place in the group, the group's
   layout, the metadata it was built from) it keeps only while the member
   reads as it did. A detector that returns a group says, before it
   returns, how to read the member's metadata again: `read` reads it from a
   handle whose partition is the member's container and writes the fields
   the group relies on into out (at most room bytes; fields past it are
   left out), their length into *len (0 when no such metadata lies there
   now); 0, or the error of a read. `what` (static text, "md superblock")
   names it in messages. Whenever the member's disk changed, the layer
   reads it again before the group serves a read; a group whose member
   says otherwise gives way to one made anew at the next scan. A detector
   that says nothing is taken at its word for the group's life. */
typedef int (*vesk_diskfilter_identity_read_t)(struct vesk_disk *disk, unsigned char *out,
                                               size_t room, size_t *len);
VESK_EXPORT void vesk_diskfilter_note_identity(vesk_diskfilter_identity_read_t read,
                                               const char *what);

extern VESK_EXPORT struct vesk_diskfilter *vesk_diskfilter_list;

/* md and NVIDIA detectors go in front, LVM and dynamic disks behind, so a
   disk is offered to mdraid1x, mdraid09_be, mdraid09, dmraid_nv, ldm, lvm.
   Registering a record that is already linked does nothing. */
VESK_EXPORT void vesk_diskfilter_register_front(struct vesk_diskfilter *detector);
VESK_EXPORT void vesk_diskfilter_register_back(struct vesk_diskfilter *detector);
VESK_EXPORT void vesk_diskfilter_unregister(struct vesk_diskfilter *detector);

VESK_EXPORT void vesk_diskfilter_init(void);
VESK_EXPORT void vesk_diskfilter_fini(void);

VESK_EXPORT struct vesk_diskfilter_vg *vesk_diskfilter_get_vg_by_uuid(uint64_t uuid_size,
                                                                      const char *uuid);
/* Validates, numbers and names the group's volumes and takes the group.
   On failure the group stays the caller's. */
VESK_EXPORT int vesk_diskfilter_vg_register(struct vesk_diskfilter_vg *vg);
/* One md-style array: a group with one volume of one segment. Takes the
   uuid block in every case. Null for an unknown level or copy count (no
   error set) or after a failure (error set). */
VESK_EXPORT struct vesk_diskfilter_vg *vesk_diskfilter_make_raid(
    uint64_t uuid_size, char *uuid, int32_t member_count, const char *name, uint64_t member_size,
    uint64_t stripe_size, int32_t layout, int32_t level);

/* Building and freeing groups. The layer owns every record of a group: a
   detector builds a group with these, hands it to vesk_diskfilter_vg_register
   and frees it with vesk_diskfilter_free_vg only while the layer does not
   hold it (before registration, or when registration refused it).

   Freeing a member releases its name, disk handle, uuid (when uuid_size is
   not 0), partition-map names and private_id; freeing a volume releases its
   three names, private_id, and for every segment up to the larger of
   segment_count and segment_room the node names and node array, up to the
   larger of node_count and node_room. Room past a count must therefore hold
   zeroed records: the functions below keep it so. */
VESK_EXPORT void vesk_diskfilter_free_vg(struct vesk_diskfilter_vg *vg);
/* A volume on no group's list. */
VESK_EXPORT void vesk_diskfilter_free_lv(struct vesk_diskfilter_lv *lv);
/* A zeroed member pushed at the head of the group's member list, or null
   (error 3). */
VESK_EXPORT struct vesk_diskfilter_pv *vesk_diskfilter_add_pv(struct vesk_diskfilter_vg *vg);
/* A zeroed array of count segments (count and room become count) or
   nodes (node_count and node_room); 0, or error 3 with nothing changed.
   count must be at least 1 and fit the count field. */
VESK_EXPORT int vesk_diskfilter_alloc_segments(struct vesk_diskfilter_lv *lv, uint64_t count);
VESK_EXPORT int vesk_diskfilter_alloc_nodes(struct vesk_diskfilter_segment *seg, uint64_t count);
/* One more zeroed segment or node at the end of the array, whose room
   doubles (from 8) when full; null with error 3, or error 9 when the room
   would overflow its field. */
VESK_EXPORT struct vesk_diskfilter_segment *vesk_diskfilter_append_segment(
    struct vesk_diskfilter_lv *lv);
VESK_EXPORT struct vesk_diskfilter_node *vesk_diskfilter_append_node(
    struct vesk_diskfilter_segment *seg);

VESK_EXPORT struct vesk_diskfilter_pv *vesk_diskfilter_get_pv_from_disk(
    struct vesk_disk *disk, struct vesk_diskfilter_vg **vg_out);
VESK_EXPORT void vesk_diskfilter_get_partmap(struct vesk_disk *disk,
                                             void (*hook)(const char *name, void *data),
                                             void *data);

/* Reads count sectors at sector (relative to the node) of one node. */
VESK_EXPORT int vesk_diskfilter_read_node(const struct vesk_diskfilter_node *node,
                                          uint64_t sector, uint64_t count, char *buf);

/* Rebuild hooks, set by the modules raid5rec and raid6rec. sector and count
   are relative to each member's node. */
typedef int (*vesk_raid5_recover_func_t)(struct vesk_diskfilter_segment *segment, int index,
                                         char *buf, uint64_t sector, uint64_t count);
typedef int (*vesk_raid6_recover_func_t)(struct vesk_diskfilter_segment *segment, int index,
                                         int p, char *buf, uint64_t sector, uint64_t count);
extern VESK_EXPORT vesk_raid5_recover_func_t vesk_raid5_recover_func;
extern VESK_EXPORT vesk_raid6_recover_func_t vesk_raid6_recover_func;

/* RAID5 and RAID6 rebuild (modules library); the RAID6 arithmetic itself
   is vesk_raid6_recover_gen (<vesk/raid6.h>). */
VESK_EXPORT int vesk_raid5_recover(struct vesk_diskfilter_segment *segment, int index, char *buf,
                                   uint64_t sector, uint64_t count);
VESK_EXPORT int vesk_raid6_rebuild_block(struct vesk_diskfilter_segment *segment, int index,
                                         int p, char *buf, uint64_t sector, uint64_t count);
VESK_EXPORT void vesk_raid5rec_init(void);
VESK_EXPORT void vesk_raid5rec_fini(void);
VESK_EXPORT void vesk_raid6rec_init(void);
VESK_EXPORT void vesk_raid6rec_fini(void);

/* LVM2 detector (modules library). */
VESK_EXPORT struct vesk_diskfilter_vg *vesk_lvm_probe_member(struct vesk_disk *disk,
                                                             struct vesk_diskfilter_pv_key *key,
                                                             uint64_t *start);
VESK_EXPORT void vesk_lvm_init(void);
VESK_EXPORT void vesk_lvm_fini(void);

VESK_END_DECLS

#ifdef __cplusplus
#include <memory>
/* Owners of a group or volume that the layer does not hold. */
struct vesk_diskfilter_vg_deleter {
  void operator()(vesk_diskfilter_vg *vg) const { vesk_diskfilter_free_vg(vg); }
};
struct vesk_diskfilter_lv_deleter {
  void operator()(vesk_diskfilter_lv *lv) const { vesk_diskfilter_free_lv(lv); }
};
using vesk_diskfilter_vg_ptr = std::unique_ptr<vesk_diskfilter_vg, vesk_diskfilter_vg_deleter>;
using vesk_diskfilter_lv_ptr = std::unique_ptr<vesk_diskfilter_lv, vesk_diskfilter_lv_deleter>;
#endif

#endif
