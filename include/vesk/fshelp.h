/* Services most file-system drivers share: the path walk (from a root node
   through the driver's directory callbacks, with "." and "..", and symbolic
   links), the block read of a file stored in equal blocks, and the text of
   a 16-byte volume identifier. */
#ifndef VESK_FSHELP_H
#define VESK_FSHELP_H 1

#include <vesk/types.h>
#include <vesk/err.h>
#include <vesk/disk.h>

VESK_BEGIN_DECLS

/* A node of the driver's own kind. Every node the walk receives from a
   callback is one block from vesk_malloc (or kin): the walk frees it with
   vesk_free when it leaves the walk. The root node stays the caller's. */
struct vesk_fshelp_node;
typedef struct vesk_fshelp_node *vesk_fshelp_node_t;

enum vesk_fshelp_kind {
  vesk_fshelp_kind_skip = 0, /* never matches a name */
  vesk_fshelp_kind_file = 1,
  vesk_fshelp_kind_dir = 2,
  vesk_fshelp_kind_symlink = 3,
  /* A device node, FIFO or socket: found by its name, but no bytes to
     read (an open fails with error 4, naming the path) and no directory
     to walk through. */
  vesk_fshelp_kind_special = 4
};
/* ORed into an entry's kind: the entry's name compares ignoring ASCII case. */
#define vesk_fshelp_case_blind 0x100

/* The hook owns the node it is given. Non-zero stops the listing. */
typedef int (*vesk_fshelp_iterate_dir_hook_t)(const char *name, int kind,
                                              vesk_fshelp_node_t node, void *data);
/* Non-zero when the hook stopped the listing; 0 after the last entry, or on
   failure with the error state set. */
typedef int (*vesk_fshelp_iterate_dir_t)(vesk_fshelp_node_t dir,
                                         vesk_fshelp_iterate_dir_hook_t hook, void *hook_data);
/* Stores a new node and its kind for the name; a missing name leaves the
   node null and returns 0. */
typedef int (*vesk_fshelp_lookup_t)(vesk_fshelp_node_t dir, const char *name,
                                    vesk_fshelp_node_t *found, int *kind);
/* New NUL-terminated target, or null with the error state set. */
typedef char *(*vesk_fshelp_read_symlink_t)(vesk_fshelp_node_t node);
/* Block on disk (in file-system blocks) of file block `block`; 0 = a hole.
   Failure is reported through the error state. */
typedef vesk_disk_addr_t (*vesk_fshelp_get_block_t)(vesk_fshelp_node_t node,
                                                    vesk_disk_addr_t block);

/* The same for a run: the disk block of file block `block` (0 = a hole),
   and in *count how many blocks from `block` on continue that mapping
   (each the disk block after the one before, or all holes); at least 1.
   Failure is reported through the error state. */
typedef vesk_disk_addr_t (*vesk_fshelp_get_run_t)(vesk_fshelp_node_t node,
                                                  vesk_disk_addr_t block,
                                                  vesk_disk_addr_t *count);

/* expected_kind 1 demands a regular file, 2 a directory. On success *found
   is the final node (the root itself for "/"); when only the kind test
   fails *found is set too, so the caller frees it (unless it is the root). */
VESK_EXPORT int vesk_fshelp_find_file(const char *path, vesk_fshelp_node_t root,
                                      vesk_fshelp_node_t *found,
                                      vesk_fshelp_iterate_dir_t iterate_dir,
                                      vesk_fshelp_read_symlink_t read_symlink, int expected_kind);
VESK_EXPORT int vesk_fshelp_find_file_lookup(const char *path, vesk_fshelp_node_t root,
                                             vesk_fshelp_node_t *found,
                                             vesk_fshelp_lookup_t lookup,
                                             vesk_fshelp_read_symlink_t read_symlink,
                                             int expected_kind);

/* Reads len bytes at pos of a file of file_size bytes stored in blocks of
   2^log2_block_sectors 512-byte sectors; first_sector is added to every
   block's address. Returns the count delivered, or -1. Blocks that follow
   each other on disk are read together, up to the disk's transfer limit;
   notify sees every piece the disk reads, as the disk core reports it. */
VESK_EXPORT vesk_ssize_t vesk_fshelp_read_file(struct vesk_disk *disk, vesk_fshelp_node_t node,
                                               vesk_disk_read_hook_t notify, void *notify_data,
                                               vesk_off_t pos, vesk_off_t len, char *buf,
                                               vesk_fshelp_get_block_t get_block,
                                               vesk_off_t file_size, int log2_block_sectors,
                                               vesk_disk_addr_t first_sector);
/* The same read for a driver that maps whole runs of blocks at once (an
   extent list): one call of get_run per run instead of one per block. */
VESK_EXPORT vesk_ssize_t vesk_fshelp_read_file_runs(struct vesk_disk *disk,
                                                    vesk_fshelp_node_t node,
                                                    vesk_disk_read_hook_t notify,
                                                    void *notify_data, vesk_off_t pos,
                                                    vesk_off_t len, char *buf,
                                                    vesk_fshelp_get_run_t get_run,
                                                    vesk_off_t file_size, int log2_block_sectors,
                                                    vesk_disk_addr_t first_sector);

/* The 16 bytes at uuid as lower-case text in groups of 8-4-4-4-12 digits;
   a new string from vesk_xasprintf. */
VESK_EXPORT char *vesk_fshelp_uuid_text(const uint8_t *uuid);

VESK_END_DECLS

#endif
