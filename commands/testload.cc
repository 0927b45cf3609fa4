// testload FILE: a self-test of the file stack. Reads the file (through its
// file system and any decompressing filter) in one piece, again sector by
// sector from the start, and backwards with a seek before each sector, and
// compares the three readings.
#include <vesk/command.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

namespace {

constexpr unsigned sector_size = 512;

void show_progress(vesk_disk_addr_t, unsigned, unsigned length, void *)
{
  // One dot per 512-byte sector, counting a partial one: a 1300-byte read prints 2 + 1 = 3 dots.
  for (unsigned n = length / sector_size + (length % sector_size ? 1 : 0); n > 0; n--)
    vesk_xputs(".");
  vesk_refresh();
}

// Common exit for failures: it frees what was taken and makes sure a nonzero error is returned
// even when the failed read set none.
int fail(struct vesk_file *file, char *buffer)
{
  vesk_file_close(file);
  vesk_free(buffer);
  if (vesk_errno == vesk_err_success)
    vesk_error(vesk_err_io_failure, "bad read");
  return vesk_errno;
}

int cmd_testload(struct vesk_command *, int argc, char **argv)
{
  if (argc < 1)
    return vesk_error(vesk_err_invalid_arg, "filename expected");

  struct vesk_file *file = vesk_file_open(argv[0], 34);
  if (!file)
    return vesk_errno;
  // Only whole sectors are tested: a 1300-byte file gives size 1024 and its last 276 bytes are
  // never read, and a file under 512 bytes passes with nothing done.
  uint64_t size = file->size & ~(uint64_t) (sector_size - 1);
  if (size == 0) {
    vesk_file_close(file);
    return 0;
  }
  // A size that does not fit size_t is refused as if allocation had failed.
  char *buffer = size <= SIZE_MAX ? (char *) vesk_malloc((size_t) size) : nullptr;
  if (!buffer) {
    if (vesk_errno == vesk_err_success)
      vesk_error(vesk_err_nomem, "out of memory");
    return fail(file, nullptr);
  }

  vesk_printf("Reading %s sequentially", argv[0]);
  file->read_notify = show_progress;
  file->read_notify_data = nullptr;
  // The first reading, done in one call, is the reference the other two are compared with.
  if (vesk_file_read(file, buffer, (size_t) size) != (vesk_ssize_t) size)
    return fail(file, buffer);
  vesk_printf(" Done.\n");

  char sector[sector_size];
  vesk_printf("Reading %s sequentially again", argv[0]);
  vesk_file_seek(file, 0);
  for (uint64_t pos = 0; pos < size; pos += sector_size) {
    // As size is a multiple of 512, step is 512 on each pass.
    size_t step = size - pos < sector_size ? (size_t) (size - pos) : sector_size;
    if (vesk_file_read(file, sector, step) != (vesk_ssize_t) step)
      return fail(file, buffer);
    if (vesk_memcmp(sector, buffer + pos, step) != 0) {
      vesk_printf("\nDiffers in %lld\n", (long long) pos);
      return fail(file, buffer);
    }
  }
  vesk_printf(" Done.\n");

  vesk_printf("Reading %s backwards", argv[0]);
  // pos is lowered before each read, so for size 1024 the sectors at 512 and then 0 are read, and
  // the loop stops after 0.
  for (uint64_t pos = size; pos > 0;) {
    pos = pos >= sector_size ? pos - sector_size : 0;
    vesk_file_seek(file, (vesk_off_t) pos);
    if (vesk_file_read(file, sector, sector_size) != (vesk_ssize_t) sector_size)
      return fail(file, buffer);
    if (vesk_memcmp(sector, buffer + pos, sector_size) != 0) {
      vesk_printf("\nDiffers in %lld\n", (long long) pos);
      // The dump shows the reference bytes from the first reading, 16 per line.
      for (unsigned i = 0; i < sector_size; i++) {
        vesk_printf("%02x ", (unsigned char) buffer[pos + i]);
        if ((i + 1) % 16 == 0)
          vesk_printf("\n");
      }
      vesk_refresh();
      return fail(file, buffer);
    }
  }
  vesk_printf(" Done.\n");

  vesk_file_close(file);
  vesk_free(buffer);
  return 0;
}

// Handle from registration, needed to unregister the command in vesk_testload_fini.
struct vesk_command *cmd;

}  // namespace

extern "C" VESK_EXPORT void vesk_testload_init(void)
{
  cmd = vesk_register_command_prio("testload", cmd_testload, "FILE",
                                   "Load the same file in multiple ways.", 0);
}

extern "C" VESK_EXPORT void vesk_testload_fini(void)
{
  vesk_unregister_command(cmd);
}
