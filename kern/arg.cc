// Option parser of the extended commands.
#include <vesk/arg.h>
#include <vesk/command.h>
#include <vesk/extcmd.h>
#include <vesk/mm.h>
#include <vesk/print.h>
#include <vesk/str.h>

#include <climits>

namespace {

// Searched after the command's own table. The letters 'h' and 'u' reach
// them only when the command's table does not use those letters.
const vesk_arg_desc builtin_options[] = {
  {"help", 0, 0, "Display this help and exit.", nullptr, vesk_argk_none},
  {"usage", 0, 0, "Display the usage of this command and exit.", nullptr, vesk_argk_none},
  {nullptr, 0, 0, nullptr, nullptr, 0},
};
// Built-in rows are recognised by address: record and show_option compare against these two
// pointers, and record must catch them before indexing the state, whose entries follow the
// command's own table only.
const vesk_arg_desc *const help_row = &builtin_options[0];
const vesk_arg_desc *const usage_row = &builtin_options[1];

// Scans rows until the one with a null doc, which ends every table; a null table yields no match.
const vesk_arg_desc *find_letter(const vesk_arg_desc *table, int c)
{
  for (const vesk_arg_desc *opt = table; table && opt->doc; opt++)
    if (opt->short_letter == c)
      return opt;
  return nullptr;
}

// The command's own letter wins, so a command that defines -h or -u hides that built-in letter,
// while --help and --usage stay reachable through find_long unless the command uses those long
// names too.
const vesk_arg_desc *find_short(const vesk_arg_desc *table, int c)
{
  const vesk_arg_desc *opt = find_letter(table, c);
  if (opt)
    return opt;
  if (c == 'h')
    return help_row;
  if (c == 'u')
    return usage_row;
  return nullptr;
}

// The name is not ended at len (it may go on with '=value'), so len bytes are compared and the
// row's name must end right there: for "--verb=1" len is 4, which matches "verb" but not
// "verbose", so abbreviations are not accepted.
const vesk_arg_desc *find_long_in(const vesk_arg_desc *table, const char *name, size_t len)
{
  for (const vesk_arg_desc *opt = table; table && opt->doc; opt++)
    if (opt->long_name && vesk_strncmp(opt->long_name, name, len) == 0
        && opt->long_name[len] == '\0')
      return opt;
  return nullptr;
}

// The command's table is searched first, so a command row named "help" or "usage" takes precedence
// over the built-in one.
const vesk_arg_desc *find_long(const vesk_arg_desc *table, const char *name, size_t len)
{
  const vesk_arg_desc *opt = find_long_in(table, name, len);
  return opt ? opt : find_long_in(builtin_options, name, len);
}

bool takes_value(const vesk_arg_desc *opt)
{
  return opt->kind != vesk_argk_none;
}

// Values of a repeatable option fit in a run of this many slots (values and
// the terminating null); the state block reserves one run per such row.
size_t repeat_slots(int argc)
{
  if (argc < 0)
    argc = 0;
  // Half of argc rounded up, plus one for the null: argc 5 gives 3 + 1 = 4 slots, and argc 0 gives
  // a single slot holding only the null.
  return (size_t) (argc / 2 + argc % 2) + 1;
}

void show_usage(const vesk_extcmd *cmd)
{
  // Prints "Usage:", the command's name and its summary on one line.
  vesk_printf("%s %s %s\n", "Usage:", cmd->cmd->name, cmd->cmd->summary);
}

void show_option(const vesk_arg_desc *table, const vesk_arg_desc *opt)
{
  int letter = opt->short_letter;
  // Built-in rows carry no letter of their own; they show h or u only when the command's table
  // leaves that letter free, matching the fallback in find_short.
  if (opt == help_row && !find_letter(table, 'h'))
    letter = 'h';
  else if (opt == usage_row && !find_letter(table, 'u'))
    letter = 'u';

  // Only printable ASCII letters other than space are shown; rows without one get four spaces so
  // the long names still line up.
  if (letter > ' ' && letter < 127)
    vesk_printf("-%c%c ", letter, opt->long_name ? ',' : ' ');
  else
    vesk_printf("    ");

  // The long part is padded to a 20-column field before the doc text; "--file=PATH" uses 2 + 4 + 1
  // + 4 = 11 columns and gets 9 spaces.
  int pad = 20;
  if (opt->long_name) {
    vesk_printf("--%s", opt->long_name);
    pad -= 2 + (int) vesk_strlen(opt->long_name);
    if (opt->arg_name) {
      vesk_printf("=%s", opt->arg_name);
      pad -= 1 + (int) vesk_strlen(opt->arg_name);
    }
  }
  // A long part of 20 columns or more still gets three spaces before the doc text.
  if (pad <= 0)
    pad = 3;
  while (pad-- > 0)
    vesk_printf(" ");
  vesk_printf("%s\n", opt->doc);
}

// Plain arguments handed to the command, kept null-ended.
class PlainArgs {
 public:
  // Frees the list unless hand_over has already passed it on.
  ~PlainArgs() { vesk_free(list_); }

  bool append(char *word)
  {
    // The new word plus its null need count_ + 2 slots, computed in int before the size_t cast, so
    // count_ must stay below INT_MAX - 1.
    if (count_ >= INT_MAX - 1) {
      vesk_error(vesk_err_range, "overflow is detected");
      return false;
    }
    auto **grown =
        static_cast<char **>(vesk_realloc(list_, (size_t) (count_ + 2) * sizeof(char *)));
    if (!grown) {
      // On failure the old list is released and emptied as well, so the parse that sees false
      // leaves nothing allocated.
      vesk_free(list_);
      list_ = nullptr;
      count_ = 0;
      return false;
    }
    list_ = grown;
    list_[count_++] = word;
    list_[count_] = nullptr;
    return true;
  }

  int count() const { return count_; }

  // Ownership passes to the caller; clearing the fields keeps the destructor from freeing the list
  // that was handed over.
  void hand_over(char ***args, int *count)
  {
    *args = list_;
    *count = count_;
    list_ = nullptr;
    count_ = 0;
  }

 private:
  char **list_ = nullptr;
  int count_ = 0;
};

class Parser {
 public:
  // capacity_ is the run length that vesk_arg_list_alloc reserves minus its terminating slot, so
  // argc must be the same value that was given to the allocation.
  Parser(vesk_extcmd *cmd, int argc, vesk_arg_list *state)
      : cmd_(cmd), table_(cmd->options), capacity_(repeat_slots(argc) - 1), state_(state)
  {
  }

  // Records one occurrence; false ends the parse.
  bool record(const vesk_arg_desc *opt, char *value, const char *word)
  {
    // Help and usage print and end the parse, so vesk_arg_parse returns 0 after them just as after
    // an error; they are caught first because they have no state entry.
    if (opt == help_row) {
      vesk_arg_show_help(cmd_);
      return false;
    }
    if (opt == usage_row) {
      show_usage(cmd_);
      return false;
    }
    // State entries parallel the command's table: the row's offset within the table is its index.
    vesk_arg_list *entry = &state_[opt - table_];
    if (opt->flags & vesk_argf_repeatable) {
      // The run of slots is fixed at allocation; never write past it.
      if ((size_t) entry->set >= capacity_) {
        vesk_error(vesk_err_invalid_arg, "too many occurrences of the argument `%s'", word);
        return false;
      }
      // args points into this row's run in the state block; set counts the values so far and a
      // null follows the last one. With capacity 3, a fourth occurrence is refused before it could
      // overwrite the terminator slot.
      entry->args[entry->set++] = value;
      entry->args[entry->set] = nullptr;
    } else {
      // A single-use option keeps only its last value: a later occurrence overwrites arg.
      entry->set = 1;
      entry->arg = value;
    }
    return true;
  }

  // Checks the value of the option `opt` found in `word` and records it.
  bool finish(const vesk_arg_desc *opt, char *value, const char *word)
  {
    // A row that takes no value, or an optional value that was not given, is recorded with a null
    // value; a value supplied to a row that takes none is an error.
    if (!takes_value(opt) || ((opt->flags & vesk_argf_value_optional) && !value)) {
      if (value) {
        vesk_error(vesk_err_invalid_arg,
                   "a value was assigned to the argument `%s' while it doesn't require an "
                   "argument",
                   word);
        return false;
      }
      return record(opt, nullptr, word);
    }
    if (!value) {
      missing_value(opt);
      return false;
    }
    // An integer value is only checked, not converted: vesk_strtoull must consume it entirely
    // without setting vesk_errno, and the original string is what gets recorded.
    if (opt->kind == vesk_argk_integer) {
      const char *end;
      vesk_strtoull(value, &end, 0);
      if (vesk_errno != vesk_err_success || *end != '\0') {
        vesk_error(vesk_err_invalid_arg, "the argument `%s' requires an integer", word);
        return false;
      }
    }
    return record(opt, value, word);
  }

  void missing_value(const vesk_arg_desc *opt)
  {
    // Names the option by its long form when it has one, otherwise by its letter.
    if (opt->long_name)
      vesk_error(vesk_err_invalid_arg, "missing mandatory option for `%s'", opt->long_name);
    else
      vesk_error(vesk_err_invalid_arg, "missing mandatory option for `-%c'", opt->short_letter);
  }

  vesk_extcmd *cmd_;
  const vesk_arg_desc *table_;
  size_t capacity_;
  vesk_arg_list *state_;
};

}  // namespace

extern "C" {

// Builds one zeroed block: an entry per table row, followed by one run of repeat_slots(argc)
// pointers for each repeatable row; with no table the result is null.
struct vesk_arg_list *vesk_arg_list_alloc(struct vesk_extcmd *cmd, int argc, char **)
{
  if (!cmd->options)
    return nullptr;

  size_t rows = 0, repeatable = 0;
  // Counts rows up to the null-doc terminator, which gets no entry of its own.
  for (const vesk_arg_desc *opt = cmd->options; opt->doc; opt++) {
    rows++;
    if (opt->flags & vesk_argf_repeatable)
      repeatable++;
  }

  size_t run = repeat_slots(argc);
  size_t entries_size, slots, slots_size, total;
  // Each size step is checked, since a large argc times many repeatable rows could wrap size_t.
  if (__builtin_mul_overflow(rows, sizeof(vesk_arg_list), &entries_size)
      || __builtin_mul_overflow(repeatable, run, &slots)
      || __builtin_mul_overflow(slots, sizeof(char *), &slots_size)
      || __builtin_add_overflow(entries_size, slots_size, &total)) {
    vesk_error(vesk_err_range, "overflow is detected");
    return nullptr;
  }
  // Keep the block non-empty so that an empty table still gives a state.
  auto *state = static_cast<vesk_arg_list *>(vesk_zalloc(total ? total : sizeof(vesk_arg_list)));
  if (!state)
    return nullptr;

  // Runs start right after the entries, and zeroing leaves every set at 0 and every run starting
  // with a null. With three rows, the second repeatable, and argc 4, run is 3 and state[1].args
  // points at the three pointers after state[2].
  char **next_run = reinterpret_cast<char **>(reinterpret_cast<char *>(state) + entries_size);
  for (size_t i = 0; i < rows; i++)
    if (cmd->options[i].flags & vesk_argf_repeatable) {
      state[i].args = next_run;
      next_run += run;
    }
  return state;
}

int vesk_arg_parse(struct vesk_extcmd *cmd, int argc, char **argv, struct vesk_arg_list *state,
                   char ***args, int *count)
{
  // argc must equal the value given to vesk_arg_list_alloc for this state, because the parser
  // derives the repeatable capacity from it.
  Parser parser(cmd, argc, state);
  PlainArgs plain;
  const vesk_arg_desc *table = cmd->options;
  const int flags = cmd->cmd->flags;

  *args = nullptr;
  *count = 0;

  for (int i = 0; i < argc; i++) {
    char *word = argv[i];

    // A word is plain when it does not start with '-', when it is a lone "-", or, for commands
    // flagged vesk_cmdf_leading_options, when a plain word came before it, so those commands read
    // options only ahead of the first operand.
    if ((plain.count() > 0 && (flags & vesk_cmdf_leading_options)) || word[0] != '-'
        || word[1] == '\0') {
      if (!plain.append(word))
        return 0;
    } else if (word[1] == '-' && word[2] == '\0') {
      // "--" ends option parsing: every later word is plain, even one starting with '-'.
      for (i++; i < argc; i++)
        if (!plain.append(argv[i]))
          return 0;
      break;
    } else if (word[1] == '-') {
      const char *name = word + 2;
      char *eq = vesk_strchr(name, '=');
      // The name runs up to the first '=' or to the end of the word; the text after '=' becomes
      // the value.
      size_t len = eq ? (size_t) (eq - name) : vesk_strlen(name);
      const vesk_arg_desc *opt = find_long(table, name, len);
      if (!opt) {
        // Commands flagged vesk_cmdf_dash_args pass unknown long words through as plain arguments
        // instead of failing.
        if (flags & vesk_cmdf_dash_args) {
          if (!plain.append(word))
            return 0;
          continue;
        }
        vesk_error(vesk_err_invalid_arg, "unknown argument `%s'", word);
        return 0;
      }
      char *value = nullptr;
      // Without '=', the next word becomes the value only when the row takes one and that word
      // does not start with '-'; "--out -" thus leaves the value unset, which finish reports when
      // the value is mandatory.
      if (eq)
        value = eq + 1;
      else if (takes_value(opt) && i + 1 < argc && argv[i + 1][0] != '-')
        value = argv[++i];
      if (!parser.finish(opt, value, word))
        return 0;
    } else {
      // Under vesk_cmdf_dash_args a cluster is passed on as a plain argument unless every letter
      // is known, so "-5" with no row for '5' reaches the command as an operand.
      if (flags & vesk_cmdf_dash_args) {
        bool all_known = true;
        for (const char *p = word + 1; *p; p++)
          if (!find_short(table, (unsigned char) *p))
            all_known = false;
        if (!all_known) {
          if (!plain.append(word))
            return 0;
          continue;
        }
      }
      const char *p;
      // Every letter but the last is recorded without a value, so a letter with a mandatory value
      // may only stand last: "-vo out" records v, then o takes "out", while "-ofile" is read as
      // five letters.
      for (p = word + 1; p[1]; p++) {
        const vesk_arg_desc *opt = find_short(table, (unsigned char) *p);
        if (!opt) {
          vesk_error(vesk_err_invalid_arg, "unknown argument `-%c'", *p);
          return 0;
        }
        if (takes_value(opt) && !(opt->flags & vesk_argf_value_optional)) {
          parser.missing_value(opt);
          return 0;
        }
        if (!parser.record(opt, nullptr, word))
          return 0;
      }
      const vesk_arg_desc *opt = find_short(table, (unsigned char) *p);
      if (!opt) {
        vesk_error(vesk_err_invalid_arg, "unknown argument `-%c'", *p);
        return 0;
      }
      char *value = nullptr;
      if (takes_value(opt) && i + 1 < argc) {
        const char *next = argv[i + 1];
        // For an optional value, a next word such as "-x" is left for the following round; a
        // mandatory value takes the next word whatever it is, and a lone "-" is always taken.
        bool looks_like_option = next[0] == '-' && next[1] != '\0';
        if (!((opt->flags & vesk_argf_value_optional) && looks_like_option))
          value = argv[++i];
      }
      if (!parser.finish(opt, value, word))
        return 0;
    }

    // Stops on any error that this word's handling left in vesk_errno, even when the calls
    // themselves returned success.
    if (vesk_errno != vesk_err_success)
      return 0;
  }

  // Only a complete parse hands the plain words on; on any early return PlainArgs frees the list
  // and *args stays null. The list holds the argv pointers themselves, not copies.
  plain.hand_over(args, count);
  return 1;
}

void vesk_arg_show_help(struct vesk_extcmd *cmd)
{
  // Lists the command's rows and then both built-in rows, each through show_option.
  show_usage(cmd);
  vesk_printf("%s\n\n", cmd->cmd->description);
  for (const vesk_arg_desc *opt = cmd->options; cmd->options && opt->doc; opt++)
    show_option(cmd->options, opt);
  for (const vesk_arg_desc *opt = builtin_options; opt->doc; opt++)
    show_option(cmd->options, opt);
}

}
