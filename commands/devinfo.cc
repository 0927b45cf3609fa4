// The one-line summary of a device or partition, and sizes in units of
// powers of 1024.
#include <vesk/datetime.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/partition.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include "../lib/calendar.h"

extern "C" const char *vesk_get_human_size(uint64_t value, enum vesk_human_size_type type)
{
  static const char *const units[3][6] = {
    {"B", "KiB", "MiB", "GiB", "TiB", "PiB"},
    {"", "K", "M", "G", "T", "P"},
    {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s", "PiB/s"},
  };
  // The result lives in this static buffer, so each call overwrites the text an earlier call
  // returned.
  static char buf[30];
  // A type past VESK_HUMAN_SIZE_SPEED falls back to the first row of units.
  unsigned t = (unsigned) type <= VESK_HUMAN_SIZE_SPEED ? (unsigned) type : 0;
  // v counts hundredths of a unit; a speed's value is taken as already in hundredths, while other
  // values are multiplied by 100.
  uint64_t v = value;
  unsigned u = 0;
  if (t != VESK_HUMAN_SIZE_SPEED) {
    // Counts whose hundredfold does not fit go straight to the first unit.
    if (value > UINT64_MAX / 100) {
      // v in hundredths of a KiB: the whole KiB times 100 plus the remainder's share of 100.
      v = value / 1024 * 100 + value % 1024 * 100 / 1024;
      u = 1;
    } else {
      v = value * 100;
    }
  }
  // Each step divides by 1024, rounding to nearest, until v is below 1024.00 or the unit is PiB:
  // 1536 bytes gives v 153600, then (153600 + 512) / 1024 = 150, printed as 1.50KiB.
  while (v >= 102400 && u < 5) {
    v = (v + 512) / 1024;
    u++;
  }
  // A count that stays below 1024 of the base unit prints exactly, so 1000 bytes prints as 1000B.
  if (u > 0 || t == VESK_HUMAN_SIZE_SPEED)
    vesk_snprintf(buf, sizeof buf, "%lu.%02lu%s", (unsigned long) (v / 100),
                  (unsigned long) (v % 100), units[t][u]);
  else
    vesk_snprintf(buf, sizeof buf, "%llu%s", (unsigned long long) value, units[t][u]);
  return buf;
}

extern "C" int vesk_normal_print_device_info(const char *name)
{
  // A comma in the name marks a partition, which is printed indented under its device.
  if (vesk_strchr(name, ','))
    vesk_printf("\tPartition %s:", name);
  else
    vesk_printf("Device %s:", name);
  vesk_xputs(" ");

  struct vesk_device *dev = vesk_device_open(name);
  if (!dev) {
    vesk_printf("Filesystem cannot be accessed");
  } else if (dev->disk) {
    struct vesk_fs *fs = vesk_fs_probe(dev);
    // A failed probe only changes the wording, so its error is cleared; the label, time and UUID
    // calls below clear theirs the same way.
    vesk_errno = vesk_err_success;
    if (!fs) {
      vesk_printf("No known filesystem detected");
    } else {
      vesk_printf("Filesystem type %s",
                  vesk_strcmp(fs->name, "ext2") == 0 ? "ext*" : fs->name);
      if (fs->label) {
        char *label = nullptr;
        if (fs->label(dev, &label) == vesk_err_success && label && *label) {
          vesk_xputs(" ");
          vesk_printf("- Label `%s'", label);
        }
        vesk_free(label);
        vesk_errno = vesk_err_success;
      }
      if (fs->mtime) {
        int64_t t;
        if (fs->mtime(dev, &t) == vesk_err_success) {
          const vesk::calendar::civil_time c = vesk::calendar::from_unix(t);
          vesk_xputs(" ");
          vesk_printf("- Last modification time %lld-%02d-%02d %02d:%02d:%02d %s",
                      (long long) c.year, c.month, c.day, c.hour, c.minute, c.second,
                      vesk_weekday_names[vesk::calendar::weekday(c)]);
        }
        vesk_errno = vesk_err_success;
      }
      if (fs->uuid) {
        char *uuid = nullptr;
        if (fs->uuid(dev, &uuid) == vesk_err_success && uuid && *uuid)
          vesk_printf(", UUID %s", uuid);
        vesk_free(uuid);
        vesk_errno = vesk_err_success;
      }
    }
    if (dev->disk->partition) {
      vesk_disk_addr_t s = vesk_partition_get_start(dev->disk->partition);
      // The start counts halves of a KiB: 2049 prints as 1024.5KiB.
      vesk_printf(" - Partition start at %llu%sKiB", (unsigned long long) (s / 2),
                  (s & 1) ? ".5" : "");
    } else {
      vesk_printf(" - Sector size %uB", 1u << dev->disk->sector_shift);
    }
    uint64_t n = vesk_disk_native_sectors(dev->disk);
    if (n == VESK_DISK_SIZE_UNKNOWN)
      vesk_puts_(" - Total size unknown");
    else
      vesk_printf(" - Total size %llu%sKiB", (unsigned long long) (n / 2), (n & 1) ? ".5" : "");
  }
  if (dev)
    vesk_device_close(dev);
  vesk_xputs("\n");
  // Whatever is left in vesk_errno, such as the error of a failed open, is returned.
  return vesk_errno;
}
