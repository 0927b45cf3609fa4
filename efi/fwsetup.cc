// fwsetup: asks the firmware for its setup menu at the next start (bit 0 of
// the UEFI global variable "OsIndications") and restarts. Offered only
// when the firmware says, in "OsIndicationsSupported", that it can.
#include <vesk/command.h>
#include <vesk/err.h>
#include <vesk/fwkern.h>
#include <vesk/mm.h>

#include "efi_commands.h"

VESK_FW_MODULE("fwsetup", vesk_fwsetup_init, vesk_fwsetup_fini);

namespace {

// 8be4df61-93ca-11d2-aa0d-00e098032b8c, the UEFI global-variable GUID.
constexpr vesk_efi_guid global_variable_guid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr uint64_t boot_to_fw_ui = 1;

struct vesk_command *command;

// The variable's u64 when it exists and is exactly 8 bytes long; the
// buffer is released either way.
bool read_mask(const char *name, uint64_t *mask)
{
  uint64_t size = 0;
  void *data = nullptr;
  vesk_fw_var_read(name, &global_variable_guid, &size, &data);
  bool ok = data && size == 8;
  if (ok)
    *mask = vesk_fw_le64(data);
  vesk_free(data);
  return ok;
}

}  // namespace

extern "C" int fwsetup_cmd(struct vesk_command *, int, char **)
{
  uint64_t value = boot_to_fw_ui;
  uint64_t requested;
  // Bits already requested stay set.
  if (read_mask("OsIndications", &requested))
    value |= requested;
  uint8_t bytes[8];
  vesk_fw_put_le64(bytes, value);
  int status = vesk_fw_var_write("OsIndications", &global_variable_guid, bytes, sizeof(bytes));
  if (status != 0)
    return status;
  vesk_fw_restart();
}

extern "C" void vesk_fwsetup_init(struct vesk_dl *)
{
  uint64_t supported;
  if (read_mask("OsIndicationsSupported", &supported) && (supported & boot_to_fw_ui))
    command = vesk_register_command_prio("fwsetup", fwsetup_cmd, nullptr,
                                         "Reboot into firmware setup menu.", 0);
  // The probe's outcome is the offer of the command, not an error.
  vesk_errno = vesk_err_success;
}

extern "C" void vesk_fwsetup_fini(void)
{
  if (command)
    vesk_unregister_command(command);
  command = nullptr;
}
