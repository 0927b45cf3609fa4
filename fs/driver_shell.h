// The operations around a driver's mount: dir, open, close, label, uuid
// and mtime for its vesk_fs record, over the shared path walk
// (<vesk/fshelp.h>). A driver describes itself in one struct and keeps
// only its format:
//
//   struct vesk_dl *my_mod;  // the module handle, set by the driver's init
//   struct my_fs : driver_shell<my_fs> {
//     using volume = my_volume;  // what mount returns, from vesk_malloc
//     using node = my_node;      // nodes of the path walk, from vesk_malloc
//     // The operations that take a module reference ({nullptr, 0}: none).
//     static constexpr shell_row row = {&my_mod, op_dir | op_open};
//     static volume *mount(struct vesk_device *device);  // null, error set
//     static node *root(volume *v);                       // kept in *v
//     static constexpr vesk_fshelp_iterate_dir_t iterate = iterate_dir;
//     static constexpr vesk_fshelp_read_symlink_t symlink = read_symlink;
//     // Keeps in *v what a read needs of the file found; sets file->size.
//     static int open_found(volume *v, node *found, struct vesk_file *file);
//     static char *volume_label(volume *v);  // volume_uuid, volume_mtime alike
//   };
//   struct vesk_fs fs = {nullptr, nullptr, "my", my_fs::dir, my_fs::open, my_read,
//                        my_fs::close, my_fs::label, nullptr, nullptr, nullptr, 0, 1};
//
// Every operation takes its reference (where the row says so), mounts, and
// on every way out frees the node found (never the root), the volume and
// the reference; a successful open leaves the volume in file->data and
// the reference taken, for my_read and for close.
//
// A driver may also define, hiding the defaults below: `lookup` (a
// vesk_fshelp_lookup_t; the walk asks it for one name instead of listing
// whole directories), `unmount(v)` (when vesk_free is not all),
// `free_node(n)`, `describe(n, kind, &info)` (what a listing shows beyond
// is_dir: the time...), and `find(v, path, kind, &found)` and
// `list(v, dir, hook, hook_data)` for a path walk or listing of its own (a
// step between walk and listing goes in `list` too). An operation the shell
// does not cover builds on `scoped_mount` (fs/minix.cc's is an example of
// find and list).
#ifndef VESK_FS_DRIVER_SHELL_H
#define VESK_FS_DRIVER_SHELL_H 1

#include <vesk/device.h>
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>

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
  struct vesk_dl *const *module;
  unsigned refs;
  constexpr bool takes(shell_op op) const { return module && (refs & op); }
};

template <class D> struct driver_shell {
  // One operation's mount and the node its path leads to. The reference
  // is taken before the mount and dropped after it; all of them go on
  // every way out, but for what release() hands on.
  class scoped_mount {
   public:
    using volume = typename D::volume;
    scoped_mount(shell_op op, struct vesk_device *device) : ref_(D::row.takes(op))
    {
      if (ref_)
        vesk_dl_ref(*D::row.module);
      vol_ = D::mount(device);
    }
    ~scoped_mount()
    {
      if (volume *v = release())
        D::unmount(v);
      if (ref_)
        vesk_dl_unref(*D::row.module);
    }
    scoped_mount(const scoped_mount &) = delete;
    scoped_mount &operator=(const scoped_mount &) = delete;
    volume *get() const { return vol_; }
    int find(const char *path, int kind) { return D::find(vol_, path, kind, &found); }
    // Frees the node found (never the root) and hands on the volume.
    volume *release()
    {
      if (found && found != D::root(vol_))
        D::free_node(found);
      found = nullptr;
      return std::exchange(vol_, nullptr);
    }
    // Hands on the reference too: an open file holds it until close.
    volume *keep()
    {
      ref_ = false;
      return release();
    }

    typename D::node *found = nullptr;

   private:
    bool ref_;
    volume *vol_;
  };

  static void unmount(auto *v) { vesk_free(v); }
  static void free_node(auto *n) { vesk_free(n); }
  static void describe(auto *, int, struct vesk_dir_entry_info *) {}
  static constexpr std::nullptr_t lookup = nullptr;

  // The shared path walk from the driver's root.
  template <class N> static int find(auto *v, const char *path, int kind, N **found)
  {
    auto root = (vesk_fshelp_node_t) D::root(v);
    vesk_fshelp_node_t out = nullptr;
    int err;
    if constexpr (std::is_null_pointer_v<std::remove_cv_t<decltype(D::lookup)>>)
      err = vesk_fshelp_find_file(path, root, &out, D::iterate, D::symlink, kind);
    else
      err = vesk_fshelp_find_file_lookup(path, root, &out, D::lookup, D::symlink, kind);
    *found = (N *) out;
    return err;
  }

  // Lists dir through the driver's iterate: each entry's node goes to
  // describe, then the caller's hook has the name and information.
  template <class N> static void list(auto *, N *dir, vesk_fs_dir_hook_t hook, void *hook_data)
  {
    std::pair<vesk_fs_dir_hook_t, void *> to{hook, hook_data};
    auto entry = [](const char *name, int kind, vesk_fshelp_node_t fnode, void *data) {
      auto *to = (std::pair<vesk_fs_dir_hook_t, void *> *) data;
      struct vesk_dir_entry_info info = {};
      info.is_dir = (kind & ~vesk_fshelp_case_blind) == vesk_fshelp_kind_dir;
      D::describe((N *) fnode, kind, &info);
      int stop = to->first(name, &info, to->second);
      D::free_node((N *) fnode);
      return stop;
    };
    D::iterate((vesk_fshelp_node_t) dir, entry, &to);
  }

  static int dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
                 void *hook_data)
  {
    scoped_mount m(op_dir, device);
    if (m.get() && m.find(path, vesk_fshelp_kind_dir) == vesk_err_success)
      D::list(m.get(), m.found, hook, hook_data);
    return vesk_errno;
  }

  static int open(struct vesk_file *file, const char *path)
  {
    scoped_mount m(op_open, file->device);
    if (!m.get() || m.find(path, vesk_fshelp_kind_file)
        || D::open_found(m.get(), m.found, file))
      return vesk_errno;
    file->offset = 0;
    file->data = m.keep();
    return vesk_err_success;
  }

  static int close(struct vesk_file *file)
  {
    D::unmount((typename D::volume *) file->data);
    file->data = nullptr;
    if (D::row.takes(op_open))
      vesk_dl_unref(*D::row.module);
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
    return field(op_label, device, text, [](auto *v) { return D::volume_label(v); });
  }
  static int uuid(struct vesk_device *device, char **text)
  {
    return field(op_uuid, device, text, [](auto *v) { return D::volume_uuid(v); });
  }
  static int mtime(struct vesk_device *device, int64_t *seconds)
  {
    return field(op_mtime, device, seconds, [](auto *v) { return D::volume_mtime(v); });
  }
};

}  // namespace vesk_fs_internal

#pragma GCC visibility pop

#endif
