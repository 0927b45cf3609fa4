/* The host program services of libveskhost.a, for host programs that do
   not supply their own (see README.md, "Using the installed libraries").

   The libraries import, by name, services that the host program exports:
   the disk core (vesk_disk_open, vesk_disk_close, vesk_disk_read,
   vesk_disk_read_stamped, vesk_disk_native_sectors, vesk_disk_dev_register,
   vesk_disk_dev_unregister, vesk_disk_dev_list, vesk_disk_cache_table,
   vesk_disk_write_weak, vesk_disk_generation, vesk_disk_written,
   vesk_disk_stack, vesk_disk_cache_drop, vesk_disk_set_bytes,
   vesk_disk_bytes), the host device lookups (vesk_find_device,
   vesk_util_pull_device, vesk_util_get_vesk_dev,
   vesk_util_get_dev_abstraction, vesk_util_get_fd_size_os,
   vesk_find_zpool_from_dir, vesk_make_system_path_relative_to_its_root_os)
   the script executor (vesk_script_execute and the
   vesk_script_execute_cmd* family, vesk_script_break,
   vesk_script_setparams, vesk_script_shift, vesk_script_return) and the
   glyph engine (vesk_font_construct_glyph, vesk_font_draw_glyph,
   vesk_font_get_constructed_device_width). libveskhost.a supplies all of
   them, plus a disk driver for image files and block devices and the
   entry points below. (The device-mapper
   queries the kernel core also calls, vesk_util_get_dm_node_linear_info,
   come with the object devmapper-hostdisk, which vesk-kern.pc links.) */
#ifndef VESK_HOST_H
#define VESK_HOST_H 1

#include <stdio.h>
#include <vesk/types.h>

VESK_BEGIN_DECLS

/* Attaches an image file or a block device as the disk `name` (hd0 ...),
   read-only unless `writable`. 0, or an error code with the error state
   set. */
int vesk_hostdisk_attach(const char *name, const char *path, int writable);
/* Detaches every attached disk and closes its descriptor. Handles still
   open on a disk (what loopback devices, encrypted and composite volumes
   hold) fail every transfer until the same file is attached again, under
   any name: that attachment takes them up. */
void vesk_hostdisk_detach_all(void);

/* Runs a whole script text. Returns the status of the last command: its
   error code or the value it returned, or the code of a syntax error when
   a line did not parse: the parser's messages are printed and the script
   ends there, nothing after that line runs. `origin` names the script in
   messages ("run.sh", "-c 2"): every error printed while one of its lines
   is read or runs begins with "ORIGIN:LINE: ". Null: messages name no
   place. After each command the console is refreshed (vesk_refresh). */
int vesk_executor_run_text(const char *origin, const char *text);
/* The same for a script read from an open stream to its end; a stream
   that cannot be read to its end is an error too. A stream from a
   terminal is typed by someone: a line that does not parse is reported
   and the next line is read. */
int vesk_executor_run_file(const char *origin, FILE *in);
/* `$?`: the status of the last command run. */
int vesk_executor_status(void);
/* Ends the scripts that run now (a host program calls it when it cannot go
   on, e.g. its standard output is gone): no further command runs, and the
   running vesk_executor_run_* calls return `status`. Outside a run it does
   nothing. */
void vesk_executor_stop(int status);

VESK_END_DECLS

#endif
