// The fake firmware kernel of the firmware-side module tests. Every service
// records its calls; failures are switched on by the tests. Pages come from
// one arena whose unallocated bytes are poisoned, so a module that writes
// past its pages stops under AddressSanitizer.
#include "fake_fw.h"

#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include "hostdisk.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libfdt.h>
}

namespace {

// The fake's page size, which is also the unit of the page-allocation calls.
constexpr uint64_t page = 4096;
// A 64 MiB arena, which is 16384 pages.
constexpr uint64_t arena_bytes = 64ull << 20;

// The single live fake, from fake_fw_reset to fake_fw_shutdown. Most functions below dereference
// it unchecked, so they may only run between those two calls.
fake_firmware *firmware;
vesk_memdisk *fw_disk;

// ---- files of the disk "fw" ----

int fake_fs_dir(vesk_device *device, const char *, vesk_fs_dir_hook_t, void *)
{
  // Accepts only the disk named "fw", so probing any other disk fails with fs_invalid. The hook is
  // never called, so the directory lists nothing.
  if (!device->disk || strcmp(device->disk->name, "fw") != 0)
    return vesk_error(vesk_err_fs_invalid, "not the fake firmware's disk");
  return vesk_err_success;
}

int fake_fs_open(vesk_file *file, const char *path)
{
  // A leading '/' is stripped, so "/a" and "a" name the same file. open_files counts opens so
  // tests can check that every file was closed.
  auto it = firmware->files.find(path[0] == '/' ? path + 1 : path);
  if (it == firmware->files.end())
    return vesk_error(vesk_err_not_found, "file `%s' not found", path);
  file->size = it->second.size;
  file->data = &it->second;
  firmware->open_files++;
  return vesk_err_success;
}

vesk_ssize_t fake_fs_read(vesk_file *file, char *buf, size_t length)
{
  auto *f = static_cast<fake_file *>(file->data);
  // A nonzero read_error is raised as that error code and the read returns -1.
  if (f->read_error) {
    vesk_error(static_cast<vesk_err_code>(f->read_error), "read error on the fake disk");
    return -1;
  }
  // Reads are bounded by the stored bytes, not by the size reported at open, and return 0 at or
  // past the end.
  if (file->offset >= f->bytes.size())
    return 0;
  size_t n = std::min<uint64_t>(length, f->bytes.size() - file->offset);
  memcpy(buf, f->bytes.data() + file->offset, n);
  return (vesk_ssize_t) n;
}

int fake_fs_close(vesk_file *)
{
  firmware->open_files--;
  return vesk_err_success;
}

vesk_fs fake_fs = {nullptr, nullptr, "fakefw", fake_fs_dir, fake_fs_open, fake_fs_read,
                   fake_fs_close, nullptr, nullptr, nullptr, nullptr, 0, 0};

// ---- pages ----

uintptr_t arena()
{
  // Mapped once per process with MAP_NORESERVE, and reused by every reset. If the mapping fails,
  // the test run aborts.
  static uintptr_t start = [] {
    void *p = mmap(nullptr, arena_bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
      abort();
    return (uintptr_t) p;
  }();
  return start;
}

// One flag per arena page. Reset and shutdown set every flag back to free.
std::vector<bool> &page_used()
{
  static std::vector<bool> used;
  return used;
}

// Finds `count` free pages followed by a free guard page, the lowest or the
// highest run whose last byte is at or below `max`.
uintptr_t take_pages(uint64_t count, bool highest, uint64_t max)
{
  // The page after the run must also be free when the run is chosen, but it is left unmarked and
  // poisoned. For example, with count 2 and lowest-first, pages 0 and 1 are taken and page 2 is
  // the guard. Highest-first picks pages 16381 and 16382, leaving 16383 as the guard.
  auto &used = page_used();
  uint64_t need = count + 1;  // the guard page stays poisoned
  if (count == 0 || count > firmware->arena_pages)
    return 0;
  uint64_t n = firmware->arena_pages;
  auto fits = [&](uint64_t first) {
    // Only the run's last byte, not the guard's, has to be at or below `max`.
    uintptr_t last_byte = firmware->arena_start + (first + count) * page - 1;
    if (last_byte > max)
      return false;
    for (uint64_t i = first; i < first + need; i++)
      if (used[i])
        return false;
    return true;
  };
  if (need > n)
    return 0;
  for (uint64_t k = 0; k + need <= n; k++) {
    uint64_t first = highest ? n - need - k : k;
    if (fits(first)) {
      for (uint64_t i = first; i < first + count; i++)
        used[i] = true;
      uintptr_t address = firmware->arena_start + first * page;
      // Only the run is unpoisoned, so touching the guard page or any free page trips
      // AddressSanitizer.
      ASAN_UNPOISON_MEMORY_REGION((void *) address, count * page);
      return address;
    }
  }
  return 0;
}

uintptr_t allocate(uint64_t count, bool below, uint64_t max, int type, int memory)
{
  // The index is the ordinal of this call. When refuse_page_call equals it, only that one call
  // fails; for example, 0 fails the first allocation.
  int index = (int) firmware->page_calls.size();
  uintptr_t address = 0;
  if (index != firmware->refuse_page_call)
    address = take_pages(count, below, below ? max : UINT64_MAX);
  // Every call is recorded, including failed ones with an address of 0. live_pages lets the free
  // function check the address and count.
  firmware->page_calls.push_back({address, count, below, max, type, memory});
  if (address)
    firmware->live_pages[address] = count;
  return address;
}

// ---- boot services ----

fake_image *image_of(vesk_efi_handle handle)
{
  for (auto &image : firmware->images)
    if (image->handle == handle)
      return image.get();
  return nullptr;
}

// A device path's bytes up to and including the end node; a path without
// one within 4 KiB is cut there.
std::vector<uint8_t> path_bytes(const vesk_efi_device_path *path)
{
  // Node lengths are little-endian in bytes 2 and 3. Lengths below 4 are treated as 4 so the walk
  // always moves forward. The end node itself is included, so {7f ff 04 00} gives 4 bytes.
  const uint8_t *p = reinterpret_cast<const uint8_t *>(path);
  size_t n = 0;
  while (n + 4 <= 4096) {
    size_t length = p[n + 2] | (p[n + 3] << 8);
    bool end = p[n] == vesk_efi_end_device_path && p[n + 1] == vesk_efi_end_entire_subtype;
    if (length < 4)
      length = 4;
    n += length;
    if (end)
      break;
  }
  return std::vector<uint8_t>(p, p + n);
}

VESK_EFIAPI vesk_efi_status fake_load_image(uint8_t boot_policy, vesk_efi_handle parent,
                                            vesk_efi_device_path *path, void *source,
                                            vesk_efi_uintn size, vesk_efi_handle *handle)
{
  auto image = std::make_unique<fake_image>();
  // Handles follow the load order: 0xa0000, then 0xa0100, and so on.
  image->handle = reinterpret_cast<vesk_efi_handle>(0xa0000 + 0x100 * firmware->images.size());
  image->boot_policy = boot_policy;
  image->parent = parent;
  if (source)
    image->source.assign(static_cast<uint8_t *>(source), static_cast<uint8_t *>(source) + size);
  if (path)
    image->device_path = path_bytes(path);
  image->record.parent_handle = parent;
  image->record.system_table = &firmware->system_table;
  image->record.image_base = source;
  image->record.image_size = size;
  // A failed load is still recorded, with a null handle, so tests can inspect its arguments.
  // *handle is left untouched.
  if (firmware->load_status != VESK_EFI_SUCCESS) {
    image->handle = nullptr;
    firmware->images.push_back(std::move(image));
    return firmware->load_status;
  }
  *handle = image->handle;
  firmware->images.push_back(std::move(image));
  return VESK_EFI_SUCCESS;
}

VESK_EFIAPI vesk_efi_status fake_start_image(vesk_efi_handle handle, vesk_efi_uintn *,
                                             vesk_efi_char16 **)
{
  fake_image *image = image_of(handle);
  if (!image || image->unloaded)
    return VESK_EFI_INVALID_PARAMETER;
  image->started = true;
  // The load options are copied at start time, so later changes by the caller do not alter what
  // the test sees.
  image->options_size_at_start = image->record.load_options_size;
  if (image->record.load_options && image->record.load_options_size) {
    auto *p = static_cast<uint8_t *>(image->record.load_options);
    image->options_at_start.assign(p, p + image->record.load_options_size);
  }
  return VESK_EFI_SUCCESS;
}

VESK_EFIAPI vesk_efi_status fake_unload_image(vesk_efi_handle handle)
{
  fake_image *image = image_of(handle);
  // An unknown handle, or a second unload, gives INVALID_PARAMETER.
  if (!image || image->unloaded)
    return VESK_EFI_INVALID_PARAMETER;
  image->unloaded = true;
  return VESK_EFI_SUCCESS;
}

VESK_EFIAPI vesk_efi_status fake_protocols_per_handle(vesk_efi_handle handle,
                                                      vesk_efi_guid ***buffer,
                                                      vesk_efi_uintn *count)
{
  for (auto &h : firmware->handles) {
    if (h.handle != handle)
      continue;
    if (h.protocols_fail)
      return VESK_EFI_OUT_OF_RESOURCES;
    // The array points into h.protocols. One extra slot keeps the malloc size nonzero when there
    // are no protocols. The buffer is tracked in pool_live so free_pool accepts it and leaks can
    // be checked.
    auto **list = static_cast<vesk_efi_guid **>(malloc(sizeof(void *) * (h.protocols.size() + 1)));
    for (size_t i = 0; i < h.protocols.size(); i++)
      list[i] = &h.protocols[i];
    firmware->pool_live.push_back(list);
    *buffer = list;
    *count = h.protocols.size();
    return VESK_EFI_SUCCESS;
  }
  return VESK_EFI_INVALID_PARAMETER;
}

VESK_EFIAPI vesk_efi_status fake_free_pool(void *block)
{
  // Only buffers handed out by protocols_per_handle can be freed. Unknown pointers and second
  // frees are counted in bad_pool_frees.
  auto &live = firmware->pool_live;
  auto it = std::find(live.begin(), live.end(), block);
  if (it == live.end()) {
    firmware->bad_pool_frees++;
    return VESK_EFI_INVALID_PARAMETER;
  }
  live.erase(it);
  free(block);
  return VESK_EFI_SUCCESS;
}

void free_pool_all()
{
  for (void *p : firmware->pool_live)
    free(p);
  firmware->pool_live.clear();
}

void release_dtb_copy()
{
  free(firmware->dtb_copy);
  firmware->dtb_copy = nullptr;
}

void build_base_dtb(bool with_chosen)
{
  std::vector<uint8_t> &b = firmware->base_dtb;
  // A 4096-byte tree with a model and a memory node, plus an optional chosen node. It is then
  // packed and trimmed to its total size.
  b.assign(4096, 0);
  void *t = b.data();
  fdt_create_empty_tree(t, (int) b.size());
  fdt_setprop_string(t, 0, "model", "vesk fake firmware");
  int memory = fdt_add_subnode(t, 0, "memory@40000000");
  fdt_setprop_string(t, memory, "device_type", "memory");
  if (with_chosen) {
    int chosen = fdt_add_subnode(t, 0, "chosen");
    fdt_setprop_string(t, chosen, "stdout-path", "serial0");
  }
  fdt_pack(t);
  b.resize(fdt_totalsize(t));
}

}  // namespace

fake_firmware &fake_fw()
{
  return *firmware;
}

std::string fake_var_key(const char *name, const vesk_efi_guid &guid)
{
  // The name, a NUL separator, then the 16 raw GUID bytes. The same name under different GUIDs
  // gives different keys.
  return std::string(name) + '\0' + std::string(reinterpret_cast<const char *>(&guid), 16);
}

void fake_fw_add_file(const std::string &name, std::vector<uint8_t> bytes)
{
  // The reported size is set from the bytes here; afterwards it can be changed independently of
  // them.
  fake_file &f = firmware->files[name];
  f.size = bytes.size();
  f.bytes = std::move(bytes);
}

int fake_fw_boot()
{
  // Booting is a command of its own: it starts without a pending error.
  vesk_errno = vesk_err_success;
  // With no boot hook installed, booting returns -1.
  return firmware->boot_hook ? firmware->boot_hook() : -1;
}

// Copies raw memory; a range that includes poisoned pages trips AddressSanitizer.
std::vector<uint8_t> fake_pages_bytes(uintptr_t address, uint64_t size)
{
  const uint8_t *p = reinterpret_cast<const uint8_t *>(address);
  return std::vector<uint8_t>(p, p + size);
}

void fake_fw_shutdown()
{
  // Running shutdown twice, or before any reset, does nothing.
  if (!firmware)
    return;
  // Pool buffers and the open tree copy are freed while `firmware` still tracks them.
  free_pool_all();
  release_dtb_copy();
  // Return every page still out and poison the whole arena again.
  page_used().assign(firmware->arena_pages, false);
  ASAN_POISON_MEMORY_REGION((void *) firmware->arena_start, arena_bytes);
  // prev is taken as the sign that fake_fs is registered, so it is only unregistered then.
  if (fake_fs.prev)
    vesk_fs_unregister(&fake_fs);
  if (fw_disk)
    vesk_memdisk_remove(fw_disk);
  fw_disk = nullptr;
  delete firmware;
  firmware = nullptr;
}

void fake_fw_reset(bool dtb_with_chosen)
{
  // Any earlier fake is torn down first, so a test always starts with an empty arena, no pool
  // buffers and a new disk.
  fake_fw_shutdown();
  firmware = new fake_firmware;
  firmware->arena_start = arena();
  firmware->arena_pages = arena_bytes / page;
  // RAM is reported as starting at the arena, so addresses handed out fall within it.
  firmware->ram_base = firmware->arena_start;
  page_used().assign(firmware->arena_pages, false);
  ASAN_POISON_MEMORY_REGION((void *) firmware->arena_start, arena_bytes);

  vesk_efi_boot_services &bs = firmware->boot_services;
  bs.hdr.signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  bs.hdr.header_size = sizeof(bs);
  bs.load_image = fake_load_image;
  bs.start_image = fake_start_image;
  bs.unload_image = fake_unload_image;
  bs.protocols_per_handle = fake_protocols_per_handle;
  bs.free_pool = fake_free_pool;
  vesk_efi_system_table &st = firmware->system_table;
  st.hdr.signature = 0x5453595320494249ull;  // "IBI SYST"
  st.hdr.header_size = sizeof(st);
  st.boot_services = &bs;
  // Module code reaches the fake through these globals, so they are pointed at it before anything
  // runs.
  vesk_fw_system_table = &st;
  vesk_fw_image_handle = reinterpret_cast<vesk_efi_handle>(0x9000);

  build_base_dtb(dtb_with_chosen);

  fw_disk = vesk_memdisk_add("fw", 512);
  vesk_fs_register(&fake_fs);
}

// ---- the services of <vesk/fwkern.h> ----

extern "C" {

vesk_efi_system_table *vesk_fw_system_table;
vesk_efi_handle vesk_fw_image_handle;

void *vesk_fw_pages_alloc(uint64_t count)
{
  // Any-pages loader data, searched lowest-first with no address limit.
  return (void *) allocate(count, false, 0, vesk_efi_allocate_any_pages, vesk_efi_loader_data);
}

void *vesk_fw_pages_alloc_below(uint64_t max, uint64_t count, int allocate_type,
                                int memory_type)
{
  // Searched highest-first so that the run ends at or below `max`.
  return (void *) allocate(count, true, max, allocate_type, memory_type);
}

void vesk_fw_pages_free(void *pages, uint64_t count)
{
  auto it = firmware->live_pages.find((uintptr_t) pages);
  // The address and the count must both match an allocation exactly. Otherwise the call is counted
  // in bad_page_frees and nothing is freed.
  if (it == firmware->live_pages.end() || it->second != count) {
    firmware->bad_page_frees++;
    return;
  }
  uint64_t first = ((uintptr_t) pages - firmware->arena_start) / page;
  for (uint64_t i = first; i < first + count; i++)
    page_used()[i] = false;
  // The pages are poisoned again, so use after free trips AddressSanitizer.
  ASAN_POISON_MEMORY_REGION(pages, count * page);
  firmware->live_pages.erase(it);
}

int vesk_fw_ram_base(uint64_t *base)
{
  if (firmware->ram_base_fails)
    return 1;
  *base = firmware->ram_base;
  return 0;
}

vesk_efi_loaded_image *vesk_fw_loaded_image_of(vesk_efi_handle handle)
{
  fake_image *image = image_of(handle);
  // Null for an unknown handle, or for every handle while no_loaded_image_record is set.
  if (!image || firmware->no_loaded_image_record)
    return nullptr;
  return &image->record;
}

// The protocol and search arguments are ignored; every handle is returned in insertion order. The
// list comes from vesk_malloc, not the pool, so it is outside the pool_live check.
vesk_efi_handle *vesk_fw_handles(int, const vesk_efi_guid *, void *, uint64_t *count)
{
  *count = 0;
  if (firmware->handles.empty())
    return nullptr;
  auto *list =
      static_cast<vesk_efi_handle *>(vesk_malloc(sizeof(vesk_efi_handle) * firmware->handles.size()));
  if (!list)
    return nullptr;
  for (size_t i = 0; i < firmware->handles.size(); i++)
    list[i] = firmware->handles[i].handle;
  *count = firmware->handles.size();
  return list;
}

// A handle with empty path bytes has no path. The pointer returned points into that handle's own
// vector.
vesk_efi_device_path *vesk_fw_device_path_of(vesk_efi_handle handle)
{
  for (auto &h : firmware->handles)
    if (h.handle == handle && !h.device_path.empty())
      return reinterpret_cast<vesk_efi_device_path *>(h.device_path.data());
  return nullptr;
}

void vesk_fw_device_path_print(const vesk_efi_device_path *path)
{
  // Paths are matched by pointer, not by content, so a copied path prints "(unknown device path)".
  for (auto &h : firmware->handles)
    if (!h.device_path.empty() &&
        reinterpret_cast<const vesk_efi_device_path *>(h.device_path.data()) == path) {
      vesk_printf("%s\n", h.path_text.c_str());
      return;
    }
  vesk_printf("(unknown device path)\n");
}

int vesk_fw_var_read(const char *name, const vesk_efi_guid *guid, uint64_t *size, void **data)
{
  *size = 0;
  *data = nullptr;
  auto it = firmware->variables.find(fake_var_key(name, *guid));
  // An absent variable returns 0 with size 0 and data null. An empty value still gets a 1-byte
  // buffer, so its data is non-null with size 0.
  if (it == firmware->variables.end())
    return 0;
  void *copy = vesk_malloc(it->second.size() ? it->second.size() : 1);
  if (!copy)
    return vesk_errno;
  if (!it->second.empty())
    memcpy(copy, it->second.data(), it->second.size());
  *size = it->second.size();
  *data = copy;
  return 0;
}

int vesk_fw_var_write(const char *name, const vesk_efi_guid *guid, const void *data,
                      uint64_t size)
{
  // A refused write changes nothing and is not counted in variable_writes.
  if (firmware->refuse_variable_writes)
    return vesk_error(vesk_err_io_failure, "variable `%s' is write-protected", name);
  firmware->variable_writes++;
  auto *p = static_cast<const uint8_t *>(data);
  firmware->variables[fake_var_key(name, *guid)].assign(p, p + size);
  return 0;
}

void vesk_fw_restart(void)
{
  firmware->restarts++;
  // With a target set, the call jumps back into the test. Otherwise it aborts, so it never
  // returns.
  if (firmware->restart_target)
    std::longjmp(*firmware->restart_target, 1);
  abort();
}

void vesk_boot_hooks_set(vesk_boot_hook_t boot, vesk_boot_hook_t unload, int flags)
{
  firmware->boot_hook = boot;
  firmware->unload_hook = unload;
  firmware->hook_flags = flags;
}

void vesk_boot_hooks_clear(void)
{
  // The hooks are cleared before unload runs, so unload sees none installed and a nested clear
  // will not call it again.
  vesk_boot_hook_t unload = firmware->unload_hook;
  firmware->boot_hook = firmware->unload_hook = nullptr;
  if (unload)
    unload();
}

void *vesk_dtb_open(unsigned spare)
{
  if (firmware->refuse_dtb_open)
    return nullptr;
  // Each open frees the previous copy, so pointers from an earlier open become invalid. The new
  // copy has `spare` bytes of room beyond the base tree.
  release_dtb_copy();
  size_t size = firmware->base_dtb.size() + spare;
  firmware->dtb_copy = malloc(size);
  if (fdt_open_into(firmware->base_dtb.data(), firmware->dtb_copy, (int) size) != 0) {
    release_dtb_copy();
    return nullptr;
  }
  firmware->dtb_opens++;
  return firmware->dtb_copy;
}

int vesk_dtb_node_find(void *blob, int parent, const char *name)
{
  return fdt_subnode_offset(blob, parent, name);
}

int vesk_dtb_node_add(void *blob, int parent, const char *name)
{
  // Refusals return the out-of-space code that libfdt itself gives when a tree is full.
  if (firmware->refuse_node_add)
    return -FDT_ERR_NOSPACE;
  return fdt_add_subnode(blob, parent, name);
}

int vesk_dtb_prop_set_u64(void *blob, int node, const char *name, const void *data,
                          unsigned length)
{
  if (firmware->refuse_prop_set)
    return -FDT_ERR_NOSPACE;
  return fdt_setprop(blob, node, name, data, (int) length);
}

int vesk_dtb_install(void)
{
  // Fails with 1 if refused or if no copy is open. Otherwise the copy is packed and trimmed, so
  // installed_dtb holds exactly the tree's bytes.
  if (firmware->refuse_dtb_install || !firmware->dtb_copy)
    return 1;
  auto *p = static_cast<uint8_t *>(firmware->dtb_copy);
  firmware->installed_dtb.assign(p, p + fdt_totalsize(p));
  fdt_pack(firmware->installed_dtb.data());
  firmware->installed_dtb.resize(fdt_totalsize(firmware->installed_dtb.data()));
  return 0;
}

void vesk_dtb_release(void)
{
  firmware->dtb_releases++;
  release_dtb_copy();
}

int vesk_cmdline_verify(const char *text, int kind)
{
  // Every text and kind is recorded, even when vetoed. The veto value is raised as the error code.
  firmware->verified.emplace_back(text, kind);
  if (firmware->cmdline_veto)
    return vesk_error(static_cast<vesk_err_code>(firmware->cmdline_veto),
                      "command line refused");
  return 0;
}

}  // extern "C"
