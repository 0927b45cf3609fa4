// Composite disks: keeps the volume groups that detectors describe, finds
// their members by probing every disk and partition the disk drivers know,
// and serves each logical volume as a disk of the driver "diskfilter",
// whose reads diskfilter_read.cc maps onto the members.
//
// A member, once found, is a handle the layer holds on that disk for the
// group's life (kern/held_source.h): never its name, which a detach or
// `loopback -d` frees for another disk to take. A scan (at an open of a
// volume not yet whole, a rescan) sees the disks there are now and may
// find a missing member, or a smaller container on the member's own disk
// (a partition whose md superblock the whole disk shows too), but never
// puts another disk in the place of a member held, even one with the same
// metadata: the member keeps reading what it was found on, or fails,
// naming the group, while that disk is gone (comes back when the same
// image is attached again) or its container has moved; a member that
// fails counts as missing, and a volume without enough members cannot be
// opened. When a member is found or replaced, or a member's metadata
// changes the group's size, what was kept of the group's volumes (their
// cached blocks, what stores built on them) is dropped, so that they read
// as a fresh process reads the set now.
//
// What a group learnt from its members (their roles, the layout, the
// metadata it was built from) it serves only while they read as they did:
// each detector says how to read a member's metadata again
// (vesk_diskfilter_note_identity), and a member whose disk changed is read
// again before it serves (kern/held_source.h). A group whose member says
// otherwise now gives way for good, as does one whose member's disk reads
// no more while another disk shows that member: its volumes fail, naming
// why, no scan finds or lists it again, and the scan makes the group anew
// from what the disks say now, under a new volume number, as a fresh
// process would.
#include <vesk/debug.h>
#include <vesk/diskfilter.h>
#include <vesk/disk.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <climits>

#include "diskfilter_internal.h"
#include "../kern/corrupt.h"
#include "../kern/disk_stamp.h"
#include "../kern/saved_error.h"

extern "C" {
VESK_EXPORT struct vesk_diskfilter *vesk_diskfilter_list;
}

uint64_t vesk_diskfilter_groups_retired;

namespace {

vesk_diskfilter_vg *volume_group_list;
int32_t volume_counter;
int32_t scan_stamp;
int probe_nesting;

// What the detector asked last said it read the member from.
vesk::identity_note detected;

// Member handles that a smaller container replaced. Member lists handed out
// earlier may still point at them, so they are closed only at fini.
struct retired_handle {
  vesk_disk *disk;
  retired_handle *next;
};
retired_handle *retired_handles;

// Volumes a listing passed over because they could not be read then.
struct unlisted_volume {
  const vesk_diskfilter_lv *lv;
  unlisted_volume *next;
};
unlisted_volume *unlisted;

// Whether `lv` was passed over; it is not any more.
bool take_unlisted(const vesk_diskfilter_lv *lv)
{
  for (unlisted_volume **link = &unlisted; *link; link = &(*link)->next)
    if ((*link)->lv == lv) {
      unlisted_volume *found = *link;
      *link = found->next;
      vesk_free(found);
      return true;
    }
  return false;
}

// Out of memory it is not noted: it is listed once readable again, but
// not as new.
void note_unlisted(const vesk_diskfilter_lv *lv)
{
  for (unlisted_volume *u = unlisted; u; u = u->next)
    if (u->lv == lv)
      return;
  auto *u = static_cast<unlisted_volume *>(vesk_malloc(sizeof(unlisted_volume)));
  if (!u) {
    vesk_errno = vesk_err_success;
    return;
  }
  u->lv = lv;
  u->next = unlisted;
  unlisted = u;
}

// Disk probes nest (a volume holding members of another), bounded so.
constexpr int max_probe_nesting = 100;
constexpr int max_nested_passes = 100;

constexpr uint64_t keep_start = ~0ULL;

bool is_composite_name(const char *name)
{
  return vesk_strncmp(name, "md", 2) == 0 || vesk_strncmp(name, "lvm/", 4) == 0
         || vesk_strncmp(name, "lvmid/", 6) == 0 || vesk_strncmp(name, "ldm/", 4) == 0;
}

// The copy count that decides how many RAID10 members may be missing.
unsigned raid10_copies(int32_t layout)
{
  unsigned near = (unsigned) layout & 0xff;
  if (near == 1)
    return ((unsigned) layout >> 8) & 0xff;
  return near;
}

// Whether the volume has the members it needs to read (found, and reading
// where they were found); `strict`: all.
bool volume_complete(const vesk_diskfilter_lv *lv, bool strict, int depth = 0);

// A member found, whose disk reads where it was found (the error state
// stays as it was).
bool member_usable(vesk_diskfilter_pv *pv)
{
  if (!pv->disk)
    return false;
  vesk::saved_error before;
  before.take();
  const bool sound = vesk_diskfilter_member_check(pv) == 0;
  before.restore();
  return sound;
}

bool node_usable(const vesk_diskfilter_node *node, bool strict, int depth)
{
  if (node->pv)
    return member_usable(node->pv);
  if (node->lv)
    return volume_complete(node->lv, strict, depth + 1);
  return false;
}

bool volume_complete(const vesk_diskfilter_lv *lv, bool strict, int depth)
{
  if (!lv || depth > vesk_diskfilter_max_depth)
    return false;
  for (uint32_t s = 0; s < lv->segment_count; s++) {
    const vesk_diskfilter_segment *seg = &lv->segments[s];
    int64_t need = seg->node_count;
    switch (seg->kind) {
    case VESK_DISKFILTER_MIRROR:
      need = 1;
      break;
    case VESK_DISKFILTER_RAID4:
    case VESK_DISKFILTER_RAID5:
      if (!strict)
        need = (int64_t) seg->node_count - 1;
      break;
    case VESK_DISKFILTER_RAID6:
      if (!strict)
        need = (int64_t) seg->node_count - 2;
      break;
    case VESK_DISKFILTER_RAID10:
      need = (int64_t) seg->node_count - raid10_copies(seg->layout) + 1;
      break;
    default:
      break;
    }
    // A volume never counts as complete without one usable node.
    if (need < 1)
      need = 1;
    int64_t have = 0;
    for (uint32_t n = 0; n < seg->node_count && have < need; n++)
      if (node_usable(&seg->nodes[n], strict, depth))
        have++;
    if (have < need)
      return false;
  }
  return true;
}

// The failure of a member the volume holds, told as the group's (the
// first found), or 0 when every member found reads where it was found.
int member_failure(const vesk_diskfilter_lv *lv, int depth = 0)
{
  if (!lv || depth > vesk_diskfilter_max_depth)
    return 0;
  for (uint32_t s = 0; s < lv->segment_count; s++)
    for (uint32_t n = 0; n < lv->segments[s].node_count; n++) {
      const vesk_diskfilter_node *node = &lv->segments[s].nodes[n];
      if (node->pv && node->pv->disk) {
        if (int err = vesk_diskfilter_member_check(node->pv))
          return err;
      } else if (int err = member_failure(node->lv, depth + 1)) {
        return err;
      }
    }
  return 0;
}

// The refusal of an open of a volume some of whose members were never
// found: 13, naming those the volume needs (at most a line of them).
int missing_members(const char *name, const vesk_diskfilter_lv *lv)
{
  char list[160] = "";
  size_t used = 0;
  unsigned count = 0;
  bool cut = false;
  const vesk_diskfilter_pv *seen[16];
  unsigned nseen = 0;
  auto add = [&](const vesk_diskfilter_pv *pv) {
    for (unsigned i = 0; i < nseen; i++)
      if (seen[i] == pv)
        return;
    if (nseen == sizeof seen / sizeof seen[0] || cut) {
      cut = true;
      return;
    }
    seen[nseen++] = pv;
    char one[80];
    if (pv->name)
      vesk_snprintf(one, sizeof one, "%s", pv->name);
    else if (pv->key.uuid_size)
      vesk_snprintf(one, sizeof one, "%.*s", (int) (pv->key.uuid_size < 64 ? pv->key.uuid_size : 64),
                    pv->key.uuid);
    else
      vesk_snprintf(one, sizeof one, "%d", (int) pv->key.id);
    const size_t len = vesk_strlen(one) + (count ? 2 : 0);
    if (used + len >= sizeof list - sizeof ", ...") {
      cut = true;
      return;
    }
    vesk_snprintf(list + used, sizeof list - used, "%s%s", count ? ", " : "", one);
    used += len;
    count++;
  };
  // The members its nodes name, through the volumes it is built on.
  struct walk {
    static void nodes(const vesk_diskfilter_lv *v, int depth, decltype(add) &found)
    {
      if (!v || depth > vesk_diskfilter_max_depth)
        return;
      for (uint32_t s = 0; s < v->segment_count; s++)
        for (uint32_t n = 0; n < v->segments[s].node_count; n++) {
          const vesk_diskfilter_node *node = &v->segments[s].nodes[n];
          if (node->pv && !node->pv->disk)
            found(node->pv);
          else if (node->lv)
            nodes(node->lv, depth + 1, found);
        }
    }
  };
  walk::nodes(lv, 0, add);
  if (cut)
    vesk_strcpy(list + used, ", ...");
  if (count == 0)
    return vesk_error(vesk_err_device_unusable, "diskfilter `%s' has too few members", name);
  return vesk_error(vesk_err_device_unusable, "diskfilter `%s' has too few members: %s %s not found",
                    name, count == 1 ? "member" : "members", list);
}

// Whether the group gave way to one made anew (as far as is known).
bool group_retired(const vesk_diskfilter_vg *vg)
{
  if (!vesk_diskfilter_groups_retired)
    return false;
  for (vesk_diskfilter_pv *pv = vg->pv_list; pv; pv = pv->next)
    if (vesk_diskfilter_member_retired(pv))
      return true;
  return false;
}

// Why a group that gave way reads no more: what the member found so first
// says.
int retired_failure(const vesk_diskfilter_vg *vg)
{
  vesk_diskfilter_pv *first = nullptr;
  for (vesk_diskfilter_pv *pv = vg->pv_list; pv; pv = pv->next) {
    vesk_diskfilter_member_check(pv);  // numbers one that changed unseen
    const uint64_t when = reinterpret_cast<vesk_diskfilter_held_pv *>(pv)->gave_way;
    if (when && (!first || when < reinterpret_cast<vesk_diskfilter_held_pv *>(first)->gave_way))
      first = pv;
  }
  if (first)
    if (int err = vesk_diskfilter_member_check(first))
      return err;
  return vesk_error(vesk_err_device_unusable,
                    "diskfilter `%s': made anew from the disks a scan found since",
                    vg->name ? vg->name : "");
}

vesk_diskfilter_lv *find_volume(const char *name, bool need_complete)
{
  for (vesk_diskfilter_vg *vg = volume_group_list; vg; vg = vg->next)
    for (vesk_diskfilter_lv *lv = group_retired(vg) ? nullptr : vg->lv_list; lv; lv = lv->next)
      if (((lv->open_name && vesk_strcmp(lv->open_name, name) == 0)
           || (lv->uuid_name && vesk_strcmp(lv->uuid_name, name) == 0))
          && (!need_complete || volume_complete(lv, false)))
        return lv;
  return nullptr;
}

void free_partmap_names(char **names)
{
  if (!names)
    return;
  for (char **n = names; *n; n++)
    vesk_free(*n);
  vesk_free(names);
}

// Map names of a container's partition chain, innermost first.
char **partmap_names_of(const vesk_partition *part)
{
  size_t count = 0;
  for (const vesk_partition *p = part; p; p = p->parent)
    count++;
  char **names = static_cast<char **>(vesk_calloc(count + 1, sizeof(char *)));
  if (!names)
    return nullptr;
  size_t i = 0;
  for (const vesk_partition *p = part; p; p = p->parent) {
    names[i] = vesk_strdup(p->map ? p->map->name : "");
    if (!names[i]) {
      free_partmap_names(names);
      return nullptr;
    }
    i++;
  }
  return names;
}

bool keys_match(const vesk_diskfilter_pv_key *a, const vesk_diskfilter_pv_key *b)
{
  if (a->uuid_size == 0 && b->uuid_size == 0)
    return a->id == b->id;
  return a->uuid_size == b->uuid_size && a->uuid && b->uuid
         && vesk_memcmp(a->uuid, b->uuid, a->uuid_size) == 0;
}

// The group's volumes read otherwise from now on (a member found, its
// place or the group's geometry changed): whatever was kept of those read
// before (cached blocks, stores made over them, and over the disks on
// them) goes, so that they read as a fresh process reads the set now.
void forget_what_was_read(const vesk_diskfilter_vg *vg)
{
  for (const vesk_diskfilter_lv *lv = vg->lv_list; lv; lv = lv->next)
    if (lv->readable_since)
      vesk_disk_cache_drop(VESK_DISK_DEVICE_DISKFILTER_ID, (uint64_t) (uint32_t) lv->number);
}

void mark_readable(vesk_diskfilter_vg *vg)
{
  for (vesk_diskfilter_lv *lv = vg->lv_list; lv; lv = lv->next)
    if (lv->readable_since == 0 && lv->open_name && volume_complete(lv, false))
      lv->readable_since = ++scan_stamp;
}

// The group gives way: the disk it found `pv` on reads no more, and
// another disk shows that member now.
void retire(vesk_diskfilter_vg *vg, vesk_diskfilter_pv *pv)
{
  auto *kept = reinterpret_cast<vesk_diskfilter_held_pv *>(pv);
  if (!kept->gave_way)
    kept->gave_way = ++vesk_diskfilter_groups_retired;
  forget_what_was_read(vg);
}

// Puts the container `disk` is on in the place of the group's member of
// `key`. *again: the group gave way instead (retire), and the detector is
// to be asked again, to make it anew.
int attach_member(vesk_disk *disk, const vesk_diskfilter_pv_key *key, vesk_diskfilter_vg *vg,
                  uint64_t start, vesk_diskfilter *detector, bool *again)
{
  // Taken now: opening the container's disk again may scan (a volume as a
  // container), and scans ask detectors.
  const vesk::identity_note note = detected;
  uint64_t abs_start = disk->partition ? vesk_partition_get_start(disk->partition) : 0;
  uint64_t size = vesk_disk_native_sectors(disk);
  vesk_dprintf("diskfilter", "Inserting %s (+%lld,%lld) into %s (%s)\n", disk->name,
               (long long) abs_start, (long long) size, vg->name ? vg->name : "",
               detector->name);
  vesk_util_info("Inserting %s (+%llu,%llu) into %s (%s)\n", disk->name,
                 (unsigned long long) abs_start, (unsigned long long) size,
                 vg->name ? vg->name : "", detector->name);
  vg->driver = detector;

  vesk_diskfilter_pv *pv = vg->pv_list;
  while (pv && !keys_match(&pv->key, key))
    pv = pv->next;
  if (!pv)
    return 0;
  // A member held is replaced only by a container on its own disk: a
  // smaller one (an md superblock the whole disk shows too), or any once
  // the one held no longer reads where it was found (its partition moved).
  if (pv->disk && size >= pv->partition_size && member_usable(pv))
    return 0;
  if (pv->disk && !vesk::disk_stamp(pv->disk).same_disk(disk)) {
    if (member_usable(pv)) {
      vesk_dprintf("diskfilter", "%s holds member %s of %s already found on %s: passed over\n",
                   disk->name, pv->name ? pv->name : "", vg->name ? vg->name : "",
                   pv->disk->name);
      return 0;
    }
    // The disk the member was found on reads no more, and this one shows
    // the member: a fresh process would read this one. The group never
    // reads another disk in the member's place; it gives way to one made
    // anew.
    vesk_dprintf("diskfilter", "%s holds member %s of %s whose disk %s is gone: made anew\n",
                 disk->name, pv->name ? pv->name : "", vg->name ? vg->name : "",
                 pv->disk->name);
    retire(vg, pv);
    *again = true;
    return 0;
  }

  vesk_disk *handle = vesk::open_same_disk(disk, disk->name);
  if (!handle)
    return vesk_errno;
  char **names = partmap_names_of(disk->partition);
  retired_handle *r = nullptr;
  if (!names || (pv->disk && !(r = static_cast<retired_handle *>(vesk_malloc(sizeof *r))))) {
    free_partmap_names(names);
    vesk_disk_close(handle);
    return vesk_errno;
  }
  // The group holds the whole disk, and reads the container on it.
  vesk::held_source &held = vesk_diskfilter_held(pv);
  if (held.watch(handle, disk->partition, "diskfilter `%s'",
                 vg->name ? vg->name : pv->name ? pv->name : "")
      != 0) {
    vesk_free(r);
    free_partmap_names(names);
    vesk_disk_close(handle);
    return vesk_errno;
  }
  if (r) {
    r->disk = pv->disk;
    r->next = retired_handles;
    retired_handles = r;
  }
  pv->disk = handle;
  if (int err = held.learn(note, disk->partition)) {
    // Nothing to hold the member to: missing, as before it was found.
    held.release();
    pv->disk = nullptr;
    vesk_disk_close(handle);
    free_partmap_names(names);
    return err;
  }
  pv->data_start -= pv->partition_start;
  pv->partition_start = abs_start;
  pv->partition_size = size;
  free_partmap_names(pv->partmap_names);
  pv->partmap_names = names;
  if (start != keep_start)
    pv->data_start = start;
  pv->data_start += pv->partition_start;
  forget_what_was_read(vg);
  mark_readable(vg);
  return 0;
}

void probe_container(vesk_disk *disk, vesk_partition *part, const char *name)
{
  vesk_dprintf("diskfilter", "Scanning for DISKFILTER devices on disk %s\n", name);
  vesk_util_info("Scanning for DISKFILTER devices on disk %s", name);
  disk->partition = part;

  uint64_t abs_start = part ? vesk_partition_get_start(part) : 0;
  uint64_t size = vesk_disk_native_sectors(disk);
  // Held by a member that still reads as it was found (looked at again
  // when its disk changed: a group that gives way then is made anew).
  for (vesk_diskfilter_vg *vg = volume_group_list; vg; vg = vg->next)
    for (vesk_diskfilter_pv *pv = group_retired(vg) ? nullptr : vg->pv_list; pv; pv = pv->next)
      if (pv->disk && pv->disk->dev->id == disk->dev->id && pv->disk->id == disk->id
          && pv->partition_start == abs_start && pv->partition_size == size
          && member_usable(pv))
        return;

  for (vesk_diskfilter *d = vesk_diskfilter_list; d; d = d->next) {
    vesk_util_info("Scanning for %s devices on disk %s", d->name, name);
    vesk_diskfilter_pv_key key = {};
    uint64_t start = 0;
    bool again = false;
    int err = 0;
    vesk_diskfilter_vg *vg = nullptr;
    // Asked again once when its group gave way to one made anew.
    for (int ask = 0; ask < 2 && (ask == 0 || again); ask++) {
      if (key.uuid_size)
        vesk_free(key.uuid);
      key = {};
      again = false;
      detected.clear();
      disk->partition = part;
      vg = d->detect(disk, &key, &start);
      disk->partition = part;
      err = vg ? attach_member(disk, &key, vg, start, d, &again) : 0;
    }
    detected.clear();
    if (vg) {
      if (key.uuid_size)
        vesk_free(key.uuid);
      if (err == 0)
        return;
    }
    if (vesk_errno != vesk_err_success && vesk_errno != vesk_err_range)
      vesk_print_error();
    vesk_errno = vesk_err_success;
  }
}

int probe_partition(vesk_disk *disk, const vesk_partition *part, void *data)
{
  vesk_partition *saved = disk->partition;
  probe_container(disk, const_cast<vesk_partition *>(part), static_cast<const char *>(data));
  disk->partition = saved;
  return 0;
}

// Probes an open disk as a whole and each of its partitions; the handle's
// own partition is put back.
void probe_open_disk(vesk_disk *disk, const char *name)
{
  vesk_partition *saved = disk->partition;
  probe_container(disk, nullptr, name);
  disk->partition = nullptr;
  vesk_partition_iterate(disk, probe_partition, const_cast<char *>(name));
  vesk_errno = vesk_err_success;
  disk->partition = saved;
}

void probe_disk(const char *name, bool accept_composite)
{
  if (!accept_composite && is_composite_name(name))
    return;
  if (probe_nesting > max_probe_nesting)
    return;
  probe_nesting++;
  vesk_disk *disk = vesk_disk_open(name);
  if (!disk) {
    vesk_errno = vesk_err_success;
    probe_nesting--;
    return;
  }
  probe_open_disk(disk, name);
  vesk_disk_close(disk);
  probe_nesting--;
}

int probe_hook(const char *name, void *)
{
  probe_disk(name, false);
  return 0;
}

// Probes the open_name of every readable volume not yet probed as a
// container. Returns true when one was found.
bool probe_nested_once()
{
  bool found = false;
  for (vesk_diskfilter_vg *vg = volume_group_list; vg; vg = vg->next)
    for (vesk_diskfilter_lv *lv = group_retired(vg) ? nullptr : vg->lv_list; lv; lv = lv->next)
      if (!lv->scanned && lv->open_name && lv->readable_since) {
        found = true;
        lv->scanned = 1;
        probe_disk(lv->open_name, true);
      }
  return found;
}

int rescan_members(const char *name)
{
  for (int pull = 0; pull < VESK_DISK_PULL_MAX; pull++)
    for (vesk_disk_dev *dev = vesk_disk_dev_list; dev; dev = dev->next) {
      if (dev->id == VESK_DISK_DEVICE_DISKFILTER_ID || !dev->iterate)
        continue;
      if (dev->iterate(probe_hook, nullptr, pull))
        return 0;
      if (name) {
        vesk_diskfilter_lv *lv = find_volume(name, false);
        if (lv && volume_complete(lv, true))
          return 0;
      }
    }
  for (int pass = 0; pass < max_nested_passes; pass++)
    if (!probe_nested_once())
      return 0;
  return vesk_error(vesk_err_no_device, "DISKFILTER scan depth exceeded");
}

// Registration.

int validate_volume(const vesk_diskfilter_lv *lv, int depth)
{
  if (!lv)
    return vesk_error(vesk_err_no_device, "unknown volume");
  if (depth > vesk_diskfilter_max_depth)
    return vesk_corrupt_value("depth", (uint64_t) depth, vesk_diskfilter_max_depth,
                              "volumes nested too deep");
  if (!lv->vg || lv->vg->extent_size == 0)
    return vesk_error(vesk_err_read_failed, "invalid volume");
  if (lv->segment_count && !lv->segments)
    return vesk_corrupt("invalid segment");
  for (uint32_t s = 0; s < lv->segment_count; s++) {
    const vesk_diskfilter_segment *seg = &lv->segments[s];
    if (seg->stripe_size == 0 || seg->node_count == 0 || !seg->nodes)
      return vesk_corrupt("invalid segment");
    switch (seg->kind) {
    case VESK_DISKFILTER_STRIPED:
    case VESK_DISKFILTER_MIRROR:
      break;
    case VESK_DISKFILTER_RAID4:
    case VESK_DISKFILTER_RAID5:
      if (seg->node_count < 2)
        return vesk_corrupt("invalid segment");
      break;
    case VESK_DISKFILTER_RAID6:
      if (seg->node_count < 3)
        return vesk_corrupt("invalid segment");
      break;
    case VESK_DISKFILTER_RAID10: {
      // Zero copies of either kind would read nothing and report success.
      unsigned near = (unsigned) seg->layout & 0xff;
      unsigned far = ((unsigned) seg->layout >> 8) & 0xff;
      if (near == 0 || far == 0 || near > seg->node_count)
        return vesk_corrupt("invalid segment");
      break;
    }
    default:
      return vesk_error(vesk_err_unsupported, "unsupported RAID level %d", (int) seg->kind);
    }
    for (uint32_t n = 0; n < seg->node_count; n++) {
      const vesk_diskfilter_node *node = &seg->nodes[n];
      if (node->pv)
        continue;
      if (node->lv) {
        if (int err = validate_volume(node->lv, depth + 1))
          return err;
        continue;
      }
      return vesk_error(vesk_err_no_device, "unknown node '%s'", node->name ? node->name : "");
    }
  }
  return 0;
}

// Digits only, at least one, up to the end; INT_MAX - 1 at most.
bool parse_suffix(const char *text, int64_t *out)
{
  if (!*text)
    return false;
  int64_t v = 0;
  for (; *text; text++) {
    if (*text < '0' || *text > '9')
      return false;
    if (v < INT_MAX)
      v = v * 10 + (*text - '0');
  }
  *out = v < INT_MAX - 1 ? v : INT_MAX - 1;
  return true;
}

int make_name_unique(vesk_diskfilter_lv *lv)
{
  if (!lv->open_name)
    return 0;
  size_t len = vesk_strlen(lv->open_name);
  bool clash = false;
  int64_t largest = 0;
  for (vesk_diskfilter_vg *vg = volume_group_list; vg; vg = vg->next)
    for (vesk_diskfilter_lv *other = group_retired(vg) ? nullptr : vg->lv_list; other;
         other = other->next) {
      if (!other->open_name)
        continue;
      if (vesk_strcmp(other->open_name, lv->open_name) == 0) {
        clash = true;
        continue;
      }
      int64_t n;
      if (vesk_strncmp(other->open_name, lv->open_name, len) == 0 && other->open_name[len]
          && parse_suffix(other->open_name + len + 1, &n) && n > largest)
        largest = n;
    }
  if (!clash)
    return 0;
  char *renamed = vesk_xasprintf("%s_%d", lv->open_name, (int) (largest + 1));
  if (!renamed)
    return vesk_errno;
  vesk_free(lv->open_name);
  lv->open_name = renamed;
  return 0;
}

void free_member(vesk_diskfilter_pv *pv)
{
  vesk_diskfilter_held(pv).release();
  vesk_free(pv->name);
  if (pv->disk)
    vesk_disk_close(pv->disk);
  if (pv->key.uuid_size)
    vesk_free(pv->key.uuid);
  free_partmap_names(pv->partmap_names);
  vesk_free(pv->private_id);
  vesk_free(pv);
}

// Doubles the room of an array (from `first` when empty) and zeroes the new
// part. False with error 3, or error 9 when the room would pass `limit`.
template <typename T, typename Room>
bool grow(T **array, Room *room, uint64_t limit)
{
  constexpr uint64_t first = 8;
  uint64_t want = *room ? (uint64_t) *room * 2 : first;
  if (want > limit || want > SIZE_MAX / sizeof(T)) {
    vesk_corrupt_value("records", want, limit, "too many composite-volume records");
    return false;
  }
  auto *bigger = static_cast<T *>(vesk_realloc(*array, (size_t) want * sizeof(T)));
  if (!bigger)
    return false;
  vesk_memset(bigger + *room, 0, (size_t) (want - *room) * sizeof(T));
  *array = bigger;
  *room = (Room) want;
  return true;
}

// The disk driver.

int diskfilter_iterate(vesk_disk_dev_iterate_hook_t hook, void *data, int pull)
{
  int32_t threshold = 0;
  if (pull == VESK_DISK_PULL_RESCAN) {
    threshold = scan_stamp + 1;
    rescan_members(nullptr);
  } else if (pull != VESK_DISK_PULL_NONE) {
    return 0;
  }
  for (vesk_diskfilter_vg *vg = volume_group_list; vg; vg = vg->next)
    for (vesk_diskfilter_lv *lv = group_retired(vg) ? nullptr : vg->lv_list; lv; lv = lv->next) {
      if (!lv->visible || !lv->open_name)
        continue;
      // A listing names only what opens: a volume without the members it
      // needs is left out, also one read before that cannot be read now
      // (a member's disk gone, its container moved, its group given way):
      // a listing would open it, and so scan for its members, and find
      // what is new before the listing's own scan. Readable again, it is
      // listed as new.
      if (!volume_complete(lv, false)) {
        if (lv->readable_since)
          note_unlisted(lv);
        continue;
      }
      const bool again = lv->readable_since && take_unlisted(lv);
      if ((lv->readable_since >= threshold || again) && hook(lv->open_name, data))
        return 1;
    }
  return 0;
}

int diskfilter_open(const char *name, vesk_disk *disk)
{
  if (!is_composite_name(name))
    return vesk_error(vesk_err_no_device, "unknown DISKFILTER device %s", name);
  vesk_diskfilter_lv *lv = find_volume(name, true);
  if (!lv) {
    // A scan may find a member missing, or one whose container moved on
    // its own disk; members found that still do not read say why the
    // volume cannot be read.
    rescan_members(name);
    if (vesk_errno != vesk_err_success)
      vesk_print_error();
    vesk_errno = vesk_err_success;
    lv = find_volume(name, true);
    if (vesk_diskfilter_lv *known = lv ? nullptr : find_volume(name, false)) {
      if (int err = member_failure(known))
        return vesk::open_refusal(err);
      return missing_members(name, known);
    }
  }
  if (!lv)
    return vesk_error(vesk_err_no_device, "unknown DISKFILTER device %s", name);
  disk->id = (uint64_t) (uint32_t) lv->number;
  disk->data = lv;
  disk->sector_count = lv->size;
  disk->transfer_limit = 0x7fff;
  return 0;
}

void diskfilter_close(vesk_disk *) {}

int diskfilter_read(vesk_disk *disk, vesk_disk_addr_t sector, size_t count, char *buf)
{
  auto *lv = static_cast<vesk_diskfilter_lv *>(disk->data);
  // A volume whose group gave way reads no more, whichever members a read
  // would reach.
  if (vesk_diskfilter_groups_retired && lv->vg && group_retired(lv->vg)) [[unlikely]]
    return retired_failure(lv->vg);
  return vesk_diskfilter_volume_read(lv, sector, count, buf);
}

int diskfilter_write(vesk_disk *, vesk_disk_addr_t, size_t, const char *)
{
  return vesk_error(vesk_err_unsupported, "diskfilter writes are not supported");
}

bool group_has_missing(const vesk_diskfilter_vg *vg)
{
  for (vesk_diskfilter_pv *pv = vg->pv_list; pv; pv = pv->next)
    if (!pv->disk)
      return true;
  return false;
}

vesk_disk_member *diskfilter_members(vesk_disk *disk)
{
  auto *lv = static_cast<vesk_diskfilter_lv *>(disk->data);
  vesk_diskfilter_vg *vg = lv->vg;
  if (!vg->pv_list)
    return nullptr;
  if (group_has_missing(vg)) {
    for (int pull = 0; pull < VESK_DISK_PULL_MAX && group_has_missing(vg); pull++)
      for (vesk_disk_dev *dev = vesk_disk_dev_list; dev && group_has_missing(vg);
           dev = dev->next) {
        if (dev->id == VESK_DISK_DEVICE_DISKFILTER_ID || !dev->iterate)
          continue;
        dev->iterate(probe_hook, nullptr, pull);
      }
    if (group_has_missing(vg))
      probe_nested_once();
  }
  vesk_disk_member *list = nullptr;
  for (vesk_diskfilter_pv *pv = vg->pv_list; pv; pv = pv->next) {
    if (!pv->disk) {
      vesk_util_warn("Couldn't find physical volume `%s'. Some modules may be missing from "
                     "core image.",
                     pv->name ? pv->name : "");
      continue;
    }
    auto *m = static_cast<vesk_disk_member *>(vesk_malloc(sizeof(vesk_disk_member)));
    if (!m)
      return list;
    m->disk = pv->disk;
    m->next = list;
    list = m;
  }
  return list;
}

const char *diskfilter_volume_driver_name(vesk_disk *disk)
{
  auto *lv = static_cast<vesk_diskfilter_lv *>(disk->data);
  return lv->vg && lv->vg->driver ? lv->vg->driver->name : nullptr;
}

vesk_disk_dev diskfilter_dev = {
    "diskfilter",       VESK_DISK_DEVICE_DISKFILTER_ID, diskfilter_iterate, diskfilter_open,
    diskfilter_close,   diskfilter_read,                diskfilter_write,   diskfilter_members,
    diskfilter_volume_driver_name, nullptr,
};
bool driver_registered;

}  // namespace

extern "C" {

void vesk_diskfilter_register_front(struct vesk_diskfilter *detector)
{
  if (detector->prev)
    return;
  vesk_list_push(VESK_AS_LIST_P(&vesk_diskfilter_list), VESK_AS_LIST(detector));
}

void vesk_diskfilter_register_back(struct vesk_diskfilter *detector)
{
  if (detector->prev)
    return;
  vesk_diskfilter **tail = &vesk_diskfilter_list;
  while (*tail)
    tail = &(*tail)->next;
  vesk_list_push(VESK_AS_LIST_P(tail), VESK_AS_LIST(detector));
}

void vesk_diskfilter_unregister(struct vesk_diskfilter *detector)
{
  vesk_list_remove(VESK_AS_LIST(detector));
}

void vesk_diskfilter_note_identity(vesk_diskfilter_identity_read_t read, const char *what)
{
  detected.set(read, what);
}

void vesk_diskfilter_init(void)
{
  if (driver_registered)
    return;
  vesk_disk_dev_register(&diskfilter_dev);
  driver_registered = true;
}

void vesk_diskfilter_fini(void)
{
  if (driver_registered) {
    vesk_disk_dev_unregister(&diskfilter_dev);
    driver_registered = false;
  }
  while (volume_group_list) {
    vesk_diskfilter_vg *vg = volume_group_list;
    volume_group_list = vg->next;
    vesk_diskfilter_free_vg(vg);
  }
  while (retired_handles) {
    retired_handle *r = retired_handles;
    retired_handles = r->next;
    vesk_disk_close(r->disk);
    vesk_free(r);
  }
}

void vesk_diskfilter_free_lv(struct vesk_diskfilter_lv *lv)
{
  if (!lv)
    return;
  take_unlisted(lv);
  vesk_free(lv->open_name);
  vesk_free(lv->name);
  vesk_free(lv->uuid_name);
  uint64_t segments = lv->segment_room > lv->segment_count ? lv->segment_room : lv->segment_count;
  for (uint64_t s = 0; lv->segments && s < segments; s++) {
    vesk_diskfilter_segment *seg = &lv->segments[s];
    uint32_t nodes = seg->node_room > seg->node_count ? seg->node_room : seg->node_count;
    for (uint32_t n = 0; seg->nodes && n < nodes; n++)
      vesk_free(seg->nodes[n].name);
    vesk_free(seg->nodes);
  }
  vesk_free(lv->segments);
  vesk_free(lv->private_id);
  vesk_free(lv);
}

void vesk_diskfilter_free_vg(struct vesk_diskfilter_vg *vg)
{
  if (!vg)
    return;
  while (vesk_diskfilter_pv *pv = vg->pv_list) {
    vg->pv_list = pv->next;
    free_member(pv);
  }
  while (vesk_diskfilter_lv *lv = vg->lv_list) {
    vg->lv_list = lv->next;
    vesk_diskfilter_free_lv(lv);
  }
  vesk_free(vg->uuid);
  vesk_free(vg->name);
  vesk_free(vg);
}

struct vesk_diskfilter_pv *vesk_diskfilter_add_pv(struct vesk_diskfilter_vg *vg)
{
  auto *held = static_cast<vesk_diskfilter_held_pv *>(vesk_zalloc(sizeof(vesk_diskfilter_held_pv)));
  vesk_diskfilter_pv *pv = held ? &held->pv : nullptr;
  if (pv) {
    pv->next = vg->pv_list;
    vg->pv_list = pv;
  }
  return pv;
}

int vesk_diskfilter_alloc_segments(struct vesk_diskfilter_lv *lv, uint64_t count)
{
  if (count == 0 || count > UINT32_MAX)
    return vesk_corrupt("invalid segment count %llu", (unsigned long long) count);
  void *segments = vesk_calloc((size_t) count, sizeof(vesk_diskfilter_segment));
  if (!segments)
    return vesk_errno;
  lv->segments = static_cast<vesk_diskfilter_segment *>(segments);
  lv->segment_count = (uint32_t) count;
  lv->segment_room = count;
  return 0;
}

int vesk_diskfilter_alloc_nodes(struct vesk_diskfilter_segment *seg, uint64_t count)
{
  if (count == 0 || count > UINT32_MAX)
    return vesk_corrupt("invalid segment: node count %llu", (unsigned long long) count);
  void *nodes = vesk_calloc((size_t) count, sizeof(vesk_diskfilter_node));
  if (!nodes)
    return vesk_errno;
  seg->nodes = static_cast<vesk_diskfilter_node *>(nodes);
  seg->node_count = seg->node_room = (uint32_t) count;
  return 0;
}

struct vesk_diskfilter_segment *vesk_diskfilter_append_segment(struct vesk_diskfilter_lv *lv)
{
  if (lv->segment_count >= lv->segment_room && !grow(&lv->segments, &lv->segment_room, UINT32_MAX))
    return nullptr;
  return &lv->segments[lv->segment_count++];
}

struct vesk_diskfilter_node *vesk_diskfilter_append_node(struct vesk_diskfilter_segment *seg)
{
  if (seg->node_count >= seg->node_room && !grow(&seg->nodes, &seg->node_room, UINT32_MAX))
    return nullptr;
  return &seg->nodes[seg->node_count++];
}

struct vesk_diskfilter_vg *vesk_diskfilter_get_vg_by_uuid(uint64_t uuid_size, const char *uuid)
{
  for (vesk_diskfilter_vg *vg = volume_group_list; vg; vg = vg->next)
    if (vg->uuid_size == uuid_size && (uuid_size == 0 || vesk_memcmp(vg->uuid, uuid, uuid_size) == 0)
        && !group_retired(vg))
      return vg;
  return nullptr;
}

int vesk_diskfilter_vg_register(struct vesk_diskfilter_vg *vg)
{
  vesk_dprintf("diskfilter", "Found array %s\n", vg->name ? vg->name : "");
  vesk_util_info("Found array %s", vg->name ? vg->name : "");
  for (vesk_diskfilter_lv *lv = vg->lv_list; lv; lv = lv->next) {
    if (lv->segments)
      for (uint32_t s = 0; s < lv->segment_count; s++) {
        vesk_diskfilter_segment *seg = &lv->segments[s];
        if (seg->kind == VESK_DISKFILTER_MIRROR)
          seg->stripe_size = 64;
        if (seg->kind == VESK_DISKFILTER_STRIPED && seg->node_count == 1 && seg->stripe_size == 0)
          seg->stripe_size = 64;
      }
    if (int err = validate_volume(lv, 0))
      return err;
    lv->number = volume_counter++;
    if (int err = make_name_unique(lv))
      return err;
  }
  vg->next = volume_group_list;
  volume_group_list = vg;
  return 0;
}

struct vesk_diskfilter_vg *vesk_diskfilter_make_raid(uint64_t uuid_size, char *uuid,
                                                     int32_t member_count, const char *name,
                                                     uint64_t member_size, uint64_t stripe_size,
                                                     int32_t layout, int32_t level)
{
  uint64_t total;
  switch (level) {
  case 0:
  case 4:
  case 5:
  case 6:
    total = member_size * (uint64_t) (member_count - level / 3);
    break;
  case 1:
    total = member_size;
    break;
  case 10: {
    unsigned copies = raid10_copies(layout);
    if (copies == 0) {
      vesk_free(uuid);
      return nullptr;
    }
    total = member_size * (uint64_t) member_count / copies;
    break;
  }
  default:
    vesk_free(uuid);
    return nullptr;
  }
  if (member_count <= 0) {
    vesk_free(uuid);
    vesk_corrupt("invalid segment");
    return nullptr;
  }

  vesk_diskfilter_vg *existing = vesk_diskfilter_get_vg_by_uuid(uuid_size, uuid);
  if (existing) {
    vesk_diskfilter_lv *lv = existing->lv_list;
    bool changed = false;
    if (lv && lv->size < total) {
      lv->size = total;
      if (lv->segment_count)
        lv->segments[0].extent_count = total;
      changed = true;
    }
    if (lv && lv->segment_count && lv->segments[0].member_size > member_size) {
      lv->segments[0].member_size = member_size;
      changed = true;
    }
    if (changed)
      forget_what_was_read(existing);
    vesk_free(uuid);
    return existing;
  }

  vesk_diskfilter_vg_ptr vg(static_cast<vesk_diskfilter_vg *>(vesk_zalloc(sizeof(vesk_diskfilter_vg))));
  if (!vg) {
    vesk_free(uuid);
    return nullptr;
  }
  vg->uuid = uuid;
  vg->uuid_size = uuid_size;
  vg->extent_size = 1;
  if (name) {
    const char *colon = vesk_strchr(name, ':');
    vg->name = vesk_xasprintf("md/%s", colon ? colon + 1 : name);
    if (!vg->name)
      return nullptr;
  }
  auto *lv = static_cast<vesk_diskfilter_lv *>(vesk_zalloc(sizeof(vesk_diskfilter_lv)));
  if (!lv)
    return nullptr;
  vg->lv_list = lv;
  lv->vg = vg.get();
  lv->visible = 1;
  lv->size = total;
  if (vg->name) {
    lv->name = vesk_strdup(vg->name);
    lv->open_name = vesk_strdup(vg->name);
    if (!lv->name || !lv->open_name)
      return nullptr;
  }
  lv->uuid_name = static_cast<char *>(vesk_malloc(sizeof("mduuid/") + 2 * uuid_size));
  if (!lv->uuid_name)
    return nullptr;
  char *p = lv->uuid_name + vesk_strlen(vesk_strcpy(lv->uuid_name, "mduuid/"));
  for (uint64_t i = 0; i < uuid_size; i++)
    p += vesk_snprintf(p, 3, "%02x", (unsigned) (uint8_t) uuid[i]);
  *p = '\0';
  if (vesk_diskfilter_alloc_segments(lv, 1) != 0)
    return nullptr;
  vesk_diskfilter_segment *seg = lv->segments;
  seg->extent_count = total;
  seg->kind = (uint32_t) level;
  seg->layout = layout;
  seg->member_size = member_size;
  seg->stripe_size = (uint32_t) stripe_size;
  if (vesk_diskfilter_alloc_nodes(seg, (uint64_t) member_count) != 0)
    return nullptr;
  for (int32_t i = 0; i < member_count; i++) {
    vesk_diskfilter_pv *pv = vesk_diskfilter_add_pv(vg.get());
    if (!pv)
      return nullptr;
    pv->key.id = i;
    seg->nodes[i].pv = pv;
  }
  if (vesk_diskfilter_vg_register(vg.get()) != 0)
    return nullptr;
  return vg.release();
}

struct vesk_diskfilter_pv *vesk_diskfilter_get_pv_from_disk(struct vesk_disk *disk,
                                                            struct vesk_diskfilter_vg **vg_out)
{
  // The caller's disk itself: its name may stand for another disk by now.
  if (probe_nesting <= max_probe_nesting) {
    probe_nesting++;
    probe_open_disk(disk, disk->name);
    probe_nesting--;
  }
  uint64_t start = disk->partition ? vesk_partition_get_start(disk->partition) : 0;
  uint64_t size = vesk_disk_native_sectors(disk);
  for (vesk_diskfilter_vg *vg = volume_group_list; vg; vg = vg->next)
    for (vesk_diskfilter_pv *pv = group_retired(vg) ? nullptr : vg->pv_list; pv; pv = pv->next)
      if (pv->disk && pv->disk->id == disk->id && pv->disk->dev->id == disk->dev->id
          && pv->partition_start == start && pv->partition_size == size) {
        if (vg_out)
          *vg_out = vg;
        return pv;
      }
  return nullptr;
}

void vesk_diskfilter_get_partmap(struct vesk_disk *disk, void (*hook)(const char *, void *),
                                 void *data)
{
  if (!disk->dev || disk->dev->id != VESK_DISK_DEVICE_DISKFILTER_ID)
    return;
  auto *lv = static_cast<vesk_diskfilter_lv *>(disk->data);
  for (vesk_diskfilter_pv *pv = lv->vg->pv_list; pv; pv = pv->next) {
    if (!pv->disk) {
      vesk_util_warn("Couldn't find physical volume `%s'. Some modules may be missing from "
                     "core image.",
                     pv->name ? pv->name : "");
      continue;
    }
    if (pv->partmap_names)
      for (char **n = pv->partmap_names; *n; n++)
        hook(*n, data);
  }
}

}
