// blocklist FILE: reads a file once and prints where its bytes lie on the
// disk, as sector runs and partial sectors relative to the start of the
// file's partition, observed through the disk's read notification.
#include <vesk/command.h>
#include <vesk/device.h>
#include <vesk/disk.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/partition.h>
#include <vesk/print.h>

namespace {

constexpr unsigned sector_size = 512;

struct run_state {
  uint64_t start_sector = 0;
  uint32_t num_sectors = 0;
  int num_entries = 0;
  uint64_t part_start = 0;
};

void print_entry(run_state *s, uint64_t sector, unsigned count, unsigned offset, unsigned length)
{
  if (s->num_entries++)
    vesk_printf(",");
  vesk_printf("%llu", (unsigned long long) (sector - s->part_start));
  if (count > 0)
    vesk_printf("+%u", count);
  if (offset != 0 || length != 0)
    vesk_printf("[%u-%u]", offset, offset + length);
}

void flush_run(run_state *s)
{
  if (s->num_sectors > 0) {
    print_entry(s, s->start_sector, s->num_sectors, 0, 0);
    s->num_sectors = 0;
  }
}

void read_piece(vesk_disk_addr_t sector, unsigned offset, unsigned length, void *data)
{
  auto *s = static_cast<run_state *>(data);
  if (s->num_sectors > 0) {
    if (sector == s->start_sector + s->num_sectors && offset == 0 && length >= sector_size) {
      s->num_sectors += length / sector_size;
      sector += length / sector_size;
      length %= sector_size;
    }
    if (length == 0)
      return;
    flush_run(s);
  }

  if (offset > 0) {
    if (offset + length < sector_size) {
      print_entry(s, sector, 0, offset, length);
      return;
    }
    // A piece that starts inside a sector and reaches its end: the part in
    // that first sector is what remains of the sector after the offset.
    unsigned head = sector_size - offset;
    print_entry(s, sector, 0, offset, head);
    length -= head;
    sector++;
    offset = 0;
  }
  if (length == 0)
    return;

  if (length % sector_size) {
    if (length / sector_size) {
      print_entry(s, sector, length / sector_size, 0, 0);
      sector += length / sector_size;
    }
    print_entry(s, sector, 0, 0, length % sector_size);
    return;
  }
  s->start_sector = sector;
  s->num_sectors = length / sector_size;
}

int cmd_blocklist(struct vesk_command *, int argc, char **argv)
{
  if (argc < 1)
    return vesk_error(vesk_err_invalid_arg, "filename expected");

  struct vesk_file *file = vesk_file_open(argv[0], 33 | vesk_file_raw);
  if (!file)
    return vesk_errno;
  struct vesk_disk *disk = file->device ? file->device->disk : nullptr;
  if (!disk) {
    vesk_file_close(file);
    return vesk_error(vesk_err_device_unusable, "this command is available only for disk devices");
  }

  run_state s;
  s.part_start = vesk_partition_get_start(disk->partition);
  file->read_notify = read_piece;
  file->read_notify_data = &s;

  char buf[sector_size];
  while (vesk_file_read(file, buf, sizeof buf) > 0) {
  }
  flush_run(&s);
  vesk_file_close(file);
  return vesk_errno;
}

struct vesk_command *cmd;

}  // namespace

extern "C" VESK_EXPORT void vesk_blocklist_init(void)
{
  cmd = vesk_register_command_prio("blocklist", cmd_blocklist, "FILE", "Print a block list.", 0);
}

extern "C" VESK_EXPORT void vesk_blocklist_fini(void)
{
  vesk_unregister_command(cmd);
}
