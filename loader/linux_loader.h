// The AArch64 Linux loader module (commands linux and initrd): the command
// line builder, the initrd assembler with its newc writer, and the loader's
// own steps, declared for the module's files and for the tests.
#ifndef VESK_LOADER_LINUX_LOADER_H
#define VESK_LOADER_LINUX_LOADER_H 1

#include <vesk/command.h>
#include <vesk/file.h>
#include <vesk/fwkern.h>
#include <vesk/types.h>

extern "C" {

struct vesk_dl;

// Command line: arguments joined by single blanks; an argument holding a
// blank goes between double quotes; ", ' and \ get a backslash.
int cmdline_arg_width(const char *arg, int *has_blank);
uint32_t cmdline_needed_size(int argc, char **argv);
int cmdline_build(int argc, char **argv, char *buf, uint32_t room, int kind);

// One argument of `initrd`: a plain file, or newc:NAME:FILE.
struct initrd_part {
  struct vesk_file *file;
  char *newc_name;
  uint64_t size;
};

struct initrd_set {
  int part_count; // parts whose file is open
  struct initrd_part *parts;
  uint64_t total_size;
};

// A directory of one newc archive, with its siblings and children.
struct newc_dir {
  char *name;
  struct newc_dir *next;
  struct newc_dir *child;
};

enum {
  newc_header_size = 110,
  newc_trailer_size = 124,
  newc_mode_dir = 0x41ff,
  newc_mode_file = 0x81ff
};

int initrd_set_open(int argc, char **argv, struct initrd_set *set);
uint64_t initrd_set_size(const struct initrd_set *set);
int initrd_set_load(struct initrd_set *set, char **argv, void *target);
void initrd_set_close(struct initrd_set *set);
int newc_add_dirs(const char *name, struct newc_dir **tree, char *position, uint64_t *size);
// The position after the record, or null (error set) when `size` does not
// fit the record's 32-bit field.
char *newc_write_record(char *position, const char *name, size_t name_length, uint32_t mode,
                        uint64_t size);
void newc_free_dirs(struct newc_dir *dir);

// Bytes a record with a name of `name_length` bytes takes.
static inline uint64_t newc_record_size(uint64_t name_length)
{
  return (newc_header_size + name_length + 1 + 3) & ~(uint64_t) 3;
}

int linux_check_image_header(const uint8_t *header);
int linux_start_image(void *address, uint64_t size, const char *text);
int linux_boot_hook(void);
int linux_unload_hook(void);
int linux_cmd(struct vesk_command *cmd, int argc, char **argv);
int initrd_cmd(struct vesk_command *cmd, int argc, char **argv);

// UTF-8 to UTF-16 for the load options: the units written (never more than
// the bytes of the text).
size_t linux_utf8_to_utf16(const char *text, uint16_t *out);

void vesk_linux_init(struct vesk_dl *mod);
void vesk_linux_fini(void);
}

#endif
