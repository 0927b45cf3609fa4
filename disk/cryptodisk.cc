// Unlocked encrypted volumes: the volume list, the disk driver that serves
// them as "crypto%lu", the command "cryptomount" that finds and unlocks
// them through the backends, volumes the host has already decrypted, and
// the "luks_script" entry that hands LUKS1 keys to the booted system.
//
// A volume holds the disk it was unlocked on for its whole life (as
// Linux's dm-crypt holds its backing device for the mapping's), never its
// name: a name is freed (`loopback -d`, a detach) while the disk may live
// on, and given to another disk, which the old key would "decrypt" into
// garbage. What it holds follows kern/held_source.h: a volume whose disk
// is gone, or whose partition moved, fails its reads and opens, naming
// itself; the same image attached again is read again. Its key fits one
// header only: once the source changed, the header is read again (the
// backend said how) before the volume serves, and a volume whose header
// says otherwise now fails for good; it is no longer found for its
// source or identifier, so cryptomount unlocks what lies there now as a
// new volume. A listing names only volumes that read now.
// Volume numbers are never given twice in a process, so a number (the
// disk's id, which caches and stores go by) and the name "crypto%lu"
// always mean one volume.
#include <vesk/cryptomount.h>
#include <vesk/debug.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/extcmd.h>
#include <vesk/hostfile.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/password.h>
#include <vesk/print.h>
#include <vesk/procfs.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <optional>

#include "cryptodisk_internal.h"
#include "cryptodisk_volume.h"
#include "../kern/held_source.h"
#include "../kern/message_scope.h"
#include "../kern/saved_error.h"

namespace vesk::cryptodisk {

void release_record(vesk_cryptodisk_t dev)
{
  if (!dev)
    return;
  vesk_free(dev->cipher);
  vesk_free(dev->tweak_cipher);
  vesk_free(dev->essiv_cipher);
  if (dev->lrw_table) {
    wipe(dev->lrw_table, (size_t) 1 << 12);
    vesk_free(dev->lrw_table);
  }
  vesk_free(dev->source_name);
  vesk_free(dev->cheat_path);
  vesk_disk_close(dev->source_handle);
  wipe(dev, sizeof *dev);
  vesk_free(dev);
}

int read_passphrase(struct vesk_disk *source, const char *uuid, char *buf, size_t size)
{
  char *partname = source->partition ? vesk_partition_get_name(source->partition) : nullptr;
  vesk_unique_ptr<char> owned(partname);
  const char *comma = partname ? "," : "", *part = partname ? partname : "";
  vesk_printf_("Enter passphrase for %s%s%s (%s): ", source->name, comma, part, uuid);
  vesk_errno = vesk_err_success;
  if (vesk_password_get(buf, (int) size))
    return vesk_err_success;
  if (!vesk_errno)
    return vesk_error(vesk_err_invalid_arg, "Passphrase not supplied");
  // Why none could be read, and for which volume.
  char why[VESK_MAX_ERRMSG];
  vesk_strcpy(why, vesk_errmsg);
  return vesk_error((vesk_err_code) vesk_errno, "cannot read the passphrase for %s%s%s (%s): %s",
                    source->name, comma, part, uuid, why);
}

}  // namespace vesk::cryptodisk

namespace {

using vesk::cryptodisk::release_record;

vesk_cryptodisk_t volumes;
unsigned long next_id;

// What the backend that unlocked a volume last said it unlocked it from.
vesk::identity_note unlocked;

// State of one cryptomount command.
const char *search_uuid;
int check_boot;
int have_it;

// What a volume holds of its source, kept beside its record (whose
// layout is fixed): volumes are never taken off the list, and neither are
// these.
struct held_volume {
  vesk_cryptodisk_t dev;
  vesk::held_source source;
  held_volume *next;
};
held_volume *held_volumes;

held_volume *held_of(vesk_cryptodisk_t dev)
{
  for (held_volume *h = held_volumes; h; h = h->next)
    if (h->dev == dev)
      return h;
  return nullptr;
}

// Whether the volume reads now, as far as a check tells without reading
// through it (the error state stays as it was): one comparison while its
// source did not change. A volume the host decrypted, and one busy
// reading, count as reading.
bool reads_now(vesk_cryptodisk_t dev)
{
  held_volume *held = dev->cheat_path ? nullptr : held_of(dev);
  if (!held || held->source.busy())
    return true;
  vesk::saved_error before;
  before.take();
  const bool sound = held->source.check() == 0;
  before.restore();
  return sound;
}

// Whether the volume's header said otherwise once: it never reads again.
bool changed(vesk_cryptodisk_t dev)
{
  held_volume *held = dev->cheat_path ? nullptr : held_of(dev);
  if (!held)
    return false;
  reads_now(dev);  // which reads the header again when the source changed
  return held->source.changed();
}

vesk_cryptodisk_t find_volume(unsigned long id)
{
  for (vesk_cryptodisk_t dev = volumes; dev; dev = dev->next)
    if (dev->id == id)
      return dev;
  return nullptr;
}

// Takes the volume's own handle of its source (`name` names it now) and
// puts the volume on the list. On failure the record stays the caller's.
int insert_common(vesk_cryptodisk_t dev, const char *name, vesk_disk *source)
{
  // What the backend said it unlocked the volume from is this volume's
  // alone: the next insert, made another way, finds none.
  const vesk::identity_note from = unlocked;
  unlocked.clear();
  dev->source_handle = vesk::open_same_disk(source, name);
  if (!dev->source_handle)
    return vesk_errno;
  auto *held = static_cast<held_volume *>(vesk_zalloc(sizeof(held_volume)));
  if (!held
      || held->source.watch(dev->source_handle, dev->source_handle->partition,
                            "cryptodisk `crypto%lu'", next_id)
             != 0
      || held->source.learn(from, dev->source_handle->partition) != 0) {
    if (held)
      held->source.release();
    vesk_free(held);
    vesk_disk_close(dev->source_handle);
    dev->source_handle = nullptr;
    return vesk_errno;
  }
  held->dev = dev;
  held->next = held_volumes;
  held_volumes = held;
  dev->id = next_id++;
  dev->source_disk_id = source->id;
  dev->source_driver_id = source->dev->id;
  dev->source_start = source->partition ? vesk_partition_get_start(source->partition) : 0;
  // What lies under the volume, for the disk core: its reads tell it too,
  // but those of a volume the host decrypted (cheat_path) come from the
  // host path, the host's own decryption of the same source disk.
  vesk_disk_stack(VESK_DISK_DEVICE_CRYPTODISK_ID, dev->id, source);
  dev->next = volumes;
  volumes = dev;
  return 0;
}

int cryptodisk_iterate(vesk_disk_dev_iterate_hook_t hook, void *data, int pull)
{
  if (pull != VESK_DISK_PULL_NONE)
    return 0;
  for (vesk_cryptodisk_t dev = volumes; dev; dev = dev->next) {
    // Its opens fail; a scan that opens every device listed (cryptomount
    // -a) has nothing to tell of it.
    if (!reads_now(dev))
      continue;
    char name[30];
    vesk_snprintf(name, sizeof name, "crypto%lu", dev->id);
    if (hook(name, data))
      return 1;
  }
  return 0;
}

int cryptodisk_open(const char *name, vesk_disk *disk)
{
  if (vesk_strncmp(name, "crypto", 6) != 0)
    return vesk_error(vesk_err_no_device, "No such device");

  vesk_cryptodisk_t dev = nullptr;
  if (vesk_strncmp(name, "cryptouuid/", 11) == 0) {
    // The one that reads, else the first, to say why it does not.
    dev = vesk_cryptodisk_get_by_uuid(name + 11);
    for (vesk_cryptodisk_t d = volumes; d && !dev; d = d->next)
      if (vesk_cryptodisk_uuid_equal(name + 11, d->uuid))
        dev = d;
  } else {
    vesk_errno = vesk_err_success;
    unsigned long id = vesk_strtoul(name + 6, nullptr, 0);
    if (vesk_errno != vesk_err_success)
      return vesk_error(vesk_err_no_device, "No such device");
    dev = find_volume(id);
  }
  if (!dev)
    return vesk_error(vesk_err_no_device, "No such device");

  // A volume in the middle of its own read is opened again only through
  // a driver under it that looks a name up again; that read fails.
  held_volume *held = dev->cheat_path ? nullptr : held_of(dev);
  if (held && !held->source.busy())
    if (int err = held->source.check())
      return vesk::open_refusal(err);
  disk->sector_shift = (uint32_t) dev->sector_shift;
  if (dev->cheat_path && dev->cheat_handle < 0) {
    dev->cheat_handle = vesk_util_fd_open(dev->cheat_path, 0);
    if (dev->cheat_handle < 0)
      return vesk_error(vesk_err_io_failure, "cannot open `%s': %s", dev->cheat_path,
                        vesk_util_fd_strerror());
  }
  vesk_dprintf("cryptodisk", "Opening device %s\n", name);
  disk->data = dev;
  disk->sector_count = dev->data_sectors;
  disk->transfer_limit = 0x7fff;
  disk->id = dev->id;
  dev->open_count++;
  return 0;
}

void cryptodisk_close(vesk_disk *disk)
{
  auto *dev = static_cast<vesk_cryptodisk_t>(disk->data);
  vesk_dprintf("cryptodisk", "Closing disk\n");
  if (--dev->open_count > 0)
    return;
  if (dev->cheat_path && dev->cheat_handle >= 0) {
    vesk_util_fd_close(dev->cheat_handle);
    dev->cheat_handle = -1;
  }
}

// The volume's source, as it reads now, marked busy for the transfer
// (kern/held_source.h): 0, or the failure told as the volume's.
class transfer_scope {
 public:
  explicit transfer_scope(vesk_cryptodisk_t dev) : held_(held_of(dev))
  {
    if (!held_) {
      err_ = vesk_error(vesk_err_internal, "cryptodisk `crypto%lu' holds no source", dev->id);
      return;
    }
    busy_.emplace(held_->source);
    err_ = busy_->error() ? busy_->error() : held_->source.check();
  }
  transfer_scope(const transfer_scope &) = delete;
  transfer_scope &operator=(const transfer_scope &) = delete;
  int error() const { return err_; }
  // A failure of the source, told as the volume's.
  int fail() const { return held_->source.fail(); }

 private:
  held_volume *held_;
  std::optional<vesk::busy_scope> busy_;
  int err_ = 0;
};

// 512-byte sector on the source of volume sector `sector`, or false when
// it cannot be expressed (only a corrupt record could ask for that).
bool source_sector(vesk_cryptodisk_t dev, vesk_disk_addr_t sector, vesk_disk_addr_t *out)
{
  unsigned shift = (unsigned) dev->sector_shift - VESK_DISK_SECTOR_BITS;
  if (sector > UINT64_MAX - dev->data_offset)
    return false;
  uint64_t s = sector + dev->data_offset;
  if (s > (UINT64_MAX >> shift))
    return false;
  *out = s << shift;
  return true;
}

int cheat_seek(vesk_cryptodisk_t dev, vesk_disk_addr_t sector)
{
  if (sector > (UINT64_MAX >> dev->sector_shift)
      || vesk_util_fd_seek(dev->cheat_handle, sector << dev->sector_shift) != 0)
    return vesk_error(vesk_err_device_unusable, "cannot seek `%s': %s", dev->cheat_path,
                      vesk_util_fd_strerror());
  return 0;
}

int cryptodisk_read(vesk_disk *disk, vesk_disk_addr_t sector, size_t count, char *buf)
{
  auto *dev = static_cast<vesk_cryptodisk_t>(disk->data);
  size_t n = count << disk->sector_shift;
  if (dev->cheat_path) {
    int err = cheat_seek(dev, sector);
    if (err)
      return err;
    if (vesk_util_fd_read(dev->cheat_handle, buf, n) != (vesk_ssize_t) n)
      return vesk_error(vesk_err_read_failed, "cannot read `%s': %s", dev->cheat_path,
                        vesk_util_fd_strerror());
    return 0;
  }
  vesk_dprintf("cryptodisk", "Reading %lu sectors from sector 0x%lx with offset of %lu\n",
               (unsigned long) count, (unsigned long) sector, (unsigned long) dev->data_offset);
  vesk_disk_addr_t at;
  if (!source_sector(dev, sector, &at))
    return vesk_error(vesk_err_range, "attempt to read outside of the disk `%s'", disk->name);
  transfer_scope source(dev);
  if (source.error())
    return source.error();
  int err = vesk_disk_read(dev->source_handle, at, 0, n, buf);
  if (err) {
    vesk_dprintf("cryptodisk", "vesk_disk_read failed with error %d\n", err);
    return source.fail();
  }
  return vesk_crypto_gcry_error(vesk_cryptodisk_decrypt(
      dev, reinterpret_cast<uint8_t *>(buf), n, sector, (size_t) dev->sector_shift));
}

int cryptodisk_write(vesk_disk *disk, vesk_disk_addr_t sector, size_t count, const char *buf)
{
  auto *dev = static_cast<vesk_cryptodisk_t>(disk->data);
  size_t n = count << disk->sector_shift;
  if (dev->cheat_path) {
    int err = cheat_seek(dev, sector);
    if (err)
      return err;
    if (vesk_util_fd_write(dev->cheat_handle, buf, n) != (vesk_ssize_t) n)
      return vesk_error(vesk_err_io_failure, "cannot write to `%s': %s", dev->cheat_path,
                        vesk_util_fd_strerror());
    return 0;
  }
  vesk_unique_ptr<uint8_t> copy(static_cast<uint8_t *>(vesk_malloc(n ? n : 1)));
  if (!copy)
    return vesk_errno;
  vesk_memcpy(copy.get(), buf, n);
  vesk_dprintf("cryptodisk", "Writing %lu sectors to sector 0x%lx with offset of %lu\n",
               (unsigned long) count, (unsigned long) sector, (unsigned long) dev->data_offset);
  vesk_cipher_status st =
      vesk_cryptodisk_endecrypt(dev, copy.get(), n, sector, (size_t) dev->sector_shift, 1);
  if (st)
    return vesk_crypto_gcry_error(st);
  if (!vesk_disk_write_weak)
    return vesk_error(vesk_err_internal, "disk.mod not loaded");
  vesk_disk_addr_t at;
  if (!source_sector(dev, sector, &at))
    return vesk_error(vesk_err_range, "attempt to write outside of the disk `%s'", disk->name);
  transfer_scope source(dev);
  if (source.error())
    return source.error();
  if (vesk_disk_write_weak(dev->source_handle, at, 0, n, copy.get()) != 0)
    return source.fail();
  return 0;
}

vesk_disk_member *cryptodisk_members(vesk_disk *disk)
{
  auto *dev = static_cast<vesk_cryptodisk_t>(disk->data);
  auto *list = static_cast<vesk_disk_member *>(vesk_malloc(sizeof(vesk_disk_member)));
  if (!list)
    return nullptr;
  list->disk = dev->source_handle;
  list->next = nullptr;
  return list;
}

vesk_disk_dev cryptodisk_dev = {
    "cryptodisk",       VESK_DISK_DEVICE_CRYPTODISK_ID, cryptodisk_iterate, cryptodisk_open,
    cryptodisk_close,   cryptodisk_read,                cryptodisk_write,   cryptodisk_members,
    nullptr,            nullptr,
};

// Asks each backend about one opened disk and unlocks the first volume
// recognised. 0 also when no backend recognises the disk.
int probe_disk(const char *name, vesk_disk *source)
{
  if (vesk_cryptodisk_get_by_source_disk(source))
    return 0;
  // The backends' prompt and unlock messages speak to the user; the
  // volume's contents are what a command may write as its result.
  vesk_message_scope talk;
  for (vesk_cryptodisk_dev *cr = vesk_cryptodisk_list; cr; cr = cr->next) {
    unlocked.clear();
    vesk_cryptodisk_t dev = cr->scan(source, search_uuid, check_boot);
    if (vesk_errno) {
      release_record(dev);
      return vesk_errno;
    }
    if (!dev)
      continue;
    int err = cr->recover_key(source, dev);
    if (err) {
      release_record(dev);
      return err;
    }
    err = vesk_cryptodisk_insert(dev, name, source);
    if (err)
      return err;
    have_it = 1;
    return 0;
  }
  return 0;
}

int device_hook(const char *name, void *)
{
  vesk_disk *source = vesk_disk_open(name);
  if (!source) {
    vesk_print_error();
    return 0;
  }
  int err = probe_disk(name, source);
  vesk_disk_close(source);
  if (err)
    vesk_print_error();
  return have_it && search_uuid ? 1 : 0;
}

enum { opt_uuid, opt_all, opt_boot };

const vesk_arg_desc options[] = {
    {"uuid", 'u', 0, "Mount by UUID.", nullptr, vesk_argk_none},
    {"all", 'a', 0, "Mount all.", nullptr, vesk_argk_none},
    {"boot", 'b', 0, "Mount all volumes with `boot' flag set.", nullptr, vesk_argk_none},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

int cmd_cryptomount(vesk_extcmd_invocation *ctxt, int argc, char **args)
{
  vesk_arg_list *state = ctxt->state;
  // -u needs its identifier even when -a or -b is given too.
  if ((argc < 1 && !state[opt_all].set && !state[opt_boot].set)
      || (argc < 1 && state[opt_uuid].set))
    return vesk_error(vesk_err_invalid_arg, "device name required");

  have_it = 0;
  if (state[opt_uuid].set) {
    vesk_cryptodisk_t dev = vesk_cryptodisk_get_by_uuid(args[0]);
    if (dev) {
      vesk_dprintf("cryptodisk", "already mounted as crypto%lu\n", dev->id);
      return 0;
    }
    check_boot = state[opt_boot].set;
    search_uuid = args[0];
    vesk_device_iterate(device_hook, nullptr);
    search_uuid = nullptr;
    if (!have_it)
      return vesk_error(vesk_err_invalid_arg, "no such cryptodisk found");
    return 0;
  }
  if (state[opt_all].set || (argc == 0 && state[opt_boot].set)) {
    search_uuid = nullptr;
    check_boot = state[opt_boot].set;
    vesk_device_iterate(device_hook, nullptr);
    search_uuid = nullptr;
    return 0;
  }

  search_uuid = nullptr;
  check_boot = state[opt_boot].set;
  char *diskname = args[0];
  char *disklast = nullptr;
  size_t len = vesk_strlen(diskname);
  if (len >= 2 && diskname[0] == '(' && diskname[len - 1] == ')') {
    disklast = &diskname[len - 1];
    *disklast = '\0';
    diskname++;
  }
  vesk_disk *source = vesk_disk_open(diskname);
  if (!source) {
    if (disklast)
      *disklast = ')';
    return vesk_errno;
  }
  int err = 0;
  vesk_cryptodisk_t dev = vesk_cryptodisk_get_by_source_disk(source);
  if (dev)
    vesk_dprintf("cryptodisk", "already mounted as crypto%lu\n", dev->id);
  else
    err = probe_disk(diskname, source);
  vesk_disk_close(source);
  if (disklast)
    *disklast = ')';
  return err;
}

vesk_extcmd_t cryptomount_cmd;

// Whether the entry below hands on the volume's key: a LUKS1 volume whose
// header still says what it said when the key was recovered. Once another
// header stands there, the key opens nothing the booted system will find.
bool key_handed_on(vesk_cryptodisk_t dev)
{
  return vesk_strcmp(dev->module_name, "luks") == 0 && !changed(dev);
}

// One "luks_mount" line per unlocked LUKS1 volume, with its volume key:
// handing the key to the booted system is what this entry is for.
char *luks_script_get(uint64_t *size)
{
  size_t total = 0;
  for (vesk_cryptodisk_t dev = volumes; dev; dev = dev->next) {
    if (!key_handed_on(dev))
      continue;
    total += vesk_strlen(dev->uuid) + 66 + 2 * dev->key_len;
    if (dev->cipher)
      total += vesk_strlen(dev->cipher->cipher->name);
    if (dev->essiv_digest)
      total += vesk_strlen(dev->essiv_digest->name);
  }
  total++;
  char *ret = static_cast<char *>(vesk_malloc(total));
  if (!ret)
    return nullptr;
  char *ptr = ret;
  for (vesk_cryptodisk_t dev = volumes; dev; dev = dev->next) {
    if (!key_handed_on(dev))
      continue;
    ptr = vesk_stpcpy(ptr, "luks_mount ");
    ptr = vesk_stpcpy(ptr, dev->uuid);
    *ptr++ = ' ';
    vesk_snprintf(ptr, 21, "%lu ", (unsigned long) dev->data_offset);
    ptr += vesk_strlen(ptr);
    if (dev->cipher)
      for (const char *c = dev->cipher->cipher->name; *c; c++)
        *ptr++ = (char) vesk_tolower((unsigned char) *c);
    switch (dev->chain_mode) {
      case VESK_CRYPTODISK_MODE_ECB: ptr = vesk_stpcpy(ptr, "-ecb"); break;
      case VESK_CRYPTODISK_MODE_CBC: ptr = vesk_stpcpy(ptr, "-cbc"); break;
      case VESK_CRYPTODISK_MODE_PCBC: ptr = vesk_stpcpy(ptr, "-pcbc"); break;
      case VESK_CRYPTODISK_MODE_XTS: ptr = vesk_stpcpy(ptr, "-xts"); break;
      case VESK_CRYPTODISK_MODE_LRW: ptr = vesk_stpcpy(ptr, "-lrw"); break;
    }
    switch (dev->iv_mode) {
      case VESK_CRYPTODISK_MODE_IV_NULL: ptr = vesk_stpcpy(ptr, "-null"); break;
      case VESK_CRYPTODISK_MODE_IV_PLAIN: ptr = vesk_stpcpy(ptr, "-plain"); break;
      case VESK_CRYPTODISK_MODE_IV_PLAIN64: ptr = vesk_stpcpy(ptr, "-plain64"); break;
      case VESK_CRYPTODISK_MODE_IV_BENBI: ptr = vesk_stpcpy(ptr, "-benbi"); break;
      case VESK_CRYPTODISK_MODE_IV_ESSIV:
        ptr = vesk_stpcpy(ptr, "-essiv:");
        if (dev->essiv_digest)
          ptr = vesk_stpcpy(ptr, dev->essiv_digest->name);
        break;
      default: break;
    }
    *ptr++ = ' ';
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < dev->key_len; i++) {
      *ptr++ = hex[dev->key[i] >> 4];
      *ptr++ = hex[dev->key[i] & 15];
    }
    *ptr++ = '\n';
  }
  *ptr = '\0';
  *size = (uint64_t) (ptr - ret);
  return ret;
}

vesk_procfs_entry luks_script = {nullptr, nullptr, "luks_script", luks_script_get};

}  // namespace

extern "C" {

int vesk_cryptodisk_insert(vesk_cryptodisk_t dev, const char *name, vesk_disk *source)
{
  dev->source_name = vesk_strdup(name);
  int err = dev->source_name ? insert_common(dev, name, source) : vesk_errno;
  if (err)
    release_record(dev);
  return err;
}

int vesk_cryptodisk_uuid_equal(const char *a, const char *b)
{
  for (;;) {
    while (*a == '-')
      a++;
    while (*b == '-')
      b++;
    if (vesk_tolower((unsigned char) *a) != vesk_tolower((unsigned char) *b))
      return 0;
    if (!*a)
      return 1;
    a++;
    b++;
  }
}

// Volumes that do not read now are passed over: a volume whose source
// went (detached), or whose header changed, is no volume of that
// identifier or source any more for cryptomount, which then unlocks what
// is there now.
vesk_cryptodisk_t vesk_cryptodisk_get_by_uuid(const char *uuid)
{
  for (vesk_cryptodisk_t dev = volumes; dev; dev = dev->next)
    if (vesk_cryptodisk_uuid_equal(dev->uuid, uuid) && reads_now(dev))
      return dev;
  return nullptr;
}

vesk_cryptodisk_t vesk_cryptodisk_get_by_source_disk(vesk_disk *disk)
{
  uint64_t start = disk->partition ? vesk_partition_get_start(disk->partition) : 0;
  for (vesk_cryptodisk_t dev = volumes; dev; dev = dev->next)
    if (dev->source_disk_id == disk->id && dev->source_driver_id == disk->dev->id
        && dev->source_start == start && !changed(dev))
      return dev;
  return nullptr;
}

int vesk_cryptodisk_cheat_insert(vesk_cryptodisk_t newdev, const char *name, vesk_disk *source,
                                 const char *cheat)
{
  newdev->cheat_path = vesk_strdup(cheat);
  newdev->source_name = vesk_strdup(name);
  if (!newdev->cheat_path || !newdev->source_name) {
    vesk_free(newdev->cheat_path);
    vesk_free(newdev->source_name);
    newdev->cheat_path = nullptr;
    newdev->source_name = nullptr;
    return vesk_errno;
  }
  newdev->cheat_handle = -1;
  // Read from the host path: no key of its own to fit a header.
  unlocked.clear();
  return insert_common(newdev, name, source);
}

int vesk_cryptodisk_cheat_mount(const char *sourcedev, const char *cheat)
{
  vesk_disk *source = vesk_disk_open(sourcedev);
  if (!source)
    return vesk_errno;
  if (vesk_cryptodisk_get_by_source_disk(source)) {
    vesk_disk_close(source);
    return 0;
  }
  vesk_cryptodisk_t dev = nullptr;
  for (vesk_cryptodisk_dev *cr = vesk_cryptodisk_list; cr; cr = cr->next) {
    dev = cr->scan(source, search_uuid, check_boot);
    if (vesk_errno) {
      release_record(dev);
      vesk_disk_close(source);
      return vesk_errno;
    }
    if (dev)
      break;
  }
  if (!dev) {
    vesk_disk_close(source);
    return 0;
  }
  vesk_util_info("cheatmounted %s (%s) at %s", sourcedev, dev->module_name, cheat);
  int err = vesk_cryptodisk_cheat_insert(dev, sourcedev, source, cheat);
  vesk_disk_close(source);
  if (err)
    release_record(dev);
  return err;
}

void vesk_util_cryptodisk_get_abstraction(vesk_disk *disk, void (*cb)(const char *, void *),
                                          void *data)
{
  if (!disk->dev || disk->dev->id != VESK_DISK_DEVICE_CRYPTODISK_ID)
    return;
  auto *dev = static_cast<vesk_cryptodisk_t>(disk->data);
  cb("cryptodisk", data);
  cb(dev->module_name, data);
  if (dev->cipher)
    cb(dev->cipher->cipher->modname, data);
  if (dev->tweak_cipher)
    cb(dev->tweak_cipher->cipher->modname, data);
  if (dev->essiv_cipher)
    cb(dev->essiv_cipher->cipher->modname, data);
  if (dev->kdf_digest)
    cb(dev->kdf_digest->modname, data);
  if (dev->essiv_digest)
    cb(dev->essiv_digest->modname, data);
  if (dev->iv_digest)
    cb(dev->iv_digest->modname, data);
}

const char *vesk_util_cryptodisk_get_uuid(vesk_disk *disk)
{
  if (!disk->dev || disk->dev->id != VESK_DISK_DEVICE_CRYPTODISK_ID)
    return nullptr;
  return static_cast<vesk_cryptodisk_t>(disk->data)->uuid;
}

}  // extern "C"

void vesk::cryptodisk::unlocked_from(vesk::identity_reader read, const char *what)
{
  unlocked.set(read, what);
}

extern "C" {

void vesk_cryptodisk_init(void)
{
  vesk_disk_dev_register(&cryptodisk_dev);
  cryptomount_cmd = vesk_register_extcmd("cryptomount", cmd_cryptomount, 0, "SOURCE|-u UUID|-a|-b",
                                         "Mount a crypto device.", options);
  vesk_procfs_register(&luks_script);
}

void vesk_cryptodisk_fini(void)
{
  vesk_disk_dev_unregister(&cryptodisk_dev);
  if (cryptomount_cmd)
    vesk_unregister_extcmd(cryptomount_cmd);
  cryptomount_cmd = nullptr;
  vesk_procfs_unregister(&luks_script);
}

}  // extern "C"
