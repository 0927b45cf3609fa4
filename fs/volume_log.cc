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

// A volume met: where it lies, the bytes it was recognised by, and what
// its log held.
struct met_volume {
  const char *driver = nullptr;  // null: a free slot
  uint32_t driver_id = 0;
  uint64_t disk_id = 0;
  uint64_t start = 0;
  uint64_t used = 0;
  log_state state = log_state::clean;
  size_t id_len = 0;
  size_t room = 0;  // of id, kept while the slot is used again
  vesk_unique_ptr<uint8_t> id;

  bool is(const log_volume &v, uint64_t at) const
  {
    return driver_id == v.disk->dev->id && disk_id == v.disk->id
           && start == at && id_len == v.id_len && std::strcmp(driver, v.driver) == 0
           && std::memcmp(id.get(), v.id, id_len) == 0;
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

met_volume *find(const log_volume &v, uint64_t start)
{
  if (volumes[last_met].driver && volumes[last_met].is(v, start))
    return &volumes[last_met];
  for (size_t i = 0; i < max_volumes; i++)
    if (volumes[i].driver && volumes[i].is(v, start)) {
      last_met = i;
      return &volumes[i];
    }
  return nullptr;
}

met_volume *free_slot()
{
  met_volume *slot = nullptr;
  auto rank = [](const met_volume &m) { return m.driver ? m.state == log_state::clean ? 1 : 2 : 0; };
  for (met_volume &m : volumes)
    if (!slot || rank(m) < rank(*slot) || (rank(m) == rank(*slot) && m.used < slot->used))
      slot = &m;
  return slot;
}

// Remembers the volume, unless memory is short: then it is looked at
// again when it is met again.
void remember(const log_volume &v, uint64_t start, log_state state)
{
  met_volume *m = free_slot();
  if (m->room < v.id_len) {
    m->id.reset((uint8_t *) vesk_malloc(v.id_len));
    m->room = m->id ? v.id_len : 0;
    if (!m->id) {
      m->driver = nullptr;
      return;
    }
  }
  if (v.id_len)
    std::memcpy(m->id.get(), v.id, v.id_len);
  m->id_len = v.id_len;
  m->driver = v.driver;
  m->driver_id = v.disk->dev->id;
  m->disk_id = v.disk->id;
  m->start = start;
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

}  // namespace

char *volume_log_warning(const char *device, const char *driver, const char *log_name,
                         log_state state)
{
  if (state == log_state::elsewhere)
    return vesk_xasprintf("(%s): %s: the volume was in use, or not cleanly unmounted, and its "
                          "%s lies on another device, which is not read; recent changes may be "
                          "missing, or read as they were before",
                          device, driver, log_name);
  return vesk_xasprintf("(%s): %s: the volume's %s holds changes not written in place (it was "
                        "in use, or not cleanly unmounted); they are not replayed, so recent "
                        "changes may be missing, or read as they were before",
                        device, driver, log_name);
}

unsigned volume_log_warnings() { return warnings; }

void check_volume_log(const log_volume &v, log_look_fn look, void *data)
{
  const uint64_t start = vesk_partition_get_start(v.disk->partition);
  if (met_volume *m = find(v, start)) {
    m->used = ++clock;
    return;
  }
  vesk::saved_error before;
  before.take();
  log_state state = look(data);
  vesk_dprintf(v.driver, "%s: %s\n", v.log_name, state_name(state));
  remember(v, start, state);
  if (state != log_state::clean) {
    char *part = v.disk->partition ? vesk_partition_get_name(v.disk->partition) : nullptr;
    char *device = vesk_xasprintf("%s%s%s", v.disk->name, part ? "," : "", part ? part : "");
    char *text = device ? volume_log_warning(device, v.driver, v.log_name, state) : nullptr;
    if (text) {
      vesk_util_warn("%s", text);
      warnings++;
    }
    vesk_free(text);
    vesk_free(device);
    vesk_free(part);
  }
  before.restore();
}

}  // namespace vesk_fs_internal
