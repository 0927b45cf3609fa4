// The operations around a driver's mount (dir, open, read, close, label,
// uuid, mtime) over the shared path walk (<vesk/fshelp.h>), its vesk_fs
// record, and its module's init and fini. A driver keeps its format to
// itself and gives the shell one constant, whose fields are named by
// designated initializers (in the order shell_hooks declares them), so a
// hook the shell does not know does not compile:
//
//   struct vesk_dl *my_mod;  // the module handle, cleared by start()
//   constexpr shell_hooks<my_volume, my_node> hooks = {
//     .name = "my",
//     .installer_flags = {0, 1},
//     // The operations that take a module reference ({nullptr, 0}: none).
//     .row = {&my_mod, op_dir | op_open},
//     .mount = [](struct vesk_device *device) { return my_mount(device->disk); },
//     .root = [](my_volume *v) { return &v->root; },
//     .iterate = my_iterate_dir,
//     .symlink = my_read_symlink,
//     .open_found = [](my_volume *, my_node *found, struct vesk_file *file) -> int {
//       file->size = found->size;
//       return vesk_err_success;
//     },
//     .read = [](my_volume *v, my_node *n, struct vesk_file *file, char *buf, size_t len) {
//       return my_read(v, n, file->offset, len, buf);
//     },
//     .label = my_label,
//   };
//   using my_fs = shell<hooks>;
//   extern "C" VESK_EXPORT void vesk_my_init(void) { my_fs::start(); }
//   extern "C" VESK_EXPORT void vesk_my_fini(void) { my_fs::stop(); }
//
// Volumes and nodes come from vesk_malloc (unmount and free_node say
// otherwise). Every operation takes its reference (where the row says
// so), mounts, and on every way out frees what it made: the node found
// (never the root), the volume and the reference, but for what a
// successful open keeps until close. The static_asserts of shell say
// which hooks go together. An operation the shell does not cover builds
// on shell::scoped_mount (fs/btrfs.cc's embed).
#ifndef VESK_FS_DRIVER_SHELL_H
#define VESK_FS_DRIVER_SHELL_H 1

#include <vesk/device.h>
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>

#include "../kern/entry_error.h"
#include "lookup_hint.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#pragma GCC visibility push(hidden)

namespace vesk_fs_internal {

enum shell_op : unsigned { op_dir = 1, op_open = 2, op_label = 4, op_uuid = 8, op_mtime = 16 };

// A driver's policy: its module handle, and the shell_op bits of the
// operations that take a reference on it (open holds it until close).
struct shell_row {
  struct vesk_dl **module;
  unsigned refs;
  constexpr bool takes(shell_op op) const { return module && (refs & op); }
  // At init: the start-up list gives no module handle.
  void forget_module() const
  {
    if (module)
      *module = nullptr;
  }
};

// Frees nothing: for a driver whose own find leaves what it reaches in the
// volume (a current position), which holds it.
constexpr auto node_in_volume = [](auto *) {};

// One hook: a function and whether the driver gave it (a flag that a
// constant expression can test: with the null sanitizer on, g++ does not
// fold the comparison of a template function's address with null).
template <class F> struct hook;
template <class R, class... A> struct hook<R (*)(A...)> {
  R (*fn)(A...) = nullptr;
  bool given = false;
  constexpr hook() = default;
  template <class L> constexpr hook(L f) : fn(f), given(true) {}
  constexpr explicit operator bool() const { return given; }
  R operator()(A... a) const { return fn(a...); }
};

// What a driver gives the shell (above: an example).
template <class V, class N> struct shell_hooks {
  using volume = V;
  using node = N;
  // The record's name and installer flags.
  const char *name = nullptr;
  int installer_flags[2] = {};
  // The class of the driver's lookup hints, when not its name (a family
  // of records shares one): its fini forgets them.
  const char *hint_class = nullptr;
  shell_row row = {};
  hook<V *(*)(struct vesk_device *device)> mount = {};  // null, error set
  // What label, uuid and mtime mount, when they need less than mount reads.
  hook<V *(*)(struct vesk_device *device)> mount_fields = {};
  hook<void (*)(V *v)> unmount = {};  // vesk_free when not given
  // The shared path walk: from root, a name found by lookup, or by
  // listing the directory with iterate (which the shell's listing uses).
  hook<N *(*)(V *v)> root = {};
  hook<vesk_fshelp_lookup_t> lookup = {};
  hook<vesk_fshelp_iterate_dir_t> iterate = {};
  hook<vesk_fshelp_read_symlink_t> symlink = {};
  // A path walk of the driver's own instead (it may call walk() below).
  hook<int (*)(V *v, const char *path, int kind, N **found)> find = {};
  hook<void (*)(N *n)> free_node = {};  // vesk_free when not given
  // What the shell's listing shows of an entry beyond is_dir (its time...).
  hook<void (*)(N *n, int kind, struct vesk_dir_entry_info *info)> describe = {};
  // A listing of the driver's own instead.
  hook<void (*)(V *v, N *dir, vesk_fs_dir_hook_t hook, void *hook_data)> list = {};
  // Sets file->size of the node found, which the open file keeps.
  hook<int (*)(V *v, N *found, struct vesk_file *file)> open_found = {};
  // Whether open_found refuses a node that is no regular file (error 4)
  // in words the format spells out, after which the shell names the path
  // as the walk names it for the others ("unexpected ino type 0x5: file
  // `/null' is not a regular file").
  bool refusal_words = false;
  // Reads at file->offset of the node the open kept; -1 on failure.
  hook<vesk_ssize_t (*)(V *v, N *n, struct vesk_file *file, char *buf, size_t len)> read = {};
  hook<char *(*)(V *v)> label = {};  // null: none (error set, or not)
  hook<char *(*)(V *v)> uuid = {};
  hook<int64_t (*)(V *v)> mtime = {};
  hook<int (*)(struct vesk_device *device, unsigned *nsectors, unsigned max_nsectors,
               enum vesk_embed_type embed_type, vesk_disk_addr_t **sectors)>
      embed = {};
};

// The shared path walk (<vesk/fshelp.h>) from root, names found by lookup
// or by listing; *found as the walk leaves it (null, the root or a new node).
template <class N>
int walk(N *root, const char *path, int kind, N **found, vesk_fshelp_lookup_t lookup,
         vesk_fshelp_read_symlink_t symlink)
{
  vesk_fshelp_node_t out = nullptr;
  int err = vesk_fshelp_find_file_lookup(path, (vesk_fshelp_node_t) root, &out, lookup, symlink,
                                         kind);
  *found = (N *) out;
  return err;
}
template <class N>
int walk(N *root, const char *path, int kind, N **found, vesk_fshelp_iterate_dir_t iterate,
         vesk_fshelp_read_symlink_t symlink)
{
  vesk_fshelp_node_t out = nullptr;
  int err = vesk_fshelp_find_file(path, (vesk_fshelp_node_t) root, &out, iterate, symlink, kind);
  *found = (N *) out;
  return err;
}

// Lists dir through iterate: each entry's node goes to describe (when
// given), then the caller's hook has the name and information, then the
// node is freed (vesk_free when free_node is null).
template <class N>
void list_nodes(N *dir, vesk_fshelp_iterate_dir_t iterate,
                void (*describe)(N *, int, struct vesk_dir_entry_info *),
                void (*free_node)(N *), vesk_fs_dir_hook_t hook, void *hook_data)
{
  struct to {
    vesk_fs_dir_hook_t hook;
    void *data;
    void (*describe)(N *, int, struct vesk_dir_entry_info *);
    void (*free_node)(N *);
  } t{hook, hook_data, describe, free_node};
  auto entry = [](const char *name, int kind, vesk_fshelp_node_t fnode, void *data) {
    auto *t = (to *) data;
    struct vesk_dir_entry_info info = {};
    info.is_dir = (kind & ~vesk_fshelp_case_blind) == vesk_fshelp_kind_dir;
    if (t->describe)
      t->describe((N *) fnode, kind, &info);
    int stop = t->hook(name, &info, t->data);
    if (t->free_node)
      t->free_node((N *) fnode);
    else
      vesk_free(fnode);
    return stop;
  };
  iterate((vesk_fshelp_node_t) dir, entry, &t);
}

// The operations, record and start-up of the driver whose hooks H are.
//
// Who owns the node found: the node an operation's path leads to is the
// shell's, always. It frees it (free_node) on every way out, never the
// root, but for a successful open: the open file keeps it with the
// volume, read is given both, and close frees both. A driver neither
// copies the node found nor frees it (it may point at it from the volume,
// which lives as long). A driver whose own find leaves what it reaches in
// the volume says so with free_node = node_in_volume.
template <const auto &H> struct shell {
  using hooks = std::remove_cvref_t<decltype(H)>;
  using volume = typename hooks::volume;
  using node = typename hooks::node;

  // What each hook needs, and that no hook is given that nothing calls.
  static_assert(H.name[0] && H.mount && H.open_found && H.read, "name, mount, open_found, read");
  static_assert(H.find || (H.root && (H.lookup || H.iterate)),
                "the shared walk needs root, and lookup or iterate");
  static_assert(!H.find || H.root || H.free_node,
                "a find of its own without root: free_node says who frees its nodes");
  static_assert(H.list || H.iterate, "the shell's listing needs iterate");
  static_assert(!H.find || !(H.lookup || H.symlink || (H.iterate && H.list)),
                "lookup, symlink and iterate serve the shared walk, which find replaces");
  static_assert(!H.list || !H.describe, "describe serves the shell's listing, which list replaces");
  static_assert(!H.mount_fields || H.label || H.uuid || H.mtime,
                "mount_fields serves label, uuid and mtime");

  static void unmount(volume *v)
  {
    if constexpr (bool(H.unmount))
      H.unmount(v);
    else
      vesk_free(v);
  }
  // Frees n unless it is v's root.
  static void free_found(volume *v, node *n)
  {
    if (!n)
      return;
    if constexpr (bool(H.root))
      if (n == H.root(v))
        return;
    if constexpr (bool(H.free_node))
      H.free_node(n);
    else
      vesk_free(n);
  }

  // One operation's mount and the node its path leads to. The reference
  // is taken before the mount and dropped after it; all of them go on
  // every way out, but for what keep() hands on.
  class scoped_mount {
   public:
    scoped_mount(shell_op op, struct vesk_device *device) : ref_(H.row.takes(op))
    {
      if (ref_)
        vesk_dl_ref(*H.row.module);
      if constexpr (bool(H.mount_fields))
        if (op & (op_label | op_uuid | op_mtime)) {
          vol_ = H.mount_fields(device);
          return;
        }
      vol_ = H.mount(device);
    }
    ~scoped_mount()
    {
      free_found(vol_, found);
      if (vol_)
        unmount(vol_);
      if (ref_)
        vesk_dl_unref(*H.row.module);
    }
    scoped_mount(const scoped_mount &) = delete;
    scoped_mount &operator=(const scoped_mount &) = delete;
    volume *get() const { return vol_; }
    int find(const char *path, int kind) { return shell::find(vol_, path, kind, &found); }
    // Hands on the volume and the node found, and the reference: an open
    // file holds them until close.
    void keep(volume **v, node **n)
    {
      ref_ = false;
      *v = std::exchange(vol_, nullptr);
      *n = std::exchange(found, nullptr);
    }

    node *found = nullptr;

   private:
    bool ref_;
    volume *vol_ = nullptr;
  };

  static int find(volume *v, const char *path, int kind, node **found)
  {
    if constexpr (bool(H.find))
      return H.find(v, path, kind, found);
    else if constexpr (bool(H.lookup))
      return walk(H.root(v), path, kind, found, H.lookup.fn, H.symlink.fn);
    else
      return walk(H.root(v), path, kind, found, H.iterate.fn, H.symlink.fn);
  }

  static int dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
                 void *hook_data)
  {
    scoped_mount m(op_dir, device);
    if (m.get() && m.find(path, vesk_fshelp_kind_dir) == vesk_err_success) {
      if constexpr (bool(H.list))
        H.list(m.get(), m.found, hook, hook_data);
      else
        list_nodes(m.found, H.iterate.fn, H.describe.fn, H.free_node.fn, hook, hook_data);
    }
    return vesk_errno;
  }

  // An open file's data.
  struct opened {
    volume *v;
    node *n;
  };

  static int open(struct vesk_file *file, const char *path)
  {
    scoped_mount m(op_open, file->device);
    if (!m.get() || m.find(path, vesk_fshelp_kind_file))
      return vesk_errno;
    if (H.open_found(m.get(), m.found, file)) {
      if (H.refusal_words && vesk_errno == vesk_err_wrong_type)
        return vesk_not_regular_file_after(path);
      return vesk_errno;
    }
    auto *o = (opened *) vesk_malloc(sizeof(opened));
    if (!o)
      return vesk_errno;
    m.keep(&o->v, &o->n);
    file->offset = 0;
    file->data = o;
    return vesk_err_success;
  }

  static vesk_ssize_t read(struct vesk_file *file, char *buf, size_t len)
  {
    auto *o = (opened *) file->data;
    return H.read(o->v, o->n, file, buf, len);
  }

  static int close(struct vesk_file *file)
  {
    auto *o = (opened *) file->data;
    free_found(o->v, o->n);
    unmount(o->v);
    vesk_free(o);
    file->data = nullptr;
    if (H.row.takes(op_open))
      vesk_dl_unref(*H.row.module);
    return vesk_err_success;
  }

  // Mounts for one operation and stores get(volume) in *out, or its zero
  // value when the mount fails.
  template <class T> static int field(shell_op op, struct vesk_device *device, T *out, auto get)
  {
    *out = T();
    scoped_mount m(op, device);
    if (m.get())
      *out = get(m.get());
    return vesk_errno;
  }
  static int label(struct vesk_device *device, char **text)
  {
    return field(op_label, device, text, H.label.fn);
  }
  static int uuid(struct vesk_device *device, char **text)
  {
    return field(op_uuid, device, text, H.uuid.fn);
  }
  static int mtime(struct vesk_device *device, int64_t *seconds)
  {
    return field(op_mtime, device, seconds, H.mtime.fn);
  }

  static constexpr struct vesk_fs record()
  {
    struct vesk_fs r = {nullptr, nullptr, H.name,  dir,     open,
                        read,    close,   nullptr, nullptr, nullptr,
                        H.embed.fn, H.installer_flags[0], H.installer_flags[1]};
    if constexpr (bool(H.label))
      r.label = label;
    if constexpr (bool(H.uuid))
      r.uuid = uuid;
    if constexpr (bool(H.mtime))
      r.mtime = mtime;
    return r;
  }
  static constinit inline struct vesk_fs fs = record();

  // The module's init: keeps no module handle (the start-up list gives
  // none) and registers the record. Its fini: removes it and forgets the
  // driver's lookup hints.
  static void start()
  {
    H.row.forget_module();
    vesk_fs_register(&fs);
  }
  static void stop()
  {
    vesk_fs_unregister(&fs);
    forget_hints(H.hint_class ? H.hint_class : H.name);
  }
};

}  // namespace vesk_fs_internal

#pragma GCC visibility pop

#endif
