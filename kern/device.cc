// Devices: opening a named disk (or the one the variable "root" names) and
// listing every disk and partition the registered drivers offer.
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/env.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/print.h>
#include <vesk/str.h>

extern "C" {
VESK_EXPORT struct vesk_net *(*vesk_net_open)(const char *name);
}

namespace {

// Hands every partition of one disk to the device hook as the walk finds
// it. The walk is depth first, so the partition met last one level up is
// the parent of the one in hand: each name is that parent's name plus one
// step, and only the names along the current chain are kept.
struct partition_names {
  vesk_device_iterate_hook_t hook;
  void *hook_data;
  vesk_unique_ptr<char> name;  // "disk,step,step..." of the current chain
  size_t room;
  size_t ends[VESK_PARTITION_MAX_DEPTH + 1];  // name length at each depth
  int result;
};

int name_partition(vesk_disk *, const vesk_partition *part, void *data)
{
  auto *ctx = static_cast<partition_names *>(data);
  int depth = 0;
  for (const vesk_partition *p = part->parent; p; p = p->parent)
    depth++;
  if (depth >= VESK_PARTITION_MAX_DEPTH)
    return 0;  // the walk never goes this deep
  const char *map_name = part->map ? part->map->name : "";
  size_t base = ctx->ends[depth];
  size_t need = base + vesk_strlen(map_name) + 24;
  if (need > ctx->room) {
    size_t room = need * 2;
    auto *bigger = static_cast<char *>(vesk_realloc(ctx->name.get(), room));
    if (!bigger)
      return 1;
    ctx->name.release();
    ctx->name.reset(bigger);
    ctx->room = room;
  }
  // By hand, not through the formatter: a hostile disk lists tens of
  // thousands of partitions, and the name of each is built here.
  char *out = ctx->name.get() + base;
  *out++ = ',';
  size_t map_len = vesk_strlen(map_name);
  vesk_memcpy(out, map_name, map_len);
  out += map_len;
  long long number = (long long) part->number + 1;
  unsigned long long magnitude = number < 0 ? 0 - (unsigned long long) number
                                            : (unsigned long long) number;
  if (number < 0)
    *out++ = '-';
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = (char) ('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  while (n)
    *out++ = digits[--n];
  *out = '\0';
  ctx->ends[depth + 1] = (size_t) (out - ctx->name.get());
  ctx->result = ctx->hook(ctx->name.get(), ctx->hook_data);
  // What the hook left in the error state is its own business; the walk
  // of the remaining tables must not take it for a failure of theirs.
  vesk_errno = 0;
  return ctx->result;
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
  partition_names names{ctx->hook, ctx->hook_data, vesk_unique_ptr<char>(vesk_strdup(name)), 0,
                        {}, 0};
  if (names.name) {
    names.room = vesk_strlen(name) + 1;
    names.ends[0] = names.room - 1;
    vesk_partition_iterate(dev->disk, name_partition, &names);
  }
  vesk_device_close(dev);
  vesk_errno = 0;
  return names.result;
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
