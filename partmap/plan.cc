// The "plan" partition map: the Plan 9 partition table, plain text from
// byte 0 of sector 1, one line "part NAME START END" per partition. The
// name is only skipped: partitions are named plan1, plan2 ... in line order.
#include <vesk/disk.h>
#include <vesk/partition.h>
#include <vesk/partmap.h>
#include <vesk/str.h>

namespace {

constexpr uint64_t table_sector = 1;
constexpr char line_start[] = "part ";
constexpr size_t line_start_len = sizeof(line_start) - 1;

// Most bytes of table text read. Plan 9 keeps its table within a sector or
// two; the bound keeps a disk full of text from being read byte by byte to
// its end.
constexpr uint64_t max_table_bytes = 64 * 1024;

int plan_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                               void *hook_data);

vesk_partition_map plan_map = {nullptr, nullptr, "plan", plan_partition_map_iterate, nullptr};

// Reads the table text one byte at a time from `pos` (bytes after the start
// of sector 1). A read error is kept in `err`; the bound ends the text.
struct text_reader {
  vesk_disk *disk;
  uint64_t pos = 0;
  int err = 0;

  // The next byte, or -1 at the end of the text (err is set on a read
  // error).
  int next()
  {
    if (pos >= max_table_bytes)
      return -1;
    uint8_t byte;
    err = vesk_disk_read(disk, table_sector + (pos >> VESK_DISK_SECTOR_BITS),
                         pos & (VESK_DISK_SECTOR_SIZE - 1), 1, &byte);
    if (err)
      return -1;
    pos++;
    return byte;
  }

  // Decimal digits up to the byte after them, which is returned (-1 at
  // the end of the text). A number beyond 64 bits is not a number.
  int number(uint64_t &value)
  {
    value = 0;
    for (;;) {
      int c = next();
      if (c < '0' || c > '9')
        return c;
      if (__builtin_mul_overflow(value, 10, &value)
          || __builtin_add_overflow(value, (uint64_t) (c - '0'), &value))
        return -1;
    }
  }
};

int plan_partition_map_iterate(vesk_disk *disk, vesk_partition_iterate_hook_t hook,
                               void *hook_data)
{
  text_reader text{disk};
  vesk_partition p = {};
  p.map = &plan_map;
  int count = 0;
  for (;; count++) {
    const uint64_t line_pos = text.pos;
    if (line_pos + line_start_len > max_table_bytes)
      break;
    char start_word[line_start_len];
    if (int err = vesk_disk_read(disk, table_sector + (line_pos >> VESK_DISK_SECTOR_BITS),
                                 line_pos & (VESK_DISK_SECTOR_SIZE - 1), sizeof(start_word),
                                 start_word))
      return err;
    if (vesk_memcmp(start_word, line_start, line_start_len) != 0)
      break;
    text.pos += line_start_len;

    int c;
    do
      c = text.next();
    while (vesk_isalpha(c) || vesk_isdigit(c));  // the name
    uint64_t first = 0, end = 0;
    if (c == ' ')
      c = text.number(first);
    else
      c = -1;
    if (c == ' ')
      c = text.number(end);
    else
      c = -1;
    if (text.err)
      return text.err;
    // A line that does not end in a line feed ends the table, and so does
    // one whose end lies before its start (its length would wrap).
    if (c != '\n' || end < first)
      break;

    p.number = count;
    p.start = first;
    p.length = end - first;
    p.table_sector = table_sector + (line_pos >> VESK_DISK_SECTOR_BITS);
    p.table_slot = (int) (line_pos & (VESK_DISK_SECTOR_SIZE - 1));
    if (hook(disk, &p, hook_data))
      return vesk_errno;
  }
  if (count == 0)
    return vesk_error(vesk_err_no_partmap, "not a plan partition table");
  return 0;
}

}  // namespace

extern "C" {

void vesk_part_plan_init(void) { vesk_partition_map_register(&plan_map); }

void vesk_part_plan_fini(void) { vesk_partition_map_unregister(&plan_map); }

}
