// The operations around a driver's mount: dir, open, close, label, uuid
// and mtime for its vesk_fs record, built on the shared path walk
// (<vesk/fshelp.h>). A driver describes itself in one struct and keeps only
// its format:
//
//   struct vesk_dl *my_mod;  // set by the driver's init
//   struct my_driver {
//     using volume = my_volume;  // what mount returns (vesk_malloc'd)
//     using node = my_node;      // nodes of the path walk (vesk_malloc'd)
//     // Which operations take a module reference (nullptr, 0: none).
//     static constexpr shell_row row = {&my_mod, op_dir | op_open | op_label};
//     static volume *mount(struct vesk_device *device);  // null, error set
//     static node *root(volume *v);                       // lives in *v
//     static constexpr vesk_fshelp_iterate_dir_t iterate = iterate_dir;
//     static constexpr vesk_fshelp_read_symlink_t symlink = read_symlink;
//     // Keeps what a read needs of the file found in *v, sets file->size.
//     static int open_found(volume *v, node *found, struct vesk_file *file);
//     static char *label(volume *v);  // or uuid(v) -> char *, mtime(v) -> int64_t
//   };
//   using shell = vesk_fs_internal::driver_shell<my_driver>;
//   struct vesk_fs my_fs = {nullptr, nullptr, "my", shell::dir, shell::open, my_read,
//                           shell::close, shell::label, nullptr, nullptr, nullptr, 0, 1};
//
// Each operation takes the reference (when the row says), mounts, and
// frees the found node (never the root), the volume and the reference on
// every way out; a successful open keeps the volume as file->data and the
// reference until close. my_read finds the volume in file->data.
//
// Optional members: `lookup` (a vesk_fshelp_lookup_t: the walk asks it
// for one name instead of listing whole directories); `unmount(v)` (when
// vesk_free is not enough); `describe(node *, int kind, vesk_dir_entry_info
// *)` (what a listing shows beyond is_dir, such as the time);
// `free_node(node *)`; `find(v, path, kind, node **)` and `list(v, node *,
// hook, hook_data)` for a driver with a path walk of its own. A driver
// whose dir needs a step between walk and listing builds it from
// scoped_mount, found_node and list_dir.
#ifndef VESK_FS_DRIVER_SHELL_H
#define VESK_FS_DRIVER_SHELL_H 1

#include <vesk/device.h>
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/fshelp.h>
#include <vesk/mm.h>

#include <cstdint>

#pragma GCC visibility push(hidden)

namespace vesk_fs_internal {

// The operations of a driver, as bits of its row.
enum shell_op : unsigned {
  op_dir = 1u << 0,
  op_open = 1u << 1,  // held from open to close
  op_label = 1u << 2,
  op_uuid = 1u << 3,
  op_mtime = 1u << 4,
};

// A driver's policy: its module handle and which operations take a
// reference on it.
struct shell_row {
  struct vesk_dl *const *module;
  unsigned refs;
  constexpr bool takes(shell_op op) const { return module && (refs & op); }
};

// A module reference for one operation, when the row says so.
class module_ref {
 public:
  module_ref(const shell_row &row, shell_op op) : module_(row.takes(op) ? row.module : nullptr)
  {
    if (module_)
      vesk_dl_ref(*module_);
  }
  ~module_ref() { drop(); }
  module_ref(const module_ref &) = delete;
  module_ref &operator=(const module_ref &) = delete;
  // Leaves the reference taken, for close to drop.
  void keep() { module_ = nullptr; }
  void drop()
  {
    if (module_)
      vesk_dl_unref(*module_);
    module_ = nullptr;
  }

 private:
  struct vesk_dl *const *module_;
};

template <class D> void unmount(typename D::volume *v)
{
  if constexpr (requires { D::unmount(v); })
    D::unmount(v);
  else
    vesk_free(v);
}

template <class D> void free_node(typename D::node *n)
{
  if constexpr (requires { D::free_node(n); })
    D::free_node(n);
  else
    vesk_free(n);
}

// One operation's mount: the reference first, then the volume; both go on
// every way out unless release() hands them to an open file.
template <class D> class scoped_mount {
 public:
  using volume = typename D::volume;
  scoped_mount(shell_op op, struct vesk_device *device) : ref_(D::row, op), vol_(D::mount(device))
  {
  }
  ~scoped_mount()
  {
    if (vol_)
      unmount<D>(vol_);
  }
  scoped_mount(const scoped_mount &) = delete;
  scoped_mount &operator=(const scoped_mount &) = delete;
  explicit operator bool() const { return vol_ != nullptr; }
  volume *get() const { return vol_; }
  volume *operator->() const { return vol_; }
  // The volume, and the reference, now belong to the caller.
  volume *release()
  {
    ref_.keep();
    volume *v = vol_;
    vol_ = nullptr;
    return v;
  }

 private:
  module_ref ref_;  // declared first: taken before the mount, dropped after it
  volume *vol_;
};

// The node a path leads to; freed when it goes, unless it is the root.
template <class D> class found_node {
 public:
  using volume = typename D::volume;
  using node = typename D::node;
  explicit found_node(volume *v) : vol_(v) {}
  ~found_node()
  {
    if (found_ && found_ != D::root(vol_))
      free_node<D>(found_);
  }
  found_node(const found_node &) = delete;
  found_node &operator=(const found_node &) = delete;

  // Walks path from the root; kind is vesk_fshelp_kind_dir or _file.
  int find(const char *path, int kind)
  {
    if constexpr (requires { D::find(vol_, path, kind, &found_); }) {
      return D::find(vol_, path, kind, &found_);
    } else {
      auto root = (vesk_fshelp_node_t) D::root(vol_);
      vesk_fshelp_node_t out = nullptr;
      int err;
      if constexpr (requires { D::lookup; })
        err = vesk_fshelp_find_file_lookup(path, root, &out, D::lookup, D::symlink, kind);
      else
        err = vesk_fshelp_find_file(path, root, &out, D::iterate, D::symlink, kind);
      found_ = (node *) out;
      return err;
    }
  }
  node *get() const { return found_; }

 private:
  volume *vol_;
  node *found_ = nullptr;
};

// Lists the directory `dir` through the driver's iterate: each entry's
// node goes to describe, the caller's hook gets the name and the entry
// information, then the node is freed.
template <class D>
void list_dir(typename D::node *dir, vesk_fs_dir_hook_t hook, void *hook_data)
{
  struct listing {
    vesk_fs_dir_hook_t hook;
    void *hook_data;
  } l{hook, hook_data};
  auto entry = [](const char *name, int kind, vesk_fshelp_node_t fnode, void *data) {
    auto *l = (listing *) data;
    auto *n = (typename D::node *) fnode;
    struct vesk_dir_entry_info info = {};
    info.is_dir = (kind & ~vesk_fshelp_case_blind) == vesk_fshelp_kind_dir;
    if constexpr (requires { D::describe(n, kind, &info); })
      D::describe(n, kind, &info);
    int stop = l->hook(name, &info, l->hook_data);
    free_node<D>(n);
    return stop;
  };
  D::iterate((vesk_fshelp_node_t) dir, entry, &l);
}

template <class D> struct driver_shell {
  using volume = typename D::volume;
  using node = typename D::node;

  static int dir(struct vesk_device *device, const char *path, vesk_fs_dir_hook_t hook,
                 void *hook_data)
  {
    scoped_mount<D> m(op_dir, device);
    if (!m)
      return vesk_errno;
    found_node<D> found(m.get());
    if (found.find(path, vesk_fshelp_kind_dir) == vesk_err_success) {
      if constexpr (requires { D::list(m.get(), found.get(), hook, hook_data); })
        D::list(m.get(), found.get(), hook, hook_data);
      else
        list_dir<D>(found.get(), hook, hook_data);
    }
    return vesk_errno;
  }

  static int open(struct vesk_file *file, const char *path)
  {
    scoped_mount<D> m(op_open, file->device);
    if (!m)
      return vesk_errno;
    {
      found_node<D> found(m.get());
      if (found.find(path, vesk_fshelp_kind_file)
          || D::open_found(m.get(), found.get(), file))
        return vesk_errno;
    }
    file->offset = 0;
    file->data = m.release();
    return vesk_err_success;
  }

  static int close(struct vesk_file *file)
  {
    unmount<D>((volume *) file->data);
    file->data = nullptr;
    if (D::row.takes(op_open))
      vesk_dl_unref(*D::row.module);
    return vesk_err_success;
  }

  // Mounts for one operation and returns fn(volume), an error code.
  template <class Fn> static int with_volume(shell_op op, struct vesk_device *device, Fn fn)
  {
    scoped_mount<D> m(op, device);
    if (!m)
      return vesk_errno;
    return fn(m.get());
  }

  static int label(struct vesk_device *device, char **text)
  {
    *text = nullptr;
    return with_volume(op_label, device, [&](volume *v) {
      *text = D::label(v);
      return vesk_errno;
    });
  }

  static int uuid(struct vesk_device *device, char **text)
  {
    *text = nullptr;
    return with_volume(op_uuid, device, [&](volume *v) {
      *text = D::uuid(v);
      return vesk_errno;
    });
  }

  static int mtime(struct vesk_device *device, int64_t *seconds)
  {
    *seconds = 0;
    return with_volume(op_mtime, device, [&](volume *v) {
      *seconds = D::mtime(v);
      return vesk_errno;
    });
  }
};

}  // namespace vesk_fs_internal

#pragma GCC visibility pop

#endif
