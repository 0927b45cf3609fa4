// vesk-shell: the host tool over the vesk libraries. Attaches disk images
// under names, starts the modules and runs commands: every registered
// command, plus the tool's own cat and echo. Made for pipes and scripts:
// standard output carries only what commands produce, a write to it that
// fails ends the tool, and the exit status is non-zero whenever an error
// was printed.
#include <vesk/arg.h>
#include <vesk/command.h>
#include <vesk/err.h>
#include <vesk/extcmd.h>
#include <vesk/file.h>
#include <vesk/mm.h>
#include <vesk/partition.h>
#include <vesk/password.h>
#include <vesk/print.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vesk/crypto.h>
#include <vesk/script.h>

#include "executor.h"
#include "hostdisk.h"
#include "version.h"

namespace {

const char usage[] =
    "Usage: vesk-shell [-d NAME=IMAGE]... [-w NAME=IMAGE]... [-c SCRIPT]... [FILE]\n"
    "Runs commands of the vesk storage stack on disk images.\n"
    "\n"
    "  -d NAME=IMAGE  attach the image file or block device IMAGE, read-only, as\n"
    "                 the disk NAME (hd0, hd1 ...); the option may be repeated\n"
    "  -w NAME=IMAGE  the same, read-write: for the commands that write to a\n"
    "                 disk (macppcbless, mactelbless)\n"
    "  -c SCRIPT      run the commands in the text SCRIPT; may be repeated, the\n"
    "                 scripts run in order\n"
    "  FILE           run the commands in FILE after the -c scripts\n"
    "  --help         show this text and the commands\n"
    "  --version      show the version\n"
    "\n"
    "Without -c and FILE the commands are read from standard input. The text\n"
    "is the stack's script language: commands one per line or separated by ';',\n"
    "quoting with '...' and \"...\", variables ($name, ${name}, $?), if, while,\n"
    "until, for, functions, and '#' comments. debug=CLASSES prints the debug\n"
    "lines of those classes (fs, disk, luks2 ... or all).\n"
    "\n"
    "cryptomount reads each passphrase as a line of standard input; when\n"
    "standard input holds the script, from the terminal, and without one it\n"
    "fails (the script goes on).\n"
    "\n"
    "Standard output carries what the commands produce; prompts, unlock\n"
    "messages, debug lines and errors go to standard error. An error in a\n"
    "script names its place: FILE:LINE, -c N:LINE for the N-th -c script, or\n"
    "stdin:LINE. A syntax error ends its script (typed lines go on).\n"
    "The exit status is that of the last command run; when that succeeded but\n"
    "an error was printed before, it is the code of the last error printed.\n"
    "0 is success, 1 a disk or script that cannot be used, 2 a usage error,\n"
    "29 a write to standard output that failed (the tool stops there).\n";

// Standard output. Every byte the tool writes there passes write_out, the
// bytes stdio buffers too (stdout is a stream over it): a write that fails
// is seen whoever flushes, and ends the scripts.
int output_errno;           // why the first failed write failed, or 0
std::string output_origin;  // where the scripts stood then

void output_failed(int e)
{
  output_errno = e;
  output_origin = vesk_util_message_origin ? vesk_util_message_origin : "";
  vesk_executor_stop(vesk_err_io_failure);
}

bool write_out(const char *p, size_t len)
{
  if (output_errno)
    return false;
  while (len > 0) {
    ssize_t w = write(STDOUT_FILENO, p, len);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      output_failed(w < 0 ? errno : EIO);
      return false;
    }
    p += w;
    len -= (size_t) w;
  }
  return true;
}

ssize_t stdout_write(void *, const char *buf, size_t size)
{
  return write_out(buf, size) ? (ssize_t) size : 0;
}

// Makes stdout a stream over write_out, buffered as the C library buffers
// standard output.
void check_standard_output()
{
  cookie_io_functions_t io{nullptr, stdout_write, nullptr, nullptr};
  FILE *out = fopencookie(nullptr, "w", io);
  if (!out)
    return;
  setvbuf(out, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  stdout = out;
}

// Flushes standard output; after a failed write says why (a closed pipe
// ends the tool quietly, as a reader that has seen enough expects) and
// gives the exit status for it.
int finish_output(int status)
{
  fflush(stdout);
  if (!output_errno)
    return status;
  if (output_errno != EPIPE) {
    vesk_util_message_origin = output_origin.empty() ? nullptr : output_origin.c_str();
    vesk_err_printf("error: write error: %s.\n", strerror(output_errno));
    vesk_util_message_origin = nullptr;
  }
  return vesk_err_io_failure;
}

// The console: what the libraries print. Talk with the user (a passphrase
// prompt, the progress of an unlock, debug lines) goes to standard error,
// after what went to standard output so far; results to standard output.
void console(const char *text)
{
  if (vesk_console_messages > 0) {
    fflush(stdout);
    fputs(text, stderr);
  } else {
    fputs(text, stdout);
  }
}

int cmd_echo(vesk_command *, int argc, char **argv)
{
  std::string line;
  for (int i = 0; i < argc; i++) {
    if (i)
      line += ' ';
    line += argv[i];
  }
  line += '\n';
  fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

// Bytes cat asks the file layer for at a time.
constexpr size_t cat_buffer_size = 1024 * 1024;

const vesk_arg_desc cat_options[] = {
    {"raw", 0, 0, "Read the file as stored: no decompression.", nullptr, vesk_argk_none},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

int cmd_cat(vesk_extcmd_invocation *ctxt, int argc, char **argv)
{
  unsigned type = ctxt->state[0].set ? vesk_file_raw : 0;
  if (argc != 1)
    return vesk_error(vesk_err_invalid_arg, "filename expected");
  vesk_file *file = vesk_file_open(argv[0], type);
  if (!file)
    return vesk_errno;
  // One buffer for every file the tool shows, never filled with zeros: a
  // script that shows many small files pays for neither. On a cache line
  // (vesk_host_read_buffer): large reads go straight into it, and the
  // host's copy into a block where malloc puts it (16 bytes past a
  // boundary) can cost several times more.
  // Kept to the end (no destructor that would run after the libraries'
  // own at exit).
  static char *buf;
  if (!buf)
    buf = static_cast<char *>(vesk_host_read_buffer(cat_buffer_size));
  if (!buf) {
    vesk_file_close(file);
    return vesk_errno;
  }
  // Straight to the output, each piece in one write: through stdio a
  // large piece is cut in two.
  fflush(stdout);
  vesk_ssize_t n;
  bool written = true;
  while (written && (n = vesk_file_read(file, buf, cat_buffer_size)) > 0)
    written = write_out(buf, (size_t) n);
  int err = !written ? vesk_err_io_failure : n < 0 ? vesk_errno : 0;
  vesk_file_close(file);
  return err;
}

// The exit status of the tool: the last command's status, never a non-zero
// status that would read as 0 once cut to 8 bits.
int exit_status(int status)
{
  if (status == 0)
    return 0;
  return (status & 0xff) ? (status & 0xff) : 1;
}

[[noreturn]] void usage_error(const char *fmt, const char *arg)
{
  fprintf(stderr, "%s: ", program_name);
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\nTry `%s --help' for more information.\n", program_name);
  exit(2);
}

// Prints the pending error and ends the tool before any command has run:
// a disk or script it was given cannot be used.
[[noreturn]] void setup_failed()
{
  vesk_print_error();
  exit(1);
}

// Names the disk drivers of the stack answer to before attached images:
// an image attached under one of them could never be opened.
bool builtin_disk_name(const std::string &name)
{
  auto numbered = [&](const char *prefix) {
    size_t len = strlen(prefix);
    return name.compare(0, len, prefix) == 0 && name.size() > len && isdigit((unsigned char) name[len]);
  };
  return name == "proc"           // the /proc-style disk
         || numbered("crypto")    // unlocked volumes: crypto0, crypto1 ...
         || numbered("md");       // md RAID arrays of 0.90 superblocks: md0 ...
}

struct attachment {
  std::string name, image;
  bool writable;
};

struct script_source {
  std::string origin;  // "-c N" or the file's name
  std::string text;    // -c scripts
  FILE *in = nullptr;  // FILE or standard input
};

// Opens the script FILE; a directory, a missing or an unreadable file is
// refused before anything runs.
FILE *open_script(const char *path)
{
  FILE *in = fopen(path, "r");
  if (!in) {
    vesk_error(vesk_err_io_failure, "cannot open `%s': %s", path, strerror(errno));
    setup_failed();
  }
  struct stat st;
  if (fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
    vesk_error(vesk_err_io_failure, "cannot read `%s': %s", path, strerror(EISDIR));
    setup_failed();
  }
  return in;
}

// Prints the words of `text` in lines of at most 79 columns, each indented
// by `indent` blanks (a longer word gets a line of its own).
void print_wrapped(const char *text, size_t indent)
{
  constexpr size_t width = 79;
  std::string line;
  const char *p = text;
  while (*p) {
    while (*p == ' ')
      p++;
    const char *end = p;
    while (*end && *end != ' ')
      end++;
    if (end == p)
      break;
    std::string word(p, end);
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      printf("%*s%s\n", (int) indent, "", line.c_str());
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    p = end;
  }
  if (!line.empty())
    printf("%*s%s\n", (int) indent, "", line.c_str());
}

// The commands on the list, each name once (the active one) with its
// arguments and what it does.
void print_commands()
{
  fputs("\nCommands:\n", stdout);
  const char *last = nullptr;
  for (vesk_command *cmd = vesk_command_list; cmd; cmd = cmd->next) {
    if (last && strcmp(last, cmd->name) == 0)
      continue;
    last = cmd->name;
    printf("  %s", cmd->name);
    if (cmd->summary && *cmd->summary)
      printf(" %s", cmd->summary);
    putchar('\n');
    if (cmd->description)
      print_wrapped(cmd->description, 6);
  }
}

}  // namespace

int main(int argc, char **argv)
{
  program_name = "vesk-shell";
  // Opening a file probes every file system and fills cache blocks, so
  // large blocks come and go at the top of the heap with each file; handing
  // that memory back to the system and asking for it again costs more than
  // the read of a small file.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 1 << 20);
  std::vector<attachment> disks;
  std::vector<script_source> scripts;
  const char *file = nullptr;
  bool help = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help") {
      help = true;
      continue;
    }
    if (arg == "--version") {
      check_standard_output();
      printf("vesk-shell %s\n", VESK_VERSION);
      return exit_status(finish_output(0));
    }
    if (arg == "-d" || arg == "-w" || arg == "-c") {
      if (i + 1 >= argc)
        usage_error("option `%s' needs an argument", argv[i]);
      std::string value = argv[++i];
      if (arg == "-c") {
        scripts.push_back({"-c " + std::to_string(scripts.size() + 1), value});
        continue;
      }
      size_t eq = value.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == value.size())
        usage_error("`%s' is not NAME=IMAGE", value.c_str());
      std::string name = value.substr(0, eq);
      if (name.find_first_of(",()/ ") != std::string::npos)
        usage_error("disk name `%s' may not hold ',', '(', ')', '/' or blanks", name.c_str());
      if (builtin_disk_name(name))
        usage_error("disk name `%s' is taken by a built-in device", name.c_str());
      disks.push_back({name, value.substr(eq + 1), arg == "-w"});
    } else if (arg.size() > 1 && arg[0] == '-') {
      usage_error("unknown option `%s'", argv[i]);
    } else if (file) {
      usage_error("more than one FILE given (`%s')", argv[i]);
    } else {
      file = argv[i];
    }
  }

  if (!help) {
    if (file)
      scripts.push_back({file, "", open_script(file)});
    else if (scripts.empty()) {
      scripts.push_back({"stdin", "", stdin});
      // The script's next line is no passphrase: those come from the
      // terminal, or a cryptomount fails without one.
      vesk_password_set_terminal_only(1);
    }
    for (const attachment &d : disks)
      if (vesk_hostdisk_attach(d.name.c_str(), d.image.c_str(), d.writable) != 0)
        setup_failed();
  }
  check_standard_output();
  vesk_xputs = console;
  vesk_gcry_init_all();
  vesk_init_all();
  vesk_script_init();
  vesk_extcmd *cat = vesk_register_extcmd("cat", cmd_cat, 0, "[--raw] FILE",
                                          "Write the bytes of FILE to standard output; gzip, xz and"
                                          " lzop files are decompressed unless --raw is given.",
                                          cat_options);
  vesk_command *echo = vesk_register_command("echo", cmd_echo, "[WORD]...",
                                             "Write the words, separated by blanks, and a newline.");

  int status = 0;
  if (help) {
    fputs(usage, stdout);
    print_commands();
    scripts.clear();
  }
  for (script_source &script : scripts) {
    if (output_errno)
      break;
    if (script.in) {
      status = vesk_executor_run_file(script.origin.c_str(), script.in);
      if (script.in != stdin)
        fclose(script.in);
    } else {
      status = vesk_executor_run_text(script.origin.c_str(), script.text.c_str());
    }
  }
  // A script that went on after an error still failed.
  if (status == 0 && vesk_err_printed_errors > 0)
    status = vesk_err_printed_code;

  vesk_unregister_command(echo);
  vesk_unregister_extcmd(cat);
  vesk_script_fini();
  vesk_fini_all();
  vesk_gcry_fini_all();
  vesk_hostdisk_detach_all();
  return exit_status(finish_output(status));
}
