// A fake firmware kernel for the host tests of the firmware-side modules:
// it implements the services of <vesk/fwkern.h> and a UEFI system table
// whose boot services record what the modules ask of them, and serves the
// modules' files from memory as the disk "fw" ("(fw)/NAME").
#ifndef VESK_TESTS_EFI_FAKE_FW_H
#define VESK_TESTS_EFI_FAKE_FW_H

#include <vesk/efi.h>
#include <vesk/fwkern.h>

#include <csetjmp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct fake_file {
  std::vector<uint8_t> bytes;
  uint64_t size = 0;  // what the file claims; reads stop at the bytes held
  int read_error = 0; // non-zero: every read fails with this code
};

struct fake_page_call {
  uintptr_t address; // 0 when refused
  uint64_t count;
  bool below;        // vesk_fw_pages_alloc_below
  uint64_t max;
  int allocate_type, memory_type;
};

struct fake_image {
  vesk_efi_handle handle;
  uint8_t boot_policy;
  vesk_efi_handle parent;
  std::vector<uint8_t> source;
  std::vector<uint8_t> device_path;
  vesk_efi_loaded_image record{};
  bool started = false, unloaded = false;
  // LoadOptions as StartImage found them.
  std::vector<uint8_t> options_at_start;
  uint32_t options_size_at_start = 0;
};

struct fake_handle {
  vesk_efi_handle handle;
  std::vector<uint8_t> device_path; // empty: none
  std::string path_text;            // what vesk_fw_device_path_print prints
  std::vector<vesk_efi_guid> protocols;
  bool protocols_fail = false;
};

struct fake_firmware {
  // Files of the disk "fw".
  std::map<std::string, fake_file> files;
  int open_files = 0;

  // Pages: an arena whose free parts are poisoned for AddressSanitizer.
  uintptr_t arena_start = 0;
  uint64_t arena_pages = 0;
  std::vector<fake_page_call> page_calls;
  std::map<uintptr_t, uint64_t> live_pages;  // address -> count
  int bad_page_frees = 0;
  int refuse_page_call = -1;  // this call (0-based) is refused; -1 none
  bool ram_base_fails = false;
  uint64_t ram_base = 0;      // the arena's start unless a test moves it

  // Images.
  std::vector<std::unique_ptr<fake_image>> images;
  vesk_efi_status load_status = VESK_EFI_SUCCESS;
  bool no_loaded_image_record = false;
  std::vector<void *> pool_live;
  int bad_pool_frees = 0;

  // Handles, configuration table, variables.
  std::vector<fake_handle> handles;
  std::vector<vesk_efi_configuration_table> config;
  std::map<std::string, std::vector<uint8_t>> variables;  // key: name + GUID bytes
  bool refuse_variable_writes = false;
  int variable_writes = 0;

  // Restart: longjmp to the armed target.
  std::jmp_buf *restart_target = nullptr;
  int restarts = 0;

  // Boot hooks.
  vesk_boot_hook_t boot_hook = nullptr, unload_hook = nullptr;
  int hook_flags = -1;

  // Device tree.
  std::vector<uint8_t> base_dtb;
  void *dtb_copy = nullptr;
  std::vector<uint8_t> installed_dtb;
  bool refuse_dtb_open = false, refuse_node_add = false, refuse_prop_set = false,
       refuse_dtb_install = false;
  int dtb_opens = 0, dtb_releases = 0;

  // Command lines the kernel was asked to verify.
  std::vector<std::pair<std::string, int>> verified;
  int cmdline_veto = 0;  // non-zero: the verdict (an error code)

  vesk_efi_system_table system_table{};
  vesk_efi_boot_services boot_services{};
};

fake_firmware &fake_fw();
// Starts afresh: no files, no pages in use, an empty device tree (with a
// /chosen node when asked), the fs and disk "fw" registered.
void fake_fw_reset(bool dtb_with_chosen = false);
// Releases what the fake holds and unregisters its disk and fs.
void fake_fw_shutdown();

void fake_fw_add_file(const std::string &name, std::vector<uint8_t> bytes);
// Runs the recorded boot hook.
int fake_fw_boot();
std::string fake_var_key(const char *name, const vesk_efi_guid &guid);
// The bytes of live pages at `address`.
std::vector<uint8_t> fake_pages_bytes(uintptr_t address, uint64_t size);

#endif
