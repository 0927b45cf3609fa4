// The partition layer: parsing partition texts into chains, walking the
// partitions of every map (nested ones included), the check that discards
// partitions sticking out of their parent, and partition names.
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

extern "C" {
// Head of the registered partition maps. Probing and iteration both walk them in this order, and
// each map's iterate reports partitions to a hook.
VESK_EXPORT struct vesk_partition_map *vesk_partition_map_list;
}

namespace {

// Whether `part` (reported relative to the disk's current partition) lies
// inside that partition. Overflow-safe: a hostile start + length that wraps
// is outside.
bool nesting_ok(vesk_disk *disk, const vesk_partition *part)
{
  // With no current partition, the parent is the whole disk and any partition is accepted.
  const vesk_partition *outer = disk->partition;
  if (!outer)
    return true;
  // The first test catches wraparound. Start 10 with length 2^64-5 sums to 5, which is below 10,
  // so it is rejected. Otherwise the end must not pass the parent's length.
  if (part->start + part->length >= part->start && outer->length >= part->start + part->length)
    return true;
  char *outer_name = vesk_partition_get_name(outer);
  const char *map_name = part->map ? part->map->name : "";
  vesk_dprintf("partition", "sub-partition %s%d of (%s,%s) ends after parent.\n", map_name,
               part->number + 1, disk->name, outer_name ? outer_name : "");
  vesk_util_warn("Discarding improperly nested partition (%s,%s,%s%d)", disk->name,
                 outer_name ? outer_name : "", map_name, part->number + 1);
  vesk_free(outer_name);
  return false;
}

// Frees a chain built by probing, from the innermost step outward along the parent links.
void free_chain(vesk_partition *part)
{
  while (part) {
    vesk_partition *parent = part->parent;
    vesk_free(part);
    part = parent;
  }
}

struct find_ctx {
  int64_t wanted;
  vesk_partition *found;
};

// Matches the 0-based number and returns 1 to end the map's walk. It does so even when the copy
// could not be allocated; found then stays null and the probe fails.
int find_hook(vesk_disk *disk, const vesk_partition *part, void *data)
{
  auto *ctx = static_cast<find_ctx *>(data);
  if (part->number != ctx->wanted || !nesting_ok(disk, part))
    return 0;
  ctx->found = static_cast<vesk_partition *>(vesk_malloc(sizeof(vesk_partition)));
  if (ctx->found)
    *ctx->found = *part;
  return 1;
}

struct iterate_ctx {
  vesk_partition_iterate_hook_t hook;
  void *hook_data;
  int depth;
  unsigned visited;
  bool too_deep;
  bool too_many;
  bool stopped;  // by the hook, or because the walk gave up
};

int iterate_step(vesk_disk *disk, const vesk_partition *part, void *data);

// Runs every map on the disk's current partition (or the whole disk).
void run_maps(vesk_disk *disk, iterate_ctx *ctx)
{
  for (vesk_partition_map *map = vesk_partition_map_list; map && !ctx->stopped; map = map->next) {
    map->iterate(disk, iterate_step, ctx);
    // An error left by one map is cleared, so the next map still runs and the error does not reach
    // the caller.
    vesk_errno = 0;
  }
}

int iterate_step(vesk_disk *disk, const vesk_partition *part, void *data)
{
  auto *ctx = static_cast<iterate_ctx *>(data);
  if (!nesting_ok(disk, part))
    return 0;
  // Counting comes before the hook, so at most VESK_PARTITION_MAX_WALK partitions are handed to
  // it.
  if (++ctx->visited > VESK_PARTITION_MAX_WALK) {
    ctx->too_many = true;
    ctx->stopped = true;
    return 1;
  }
  // The hook gets a copy whose parent is the partition being walked. The disk's current partition
  // is null while the hook runs and is restored afterwards.
  vesk_partition copy = *part;
  vesk_partition *saved = disk->partition;
  copy.parent = saved;
  disk->partition = nullptr;
  // A partition starting at 0 is not searched further. It begins where its parent does, so the
  // maps would see the same sectors again.
  if (ctx->hook(disk, &copy, ctx->hook_data)) {
    ctx->stopped = true;
  } else if (copy.start != 0) {
    // ctx->depth + 1 partitions make up the chain of `copy`.
    if (ctx->depth + 1 >= VESK_PARTITION_MAX_DEPTH) {
      vesk_dprintf("partition", "not looking inside %s%d of `%s': nested too deep\n",
                   copy.map ? copy.map->name : "", copy.number + 1, disk->name);
      ctx->too_deep = true;
    } else {
      // Nested maps read relative to copy, which lives in this frame. The depth limit bounds the
      // recursion.
      disk->partition = &copy;
      ctx->depth++;
      run_maps(disk, ctx);
      ctx->depth--;
    }
  }
  disk->partition = saved;
  return ctx->stopped;
}

}  // namespace

extern "C" {

// Each comma-separated step is letters naming a map (empty means any map) followed by a 1-based
// number. The result is the innermost partition, with parent links leading outward, or null on any
// failure.
struct vesk_partition *vesk_partition_probe(struct vesk_disk *disk, const char *text)
{
  if (!text)
    return nullptr;
  vesk_partition *saved = disk->partition;
  vesk_partition *chain = nullptr;
  int depth = 0;
  const char *p = text;
  vesk_errno = 0;
  for (;;) {
    const char *name = p;
    while (vesk_isalpha((unsigned char) *p))
      p++;
    size_t name_len = (size_t) (p - name);
    const char *end;
    // Base 0 reads "0x10" as 16 and "010" as 8.
    unsigned long number = vesk_strtoul(p, &end, 0);
    if (vesk_errno != 0) {
      free_chain(chain);
      return nullptr;
    }
    if (++depth > VESK_PARTITION_MAX_DEPTH) {
      free_chain(chain);
      vesk_error(vesk_err_range, "partition `%s' is nested deeper than %d levels", text,
                 VESK_PARTITION_MAX_DEPTH);
      return nullptr;
    }

    find_ctx ctx = {(int64_t) number - 1, nullptr};
    // Each step is searched inside the chain built so far. disk->partition points at that chain
    // during iterate and is restored right after.
    for (vesk_partition_map *map = vesk_partition_map_list; map; map = map->next) {
      if (name_len != 0
          && (vesk_strlen(map->name) != name_len || vesk_strncmp(map->name, name, name_len) != 0))
        continue;
      disk->partition = chain;
      int err = map->iterate(disk, find_hook, &ctx);
      disk->partition = saved;
      if (ctx.found) {
        vesk_errno = 0;
        break;
      }
      // A map that finds no table of its kind lets the search move on. Any other error, or a table
      // without the wanted number, ends the step with nothing found.
      if (err == vesk_err_no_partmap) {
        vesk_errno = 0;
        continue;
      }
      break;
    }
    if (!ctx.found) {
      free_chain(chain);
      return nullptr;
    }
    ctx.found->parent = chain;
    chain = ctx.found;
    // Anything but ',' after a number ends the text; trailing characters are not refused.
    if (*end != ',')
      break;
    p = end + 1;
  }
  return chain;
}

int vesk_partition_iterate(struct vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                           void *hook_data)
{
  iterate_ctx ctx = {hook, hook_data, 0, 0, false, false, false};
  run_maps(disk, &ctx);
  // Giving up is an error and yields 0, even though stopped was set.
  if (ctx.too_many) {
    vesk_error(vesk_err_range, "gave up on the partitions of `%s' after %d of them", disk->name,
               VESK_PARTITION_MAX_WALK);
    return 0;
  }
  // Excess depth is reported only when the hook did not end the walk itself.
  if (ctx.too_deep && !ctx.stopped)
    vesk_error(vesk_err_range, "partitions of `%s' are nested deeper than %d levels", disk->name,
               VESK_PARTITION_MAX_DEPTH);
  return ctx.stopped ? 1 : 0;
}

char *vesk_partition_get_name(const struct vesk_partition *partition)
{
  // Each level gets room for its map name, its ',' and its number text, with room to spare.
  size_t size = 1;
  for (const vesk_partition *p = partition; p; p = p->parent)
    size += vesk_strlen(p->map ? p->map->name : "") + 28;
  char *name = static_cast<char *>(vesk_malloc(size));
  if (!name)
    return nullptr;
  // Built back to front: the innermost step at the end, each outer one
  // before it behind a ','.
  char *pos = name + size - 1;
  *pos = '\0';
  // For example, inner step b2 with parent a1: the first pass writes ",b2" at the end and the
  // second writes ",a1" before it. The leading ',' is then skipped and "a1,b2" is moved to the
  // buffer's start.
  for (const vesk_partition *p = partition; p; p = p->parent) {
    char number[24];
    int number_len = vesk_snprintf(number, sizeof(number), "%d", p->number + 1);
    const char *map_name = p->map ? p->map->name : "";
    size_t map_len = vesk_strlen(map_name);
    pos -= number_len;
    vesk_memcpy(pos, number, (size_t) number_len);
    pos -= map_len;
    vesk_memcpy(pos, map_name, map_len);
    *--pos = ',';
  }
  if (*pos == ',')
    pos++;
  vesk_memmove(name, pos, vesk_strlen(pos) + 1);
  return name;
}

}
