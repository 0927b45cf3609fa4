// lssal: the SAL system table among the UEFI configuration tables, its
// header and its entries (the layout published for SAL).
#include <vesk/command.h>
#include <vesk/fwkern.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "efi_commands.h"

VESK_FW_MODULE("lssal", vesk_lssal_init, vesk_lssal_fini);

namespace {

// eb9d2d32-2d88-11d3-9a16-0090273fc14d
constexpr vesk_efi_guid sal_table_guid = {
    0xeb9d2d32, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Header fields.
constexpr size_t header_size = 96;
// Byte offsets into the header, which holds `header_size` bytes. Each ID is `id_size` bytes long:
// the OEM ID covers bytes 24 to 55 and the product ID bytes 56 to 87, so both lie inside the
// header.
constexpr size_t signature_at = 0, length_at = 4, revision_at = 8, count_at = 10,
                 checksum_at = 12, version_a_at = 20, version_b_at = 22, oem_id_at = 24,
                 product_id_at = 56, id_size = 32;

// Entry types and their sizes.
enum { entry_point = 0, memory_descriptor, platform_features, translation_register,
       ptc_coherence, ap_wakeup, last_known_entry = ap_wakeup };
// Indexed by an entry's type byte, so the type must be checked against `last_known_entry` before
// the lookup. For example, type 0 takes 48 bytes and type 1 takes 32.
constexpr uint32_t entry_sizes[] = {48, 32, 16, 32, 16, 16};

struct vesk_command *command;

bool same_guid(const vesk_efi_guid *a, const vesk_efi_guid *b)
{
  return vesk_memcmp(a, b, sizeof(vesk_efi_guid)) == 0;
}

// An ID is text up to its first zero byte, at most its 32 bytes.
void print_id(const char *label, const uint8_t *id)
{
  // One byte more than an ID, so an ID that fills all 32 bytes with no zero byte still gets its
  // terminator.
  char text[id_size + 1];
  size_t i;
  for (i = 0; i < id_size && id[i]; i++)
    text[i] = (char) id[i];
  text[i] = '\0';
  vesk_printf("%s: %-32s\n", label, text);
}

void print_entry(const uint8_t *e)
{
  // The first byte of every entry is its type. Types outside the enum print nothing here, but
  // `lssal_cmd` stops before passing one.
  switch (e[0]) {
  case entry_point:
    vesk_printf(" Entry point: PAL=%016lx SAL=%016lx GP=%016lx\n",
                (unsigned long) vesk_fw_le64(e + 8), (unsigned long) vesk_fw_le64(e + 16),
                (unsigned long) vesk_fw_le64(e + 24));
    break;
  case memory_descriptor:
    // The value at offset 16 is multiplied by 4 before it is printed as KB, so a stored 1 shows as
    // 4KB.
    vesk_printf(" Memory descriptor entry addr=%016lx len=%luKB\n",
                (unsigned long) vesk_fw_le64(e + 8), (unsigned long) vesk_fw_le64(e + 16) * 4);
    vesk_printf("     sal_used=%d attr=%x AR=%x attr_mask=%x type=%x usage=%x\n", e[1], e[2],
                e[3], e[4], e[5], e[6]);
    break;
  case platform_features:
    vesk_printf(" Platform features: %02x", e[1]);
    if (e[1] & 1)
      vesk_printf(" BusLock");
    if (e[1] & 2)
      vesk_printf(" IrqRedirect");
    if (e[1] & 4)
      vesk_printf(" IPIRedirect");
    if (e[1] & 8)
      vesk_printf(" ITCDrift");
    vesk_printf("\n");
    break;
  case translation_register:
    vesk_printf(" TR type=%d num=%d va=%016lx pte=%016lx\n", e[1], e[2],
                (unsigned long) vesk_fw_le64(e + 8), (unsigned long) vesk_fw_le64(e + 16));
    break;
  case ptc_coherence:
    vesk_printf(" PTC coherence nbr=%d addr=%016lx\n", (int) vesk_fw_le32(e + 4),
                (unsigned long) vesk_fw_le64(e + 8));
    break;
  case ap_wakeup:
    vesk_printf(" AP wake-up: mec=%d vect=%lx\n", e[1], (unsigned long) vesk_fw_le64(e + 8));
    break;
  }
}

}  // namespace

extern "C" int lssal_cmd(struct vesk_command *, int, char **)
{
  const vesk_efi_system_table *st = vesk_fw_system_table;
  const uint8_t *table = nullptr;
  // A linear search of the firmware's configuration tables. The first table with the SAL GUID is
  // used.
  for (vesk_efi_uintn i = 0; i < st->number_of_table_entries; i++)
    if (same_guid(&st->configuration_table[i].vendor_guid, &sal_table_guid)) {
      table = static_cast<const uint8_t *>(st->configuration_table[i].vendor_table);
      break;
    }
  if (!table) {
    vesk_printf("SAL not found\n");
    return 0;
  }

  uint32_t length = vesk_fw_le32(table + length_at);
  uint16_t count = vesk_fw_le16(table + count_at);
  vesk_printf("SAL rev: %02x, signature: %x, len:%x\n", vesk_fw_le16(table + revision_at),
              vesk_fw_le32(table + signature_at), length);
  vesk_printf("nbr entry: %d, chksum: %02x, SAL version A: %02x B: %02x\n", count,
              table[checksum_at], vesk_fw_le16(table + version_a_at),
              vesk_fw_le16(table + version_b_at));
  print_id("OEM-ID", table + oem_id_at);
  print_id("Product-ID", table + product_id_at);

  // A length that leaves no bytes past the header, or a zero count, means there are no entries to
  // walk.
  if (length <= header_size || count == 0)
    return 0;
  // Every entry is checked against the bytes the table's length leaves, so
  // nothing past the table is read.
  uint32_t remaining = length - (uint32_t) header_size;
  const uint8_t *e = table + header_size;
  for (unsigned i = 0; i < count; i++) {
    // An unknown type has no known size, so neither it nor any later entry can be located; the
    // walk stops there.
    if (e[0] > last_known_entry) {
      vesk_printf(" unknown entry 0x%x\n", e[0]);
      break;
    }
    uint32_t size = entry_sizes[e[0]];
    // An entry larger than the bytes left would run past the table, so it is neither printed nor
    // passed.
    if (size > remaining)
      break;
    print_entry(e);
    // Stops once an entry uses the last of the table's bytes. For example, a length of 176 leaves
    // 80 bytes: a 48-byte entry leaves 32, then a 32-byte entry ends the walk.
    if (remaining <= size)
      break;
    remaining -= size;
    e += size;
  }
  return 0;
}

extern "C" void vesk_lssal_init(struct vesk_dl *)
{
  command = vesk_register_command_prio("lssal", lssal_cmd, "", "Display SAL system table.", 0);
}

extern "C" void vesk_lssal_fini(void)
{
  // Unregisters without a null check, so it relies on `vesk_lssal_init` having registered the
  // command.
  vesk_unregister_command(command);
  command = nullptr;
}
