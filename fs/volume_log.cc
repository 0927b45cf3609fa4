// Volumes whose log holds changes not written in place: what was found of
// each volume met in this run, and the one warning (see volume_log.h).
#include <vesk/debug.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include "../kern/saved_error.h"
#include "volume_log.h"

#include <cstring>

namespace vesk_fs_internal {

namespace {

// The disk driver's number: with the disk's, it names the disk.
uint32_t driver_of(const struct vesk_disk *disk) { return disk->dev ? disk->dev->id : 0; }

// A volume met: where it lies, the bytes it was recognised by (the first
// max_volume_id of them) and their stamp, and what its log held. Kept in place, not on the heap: a
// block the first mount left between the blocks every later mount takes
// and gives back would cost those mounts more than the check itself.
struct met_volume {
  const char *driver = nullptr;  // null: a free slot
  uint32_t driver_id = 0;
  uint64_t disk_id = 0;
  uint64_t start = 0;
  uint64_t used = 0;
  uint64_t stamp = 0;
  log_state state = log_state::clean;
  size_t id_len = 0;
  uint8_t id[max_volume_id];

  bool is(const log_volume &v, size_t len, uint64_t at) const
  {
    return driver_id == driver_of(v.disk) && disk_id == v.disk->id && start == at && id_len == len
           && (driver == v.driver || std::strcmp(driver, v.driver) == 0)
           && ((stamp != 0 && stamp == v.stamp) || std::memcmp(id, v.id, len) == 0);
  }
};

// Volumes of one run are few; past this many, the least recently met
// whose log was clean makes room (a volume that was warned of stays, so
// it is not warned of twice), and a volume met again after it went is
// looked at again.
constexpr size_t max_volumes = 64;
met_volume volumes[max_volumes];
size_t last_met;  // the slot met last: the next mount is most often of it
uint64_t clock;
unsigned warnings;

met_volume *find(const log_volume &v, size_t len, uint64_t start)
{
  if (volumes[last_met].driver && volumes[last_met].is(v, len, start))
    return &volumes[last_met];
  for (size_t i = 0; i < max_volumes; i++)
    if (volumes[i].driver && volumes[i].is(v, len, start)) {
      last_met = i;
      return &volumes[i];
    }
  return nullptr;
}

met_volume *free_slot()
{
  met_volume *slot = nullptr;
  // Free slots first, then volumes whose log was clean, then the others.
  auto rank = [](const met_volume &m) {
    return !m.driver ? 0 : m.state == log_state::clean ? 1 : 2;
  };
  for (met_volume &m : volumes)
    if (!slot || rank(m) < rank(*slot) || (rank(m) == rank(*slot) && m.used < slot->used))
      slot = &m;
  return slot;
}

void remember(const log_volume &v, size_t len, uint64_t start, log_state state)
{
  met_volume *m = free_slot();
  std::memcpy(m->id, v.id, len);
  m->id_len = len;
  m->driver = v.driver;
  m->driver_id = driver_of(v.disk);
  m->disk_id = v.disk->id;
  m->start = start;
  m->stamp = v.stamp;
  m->state = state;
  m->used = ++clock;
  last_met = (size_t) (m - volumes);
}

const char *state_name(log_state s)
{
  switch (s) {
  case log_state::clean:
    return "clean, or cannot tell";
  case log_state::pending:
    return "holds changes";
  case log_state::elsewhere:
    return "on another device";
  }
  return "?";
}

// The warning, said alike for every format. Printed straight from its
// parts: nothing is allocated but a partition's name.
void warn(const log_volume &v, log_state state)
{
  char *part = v.disk->partition ? vesk_partition_get_name(v.disk->partition) : nullptr;
  const char *comma = part ? "," : "";
  if (state == log_state::elsewhere)
    vesk_util_warn("(%s%s%s): %s: the volume was in use, or not cleanly unmounted, and its %s "
                   "lies on another device, which is not read; recent changes may be missing, "
                   "or read as they were before",
                   v.disk->name, comma, part ? part : "", v.driver, v.log_name);
  else
    vesk_util_warn("(%s%s%s): %s: the volume's %s holds changes not written in place (it was "
                   "in use, or not cleanly unmounted); they are not replayed, so recent changes "
                   "may be missing, or read as they were before",
                   v.disk->name, comma, part ? part : "", v.driver, v.log_name);
  vesk_free(part);
  warnings++;
}

}  // namespace

unsigned volume_log_warnings() { return warnings; }

void check_volume_log(const log_volume &v, log_look_fn look, void *data)
{
  const uint64_t start = vesk_partition_get_start(v.disk->partition);
  const size_t len = v.id_len < max_volume_id ? v.id_len : max_volume_id;
  if (met_volume *m = find(v, len, start)) {
    m->used = ++clock;
    m->stamp = v.stamp;
    return;
  }
  vesk::saved_error before;
  before.take();
  log_state state = look(data);
  vesk_dprintf(v.driver, "%s: %s\n", v.log_name, state_name(state));
  remember(v, len, start, state);
  if (state != log_state::clean)
    warn(v, state);
  before.restore();
}

}  // namespace vesk_fs_internal
