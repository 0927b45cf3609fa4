/* What the firmware-side modules (the AArch64 Linux loader and the commands
   lssal, lsefi and fwsetup) need of the firmware kernel that loads them.
   The kernel is not part of vesk: it supplies these services, the UEFI
   tables of <vesk/efi.h>, and the base services of <vesk/err.h>,
   <vesk/mm.h>, <vesk/str.h>, <vesk/print.h>, <vesk/debug.h>,
   <vesk/command.h>, <vesk/dl.h> and <vesk/file.h> under the same names
   and contracts as the kernel core library. A module calls nothing else.

   The kernel calls a module's init with the module's handle and its fini
   on unloading; in a module object these are the symbols vesk_mod_init and
   vesk_mod_fini (see VESK_FW_MODULE). */
#ifndef VESK_FWKERN_H
#define VESK_FWKERN_H 1

#include <vesk/types.h>
#include <vesk/efi.h>

VESK_BEGIN_DECLS

struct vesk_dl;

enum {
  vesk_fw_page_shift = 12,
  vesk_fw_page_size = 4096
};

/* Number of pages that hold `bytes` bytes, without overflow. */
static inline uint64_t vesk_fw_pages_for(uint64_t bytes)
{
  return (bytes >> vesk_fw_page_shift) + ((bytes & (vesk_fw_page_size - 1)) != 0);
}

/* The UEFI system table and the handle of the running image. */
extern vesk_efi_system_table *vesk_fw_system_table;
extern vesk_efi_handle vesk_fw_image_handle;

/* Pages: null when the firmware has none. */
void *vesk_fw_pages_alloc(uint64_t count);
/* Pages that end at or below `max` (their last byte's address), with the
   UEFI allocation and memory types (vesk_efi_allocate_max_address and
   vesk_efi_loader_data). */
void *vesk_fw_pages_alloc_below(uint64_t max, uint64_t count, int allocate_type,
                                int memory_type);
void vesk_fw_pages_free(void *pages, uint64_t count);
/* 0 and the lowest RAM address in *base, non-zero when it cannot be told. */
int vesk_fw_ram_base(uint64_t *base);

/* The loaded-image record of an image handle, or null. */
vesk_efi_loaded_image *vesk_fw_loaded_image_of(vesk_efi_handle image);

/* Handles: search type 0 asks for all of them (protocol and key unused).
   The array is a new block that the caller releases with vesk_free; null
   with *count 0 when there is none. */
vesk_efi_handle *vesk_fw_handles(int search_type, const vesk_efi_guid *protocol,
                                 void *search_key, uint64_t *count);
/* The handle's device path, or null; the path belongs to the firmware. */
vesk_efi_device_path *vesk_fw_device_path_of(vesk_efi_handle handle);
/* Prints a device path as text, ending the line. */
void vesk_fw_device_path_print(const vesk_efi_device_path *path);

/* UEFI variables. Reading gives a new block (vesk_free) and its size, or
   null and 0 when the variable does not exist; the result is 0 or an error
   code. Writing returns 0 or an error code with the error set. */
int vesk_fw_var_read(const char *name, const vesk_efi_guid *guid, uint64_t *size,
                     void **data);
int vesk_fw_var_write(const char *name, const vesk_efi_guid *guid, const void *data,
                      uint64_t size);
/* Restarts the machine. */
void vesk_fw_restart(void) VESK_NORETURN;

/* The loaded system's boot and unload hooks. Setting records both; clearing
   runs the recorded unload hook, if any, and forgets both. */
typedef int (*vesk_boot_hook_t)(void);
void vesk_boot_hooks_set(vesk_boot_hook_t boot, vesk_boot_hook_t unload, int flags);
void vesk_boot_hooks_clear(void);

/* The device tree handed to the loaded system: a writable copy with
   `spare` bytes of room, or null. Node offsets are libfdt's. */
void *vesk_dtb_open(unsigned spare);
int vesk_dtb_node_find(void *blob, int parent, const char *name); /* < 0: absent */
int vesk_dtb_node_add(void *blob, int parent, const char *name);  /* < 1: failed */
/* 0 when the property is set to the `length` bytes at `data`. */
int vesk_dtb_prop_set_u64(void *blob, int node, const char *name, const void *data,
                          unsigned length);
int vesk_dtb_install(void); /* 0 once the firmware holds the tree */
void vesk_dtb_release(void);

/* The kernel's verdict on a command line: 0, or an error code, also left
   pending, that vetoes the text. */
enum {
  vesk_cmdline_kind_kernel = 0
};
int vesk_cmdline_verify(const char *text, int kind);

/* Little-endian and big-endian fields for module code, which has no C
   library (and so no memcpy behind the usual helpers). */
static inline uint16_t vesk_fw_le16(const void *p)
{
  const uint8_t *b = (const uint8_t *) p;
  return (uint16_t) (b[0] | (b[1] << 8));
}
static inline uint32_t vesk_fw_le32(const void *p)
{
  const uint8_t *b = (const uint8_t *) p;
  return (uint32_t) b[0] | ((uint32_t) b[1] << 8) | ((uint32_t) b[2] << 16) |
         ((uint32_t) b[3] << 24);
}
static inline uint64_t vesk_fw_le64(const void *p)
{
  const uint8_t *b = (const uint8_t *) p;
  return (uint64_t) vesk_fw_le32(b) | ((uint64_t) vesk_fw_le32(b + 4) << 32);
}
static inline void vesk_fw_put_le16(void *p, uint16_t v)
{
  uint8_t *b = (uint8_t *) p;
  b[0] = (uint8_t) v;
  b[1] = (uint8_t) (v >> 8);
}
static inline void vesk_fw_put_le32(void *p, uint32_t v)
{
  vesk_fw_put_le16(p, (uint16_t) v);
  vesk_fw_put_le16((uint8_t *) p + 2, (uint16_t) (v >> 16));
}
static inline void vesk_fw_put_le64(void *p, uint64_t v)
{
  vesk_fw_put_le32(p, (uint32_t) v);
  vesk_fw_put_le32((uint8_t *) p + 4, (uint32_t) (v >> 32));
}
static inline void vesk_fw_put_be64(void *p, uint64_t v)
{
  uint8_t *b = (uint8_t *) p;
  for (int i = 7; i >= 0; i--, v >>= 8)
    b[i] = (uint8_t) v;
}

VESK_END_DECLS

/* Marks a source file as the one that names a firmware module. In a
   module object (built with VESK_FIRMWARE_MODULE) it emits the module name
   section ".modname", the dependency section ".moddeps" (empty: the modules
   need nothing but the kernel) and the entry points vesk_mod_init and
   vesk_mod_fini as aliases of the module's own init and fini. Host builds,
   which link every module into one program, get nothing. */
#ifdef VESK_FIRMWARE_MODULE
#define VESK_FW_MODULE(name, init, fini)                                                    \
  __attribute__((section(".modname"), used)) static const char vesk_module_name_[] = name; \
  __asm__(".pushsection .moddeps,\"\",%progbits\n\t.popsection");                        \
  extern "C" void vesk_mod_init(struct vesk_dl *) __attribute__((alias(#init)));          \
  extern "C" void vesk_mod_fini(void) __attribute__((alias(#fini)))
#else
#define VESK_FW_MODULE(name, init, fini) static_assert(sizeof(name) > 1, "module name")
#endif

#endif
