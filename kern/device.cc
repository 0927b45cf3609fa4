// Devices: opening a named disk (or the one the variable "root" names) and
// listing every disk and partition the registered drivers offer.
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/env.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/print.h>

extern "C" {
VESK_EXPORT struct vesk_net *(*vesk_net_open)(const char *name);
}

namespace {

struct name_node {
  name_node *next;
  char *name;
};

struct collect_ctx {
  const char *disk_name;
  name_node *names;  // newest first
};

int collect_name(vesk_disk *, const vesk_partition *part, void *data)
{
  auto *ctx = static_cast<collect_ctx *>(data);
  char *part_name = vesk_partition_get_name(part);
  if (!part_name)
    return 1;
  char *full = vesk_xasprintf("%s,%s", ctx->disk_name, part_name);
  vesk_free(part_name);
  if (!full)
    return 1;
  auto *node = static_cast<name_node *>(vesk_malloc(sizeof(name_node)));
  if (!node) {
    vesk_free(full);
    return 1;
  }
  node->name = full;
  node->next = ctx->names;
  ctx->names = node;
  return 0;
}

struct iterate_ctx {
  vesk_device_iterate_hook_t hook;
  void *hook_data;
};

int each_disk(const char *name, void *data)
{
  auto *ctx = static_cast<iterate_ctx *>(data);
  if (ctx->hook(name, ctx->hook_data))
    return 1;
  vesk_device *dev = vesk_device_open(name);
  if (!dev) {
    vesk_errno = 0;
    return 0;
  }
  if (!dev->disk) {
    vesk_device_close(dev);
    return 0;
  }
  collect_ctx names = {name, nullptr};
  vesk_partition_iterate(dev->disk, collect_name, &names);
  vesk_device_close(dev);
  vesk_errno = 0;

  int ret = 0;
  while (names.names) {
    name_node *node = names.names;
    names.names = node->next;
    if (!ret)
      ret = ctx->hook(node->name, ctx->hook_data);
    vesk_free(node->name);
    vesk_free(node);
  }
  return ret;
}

}  // namespace

extern "C" {

struct vesk_device *vesk_device_open(const char *name)
{
  if (!name) {
    name = vesk_env_get("root");
    if (!name || !*name) {
      vesk_error(vesk_err_device_unusable, "variable `%s' isn't set", "root");
      return nullptr;
    }
  }
  auto *dev = static_cast<vesk_device *>(vesk_zalloc(sizeof(vesk_device)));
  if (!dev)
    return nullptr;
  dev->disk = vesk_disk_open(name);
  if (dev->disk)
    return dev;
  if (vesk_errno == vesk_err_no_device && vesk_net_open) {
    vesk_errno = 0;
    dev->net = vesk_net_open(name);
    if (dev->net)
      return dev;
  }
  vesk_free(dev);
  return nullptr;
}

int vesk_device_close(struct vesk_device *device)
{
  if (!device)
    return vesk_errno;
  if (device->disk)
    vesk_disk_close(device->disk);
  if (device->net) {
    vesk_free(device->net->name);
    vesk_free(device->net);
  }
  vesk_free(device);
  return vesk_errno;
}

int vesk_device_iterate(vesk_device_iterate_hook_t hook, void *hook_data)
{
  iterate_ctx ctx = {hook, hook_data};
  for (int pull = VESK_DISK_PULL_NONE; pull < VESK_DISK_PULL_MAX; pull++)
    for (vesk_disk_dev *dev = vesk_disk_dev_list; dev; dev = dev->next)
      if (dev->iterate && dev->iterate(each_disk, &ctx, pull))
        return 1;
  return 0;
}

}
