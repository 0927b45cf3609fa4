// The archive walker's listings and lookups, with the choices its exported
// form (<vesk/archelp.h>) makes fixed: the archive drivers' own lookups
// (fs/archive_lookup.cc) pass their driver's. Built into both libraries.
#ifndef VESK_LIB_ARCHELP_WALK_H
#define VESK_LIB_ARCHELP_WALK_H 1

#include <vesk/archelp.h>
#include <vesk/fs.h>

#include <cstdint>

#pragma GCC visibility push(hidden)

namespace vesk_archelp_internal {

struct walk_options {
  // Which copy of a name stored more than once is the entry of that name:
  // the last (archivers append a newer copy, and unpacking leaves it), or
  // the first (firmware archives, whose readers stop at the first, and
  // the exported walker, whose callers list the newest entry first).
  bool last_copy = false;
  // The whole time of the entry find_file read last, where find_file's 32
  // bits would cut it; null: find_file's own.
  int64_t (*whole_time)(struct vesk_archelp_data *data) = nullptr;
  // Each name is one kind to every operation, as unpacking leaves it (the
  // archive drivers): a name ending in '/' is a directory, and so is one
  // with entries below it; entries are placed one after the other, never
  // below a name that stands as a file or a link then, and a copy that is
  // no directory never replaces a directory with entries below it. A
  // listing of a name that is not there fails with error 5 ("file `...'
  // not found"), of one that is no directory with error 4 ("not a
  // directory"), as does a lookup through one; an open of a directory
  // fails with error 4 ("file `...' is not a regular file"). Else a listing of anything
  // lists what lies below it, and an open stands on any entry of the name.
  bool one_kind = false;
  // Where the entry find_file read last lies, and the way back to it (the
  // next find_file reads the entry there): a lookup then goes back to the
  // copy that stands without reading the stream again from its start.
  uint64_t (*place)(struct vesk_archelp_data *data) = nullptr;
  int (*stand_at)(struct vesk_archelp_data *data, uint64_t place) = nullptr;
};

// The children a listing walk met, in the order met, compact: a record
// and the name's bytes for each (the archive drivers keep listings of
// millions of children).
class dir_listing {
 public:
  dir_listing() = default;
  dir_listing(const dir_listing &) = delete;
  dir_listing &operator=(const dir_listing &) = delete;
  ~dir_listing();

  void clear();
  // Notes an entry of the child `name`: its own (with a '/' after the name
  // when `slash`), or one below it. False when there is no memory.
  bool meet(const char *name, bool own, bool slash, uint32_t mode, int64_t mtime,
            uint64_t place, const walk_options &o);
  // Hands every child to the hook, in the order met, with the kind and
  // time of the copy of its name that stands; whether the hook stopped.
  bool report(vesk_fs_dir_hook_t hook, void *hook_data) const;
  // The bytes it holds.
  size_t bytes() const;
  // Where the copy of the child `name`'s own name that stands lies
  // (walk_options::place), with its mode: false when the listing has no
  // such child, or none with an entry of its own name.
  bool own_copy(const char *name, uint32_t *mode, uint64_t *place) const;

 private:
  struct record {
    uint64_t name_at;  // in names_
    uint64_t place;    // of the copy of its own name that stands
    int64_t mtime;     // of the copy of its own name that stands, else of
    uint32_t mode;     // the first entry below it
    bool own;          // an entry of its own name was met
    bool slash;        // the copy of its own name that stands ends in '/'
    bool below;        // an entry below it was met (placed, with one_kind)
  };
  static uint64_t slot_of(uint64_t hash, size_t i);
  void place(uint64_t hash, size_t i);
  record *find(const char *name, size_t len, uint64_t hash) const;
  bool make_room(size_t name_len);

  record *records_ = nullptr;
  size_t count_ = 0, room_ = 0;
  char *names_ = nullptr;
  size_t names_len_ = 0, names_room_ = 0;
  uint64_t *index_ = nullptr;  // by the names' hashes
  size_t index_mask_ = 0;
};

// The listing of `path` into *kids; an error code: one of the stream
// (kids then hold what was read before it) or of the path (kids empty).
int walk_dir_into(struct vesk_archelp_data *data, const struct vesk_archelp_ops *ops,
                  const char *path, const walk_options &options, dir_listing *kids);

// Hands kids to the hook after a walk that ended with `err` (0, or an
// error code with its state set): a listing the hook stops before its end
// succeeds, as the walk never went past what it was shown. Returns
// vesk_errno.
int report_listing(const dir_listing &kids, int err, vesk_fs_dir_hook_t hook, void *hook_data);

// vesk_archelp_dir and vesk_archelp_open, as those options say.
int walk_dir(struct vesk_archelp_data *data, const struct vesk_archelp_ops *ops,
             const char *path, vesk_fs_dir_hook_t hook, void *hook_data,
             const walk_options &options);
int walk_open(struct vesk_archelp_data *data, const struct vesk_archelp_ops *ops,
              const char *path, const walk_options &options);

}  // namespace vesk_archelp_internal

#pragma GCC visibility pop

#endif
