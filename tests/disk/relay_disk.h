// A disk driver that looks a name up again at every open and read, as no
// driver of the stack does any more: the disk "relay" (id 1 of driver
// 0x7e) serves the bytes of the disk that `vesk_relay_target` names now.
// With it a test makes a device whose reads come back to the device itself
// once the name under it is given to that device.
#ifndef VESK_TESTS_DISK_RELAY_DISK_H
#define VESK_TESTS_DISK_RELAY_DISK_H

#include <vesk/disk.h>
#include <vesk/err.h>

#include <cstring>
#include <string>

inline std::string vesk_relay_target;
constexpr uint32_t vesk_relay_driver_id = 0x7e;

inline int vesk_relay_open(const char *name, vesk_disk *disk)
{
  if (strcmp(name, "relay") != 0)
    return vesk_error(vesk_err_no_device, "not a relay disk");
  vesk_disk *target = vesk_disk_open(vesk_relay_target.c_str());
  if (!target)
    return vesk_errno;
  disk->sector_count = vesk_disk_native_sectors(target);
  vesk_disk_close(target);
  disk->id = 1;
  return 0;
}

inline int vesk_relay_read(vesk_disk *, vesk_disk_addr_t sector, size_t count, char *buf)
{
  vesk_disk *target = vesk_disk_open(vesk_relay_target.c_str());
  if (!target)
    return vesk_errno;
  int err = vesk_disk_read(target, sector, 0, count * 512, buf);
  vesk_disk_close(target);
  return err;
}

inline vesk_disk_dev vesk_relay_dev = {
    "relay",         vesk_relay_driver_id, nullptr, vesk_relay_open, nullptr,
    vesk_relay_read, nullptr,              nullptr, nullptr,         nullptr};

#endif
