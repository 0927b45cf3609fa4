// The ls command: lists the devices, the contents of directories, or single
// files, in a short or a long form.
#include <vesk/datetime.h>
#include <vesk/device.h>
#include <vesk/err.h>
#include <vesk/extcmd.h>
#include <vesk/file.h>
#include <vesk/fs.h>
#include <vesk/mm.h>
#include <vesk/normal.h>
#include <vesk/print.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include "../kern/entry_error.h"
#include "../lib/calendar.h"

namespace {

// Purpose of the opens made to read a file's size (passed to the filters).
constexpr unsigned ls_open_type = 35;

const struct vesk_arg_desc options[] = {
  {"long", 'l', 0, "Show a long list with more detailed information.", nullptr, vesk_argk_none},
  {"human-readable", 'h', 0, "Print sizes in a human readable format.", nullptr, vesk_argk_none},
  {"all", 'a', 0, "List all files.", nullptr, vesk_argk_none},
  {nullptr, 0, 0, nullptr, nullptr, 0},
};
enum { opt_long, opt_human, opt_all };

struct vesk_extcmd *cmd;

struct listing {
  const char *dirname;
  int all;
  int human;
  // The first entry that could not be read for damage: the listing's
  // error once every entry is shown.
  vesk::entry_damage damaged;
  // The path of the entry opened last (long_entry), and its room.
  char *path = nullptr;
  size_t path_room = 0;
};

int print_device(const char *name, void *data)
{
  if (*(int *) data)
    vesk_normal_print_device_info(name);
  else
    vesk_printf("(%s) ", name);
  return 0;
}

int short_entry(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  auto *ctx = (listing *) data;
  if (!ctx->all && name[0] == '.')
    return 0;
  vesk_printf("%s%s ", name, info->is_dir ? "/" : "");
  return 0;
}

// One line of the long listing, built in place and written in one piece:
// printf's parsing would cost more than the rest of a listed entry.
class line_buffer {
 public:
  void put(const char *text, size_t n)
  {
    if (n > sizeof text_ - 1 - len_)
      n = sizeof text_ - 1 - len_;
    vesk_memcpy(text_ + len_, text, n);
    len_ += n;
  }
  void put(const char *text) { put(text, vesk_strlen(text)); }
  void put(char c) { put(&c, 1); }
  // `text` left-aligned in a column of `width`, as "%-12s" puts it.
  void column(const char *text, size_t width)
  {
    size_t n = vesk_strlen(text);
    put(text, n);
    for (; n < width; n++)
      put(' ');
  }
  void flush()
  {
    text_[len_] = '\0';
    vesk_xputs(text_);
    len_ = 0;
  }
  bool room(size_t n) const { return sizeof text_ - 1 - len_ >= n; }

 private:
  char text_[512];
  size_t len_ = 0;
};

// The decimal digits of v.
void put_decimal(line_buffer &out, unsigned long long v, char *scratch /* 21 bytes */)
{
  char *p = scratch + 20;
  *p = '\0';
  do {
    *--p = (char) ('0' + v % 10);
    v /= 10;
  } while (v);
  out.column(p, 12);
}

int long_entry(const char *name, const struct vesk_dir_entry_info *info, void *data)
{
  auto *ctx = (listing *) data;
  if (!ctx->all && name[0] == '.')
    return 0;
  line_buffer line;
  if (info->is_dir) {
    line.column("DIR", 12);
  } else {
    // The entry's full path, in a buffer kept across the entries.
    size_t dlen = vesk_strlen(ctx->dirname);
    bool slash = dlen > 0 && ctx->dirname[dlen - 1] == '/';
    size_t nlen = vesk_strlen(name);
    size_t need = dlen + !slash + nlen + 1;
    if (need > ctx->path_room) {
      char *grown = (char *) vesk_realloc(ctx->path, need);
      if (!grown)
        return 1;
      ctx->path = grown;
      ctx->path_room = need;
    }
    vesk_memcpy(ctx->path, ctx->dirname, dlen);
    if (!slash)
      ctx->path[dlen] = '/';
    vesk_memcpy(ctx->path + dlen + !slash, name, nlen + 1);
    struct vesk_file *file = vesk_file_open(ctx->path, ls_open_type | vesk_file_raw);
    if (!file) {
      // An entry whose size cannot be read is still listed, with the size
      // column left blank: the long listing names the same entries as the
      // short one. Its own state (a dangling symbolic link, a link to a
      // directory, a file stored in a form the driver does not read) is
      // no error; damage met on the way is the listing's, after its last
      // entry.
      ctx->damaged.note();
      line.column("", 12);
    } else {
      if (ctx->human) {
        line.column(vesk_get_human_size(file->size, VESK_HUMAN_SIZE_SHORT), 12);
      } else {
        char digits[21];
        put_decimal(line, (unsigned long long) file->size, digits);
      }
      vesk_file_close(file);
    }
  }
  if (info->has_mtime) {
    // The plain column is always 14 characters wide; the human form shows
    // a year of any length (before year 0 with its sign).
    if (ctx->human) {
      const vesk::calendar::civil_time t = vesk::calendar::from_unix(info->mtime);
      char column[96];
      vesk_snprintf(column, sizeof column, " %lld-%02d-%02d %02d:%02d:%02d %-11s ",
                    (long long) t.year, t.month, t.day, t.hour, t.minute, t.second,
                    vesk_weekday_names[vesk::calendar::weekday(t)]);
      line.put(column);
    } else {
      char column[vesk::calendar::stamp_size];
      vesk::calendar::stamp(info->mtime, column);
      line.put(' ');
      line.put(column);
      line.put(' ');
    }
  }
  // A name longer than the line's room goes out on its own.
  size_t nlen = vesk_strlen(name);
  if (!line.room(nlen + 2)) {
    line.flush();
    vesk_xputs(name);
  } else {
    line.put(name, nlen);
  }
  line.put(info->is_dir ? "/\n" : "\n");
  line.flush();
  return 0;
}

void list_one(const char *arg, int longlist, int all, int human)
{
  char *device_name = vesk_file_get_device_name(arg);
  struct vesk_device *dev = vesk_device_open(device_name);
  if (!dev) {
    vesk_free(device_name);
    return;
  }
  struct vesk_fs *fs = vesk_fs_probe(dev);
  const char *path = vesk_strchr(arg, ')');
  path = path ? path + 1 : arg;
  vesk_fs_dir_hook_t hook = longlist ? long_entry : short_entry;

  if (!*path && device_name) {
    if (vesk_errno == vesk_err_no_fs)
      vesk_errno = vesk_err_success;
    vesk_normal_print_device_info(device_name);
  } else if (fs) {
    listing ctx{arg, all, human, {}};
    fs->dir(dev, path, hook, &ctx);
    vesk_free(ctx.path);
    ctx.damaged.report();
    size_t plen = vesk_strlen(path);
    if (vesk_errno == vesk_err_wrong_type && (plen == 0 || path[plen - 1] != '/')) {
      // The path may name a regular file: list just that one. A device
      // node, a FIFO or a socket is listed so too, without a size.
      vesk_errno = vesk_err_success;
      struct vesk_file *file = vesk_file_open(arg, ls_open_type | vesk_file_raw);
      if (file)
        vesk_file_close(file);
      else if (vesk_error_is_not_regular_file())
        vesk_errno = vesk_err_success;
      else
        goto end;
      const char *slash = vesk_strrchr(arg, '/');
      if (!slash)
        goto end;
      char *dirpart = vesk_strndup(arg, (size_t) (slash - arg + 1));
      if (!dirpart)
        goto end;
      struct vesk_dir_entry_info info = {};
      listing one{dirpart, 1, human, {}};
      hook(slash + 1, &info, &one);
      vesk_free(one.path);
      vesk_free(dirpart);
    }
    if (vesk_errno == vesk_err_success)
      vesk_xputs("\n");
    vesk_refresh();
  }
end:
  vesk_device_close(dev);
  vesk_free(device_name);
}

int ls_main(struct vesk_extcmd_invocation *ctxt, int argc, char **args)
{
  struct vesk_arg_list *state = ctxt->state;
  int longlist = state[opt_long].set, human = state[opt_human].set, all = state[opt_all].set;
  if (argc == 0) {
    vesk_device_iterate(print_device, &longlist);
    vesk_xputs("\n");
    vesk_refresh();
    return 0;
  }
  for (int i = 0; i < argc; i++) {
    // An error of one argument is printed before the next is listed, in
    // its place among the listings, and still counts for the command: it
    // is not lost when a later argument succeeds. The last one's stays
    // pending for the caller.
    if (i > 0 && vesk_errno != vesk_err_success) {
      vesk_refresh();
      vesk_print_error();
    }
    list_one(args[i], longlist, all, human);
  }
  return 0;
}

}  // namespace

extern "C" void vesk_ls_init(void)
{
  cmd = vesk_register_extcmd("ls", ls_main, 0, "[-l|-h|-a] [FILE ...]", "List devices and files.",
                             options);
}

extern "C" void vesk_ls_fini(void)
{
  if (cmd)
    vesk_unregister_extcmd(cmd);
  cmd = nullptr;
}
