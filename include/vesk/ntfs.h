/* NTFS: the state of one read of a non-resident attribute, the exported
   run-list decoder, and the hook through which the "ntfscomp" module reads
   compressed attributes for the "ntfs" driver. */
#ifndef VESK_NTFS_H
#define VESK_NTFS_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

struct vesk_disk;
struct vesk_file;
struct vesk_ntfs_node;

/* Where the attributes of one node are looked up: the node's own record,
   or the entries of its attribute list and the extension records they
   name. Also holds the node's one-block cache of decompressed data. */
struct vesk_ntfs_attr_cursor {
  int mode; /* bit 0: list mode */
  struct vesk_ntfs_node *node;
  /* Record scan: the next attribute header in the node's record, and the
     attribute-list attribute once seen. */
  const uint8_t *next;
  const uint8_t *list_attr;
  /* List mode: the list, the entry last returned and the one after it. */
  const uint8_t *list_begin;
  const uint8_t *list_end;
  const uint8_t *current;
  const uint8_t *list_next;
  uint8_t *list_data;  /* a non-resident list, owned */
  uint8_t *ext_record; /* one extension record, owned */
  uint64_t ext_number; /* the record in ext_record; all-ones: none */
  /* The attribute last returned, in the node's record or ext_record. */
  const uint8_t *attr;
  /* Decompressed-block cache of the compression module: the byte
     position of the 4096-byte block in block_buf, 1 when none. */
  uint64_t block_pos;
  uint8_t *block_buf; /* owned */
};

/* One allocated run of the compression unit being read: the first VCN
   after it and the cluster that VCN would have. */
struct vesk_ntfs_comp_run {
  uint64_t end_vcn;
  uint64_t end_lcn;
};

#define VESK_NTFS_COMP_RUNS 16

struct vesk_ntfs_comp_state {
  struct vesk_disk *disk;
  int head; /* next table entry to read clusters from */
  int tail; /* entries in the table */
  struct vesk_ntfs_comp_run table[VESK_NTFS_COMP_RUNS];
  uint32_t buf_offset; /* read position in cluster_buf */
  uint64_t buf_vcn;    /* VCN of the next cluster to load */
  int cluster_shift;   /* log2 of the cluster size in 512-byte sectors */
  uint8_t *cluster_buf;
  int unit_ended; /* a zero chunk header ended the unit's stored data */
};

/* State of one read of a non-resident attribute value. */
struct vesk_ntfs_run_cursor {
  unsigned flags; /* bit 0: the current run is sparse */
  uint64_t wanted_vcn;
  uint64_t run_vcn;      /* first VCN of the current run */
  uint64_t next_run_vcn; /* first VCN after it */
  uint64_t run_lcn;      /* first cluster of the current run */
  const uint8_t *run_ptr; /* next run header */
  const uint8_t *run_end; /* end of the attribute holding the list */
  const uint8_t *attr;    /* the attribute being read */
  struct vesk_ntfs_attr_cursor *attrs;
  struct vesk_ntfs_comp_state comp;
  /* The file being read, when its read notification is the progress hook. */
  struct vesk_file *file;
};

#define VESK_NTFS_RUN_SPARSE 1u

/* Decodes the run at run_ptr into the cursor; at the end of the list the
   decoding goes on in the next fragment of the attribute (list mode), or
   fails with error 9. */
VESK_EXPORT int vesk_ntfs_read_run_list(struct vesk_ntfs_run_cursor *ctx);

/* Reads length bytes at offset of the compressed attribute ctx->attr.
   Set by the "ntfscomp" module while it runs; null otherwise. */
typedef int (*vesk_ntfscomp_func_t)(uint8_t *dest, uint64_t offset, size_t length,
                                    struct vesk_ntfs_run_cursor *ctx);
extern VESK_EXPORT vesk_ntfscomp_func_t vesk_ntfscomp_func;

VESK_EXPORT void vesk_ntfs_init(void);
VESK_EXPORT void vesk_ntfs_fini(void);
VESK_EXPORT void vesk_ntfscomp_init(void);
VESK_EXPORT void vesk_ntfscomp_fini(void);

VESK_END_DECLS

#endif
