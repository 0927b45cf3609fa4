/* HFS+ and HFSX: the mount context, the nodes of files, folders and tree
   files, the B-tree search and the fork reader that the "hfsplus" driver
   is built on, and the hooks through which the "hfspluscomp" module reads
   files stored compressed. All on-disk integers are big-endian. */
#ifndef VESK_HFSPLUS_H
#define VESK_HFSPLUS_H 1

#include <vesk/types.h>
#include <vesk/err.h>
#include <vesk/disk.h>

VESK_BEGIN_DECLS

struct vesk_file;
struct vesk_hfsplus_volume;

/* Catalog node ids with a fixed meaning. */
enum {
  VESK_HFSPLUS_ROOT_PARENT_ID = 1,
  VESK_HFSPLUS_ROOT_ID = 2,
  VESK_HFSPLUS_EXTENTS_ID = 3,
  VESK_HFSPLUS_CATALOG_ID = 4,
  VESK_HFSPLUS_ATTRIBUTES_ID = 8
};

/* Eight extent descriptors (start block u32, block count u32) as stored. */
#define VESK_HFSPLUS_EXTENTS_SIZE 64

/* Compressed state of a node. */
enum vesk_hfsplus_compressed {
  VESK_HFSPLUS_PLAIN = 0,
  VESK_HFSPLUS_WHOLE = 1,   /* the whole file decompressed in memory */
  VESK_HFSPLUS_CHUNKED = 2  /* chunks in the resource fork */
};

/* A file, folder or tree file; always allocated and copied whole. */
struct vesk_hfsplus_node {
  struct vesk_hfsplus_volume *volume;
  uint8_t extents[VESK_HFSPLUS_EXTENTS_SIZE];
  uint8_t resource_extents[VESK_HFSPLUS_EXTENTS_SIZE];
  uint64_t size; /* data fork; the uncompressed size of a compressed file */
  uint64_t resource_size;
  uint32_t id;
  int32_t mtime; /* seconds since 1970, modulo 2^32: the format's dates
                    after 2038-01-19 03:14:07 (to 2040-02-06) wrap to before
                    1904, where no date of the format lies */
  int compressed;
  /* Used by the compression module only. */
  uint8_t *decompressed;
  struct vesk_file *file;
  uint8_t *chunk_index;
  uint32_t buffered_chunk;
  uint32_t chunk_count;
};

struct vesk_hfsplus_tree {
  uint32_t root;
  uint64_t node_size; /* 0: the tree is absent */
  struct vesk_hfsplus_node file;
};

/* The mount context of one operation (or of an open file, until close). */
struct vesk_hfsplus_volume {
  uint8_t header[512];
  struct vesk_disk *disk;
  uint32_t log2_block_size;
  struct vesk_hfsplus_tree catalog;
  struct vesk_hfsplus_tree extents;
  struct vesk_hfsplus_tree attributes;
  int extents_ready;
  struct vesk_hfsplus_node root;
  uint64_t embedded_offset; /* 512-byte sectors */
  int case_sensitive;
  /* The error of a failed read of the attributes tree's header: the tree
     is then absent, but whether a file is compressed is unknown. */
  int attributes_error;
};

/* What a search looks for, in host byte order; names are big-endian UTF-16
   units as stored. */
struct vesk_hfsplus_search_key {
  union {
    struct {
      uint32_t parent;
      const uint16_t *name;
      size_t name_len;
    } catalog;
    struct {
      uint32_t file_id;
      uint32_t start_block;
      uint8_t fork_type; /* 0x00 data, 0xFF resource */
    } extents;
    struct {
      uint32_t file_id;
      const uint16_t *name;
      size_t name_len;
    } attribute;
  } u;
};

/* Negative, 0 or positive as the record's key (from its length field, with
   key_size bytes in all) lies below, equals or lies above the search key.
   A key too short for its own fields raises error 9 and returns
   VESK_HFSPLUS_BAD_KEY (the search then fails). */
#define VESK_HFSPLUS_BAD_KEY (-0x7fffffff - 1)
typedef int (*vesk_hfsplus_compare_t)(const uint8_t *record_key, size_t key_size,
                                      const struct vesk_hfsplus_search_key *key);

/* Finds the record equal to key. On a match *node is a new copy of its leaf
   node (node-size bytes, freed with vesk_free) and *index the record's
   number in it; otherwise *node is null. Returns an error code. */
VESK_EXPORT int vesk_hfsplus_btree_search(struct vesk_hfsplus_tree *tree,
                                          const struct vesk_hfsplus_search_key *key,
                                          vesk_hfsplus_compare_t compare, uint8_t **node,
                                          uint64_t *index);

/* Record `index` of a node that vesk_hfsplus_btree_search returned: its key
   (from the length field), the key's size and where its data begin and end
   within the node. Returns an error code (9 for a record outside its node). */
VESK_EXPORT int vesk_hfsplus_record(const struct vesk_hfsplus_tree *tree, const uint8_t *node,
                                    uint64_t index, const uint8_t **key, size_t *key_size,
                                    const uint8_t **data, size_t *data_size);

/* The attribute comparison: file id, then name; the start block is not
   compared. */
VESK_EXPORT int vesk_hfsplus_compare_attribute(const uint8_t *record_key, size_t key_size,
                                               const struct vesk_hfsplus_search_key *key);

/* Reads len bytes at pos of the node's data fork (its resource fork while
   it is marked compressed). Returns the count, or -1. */
VESK_EXPORT vesk_ssize_t vesk_hfsplus_read_file(struct vesk_hfsplus_node *node,
                                                vesk_disk_read_hook_t notify, void *notify_data,
                                                vesk_off_t pos, vesk_off_t len, char *buf);

/* Set by the compression module while it runs. The open hook sees every
   file the driver opens, before the file's size is taken from the node; the
   read hook reads nodes whose compressed state is not 0. */
extern VESK_EXPORT int (*vesk_hfsplus_open_compressed)(struct vesk_hfsplus_node *node);
extern VESK_EXPORT vesk_ssize_t (*vesk_hfsplus_read_compressed)(struct vesk_hfsplus_node *node,
                                                                vesk_off_t pos, vesk_off_t len,
                                                                char *buf);

VESK_EXPORT void vesk_hfsplus_init(void);
VESK_EXPORT void vesk_hfsplus_fini(void);
VESK_EXPORT void vesk_hfspluscomp_init(void);
VESK_EXPORT void vesk_hfspluscomp_fini(void);

VESK_END_DECLS

#endif
