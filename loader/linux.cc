// The AArch64 Linux loader: `linux FILE [ARG ...]` reads a kernel image with
// a UEFI stub and its command line, `initrd FILE ...` assembles the initial
// RAM disk; at boot the initrd range goes into the device tree's /chosen
// node and the firmware itself loads and starts the kernel (LoadImage and
// StartImage), with the command line as UTF-16 load options.
#include <vesk/command.h>
#include <vesk/debug.h>
#include <vesk/dl.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fwkern.h>
#include <vesk/mm.h>
#include <vesk/str.h>

#include "linux_loader.h"

VESK_FW_MODULE("linux", vesk_linux_init, vesk_linux_fini);

namespace {

// Open type of the kernel image.
constexpr unsigned kernel_open_type = 3;

// The arm64 Image header: "MZ" at 0 (the PE stub), "ARM\x64" at 56, the
// PE/COFF header's offset at 60.
constexpr size_t header_size = 64;
constexpr uint16_t pe_stub_magic = 0x5a4d;
constexpr uint32_t arm64_magic = 0x644d5241;
constexpr size_t arm64_magic_offset = 56;
constexpr size_t pe_offset_field = 60;

// The initrd must end within 32 GiB of the start of RAM.
constexpr uint64_t initrd_window = 0x7ffffffffull;
// Its size travels as a signed 32-bit quantity (page count, debug output):
// larger totals are refused before anything is allocated.
constexpr uint64_t initrd_size_limit = 0x80000000ull;

// The prefix the kernel sees before the arguments, with its terminator.
const char boot_image_prefix[] = "BOOT_IMAGE=";
constexpr uint32_t boot_image_prefix_size = sizeof(boot_image_prefix);  // 12

// Device tree room for the node and two properties.
constexpr unsigned dtb_spare = 0x400;

// Memory-mapped device path node and the end node.
constexpr size_t mem_path_node_size = 24;
constexpr size_t mem_path_size = mem_path_node_size + vesk_efi_device_path_node_size;

struct loader_state {
  struct vesk_dl *module;
  struct vesk_command *linux_command;
  struct vesk_command *initrd_command;
  void *kernel_address;
  uint64_t kernel_size;
  char *cmdline;
  uint32_t cmdline_size;
  bool loaded;
  uint64_t initrd_start;
  uint64_t initrd_end;
};

loader_state state;

}  // namespace

extern "C" int linux_check_image_header(const uint8_t *header)
{
  if (vesk_fw_le32(header + arm64_magic_offset) != arm64_magic)
    return vesk_error(vesk_err_os_image, "invalid magic number");
  if (vesk_fw_le16(header) != pe_stub_magic)
    return vesk_error(vesk_err_unsupported,
                      "plain image kernel not supported - rebuild with CONFIG_(U)EFI_STUB enabled");
  vesk_dprintf("linux", "UEFI stub kernel:\n");
  vesk_dprintf("linux", "PE/COFF header @ %08x\n", vesk_fw_le32(header + pe_offset_field));
  return vesk_err_success;
}

extern "C" size_t linux_utf8_to_utf16(const char *text, uint16_t *out)
{
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
  size_t n = 0;
  while (*p) {
    uint8_t lead = *p;
    if (lead < 0x80) {
      out[n++] = lead;
      p++;
      continue;
    }
    int follow;
    uint32_t c, minimum;
    if ((lead & 0xe0) == 0xc0) {
      follow = 1, c = lead & 0x1f, minimum = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      follow = 2, c = lead & 0x0f, minimum = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      follow = 3, c = lead & 0x07, minimum = 0x10000;
    } else {
      // A stray continuation byte, or a lead of 0xf8 to 0xff.
      out[n++] = '?';
      p++;
      continue;
    }
    p++;
    int i;
    for (i = 0; i < follow && (*p & 0xc0) == 0x80; i++, p++)
      c = (c << 6) | (*p & 0x3f);
    // A sequence cut short gives "?" and the byte that cut it (a new
    // character, or the terminator) is read again. Overlong forms (leads
    // 0xc0 and 0xc1 among them) and values past U+10FFFF give "?" too.
    if (i < follow || c < minimum || c > 0x10ffff) {
      out[n++] = '?';
      continue;
    }
    if (c <= 0xffff) {
      out[n++] = (uint16_t) c;
    } else {
      out[n++] = (uint16_t) (0xd800 + ((c - 0x10000) >> 10));
      out[n++] = (uint16_t) (0xdc00 + (c & 0x3ff));
    }
  }
  return n;
}

extern "C" int linux_start_image(void *address, uint64_t size, const char *text)
{
  vesk_efi_boot_services *bs = vesk_fw_system_table->boot_services;

  uint8_t *path = static_cast<uint8_t *>(vesk_malloc(mem_path_size));
  if (!path)
    return vesk_errno;
  uint64_t start = (uint64_t) (uintptr_t) address;
  path[0] = vesk_efi_hardware_device_path;
  path[1] = vesk_efi_memory_mapped_subtype;
  vesk_fw_put_le16(path + 2, mem_path_node_size);
  vesk_fw_put_le32(path + 4, vesk_efi_loader_data);
  vesk_fw_put_le64(path + 8, start);
  vesk_fw_put_le64(path + 16, start + size);
  path[24] = vesk_efi_end_device_path;
  path[25] = vesk_efi_end_entire_subtype;
  vesk_fw_put_le16(path + 26, vesk_efi_device_path_node_size);

  vesk_efi_handle image = nullptr;
  vesk_efi_status status =
      bs->load_image(0, vesk_fw_image_handle, reinterpret_cast<vesk_efi_device_path *>(path),
                     address, (vesk_efi_uintn) size, &image);
  // The firmware keeps its own copy of the path.
  vesk_free(path);
  if (status != VESK_EFI_SUCCESS)
    return vesk_error(vesk_err_os_image, "cannot load image");

  vesk_dprintf("linux", "linux command line: '%s'\n", text);

  // Without the image's record there is nowhere to put the command line:
  // the image is not started.
  vesk_efi_loaded_image *record = vesk_fw_loaded_image_of(image);
  if (!record) {
    bs->unload_image(image);
    return vesk_error(vesk_err_os_image, "no loaded-image record for the kernel image");
  }

  // At most one UTF-16 unit per byte of the text, and room for a terminator.
  uint64_t units_room = ((uint64_t) vesk_strlen(text) + 1) * 2;
  uint64_t option_pages = vesk_fw_pages_for(units_room);
  uint16_t *options = static_cast<uint16_t *>(vesk_fw_pages_alloc(option_pages));
  if (!options) {
    bs->unload_image(image);
    if (vesk_errno == vesk_err_success)
      vesk_error(vesk_err_nomem, "out of memory");
    return vesk_errno;
  }
  size_t units = linux_utf8_to_utf16(text, options);
  record->load_options = options;
  record->load_options_size = (uint32_t) (units * 2);

  vesk_dprintf("linux", "starting image %p\n", image);
  bs->start_image(image, nullptr, nullptr);
  bs->unload_image(image);

  vesk_fw_pages_free(options, option_pages);
  return vesk_errno;
}

extern "C" int linux_boot_hook(void)
{
  void *blob = vesk_dtb_open(dtb_spare);
  if (blob) {
    int node = vesk_dtb_node_find(blob, 0, "chosen");
    if (node < 0)
      node = vesk_dtb_node_add(blob, 0, "chosen");
    bool ok = node >= 1;
    if (ok && state.initrd_start && state.initrd_end > state.initrd_start) {
      vesk_dprintf("linux", "Initrd @ %p-%p\n", (void *) (uintptr_t) state.initrd_start,
                   (void *) (uintptr_t) state.initrd_end);
      uint8_t value[8];
      vesk_fw_put_be64(value, state.initrd_start);
      ok = vesk_dtb_prop_set_u64(blob, node, "linux,initrd-start", value, 8) == 0;
      if (ok) {
        vesk_fw_put_be64(value, state.initrd_end);
        ok = vesk_dtb_prop_set_u64(blob, node, "linux,initrd-end", value, 8) == 0;
      }
    }
    if (ok && vesk_dtb_install() == 0)
      return linux_start_image(state.kernel_address, state.kernel_size, state.cmdline);
  }
  vesk_dtb_release();
  return vesk_error(vesk_err_os_image, "failed to install/update FDT");
}

extern "C" int linux_unload_hook(void)
{
  vesk_dl_unref(state.module);
  state.loaded = false;
  if (state.initrd_start)
    vesk_fw_pages_free((void *) (uintptr_t) state.initrd_start,
                       vesk_fw_pages_for(state.initrd_end - state.initrd_start));
  state.initrd_start = state.initrd_end = 0;
  vesk_free(state.cmdline);
  state.cmdline = nullptr;
  state.cmdline_size = 0;
  if (state.kernel_address)
    vesk_fw_pages_free(state.kernel_address, vesk_fw_pages_for(state.kernel_size));
  state.kernel_address = nullptr;
  state.kernel_size = 0;
  vesk_dtb_release();
  return vesk_err_success;
}

extern "C" int linux_cmd(struct vesk_command *, int argc, char **argv)
{
  struct vesk_file *file = nullptr;
  void *pages = nullptr;  // what this invocation allocated
  uint64_t page_count = 0;
  uint64_t kernel_size;
  char *cmdline = nullptr;
  uint8_t header[header_size];
  vesk_ssize_t got;

  vesk_dl_ref(state.module);

  if (argc == 0) {
    vesk_error(vesk_err_invalid_arg, "filename expected");
    goto done;
  }
  file = vesk_file_open(argv[0], kernel_open_type);
  if (!file)
    goto done;
  got = vesk_file_read(file, header, header_size);
  if (got != (vesk_ssize_t) header_size) {
    // A file too short to hold the header is no kernel: say so rather than
    // report success with nothing loaded.
    if (vesk_errno == vesk_err_success)
      vesk_error(vesk_err_os_image, "premature end of file %s", argv[0]);
    goto done;
  }
  if (linux_check_image_header(header) != vesk_err_success)
    goto done;

  // A kernel loaded before is released through its unload hook.
  vesk_boot_hooks_clear();

  kernel_size = vesk_file_size(file);
  vesk_dprintf("linux", "kernel file size: %lld\n", (long long) kernel_size);
  page_count = vesk_fw_pages_for(kernel_size);
  pages = vesk_fw_pages_alloc(page_count);
  vesk_dprintf("linux", "kernel numpages: %lld\n", (long long) page_count);
  if (!pages) {
    vesk_error(vesk_err_nomem, "out of memory");
    goto done;
  }
  state.kernel_address = pages;
  state.kernel_size = kernel_size;

  vesk_file_seek(file, 0);
  got = vesk_file_read(file, pages, (size_t) kernel_size);
  if (got < 0 || (uint64_t) got != kernel_size) {
    if (vesk_errno == vesk_err_success)
      vesk_error(vesk_err_os_image, "premature end of file %s", argv[0]);
    goto done;
  }
  vesk_dprintf("linux", "kernel @ %p\n", pages);

  {
    uint32_t needed = cmdline_needed_size(argc, argv);
    if (needed > UINT32_MAX - boot_image_prefix_size) {
      vesk_error(vesk_err_nomem, "out of memory");
      goto done;
    }
    uint32_t size = needed + boot_image_prefix_size;
    cmdline = static_cast<char *>(vesk_malloc(size));
    if (!cmdline)
      goto done;
    state.cmdline = cmdline;
    state.cmdline_size = size;
    vesk_memmove(cmdline, boot_image_prefix, boot_image_prefix_size);
    // The arguments go over the prefix's terminator.
    constexpr uint32_t prefix_length = boot_image_prefix_size - 1;
    if (cmdline_build(argc, argv, cmdline + prefix_length, size - prefix_length,
                      vesk_cmdline_kind_kernel) != vesk_err_success ||
        vesk_errno != vesk_err_success)
      goto done;
  }

  vesk_boot_hooks_set(linux_boot_hook, linux_unload_hook, 0);
  state.loaded = true;

done:
  if (file)
    vesk_file_close(file);
  if (vesk_errno != vesk_err_success) {
    // Whatever the failure, nothing loaded before stays bootable: `initrd`
    // refuses once the loaded flag is clear, so a kernel left behind would
    // boot without the initrd the user went on to give. Clearing the hooks
    // releases it through its unload hook (a no-op once the hooks were
    // cleared above).
    vesk_boot_hooks_clear();
    vesk_dl_unref(state.module);
    state.loaded = false;
    if (pages) {
      vesk_fw_pages_free(pages, page_count);
      state.kernel_address = nullptr;
      state.kernel_size = 0;
    }
    if (cmdline) {
      vesk_free(cmdline);
      state.cmdline = nullptr;
      state.cmdline_size = 0;
    }
  }
  return vesk_errno;
}

extern "C" int initrd_cmd(struct vesk_command *, int argc, char **argv)
{
  if (argc == 0)
    return vesk_error(vesk_err_invalid_arg, "filename expected");
  if (!state.loaded)
    return vesk_error(vesk_err_invalid_arg, "you need to load the kernel first");

  initrd_set set;
  if (initrd_set_open(argc, argv, &set) != vesk_err_success)
    return vesk_errno;

  void *pages = nullptr;
  uint64_t page_count = 0;
  uint64_t ram_base = 0, max;
  uint64_t size = initrd_set_size(&set);
  vesk_dprintf("linux", "Loading initrd\n");
  if (size >= initrd_size_limit) {
    vesk_error(vesk_err_nomem, "initrd of %llu bytes is too large (the limit is 2 GiB)",
               (unsigned long long) size);
    goto done;
  }
  page_count = vesk_fw_pages_for(size);
  if (vesk_fw_ram_base(&ram_base) != 0) {
    vesk_error(vesk_err_nomem, "out of memory");
    goto done;
  }
  max = ram_base > UINT64_MAX - initrd_window ? UINT64_MAX : ram_base + initrd_window;
  pages = vesk_fw_pages_alloc_below(max, page_count, vesk_efi_allocate_max_address,
                                    vesk_efi_loader_data);
  if (!pages) {
    vesk_error(vesk_err_nomem, "out of memory");
    goto done;
  }
  if (initrd_set_load(&set, argv, pages) != vesk_err_success)
    goto done;

  // A range recorded by an earlier `initrd` is replaced: its pages go back.
  if (state.initrd_start)
    vesk_fw_pages_free((void *) (uintptr_t) state.initrd_start,
                       vesk_fw_pages_for(state.initrd_end - state.initrd_start));
  state.initrd_start = (uint64_t) (uintptr_t) pages;
  state.initrd_end = state.initrd_start + size;
  vesk_dprintf("linux", "[addr=%p, size=0x%x]\n", pages, (unsigned) size);

done:
  initrd_set_close(&set);
  if (vesk_errno != vesk_err_success && pages)
    vesk_fw_pages_free(pages, page_count);
  return vesk_errno;
}

extern "C" void vesk_linux_init(struct vesk_dl *mod)
{
  state.module = mod;
  state.linux_command = vesk_register_command_prio("linux", linux_cmd, nullptr, "Load Linux.", 0);
  state.initrd_command =
      vesk_register_command_prio("initrd", initrd_cmd, nullptr, "Load initrd.", 0);
}

extern "C" void vesk_linux_fini(void)
{
  vesk_unregister_command(state.linux_command);
  vesk_unregister_command(state.initrd_command);
  state.linux_command = state.initrd_command = nullptr;
}
