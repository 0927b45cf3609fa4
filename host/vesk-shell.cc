// vesk-shell: the host tool over the vesk libraries. Attaches disk images
// under names, starts the modules and runs commands: every registered
// command, plus the tool's own cat and echo.
#include <vesk/command.h>
#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/startup.h>
#include <vesk/util.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hostdisk.h"

namespace {

const char usage[] =
    "Usage: vesk-shell [-d NAME=IMAGE]... [-c SCRIPT]... [FILE]\n"
    "Runs commands of the vesk storage stack on disk images.\n"
    "\n"
    "  -d NAME=IMAGE  attach the image file or block device IMAGE as the disk NAME\n"
    "                 (hd0, hd1 ...); the option may be repeated\n"
    "  -c SCRIPT      run the commands in the text SCRIPT; may be repeated, the\n"
    "                 scripts run in order\n"
    "  FILE           run the commands in FILE after the -c scripts\n"
    "  --help         show this text\n"
    "\n"
    "Without -c and FILE the commands are read from standard input. Commands\n"
    "come one per line; words are split at blanks, and single or double quotes\n"
    "keep blanks in a word. Lines that begin with '#' are comments.\n"
    "\n"
    "Commands of the tool itself:\n"
    "  cat FILE       write the bytes of FILE, such as (hd0,msdos1)/etc/motd, to\n"
    "                 standard output\n"
    "  echo [WORD]... write the words, separated by blanks, and a newline\n"
    "\n"
    "Every command the libraries register is offered as well. The exit status\n"
    "is 0 when every command succeeded, 1 otherwise.\n";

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

int cmd_cat(vesk_command *, int argc, char **argv)
{
  if (argc != 1)
    return vesk_error(vesk_err_invalid_arg, "filename expected");
  vesk_file *file = vesk_file_open(argv[0], 0);
  if (!file)
    return vesk_errno;
  std::vector<char> buf(64 * 1024);
  vesk_ssize_t n;
  while ((n = vesk_file_read(file, buf.data(), buf.size())) > 0)
    fwrite(buf.data(), 1, (size_t) n, stdout);
  fflush(stdout);
  int err = n < 0 ? vesk_errno : 0;
  vesk_file_close(file);
  return err;
}

// Splits a line into words: blanks separate, quotes keep them. Returns false
// (with the error set) on an unterminated quote.
bool split_words(const std::string &line, std::vector<std::string> &words)
{
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
      i++;
    if (i >= line.size())
      return true;
    std::string word;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      char c = line[i++];
      if (c == '\'' || c == '"') {
        size_t end = line.find(c, i);
        if (end == std::string::npos) {
          vesk_error(vesk_err_syntax, "unterminated %s quote", c == '"' ? "double" : "single");
          return false;
        }
        word.append(line, i, end - i);
        i = end + 1;
      } else {
        word += c;
      }
    }
    words.push_back(word);
  }
}

// Runs one line; false when it failed (the error is printed).
bool run_line(const std::string &line)
{
  std::vector<std::string> words;
  if (!split_words(line, words)) {
    vesk_print_error();
    return false;
  }
  if (words.empty() || words[0][0] == '#')
    return true;
  vesk_command *cmd = vesk_command_find(words[0].c_str());
  if (!cmd) {
    vesk_error(vesk_err_no_command, "can't find command `%s'", words[0].c_str());
    vesk_print_error();
    return false;
  }
  std::vector<char *> argv;
  for (size_t i = 1; i < words.size(); i++)
    argv.push_back(words[i].data());
  argv.push_back(nullptr);
  vesk_errno = 0;
  int ret = cmd->func(cmd, (int) words.size() - 1, argv.data());
  fflush(stdout);
  if (ret == 0 && vesk_errno == 0)
    return true;
  if (vesk_errno == 0)
    vesk_error(static_cast<vesk_err_code>(ret), "command `%s' failed", words[0].c_str());
  vesk_print_error();
  return false;
}

// Runs every line of a script text; false when any line failed.
bool run_text(const std::string &text)
{
  bool ok = true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    if (!run_line(text.substr(start, end - start)))
      ok = false;
    start = end + 1;
  }
  return ok;
}

bool run_stream(FILE *in)
{
  bool ok = true;
  std::string line;
  int c;
  while ((c = fgetc(in)) != EOF) {
    if (c == '\n') {
      ok = run_line(line) && ok;
      line.clear();
    } else {
      line += (char) c;
    }
  }
  if (!line.empty())
    ok = run_line(line) && ok;
  return ok;
}

[[noreturn]] void usage_error(const char *fmt, const char *arg)
{
  fprintf(stderr, "%s: ", program_name);
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\nTry `%s --help' for more information.\n", program_name);
  exit(2);
}

}  // namespace

int main(int argc, char **argv)
{
  program_name = "vesk-shell";
  std::vector<std::pair<std::string, std::string>> disks;
  std::vector<std::string> scripts;
  const char *file = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help") {
      fputs(usage, stdout);
      return 0;
    }
    if (arg == "-d" || arg == "-c") {
      if (i + 1 >= argc)
        usage_error("option `%s' needs an argument", argv[i]);
      std::string value = argv[++i];
      if (arg == "-c") {
        scripts.push_back(value);
        continue;
      }
      size_t eq = value.find('=');
      if (eq == 0 || eq == std::string::npos || eq + 1 == value.size())
        usage_error("`%s' is not NAME=IMAGE", value.c_str());
      std::string name = value.substr(0, eq);
      if (name.find_first_of(",()/ ") != std::string::npos)
        usage_error("disk name `%s' may not hold ',', '(', ')', '/' or blanks", name.c_str());
      disks.emplace_back(name, value.substr(eq + 1));
    } else if (arg.size() > 1 && arg[0] == '-') {
      usage_error("unknown option `%s'", argv[i]);
    } else if (file) {
      usage_error("more than one FILE given (`%s')", argv[i]);
    } else {
      file = argv[i];
    }
  }

  for (const auto &[name, image] : disks)
    if (vesk_hostdisk_attach(name.c_str(), image.c_str()) != 0) {
      vesk_print_error();
      return 1;
    }
  vesk_init_all();
  vesk_command *cat = vesk_register_command("cat", cmd_cat, "FILE", "Show the contents of FILE.");
  vesk_command *echo = vesk_register_command("echo", cmd_echo, "[WORD]...", "Print the words.");

  bool ok = true;
  for (const std::string &script : scripts)
    ok = run_text(script) && ok;
  if (file) {
    FILE *in = fopen(file, "r");
    if (!in) {
      vesk_error(vesk_err_io_failure, "cannot open `%s': %s", file, strerror(errno));
      vesk_print_error();
      ok = false;
    } else {
      ok = run_stream(in) && ok;
      fclose(in);
    }
  } else if (scripts.empty()) {
    ok = run_stream(stdin) && ok;
  }

  vesk_unregister_command(echo);
  vesk_unregister_command(cat);
  vesk_fini_all();
  vesk_hostdisk_detach_all();
  fflush(stdout);
  return ok ? 0 : 1;
}
