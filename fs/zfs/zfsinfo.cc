// The ZFS information commands (module "zfsinfo"): "zfsinfo" prints what
// a member device's label says of its pool (name, GUID, state, the tree of
// virtual devices); "zfs-bootfs" gives the root argument of a dataset
// (pool name and dataset object, and the boot disk's path and id).
#include <vesk/command.h>
#include <vesk/device.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/zfs.h>

#include "../../kern/corrupt.h"

namespace {

// Owns one string and frees it with vesk_free at scope exit, null included; copying is deleted so
// no two owners free it. Setting p to null hands the string on.
struct text {
  char *p = nullptr;
  explicit text(char *v) : p(v) {}
  ~text() { vesk_free(p); }
  text(const text &) = delete;
  text &operator=(const text &) = delete;
};

void print_indent(int indent)
{
  for (int i = 0; i < indent; i++)
    vesk_printf_(" ");
}

void print_state(const char *list, int indent)
{
  // A state counts when its key is present; the value itself is ignored.
  static const char *const states[] = {"removed", "faulted", "offline", "degraded"};
  bool down = false;
  print_indent(indent);
  for (int i = 0; i < 4; i++) {
    uint64_t v;
    if (vesk_zfs_nvlist_lookup_uint64(list, states[i], &v)) {
      vesk_printf_("Virtual device is %s\n", states[i]);
      // Only removed, faulted and offline mark the device down, so a degraded-only device prints
      // "degraded" and then "online".
      if (i < 3)
        down = true;
    }
  }
  if (!down)
    vesk_puts_("Virtual device is online");
  vesk_puts_("");
}

void print_or_unavailable(const char *list, const char *key, const char *label, int indent)
{
  print_indent(indent);
  text value(vesk_zfs_nvlist_lookup_string(list, key));
  if (value.p)
    vesk_printf_("%s: %s\n", label, value.p);
  else
    vesk_printf_("%s: unavailable\n", label);
}

int print_vdev(const char *list, int indent)
{
  text type(vesk_zfs_nvlist_lookup_string(list, "type"));
  if (!type.p) {
    print_indent(indent);
    vesk_puts_("Incorrect virtual device: no type available");
    // The failed lookup's error is still in vesk_errno and is returned as is.
    return vesk_errno;
  }
  // File vdevs are leaves as much as disks are.
  if (vesk_strcmp(type.p, "disk") == 0 || vesk_strcmp(type.p, "file") == 0) {
    print_indent(indent);
    vesk_puts_("Leaf virtual device (file or disk)");
    print_state(list, indent);
    print_or_unavailable(list, "phys_path", "Bootpath", indent);
    print_or_unavailable(list, "path", "Path", indent);
    print_or_unavailable(list, "devid", "Devid", indent);
    return vesk_err_success;
  }
  bool mirror = vesk_strcmp(type.p, "mirror") == 0;
  if (mirror || vesk_strcmp(type.p, "raidz") == 0) {
    int nelm = vesk_zfs_nvlist_lookup_nvlist_array_get_nelm(list, "children");
    if (mirror) {
      vesk_puts_("This VDEV is a mirror");
    } else {
      // Pools older than double parity name none: single parity.
      uint64_t parity = 1;
      vesk_zfs_nvlist_lookup_uint64(list, "nparity", &parity);
      vesk_printf_("This VDEV is a RAIDZ%llu\n", (unsigned long long) parity);
    }
    // The mirror or RAIDZ heading above is printed unindented; indentation starts here.
    print_indent(indent);
    if (nelm <= 0) {
      vesk_puts_("Incorrect VDEV");
      return vesk_err_success;
    }
    vesk_printf_("VDEV with %d children\n", nelm);
    print_state(list, indent);
    for (int i = 0; i < nelm; i++) {
      print_indent(indent);
      text child(vesk_zfs_nvlist_lookup_nvlist_array(list, "children", (size_t) i));
      if (!child.p) {
        vesk_printf_("VDEV element number %d isn't correct\n", i);
        continue;
      }
      vesk_printf_("VDEV element number %d:\n", i);
      // One level deeper per child; a child's problems are printed by that call, not passed up.
      print_vdev(child.p, indent + 1);
    }
    // Cleared so failed child lookups leave no error behind a success.
    vesk_errno = vesk_err_success;
    return vesk_err_success;
  }
  print_indent(indent);
  vesk_printf_("Unknown virtual device type: %s\n", type.p);
  return vesk_err_success;
}

// The name without the parentheses it may come in.
char *device_name(const char *arg)
{
  size_t len = vesk_strlen(arg);
  // "(hd0)" becomes "hd0"; a lone "(", of length 1, is copied as it is.
  if (len >= 2 && arg[0] == '(' && arg[len - 1] == ')')
    return vesk_strndup(arg + 1, len - 2);
  return vesk_strdup(arg);
}

int cmd_zfsinfo(struct vesk_command *, int argc, char **args)
{
  if (argc < 1)
    return vesk_error(vesk_err_invalid_arg, "one argument expected");
  text name(device_name(args[0]));
  if (!name.p)
    return vesk_errno;
  struct vesk_device *dev = vesk_device_open(name.p);
  if (!dev)
    return vesk_errno;
  char *raw = nullptr;
  int err = vesk_zfs_fetch_nvlist(dev, &raw);
  // The device is only needed for the fetch; list owns raw from here on.
  vesk_device_close(dev);
  if (err)
    return err;
  text list(raw);

  text pool(vesk_zfs_nvlist_lookup_string(list.p, "name"));
  if (pool.p)
    vesk_printf_("Pool name: %s\n", pool.p);
  else
    vesk_puts_("Pool name: unavailable");
  uint64_t value;
  if (vesk_zfs_nvlist_lookup_uint64(list.p, "pool_guid", &value))
    vesk_printf_("Pool GUID: %016llx\n", (unsigned long long) value);
  else
    vesk_puts_("Pool GUID: unavailable");
  // Indexed by the pool state value: eight names for 0 to 7, anything larger is unrecognized.
  static const char *const states[] = {
    "Pool state: active",      "Pool state: exported",        "Pool state: destroyed",
    "Pool state: reserved for hot spare", "Pool state: level 2 ARC device",
    "Pool state: uninitialized", "Pool state: unavailable", "Pool state: potentially active",
  };
  if (vesk_zfs_nvlist_lookup_uint64(list.p, "state", &value))
    vesk_puts_(value < 8 ? states[value] : "Unrecognized pool state");
  else
    vesk_puts_("Unable to retrieve pool state");
  text tree(vesk_zfs_nvlist_lookup_nvlist(list.p, "vdev_tree"));
  if (tree.p)
    print_vdev(tree.p, 1);
  else
    vesk_puts_("No virtual device tree available");
  // Lookups that failed above may have set vesk_errno; the command still succeeds.
  vesk_errno = vesk_err_success;
  return vesk_err_success;
}

// The boot path and device id: a disk's, or the first mirror child's that
// has both.
bool boot_device(const char *list, char **bootpath, char **devid)
{
  text type(vesk_zfs_nvlist_lookup_string(list, "type"));
  if (!type.p)
    return false;
  if (vesk_strcmp(type.p, "disk") == 0) {
    text path(vesk_zfs_nvlist_lookup_string(list, "phys_path"));
    text id(vesk_zfs_nvlist_lookup_string(list, "devid"));
    if (!path.p || !id.p)
      return false;
    *bootpath = path.p;
    *devid = id.p;
    // Ownership moves to the caller, who receives both strings or neither.
    path.p = id.p = nullptr;
    return true;
  }
  if (vesk_strcmp(type.p, "mirror") != 0)
    return false;
  // Mirror children are searched depth first; the first yielding both strings wins.
  int nelm = vesk_zfs_nvlist_lookup_nvlist_array_get_nelm(list, "children");
  for (int i = 0; i < nelm; i++) {
    text child(vesk_zfs_nvlist_lookup_nvlist_array(list, "children", (size_t) i));
    if (child.p && boot_device(child.p, bootpath, devid))
      return true;
  }
  return false;
}

int cmd_zfs_bootfs(struct vesk_command *, int argc, char **args)
{
  if (argc < 1)
    return vesk_error(vesk_err_invalid_arg, "one argument expected");
  text name(vesk_file_get_device_name(args[0]));
  if (!name.p)
    return vesk_err_nomem;
  struct vesk_device *dev = vesk_device_open(name.p);
  if (!dev)
    return vesk_errno;
  char *raw = nullptr;
  uint64_t mdnobj = 0;
  int err = vesk_zfs_fetch_nvlist(dev, &raw);
  if (!err) {
    // The dataset path follows the device's closing parenthesis: "(hd0,gpt2)/ROOT/x" gives
    // "/ROOT/x"; with no ")" the empty name is used.
    const char *fsname = vesk_strchr(args[0], ')');
    err = vesk_zfs_getmdnobj(dev, fsname ? fsname + 1 : "", &mdnobj);
  }
  // Closed before err is looked at so no path keeps it open; list takes raw on every path.
  vesk_device_close(dev);
  text list(raw);
  if (err)
    return err;
  text pool(vesk_zfs_nvlist_lookup_string(list.p, "name"));
  // An error a lookup already set is returned; otherwise a missing name counts as corruption.
  if (!pool.p)
    return vesk_errno ? vesk_errno : vesk_corrupt("No poolname found");
  char *bootpath = nullptr, *devid = nullptr;
  text tree(vesk_zfs_nvlist_lookup_nvlist(list.p, "vdev_tree"));
  if (tree.p)
    boot_device(tree.p, &bootpath, &devid);
  text path(bootpath), id(devid);
  // Cleared so a null from vesk_xasprintf is the only error vesk_errno then reports.
  vesk_errno = vesk_err_success;
  // For example "zfs-bootfs=rpool/57,bootpath=\"P\",diskdevid=\"D\"", where 57 is the object from
  // vesk_zfs_getmdnobj; either quoted part is left out when its string is null.
  text out(vesk_xasprintf("zfs-bootfs=%s/%llu%s%s%s%s%s%s", pool.p, (unsigned long long) mdnobj,
                          path.p ? ",bootpath=\"" : "", path.p ? path.p : "", path.p ? "\"" : "",
                          id.p ? ",diskdevid=\"" : "", id.p ? id.p : "", id.p ? "\"" : ""));
  if (!out.p)
    return vesk_errno;
  // With a second argument the string goes into that variable instead of being printed.
  if (argc > 1)
    return vesk_env_set(args[1], out.p);
  vesk_printf_("%s\n", out.p);
  return vesk_err_success;
}

struct vesk_command *zfsinfo_cmd, *zfs_bootfs_cmd;

}  // namespace

extern "C" {

VESK_EXPORT void vesk_zfsinfo_init(void)
{
  zfsinfo_cmd = vesk_register_command_prio("zfsinfo", cmd_zfsinfo, "DEVICE",
                                           "Print ZFS info about DEVICE.", 0);
  zfs_bootfs_cmd = vesk_register_command_prio("zfs-bootfs", cmd_zfs_bootfs,
                                              "FILESYSTEM [VARIABLE]",
                                              "Print ZFS-BOOTFSOBJ or store it into VARIABLE", 0);
}

VESK_EXPORT void vesk_zfsinfo_fini(void)
{
  if (zfsinfo_cmd)
    vesk_unregister_command(zfsinfo_cmd);
  if (zfs_bootfs_cmd)
    vesk_unregister_command(zfs_bootfs_cmd);
  // Cleared so that a second fini finds nothing to unregister.
  zfsinfo_cmd = zfs_bootfs_cmd = nullptr;
}

}
