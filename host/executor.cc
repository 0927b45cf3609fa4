// Script executor of the host programs: walks the syntax trees that the
// script front end builds. Command lines are expanded piece by piece
// (variables, quoting, escapes) into argument vectors and run as registered
// commands or script functions; lists, if, while/until and for follow the
// tree; break, continue, shift, setparams and return steer them.
#include "executor.h"

#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/extcmd.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/script.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// Positional parameters and running loops of the top level or of one
// function call.
struct Scope {
  vesk_script_argv params{0, nullptr, nullptr};
  unsigned loops = 0;
};

// Function calls nest no deeper than this: a script that recurses without
// end gets an error instead of exhausting the host program's stack.
constexpr int max_call_depth = 256;

Scope top_scope;
Scope *scope = &top_scope;
int call_depth;
unsigned pending_breaks;  // loops still to leave after break/continue
bool breaks_continue;     // the innermost loop left goes on with its next round
bool returning;           // return: unwind to the end of the function body
bool stopping;            // vesk_executor_stop: unwind out of every script
int stop_status;          // what the scripts end with then
unsigned running;         // vesk_executor_run_* calls under way
int last_status;          // $?

int run(vesk_script_cmd *cmd)
{
  return cmd ? cmd->exec(cmd) : 0;
}

// Prints the errors left pending, after what the commands wrote to standard
// output so far: both streams may go to one file or pipe.
void report_pending()
{
  if (vesk_errno == vesk_err_success)
    return;
  vesk_refresh();
  vesk_print_error();
}

// A condition's failure is its answer, not an error to report.
void discard_error()
{
  vesk_errno = vesk_err_success;
}

bool is_name_start(char c)
{
  return vesk_isalpha((unsigned char) c) || c == '_';
}

bool is_name_char(char c)
{
  return is_name_start(c) || vesk_isdigit((unsigned char) c);
}

// Plain text keeps its escapes: a backslash stands for the character after it.
int append_unescaped(vesk_script_argv *argv, const char *text)
{
  size_t len = vesk_strlen(text);
  char *plain = static_cast<char *>(vesk_malloc(len + 1));
  if (!plain)
    return 1;
  size_t n = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] == '\\' && i + 1 < len)
      i++;
    plain[n++] = text[i];
  }
  plain[n] = '\0';
  // The empty text pieces at quote boundaries must not make a word exist.
  int failed = n ? vesk_script_argv_append(argv, plain, n) : 0;
  vesk_free(plain);
  return failed;
}

// Adds the parameters as words: each its own word when quoted ("$@"),
// joined by blanks into the current word ("$*"), or split at blanks when
// not quoted.
int append_params(vesk_script_argv *argv, bool quoted, bool separate)
{
  const vesk_script_argv &params = scope->params;
  int errors = 0;
  for (unsigned i = 0; i < params.argc && !errors; i++) {
    const char *value = params.args[i] ? params.args[i] : "";
    if (!quoted) {
      if (i > 0)
        errors += vesk_script_argv_next(argv);
      errors += vesk_script_argv_split_append(argv, value);
    } else if (separate) {
      if (i > 0)
        errors += vesk_script_argv_next(argv);
      errors += vesk_script_argv_append(argv, value, vesk_strlen(value));
    } else {
      if (i > 0)
        errors += vesk_script_argv_append(argv, " ", 1);
      errors += vesk_script_argv_append(argv, value, vesk_strlen(value));
    }
  }
  return errors;
}

int append_variable(vesk_script_argv *argv, const char *name, bool quoted)
{
  char number[24];
  const char *value = nullptr;
  if (vesk_strcmp(name, "?") == 0) {
    vesk_snprintf(number, sizeof number, "%d", last_status);
    value = number;
  } else if (vesk_strcmp(name, "#") == 0) {
    vesk_snprintf(number, sizeof number, "%u", scope->params.argc);
    value = number;
  } else if (vesk_strcmp(name, "@") == 0 || vesk_strcmp(name, "*") == 0) {
    return append_params(argv, quoted, name[0] == '@');
  } else if (vesk_isdigit((unsigned char) name[0])) {
    const char *end;
    unsigned long n = vesk_strtoul(name, &end, 10);
    if (*end == '\0' && n >= 1 && n <= scope->params.argc)
      value = scope->params.args[n - 1];
  } else {
    value = vesk_env_get(name);
  }
  if (!value)
    return 0;
  if (quoted)
    return vesk_script_argv_append(argv, value, vesk_strlen(value));
  return vesk_script_argv_split_append(argv, value);
}

// Expands a word list into an argument vector; a word that expands to
// nothing (an unquoted empty variable) leaves no argument.
int expand(vesk_script_arglist *words, vesk_script_argv *argv)
{
  for (vesk_script_arglist *word = words; word; word = word->next) {
    if (vesk_script_argv_next(argv) != 0)
      return 1;
    for (vesk_script_arg *piece = word->piece; piece; piece = piece->next) {
      int failed = 0;
      switch (piece->kind) {
      case piece_variable:
        failed = append_variable(argv, piece->text, false);
        break;
      case piece_quoted_variable:
        failed = append_variable(argv, piece->text, true);
        break;
      case piece_text:
        failed = append_unescaped(argv, piece->text);
        break;
      case piece_block:
        argv->script = piece->block_script;
        failed = vesk_script_argv_append(argv, piece->text, vesk_strlen(piece->text));
        break;
      default:
        failed = vesk_script_argv_append(argv, piece->text, vesk_strlen(piece->text));
        break;
      }
      if (failed)
        return 1;
    }
  }
  if (argv->argc > 0 && !argv->args[argv->argc - 1])
    argv->argc--;
  return 0;
}

int expansion_error()
{
  return vesk_errno ? vesk_errno : vesk_error(vesk_err_nomem, "out of memory");
}

// NAME=VALUE alone on a line sets a variable.
bool is_assignment(vesk_script_arglist *words)
{
  if (!words || words->next || words->piece->kind != piece_text)
    return false;
  const char *text = words->piece->text;
  if (!is_name_start(text[0]))
    return false;
  const char *p = text + 1;
  while (is_name_char(*p))
    p++;
  return *p == '=';
}

int call_function(vesk_script_function *func, int argc, char **args)
{
  if (call_depth >= max_call_depth)
    return vesk_error(vesk_err_range, "function calls nested deeper than %d", max_call_depth);
  Scope inner;
  if (vesk_script_argv_make(&inner.params, argc, args) != 0)
    return expansion_error();

  Scope *outer = scope;
  scope = &inner;
  call_depth++;
  func->executing++;
  // A call may redefine other functions; this one's body stays while it runs.
  int result = vesk_script_execute(func->script);
  func->executing--;
  call_depth--;
  scope = outer;
  returning = false;
  pending_breaks = 0;
  vesk_script_argv_free(&inner.params);
  return result;
}

int run_command(int argc, char **args, vesk_script *block)
{
  vesk_command *command = vesk_command_find(args[0]);
  if (command) {
    if (command->flags & vesk_cmdf_extended)
      return vesk_extcmd_dispatcher(command, argc - 1, args + 1, block);
    return command->func(command, argc - 1, args + 1);
  }
  vesk_script_function *func = vesk_script_function_find(args[0]);
  if (!func) {
    // Said at once: a condition would take the missing command's failure
    // for its answer and drop the error unseen.
    int err = vesk_errno;
    report_pending();
    return err;
  }
  return call_function(func, argc - 1, args + 1);
}

enum class Flow { go_on, next_round, leave };

// What a loop does after its condition or body ran.
Flow loop_flow()
{
  if (returning || stopping)
    return Flow::leave;
  if (pending_breaks == 0)
    return Flow::go_on;
  pending_breaks--;
  if (pending_breaks == 0 && breaks_continue)
    return Flow::next_round;
  return Flow::leave;
}

// The number argument of break, continue, shift and return.
bool parse_count(int argc, char **argv, unsigned long *count)
{
  if (argc < 1)
    return true;
  const char *end = nullptr;
  int saved = vesk_errno;
  vesk_errno = vesk_err_success;
  *count = vesk_strtoul(argv[0], &end, 10);
  bool ok = vesk_errno == vesk_err_success && end != argv[0] && *end == '\0';
  if (ok)
    vesk_errno = saved;
  return ok;
}

// One logical line after another from a text or a stream. A named source
// counts its lines and points the messages at the line being read.
struct LineSource {
  const char *text = nullptr;
  FILE *in = nullptr;
  const char *name = nullptr;
  unsigned line = 0;
  int read_error = 0;  // errno of a stream that could not be read to its end
  std::string where;

  // Someone types the lines: after a line that does not parse, the next
  // one is theirs to mend it. A script (a text, a file, a pipe) stops
  // there instead: what follows was written to run after that line, and a
  // typo in an `if` would otherwise run both of its branches.
  bool interactive() const { return in && isatty(fileno(in)); }

  char *next()
  {
    char *copy = read();
    if (copy)
      point_at(++line);
    return copy;
  }

  // Messages from now on name line n of the source.
  void point_at(unsigned n)
  {
    if (!name)
      return;
    where = std::string(name) + ":" + std::to_string(n);
    vesk_util_message_origin = where.c_str();
  }

 private:
  char *read()
  {
    if (in) {
      char *line = nullptr;
      size_t cap = 0;
      errno = 0;
      ssize_t n = getline(&line, &cap, in);
      if (n < 0 && ferror(in))
        read_error = errno ? errno : EIO;
      char *copy = n >= 0 ? vesk_strndup(line, (size_t) n) : nullptr;
      free(line);
      return copy;
    }
    if (!text || !*text)
      return nullptr;
    const char *end = vesk_strchr(text, '\n');
    size_t len = end ? (size_t) (end - text) + 1 : vesk_strlen(text);
    char *line = vesk_strndup(text, len);
    text += len;
    return line;
  }
};

int read_continuation(char **line, int, void *data)
{
  *line = static_cast<LineSource *>(data)->next();
  return 0;
}

int run_lines(LineSource &source)
{
  const char *outer_origin = vesk_util_message_origin;
  running++;
  char *line;
  while (!stopping && (line = source.next())) {
    // A parse error names the line it was found on (continuation lines
    // move on); what runs names the line where the statement began.
    unsigned first = source.line;
    vesk_script *script = vesk_script_parse(line, read_continuation, &source);
    vesk_free(line);
    bool parsed = script != nullptr;
    if (!parsed) {
      // The parser has printed what was wrong.
      last_status = vesk_errno ? vesk_errno : vesk_err_syntax;
    } else {
      source.point_at(first);
      vesk_script_execute(script);
      vesk_script_unref(script);
    }
    pending_breaks = 0;
    returning = false;
    report_pending();
    if (!parsed && !source.interactive())
      break;
  }
  running--;
  if (stopping) {
    last_status = stop_status;
    if (running == 0)
      stopping = false;
  } else if (source.read_error) {
    last_status = source.name ? vesk_error(vesk_err_io_failure, "cannot read `%s': %s",
                                           source.name, strerror(source.read_error))
                              : vesk_error(vesk_err_io_failure, "cannot read the script: %s",
                                           strerror(source.read_error));
    report_pending();
  }
  vesk_util_message_origin = outer_origin;
  return last_status;
}

}  // namespace

int vesk_executor_run_text(const char *origin, const char *text)
{
  LineSource source;
  source.text = text;
  source.name = origin;
  return run_lines(source);
}

int vesk_executor_run_file(const char *origin, FILE *in)
{
  LineSource source;
  source.in = in;
  source.name = origin;
  return run_lines(source);
}

int vesk_executor_status()
{
  return last_status;
}

void vesk_executor_stop(int status)
{
  if (running == 0)
    return;
  stopping = true;
  stop_status = status;
}

extern "C" {

int vesk_script_execute_cmdline(struct vesk_script_cmd *cmd)
{
  auto *line = reinterpret_cast<vesk_script_cmdline *>(cmd);
  if (stopping)
    return last_status = stop_status;
  vesk_script_argv argv{0, nullptr, nullptr};
  int result;
  if (expand(line->words, &argv) != 0) {
    result = expansion_error();
  } else if (argv.argc == 0) {
    result = 0;
  } else if (argv.argc == 1 && is_assignment(line->words)) {
    char *eq = vesk_strchr(argv.args[0], '=');
    *eq = '\0';
    result = vesk_env_set(argv.args[0], eq + 1);
  } else {
    int printed = vesk_err_printed_errors;
    result = run_command((int) argv.argc, argv.args, argv.script);
    // A command may succeed and still leave an error behind (ls on a disk
    // without a file system does), or print errors itself and return 0
    // (cryptomount -a for each volume it could not unlock): that error is
    // its status, so that $?, conditions and the exit status tell the truth.
    if (result == 0 && vesk_errno != vesk_err_success)
      result = vesk_errno;
    if (result == 0 && vesk_err_printed_errors != printed)
      result = vesk_err_printed_code;
    // What the command wrote is out before the next one runs: a reader
    // sees it as it comes, and a write that fails fails here.
    vesk_refresh();
    if (stopping)
      result = stop_status;
  }
  vesk_script_argv_free(&argv);
  last_status = result;
  return result;
}

int vesk_script_execute_cmdlist(struct vesk_script_cmd *cmd)
{
  int result = 0;
  for (vesk_script_cmd *c = cmd->next; c; c = c->next) {
    // Report the error the previous command left before the next one runs;
    // the last command's error stays for the caller.
    report_pending();
    result = c->exec(c);
    if (pending_breaks > 0 || returning || stopping)
      break;
  }
  return result;
}

int vesk_script_execute_cmdif(struct vesk_script_cmd *cmd)
{
  auto *node = reinterpret_cast<vesk_script_cmdif *>(cmd);
  int condition = run(node->condition);
  if (pending_breaks > 0 || returning || stopping)
    return condition;
  discard_error();
  int result = 0;
  if (condition == 0)
    result = run(node->then_list);
  else if (node->else_part)
    result = run(node->else_part);
  last_status = result;
  return result;
}

int vesk_script_execute_cmdwhile(struct vesk_script_cmd *cmd)
{
  auto *node = reinterpret_cast<vesk_script_cmdwhile *>(cmd);
  int result = 0;
  scope->loops++;
  for (;;) {
    int condition = run(node->condition);
    Flow flow = loop_flow();
    if (flow == Flow::leave)
      break;
    if (flow == Flow::next_round)
      continue;
    discard_error();
    if (node->until ? condition == 0 : condition != 0)
      break;
    result = run(node->body);
    if (loop_flow() == Flow::leave)
      break;
  }
  scope->loops--;
  last_status = result;
  return result;
}

int vesk_script_execute_cmdfor(struct vesk_script_cmd *cmd)
{
  auto *node = reinterpret_cast<vesk_script_cmdfor *>(cmd);
  vesk_script_argv values{0, nullptr, nullptr};
  if (expand(node->words, &values) != 0) {
    vesk_script_argv_free(&values);
    return last_status = expansion_error();
  }
  int result = 0;
  scope->loops++;
  for (unsigned i = 0; i < values.argc; i++) {
    result = vesk_env_set(node->variable->text, values.args[i] ? values.args[i] : "");
    if (result != 0)
      break;
    result = run(node->body);
    if (loop_flow() == Flow::leave)
      break;
  }
  scope->loops--;
  vesk_script_argv_free(&values);
  last_status = result;
  return result;
}

int vesk_script_break(struct vesk_command *cmd, int argc, char **argv)
{
  unsigned long count = 1;
  if (argc > 1 || !parse_count(argc, argv, &count) || count == 0)
    return vesk_error(vesk_err_invalid_arg, "invalid loop count");
  pending_breaks = count < scope->loops ? (unsigned) count : scope->loops;
  breaks_continue = vesk_strcmp(cmd->name, "continue") == 0;
  return 0;
}

int vesk_script_shift(struct vesk_command *, int argc, char **argv)
{
  unsigned long count = 1;
  if (argc > 1 || !parse_count(argc, argv, &count))
    return vesk_error(vesk_err_invalid_arg, "invalid shift count");
  vesk_script_argv &params = scope->params;
  if (count == 0)
    return 0;
  if (count > params.argc)
    return vesk_error(vesk_err_invalid_arg, "can't shift %lu of %u parameters", count,
                      params.argc);
  for (unsigned long i = 0; i < count; i++)
    vesk_free(params.args[i]);
  vesk_memmove(params.args, params.args + count, (params.argc - count + 1) * sizeof(char *));
  params.argc -= (unsigned) count;
  return 0;
}

int vesk_script_setparams(struct vesk_command *, int argc, char **argv)
{
  vesk_script_argv params;
  if (vesk_script_argv_make(&params, argc, argv) != 0)
    return expansion_error();
  vesk_script_argv_free(&scope->params);
  scope->params = params;
  return 0;
}

int vesk_script_return(struct vesk_command *, int argc, char **argv)
{
  if (call_depth == 0)
    return vesk_error(vesk_err_invalid_arg, "not in function body");
  unsigned long value = (unsigned long) last_status;
  if (argc > 1 || !parse_count(argc, argv, &value) || value > INT_MAX)
    return vesk_error(vesk_err_invalid_arg, "invalid return value");
  returning = true;
  return (int) value;
}

}
