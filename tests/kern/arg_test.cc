/*
 * Tests the extended-command argument parser and help printer without registering any command.
 * Each test wraps an option table in a self-referencing command record, sizes a state array with
 * vesk_arg_list_alloc for the same words it will parse, then calls vesk_arg_parse or
 * vesk_arg_show_help. parse() turns the return value, error, plain arguments and set options into
 * strings so a table of cases can compare them exactly. ConsoleCapture reroutes vesk_xputs into a
 * string so printed help and usage text can be compared too.
 */
#include <gtest/gtest.h>

#include <vesk/arg.h>
#include <vesk/command.h>
#include <vesk/extcmd.h>
#include <vesk/mm.h>
#include <vesk/util.h>

#include <string>
#include <vector>

namespace {

// Everything written through vesk_xputs while a ConsoleCapture is alive accumulates here; tests
// clear it before each output they check.
std::string console;
void capture(const char *t) { console += t; }

// The previous vesk_xputs is saved in the member initializer, before the constructor body replaces
// it, so the destructor restores it even when an assertion leaves the test early.
struct ConsoleCapture {
  void (*saved)(const char *) = vesk_xputs;
  ConsoleCapture()
  {
    console.clear();
    vesk_xputs = capture;
  }
  ~ConsoleCapture() { vesk_xputs = saved; }
};

// An extended command record that is never registered.
struct FakeCommand {
  // cmd.data points at ext and ext.cmd back at cmd, so the record holds pointers into itself: a
  // copied or moved FakeCommand would still point at the original.
  vesk_command cmd{};
  vesk_extcmd ext{};
  FakeCommand(const vesk_arg_desc *table, int flags, const char *summary = "",
              const char *description = "")
  {
    cmd.name = "t";
    cmd.flags = flags | vesk_cmdf_extended;
    cmd.summary = summary;
    cmd.description = description;
    cmd.data = &ext;
    ext.cmd = &cmd;
    ext.options = table;
  }
};

// ok is what vesk_arg_parse returned, err the vesk_errno it left, and msg is filled only when err
// is nonzero.
struct Outcome {
  int ok;
  int err;
  std::string msg;
  std::string plain;  // plain arguments joined by '|'
  std::string opts;   // set options as "letter[=value]" joined by ' '
};

// words is taken by value so argv can hold non-const pointers into its strings; argv ends with a
// nullptr that argc does not count.
Outcome parse(const vesk_arg_desc *table, int flags, std::vector<std::string> words)
{
  FakeCommand fake(table, flags);
  std::vector<char *> argv;
  for (auto &w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = (int) words.size();

  vesk_errno = 0;
  vesk_unique_ptr<vesk_arg_list> state(vesk_arg_list_alloc(&fake.ext, argc, argv.data()));
  EXPECT_NE(state, nullptr);
  // args and count start at values the parser never legitimately returns, so the checks below fail
  // if it leaves either untouched.
  char **args = reinterpret_cast<char **>(&fake);  // must be overwritten
  int count = -1;
  Outcome out{};
  out.ok = vesk_arg_parse(&fake.ext, argc, argv.data(), state.get(), &args, &count);
  out.err = vesk_errno;
  if (out.err)
    out.msg = vesk_errmsg;
  vesk_errno = 0;
  // On success args is null exactly when count is zero, and a non-null list is null-terminated and
  // owned by the caller; on failure both must come back reset.
  if (out.ok) {
    EXPECT_EQ(args == nullptr, count == 0);
    for (int i = 0; i < count; i++)
      out.plain += (i ? "|" : "") + std::string(args[i]);
    if (args) {
      EXPECT_EQ(args[count], nullptr);
    }
    vesk_free(args);
  } else {
    EXPECT_EQ(args, nullptr);
    EXPECT_EQ(count, 0);
  }
  // State entry i belongs to table row i, and the walk stops at the first row with a null doc.
  // Repeatable rows report every collected value from args, other rows the single arg if one was
  // given; for example {"-r", "a", "--rep=b"} gives "r=a,b".
  for (int i = 0; table[i].doc; i++) {
    const vesk_arg_list &e = state.get()[i];
    if (!e.set)
      continue;
    if (!out.opts.empty())
      out.opts += ' ';
    out.opts += (char) table[i].short_letter;
    if (table[i].flags & vesk_argf_repeatable) {
      out.opts += '=';
      for (int k = 0; k < e.set; k++)
        out.opts += (k ? "," : "") + std::string(e.args[k]);
      EXPECT_EQ(e.args[e.set], nullptr);
    } else if (e.arg) {
      out.opts += "=" + std::string(e.arg);
    }
  }
  return out;
}

// One row per value kind and flag; the 'k' row has no long name, so its errors name it as `-k'.
// The final all-null row ends the table.
const vesk_arg_desc table[] = {
    {"long", 'l', 0, "Long.", nullptr, vesk_argk_none},
    {"human-readable", 'h', 0, "Human.", nullptr, vesk_argk_none},
    {"all", 'a', 0, "All.", nullptr, vesk_argk_none},
    {"num", 'n', 0, "Number.", "N", vesk_argk_integer},
    {"str", 's', 0, "Text.", "S", vesk_argk_string},
    {"opt", 'o', vesk_argf_value_optional, "Optional value.", "V", vesk_argk_string},
    {"rep", 'r', vesk_argf_repeatable, "Repeatable.", "R", vesk_argk_string},
    {nullptr, 'k', 0, "Letter only.", nullptr, vesk_argk_string},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

TEST(Arg, ParseTable)
{
  // With L, options count only before the first plain word, so {"a", "-l"} leaves "-l" as a plain
  // argument. With D, unknown dash words become plain arguments while known letters still parse.
  const int L = vesk_cmdf_leading_options, D = vesk_cmdf_dash_args;
  const char *assigned =
      "a value was assigned to the argument `--all=1' while it doesn't require an argument";
  struct {
    int flags;
    std::vector<std::string> words;
    int ok;
    const char *plain, *opts, *msg;
  } cases[] = {
      {0, {"-lh", "x"}, 1, "x", "l h", ""},
      {0, {"-x"}, 0, "", "", "unknown argument `-x'"},
      {0, {"-lx"}, 0, "", "l", "unknown argument `-x'"},
      {0, {"--all"}, 1, "", "a", ""},
      {0, {"--all=1"}, 0, "", "", assigned},
      {0, {"--nosuch"}, 0, "", "", "unknown argument `--nosuch'"},
      {0, {"--al"}, 0, "", "", "unknown argument `--al'"},
      {0, {"--", "-l", "--all"}, 1, "-l|--all", "", ""},
      {0, {"-", "x"}, 1, "-|x", "", ""},
      {0, {}, 1, "", "", ""},
      // Integer values.
      {0, {"--num", "12x"}, 0, "", "", "the argument `--num' requires an integer"},
      {0, {"--num=12x"}, 0, "", "", "the argument `--num=12x' requires an integer"},
      {0, {"-n", ""}, 0, "", "", "the argument `-n' requires an integer"},
      {0, {"--num", "0x10"}, 1, "", "n=0x10", ""},
      {0, {"-ln", "7", "y"}, 1, "y", "l n=7", ""},
      // Missing values.
      {0, {"-nl", "7"}, 0, "", "", "missing mandatory option for `num'"},
      {0, {"--num"}, 0, "", "", "missing mandatory option for `num'"},
      {0, {"-n"}, 0, "", "", "missing mandatory option for `num'"},
      {0, {"--str", "-v"}, 0, "", "", "missing mandatory option for `str'"},
      {0, {"-k"}, 0, "", "", "missing mandatory option for `-k'"},
      // A short option takes the next word even when it begins with '-'.
      {0, {"-s", "-v"}, 1, "", "s=-v", ""},
      {0, {"--str=a", "--str", "b"}, 1, "", "s=b", ""},
      {0, {"--str="}, 1, "", "s=", ""},
      // Optional values.
      {0, {"--opt"}, 1, "", "o", ""},
      {0, {"--opt=v"}, 1, "", "o=v", ""},
      {0, {"--opt", "v"}, 1, "", "o=v", ""},
      {0, {"-o", "-l"}, 1, "", "l o", ""},
      {0, {"-o", "-"}, 1, "", "o=-", ""},
      {0, {"-ol"}, 1, "", "l o", ""},
      // Flags of the command.
      {L, {"a", "-l"}, 1, "a|-l", "", ""},
      {0, {"a", "-l"}, 1, "a", "l", ""},
      {L, {"-l", "a", "--all"}, 1, "a|--all", "l", ""},
      {D, {"-q", "--quiet", "-l"}, 1, "-q|--quiet", "l", ""},
      {D, {"-lq"}, 1, "-lq", "", ""},
      // Repeatable values: room for (argc + 1) / 2 of them.
      {0, {"-r", "a", "--rep=b"}, 1, "", "r=a,b", ""},
      {0, {"--rep=a", "--rep=b", "x"}, 1, "x", "r=a,b", ""},
      {0, {"--rep=a", "--rep=b", "--rep=c"}, 0, "", "r=a,b",
       "too many occurrences of the argument `--rep=c'"},
  };
  // Each case's words are joined as "[w]" so a failing expectation shows the exact input, empty
  // words included.
  for (auto &c : cases) {
    std::string what;
    for (auto &w : c.words)
      what += "[" + w + "]";
    Outcome out = parse(table, c.flags, c.words);
    EXPECT_EQ(out.ok, c.ok) << what;
    EXPECT_EQ(out.err, c.ok ? 0 : vesk_err_invalid_arg) << what;
    EXPECT_EQ(out.msg, c.msg) << what;
    EXPECT_EQ(out.plain, c.plain) << what;
    EXPECT_EQ(out.opts, c.opts) << what;
  }
}

// Rows chosen for the help layout: names that reach or pass the description column get three
// spaces before the text, letters that are not printable get no short form, and a row with no long
// name prints only its letter.
const vesk_arg_desc help_table[] = {
    {"long", 'l', 0, "Use a long listing format.", nullptr, vesk_argk_none},
    {"human-readable", 'h', 0, "Print sizes in a human readable format.", nullptr, 0},
    {"size", 's', 0, "Set the size.", "BYTES", vesk_argk_integer},
    {nullptr, 'q', 0, "Be quiet.", nullptr, 0},
    {"very-long-option-name", 0, 0, "Too long.", nullptr, 0},
    {"abcdefghijklmnopqr", 0, 0, "Exactly at the column.", nullptr, 0},
    {"tab", '\t', 0, "Not printable.", nullptr, 0},
    {"blank", ' ', 0, "A blank.", "B", vesk_argk_string},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

TEST(Arg, HelpAndUsageText)
{
  FakeCommand fake(help_table, 0, "[OPTIONS] FILE", "Show things.");
  ConsoleCapture cap;
  vesk_arg_show_help(&fake.ext);
  EXPECT_EQ(console,
            "Usage: t [OPTIONS] FILE\n"
            "Show things.\n"
            "\n"
            "-l, --long              Use a long listing format.\n"
            "-h, --human-readable    Print sizes in a human readable format.\n"
            "-s, --size=BYTES        Set the size.\n"
            "-q                      Be quiet.\n"
            "    --very-long-option-name   Too long.\n"
            "    --abcdefghijklmnopqr   Exactly at the column.\n"
            "    --tab               Not printable.\n"
            "    --blank=B           A blank.\n"
            "    --help              Display this help and exit.\n"
            "-u, --usage             Display the usage of this command and exit.\n");

  // Through the parser: -h is the table's own letter, -u reaches "usage".
  char h[] = "-h", u[] = "-u", help[] = "--help";
  char *words[] = {h, u, help};
  vesk_unique_ptr<vesk_arg_list> state(vesk_arg_list_alloc(&fake.ext, 3, words));
  char **args;
  int count;
  console.clear();
  vesk_errno = 0;
  // Only the first two words are parsed: "-h" sets the table's own row 1, and "-u" prints just the
  // usage line; the call returns 0 while leaving vesk_errno at 0.
  EXPECT_EQ(vesk_arg_parse(&fake.ext, 2, words, state.get(), &args, &count), 0);
  EXPECT_EQ(vesk_errno, 0);
  EXPECT_EQ(state.get()[1].set, 1);
  EXPECT_EQ(console, "Usage: t [OPTIONS] FILE\n");

  console.clear();
  // The same state, sized for all three words, is reused to parse "--help" alone.
  EXPECT_EQ(vesk_arg_parse(&fake.ext, 1, words + 2, state.get(), &args, &count), 0);
  EXPECT_EQ(vesk_errno, 0);
  // 38 is the length of the usage line (24), the description line (13) and the blank line (1).
  EXPECT_EQ(console.substr(0, 38), "Usage: t [OPTIONS] FILE\nShow things.\n\n");
  EXPECT_NE(console.find("\n-u, --usage"), std::string::npos);

  // A table without 'h' lends the letter to the built-in help row.
  const vesk_arg_desc plain_table[] = {{"x", 'x', 0, "X.", nullptr, 0}, {}};
  FakeCommand bare(plain_table, 0, "", "D.");
  console.clear();
  vesk_arg_show_help(&bare.ext);
  // An empty summary still leaves the space after the command name.
  EXPECT_EQ(console,
            "Usage: t \n"
            "D.\n"
            "\n"
            "-x, --x                 X.\n"
            "-h, --help              Display this help and exit.\n"
            "-u, --usage             Display the usage of this command and exit.\n");
}

TEST(Arg, StateLayout)
{
  FakeCommand none(nullptr, 0);
  vesk_errno = 0;
  // A command without an option table gets no state, and that is not reported as an error.
  EXPECT_EQ(vesk_arg_list_alloc(&none.ext, 4, nullptr), nullptr);
  EXPECT_EQ(vesk_errno, 0);

  // Two repeatable rows each get their own run; every letter of a long group
  // counts, and the runs never overlap the entries or each other.
  const vesk_arg_desc reps[] = {
      {"a", 'a', vesk_argf_repeatable, "A.", nullptr, 0},
      {"b", 'b', 0, "B.", nullptr, 0},
      {"c", 'c', vesk_argf_repeatable, "C.", "C", vesk_argk_string},
      {},
  };
  FakeCommand fake(reps, 0);
  std::string w0 = "-aab", w1 = "--c=1", w2 = "--c=2", w3 = "x";
  char *argv[] = {w0.data(), w1.data(), w2.data(), w3.data()};
  vesk_unique_ptr<vesk_arg_list> state(vesk_arg_list_alloc(&fake.ext, 4, argv));
  ASSERT_NE(state, nullptr);
  vesk_arg_list *s = state.get();
  // The runs for repeatable values begin after the three row entries, and the 'a' run has at least
  // three slots, enough for the two occurrences in "-aab" plus a terminator.
  EXPECT_GE((char *) s[0].args, (char *) (s + 3));
  EXPECT_GE(s[2].args, s[0].args + 3);
  char **args;
  int count;
  ASSERT_EQ(vesk_arg_parse(&fake.ext, 4, argv, s, &args, &count), 1);
  EXPECT_EQ(s[0].set, 2);
  // 'a' takes no value, so each occurrence is counted in set while its recorded value stays null.
  EXPECT_EQ(s[0].args[0], nullptr);
  EXPECT_EQ(s[0].args[2], nullptr);
  EXPECT_EQ(s[1].set, 1);
  EXPECT_EQ(s[2].set, 2);
  EXPECT_STREQ(s[2].args[0], "1");
  EXPECT_STREQ(s[2].args[1], "2");
  EXPECT_EQ(s[2].args[2], nullptr);
  EXPECT_EQ(count, 1);
  vesk_free(args);
}

}  // namespace
