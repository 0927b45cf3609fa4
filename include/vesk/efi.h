/* UEFI structures the firmware-side modules read or hand to the firmware,
   written from the published UEFI field lists (system table,
   boot services, configuration table, loaded-image protocol, device-path
   nodes). Only the boot services the modules call carry a function type;
   the other slots keep their place as plain pointers. Layouts are those of
   a 64-bit machine (UINTN and pointers 8 bytes). */
#ifndef VESK_EFI_H
#define VESK_EFI_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

/* The firmware's calling convention. AArch64 firmware uses the platform's
   own; x86-64 firmware uses the Microsoft one. Both sides of every call (the
   modules and whatever implements the table) take their types from here. */
#if defined(__x86_64__)
#define VESK_EFIAPI __attribute__((ms_abi))
#else
#define VESK_EFIAPI
#endif

typedef uintptr_t vesk_efi_uintn;
typedef vesk_efi_uintn vesk_efi_status;
typedef void *vesk_efi_handle;
typedef uint16_t vesk_efi_char16;
typedef uint64_t vesk_efi_physical_address;

/* Data1, Data2 and Data3 are stored little-endian, Data4 as bytes. */
typedef struct vesk_efi_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} vesk_efi_guid;

#define VESK_EFI_SUCCESS 0
/* Error statuses have the top bit of UINTN set. */
#define VESK_EFI_ERROR_BIT ((vesk_efi_status) 1 << (sizeof(vesk_efi_status) * 8 - 1))
#define VESK_EFI_LOAD_ERROR (VESK_EFI_ERROR_BIT | 1)
#define VESK_EFI_INVALID_PARAMETER (VESK_EFI_ERROR_BIT | 2)
#define VESK_EFI_UNSUPPORTED (VESK_EFI_ERROR_BIT | 3)
#define VESK_EFI_OUT_OF_RESOURCES (VESK_EFI_ERROR_BIT | 9)
#define VESK_EFI_NOT_FOUND (VESK_EFI_ERROR_BIT | 14)

/* EFI_ALLOCATE_TYPE and EFI_MEMORY_TYPE values used here. */
enum {
  vesk_efi_allocate_any_pages = 0,
  vesk_efi_allocate_max_address = 1,
  vesk_efi_allocate_address = 2
};
enum {
  vesk_efi_loader_code = 1,
  vesk_efi_loader_data = 2
};

typedef struct vesk_efi_table_header {
  uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
} vesk_efi_table_header;

/* A device-path node header; nodes are packed one after another, so they
   are read and written byte by byte, never through this type. */
enum {
  vesk_efi_device_path_node_size = 4,
  vesk_efi_hardware_device_path = 1,
  vesk_efi_memory_mapped_subtype = 3,
  vesk_efi_end_device_path = 0x7f,
  vesk_efi_end_entire_subtype = 0xff
};
typedef struct vesk_efi_device_path {
  uint8_t type;
  uint8_t subtype;
  uint8_t length[2]; /* little-endian, the whole node */
} vesk_efi_device_path;

typedef vesk_efi_status(VESK_EFIAPI *vesk_efi_load_image_t)(uint8_t boot_policy,
                                                            vesk_efi_handle parent_image,
                                                            vesk_efi_device_path *device_path,
                                                            void *source_buffer,
                                                            vesk_efi_uintn source_size,
                                                            vesk_efi_handle *image_handle);
typedef vesk_efi_status(VESK_EFIAPI *vesk_efi_start_image_t)(vesk_efi_handle image_handle,
                                                             vesk_efi_uintn *exit_data_size,
                                                             vesk_efi_char16 **exit_data);
typedef vesk_efi_status(VESK_EFIAPI *vesk_efi_unload_image_t)(vesk_efi_handle image_handle);
typedef vesk_efi_status(VESK_EFIAPI *vesk_efi_protocols_per_handle_t)(
    vesk_efi_handle handle, vesk_efi_guid ***protocol_buffer, vesk_efi_uintn *protocol_count);
typedef vesk_efi_status(VESK_EFIAPI *vesk_efi_free_pool_t)(void *buffer);

/* EFI_BOOT_SERVICES, every slot in the order UEFI publishes. */
typedef struct vesk_efi_boot_services {
  vesk_efi_table_header hdr;
  /* Task priority services. */
  void *raise_tpl;
  void *restore_tpl;
  /* Memory services. */
  void *allocate_pages;
  void *free_pages;
  void *get_memory_map;
  void *allocate_pool;
  vesk_efi_free_pool_t free_pool;
  /* Event and timer services. */
  void *create_event;
  void *set_timer;
  void *wait_for_event;
  void *signal_event;
  void *close_event;
  void *check_event;
  /* Protocol handler services. */
  void *install_protocol_interface;
  void *reinstall_protocol_interface;
  void *uninstall_protocol_interface;
  void *handle_protocol;
  void *reserved;
  void *register_protocol_notify;
  void *locate_handle;
  void *locate_device_path;
  void *install_configuration_table;
  /* Image services. */
  vesk_efi_load_image_t load_image;
  vesk_efi_start_image_t start_image;
  void *exit;
  vesk_efi_unload_image_t unload_image;
  void *exit_boot_services;
  /* Miscellaneous services. */
  void *get_next_monotonic_count;
  void *stall;
  void *set_watchdog_timer;
  /* Driver support services. */
  void *connect_controller;
  void *disconnect_controller;
  /* Open and close protocol services. */
  void *open_protocol;
  void *close_protocol;
  void *open_protocol_information;
  /* Library services. */
  vesk_efi_protocols_per_handle_t protocols_per_handle;
  void *locate_handle_buffer;
  void *locate_protocol;
  void *install_multiple_protocol_interfaces;
  void *uninstall_multiple_protocol_interfaces;
  /* CRC service. */
  void *calculate_crc32;
  /* Miscellaneous services. */
  void *copy_mem;
  void *set_mem;
  void *create_event_ex;
} vesk_efi_boot_services;

typedef struct vesk_efi_configuration_table {
  vesk_efi_guid vendor_guid;
  void *vendor_table;
} vesk_efi_configuration_table;

typedef struct vesk_efi_system_table {
  vesk_efi_table_header hdr;
  vesk_efi_char16 *firmware_vendor;
  uint32_t firmware_revision;
  vesk_efi_handle console_in_handle;
  void *con_in;
  vesk_efi_handle console_out_handle;
  void *con_out;
  vesk_efi_handle standard_error_handle;
  void *std_err;
  void *runtime_services;
  vesk_efi_boot_services *boot_services;
  vesk_efi_uintn number_of_table_entries;
  vesk_efi_configuration_table *configuration_table;
} vesk_efi_system_table;

/* EFI_LOADED_IMAGE_PROTOCOL. */
typedef struct vesk_efi_loaded_image {
  uint32_t revision;
  vesk_efi_handle parent_handle;
  vesk_efi_system_table *system_table;
  vesk_efi_handle device_handle;
  vesk_efi_device_path *file_path;
  void *reserved;
  uint32_t load_options_size; /* bytes */
  void *load_options;
  void *image_base;
  uint64_t image_size;
  uint32_t image_code_type;
  uint32_t image_data_type;
  void *unload;
} vesk_efi_loaded_image;

VESK_END_DECLS

#if defined(__cplusplus) && defined(__LP64__)
static_assert(sizeof(vesk_efi_guid) == 16, "EFI_GUID is 16 bytes");
static_assert(sizeof(vesk_efi_table_header) == 24, "EFI_TABLE_HEADER is 24 bytes");
static_assert(offsetof(vesk_efi_boot_services, free_pool) == 72, "FreePool slot");
static_assert(offsetof(vesk_efi_boot_services, load_image) == 200, "LoadImage slot");
static_assert(offsetof(vesk_efi_boot_services, start_image) == 208, "StartImage slot");
static_assert(offsetof(vesk_efi_boot_services, unload_image) == 224, "UnloadImage slot");
static_assert(offsetof(vesk_efi_boot_services, protocols_per_handle) == 304,
              "ProtocolsPerHandle slot");
static_assert(sizeof(vesk_efi_boot_services) == 376, "EFI_BOOT_SERVICES size");
static_assert(offsetof(vesk_efi_system_table, boot_services) == 96, "BootServices slot");
static_assert(offsetof(vesk_efi_system_table, number_of_table_entries) == 104,
              "NumberOfTableEntries slot");
static_assert(offsetof(vesk_efi_system_table, configuration_table) == 112,
              "ConfigurationTable slot");
static_assert(sizeof(vesk_efi_configuration_table) == 24, "EFI_CONFIGURATION_TABLE size");
static_assert(offsetof(vesk_efi_loaded_image, load_options_size) == 48, "LoadOptionsSize");
static_assert(offsetof(vesk_efi_loaded_image, load_options) == 56, "LoadOptions");
static_assert(sizeof(vesk_efi_loaded_image) == 96, "EFI_LOADED_IMAGE_PROTOCOL size");
#endif

#endif
