// The host executor running parsed scripts, and the line entry of the
// script front end.
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/env.h>
#include <vesk/err.h>
#include <vesk/extcmd.h>
#include <vesk/script.h>
#include <vesk/str.h>

#include <executor.h>

#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

namespace {

// Lines that rec (and blk through it) append, one per call; SetUp and run clear it, so each case
// sees only its own output.
std::vector<std::string> records;

// rec ARGS: records its arguments as "[a][b]".
int rec(vesk_command *, int argc, char **argv)
{
  // Each argument is wrapped in brackets, so an empty word shows as "[]" and can be told from a
  // missing one: "rec $unset \"\" x" gives "[][x]".
  std::string line;
  for (int i = 0; i < argc; i++)
    line += "[" + std::string(argv[i]) + "]";
  records.push_back(line);
  return 0;
}

// status N: returns N without an error message.
int status(vesk_command *, int argc, char **argv)
{
  // atoi yields 0 for text that is not a number. No error is set, so the value shows only in $?
  // and in conditions.
  return argc > 0 ? atoi(argv[0]) : 0;
}

// eq A B: 0 when equal, 1 otherwise.
int eq(vesk_command *, int argc, char **argv)
{
  // Any argument count other than two counts as unequal.
  return argc == 2 && strcmp(argv[0], argv[1]) == 0 ? 0 : 1;
}

int fail(vesk_command *, int, char **)
{
  // vesk_error sets vesk_errno and the message and returns the code, so the executor prints
  // "error: failed." and the status becomes vesk_err_invalid_arg.
  return vesk_error(vesk_err_invalid_arg, "failed");
}

// pend: succeeds but leaves an error behind, as ls does on a disk without
// a file system.
int pend(vesk_command *, int, char **)
{
  vesk_error(vesk_err_no_fs, "unknown filesystem");
  return 0;
}

// stop N: ends the scripts with status N.
int stop(vesk_command *, int argc, char **argv)
{
  // Returns 0 itself. The cases expect the status given here to end the script and every loop and
  // function around the call.
  vesk_executor_stop(argc > 0 ? atoi(argv[0]) : 0);
  return 0;
}

// blk ARGS: records its arguments, then runs the block it was given.
int blk(vesk_extcmd_invocation *ctxt, int argc, char **argv)
{
  // The recorded line comes from rec, so "blk x { rec in; }" records "[x][ rec in; ]": the block's
  // text arrives as the last argument. Without a block the command succeeds without running
  // anything.
  rec(nullptr, argc, argv);
  return ctxt->script ? vesk_script_execute(ctxt->script) : 0;
}

class Executor : public testing::Test {
protected:
  std::vector<vesk_command *> commands;
  vesk_extcmd *block_command = nullptr;

  void SetUp() override
  {
    // Script support comes up before the test commands are registered. TearDown takes things down
    // in reverse order.
    vesk_script_init();
    commands.push_back(vesk_register_command("rec", rec, nullptr, nullptr));
    commands.push_back(vesk_register_command("status", status, nullptr, nullptr));
    commands.push_back(vesk_register_command("eq", eq, nullptr, nullptr));
    commands.push_back(vesk_register_command("fail", fail, nullptr, nullptr));
    commands.push_back(vesk_register_command("pend", pend, nullptr, nullptr));
    commands.push_back(vesk_register_command("stop", stop, nullptr, nullptr));
    block_command = vesk_register_extcmd("blk", blk, 0, nullptr, nullptr, nullptr);
    records.clear();
  }

  void TearDown() override
  {
    for (vesk_command *c : commands)
      vesk_unregister_command(c);
    vesk_unregister_extcmd(block_command);
    vesk_script_fini();
    // Functions defined by a case stay on the list after a run, so they are removed here to keep
    // tests apart. The loop ends only if each removal takes the head off the list.
    while (vesk_script_function_list)
      vesk_script_function_remove(vesk_script_function_list->name);
    vesk_errno = 0;
  }

  // One run's output: the recorded lines joined by spaces, everything printed to stderr, and the
  // status returned.
  struct Run {
    std::string records;
    std::string errors;
    int status;
  };

  Run run(const char *text)
  {
    records.clear();
    // The executor prints its errors to stderr, and the cases compare that text exactly.
    testing::internal::CaptureStderr();
    int st = vesk_executor_run_text(nullptr, text);
    Run r{"", testing::internal::GetCapturedStderr(), st};
    // The records "[a]" and "[b]" become "[a] [b]". With no records the string stays empty.
    for (const auto &line : records)
      r.records += (r.records.empty() ? "" : " ") + line;
    return r;
  }
};

TEST_F(Executor, Scripts)
{
  // One script per row, with its expected records, stderr text and status.
  struct Case {
    const char *what;
    const char *text;
    const char *records;
    const char *errors;
    int status;
  } cases[] = {
      {"quoting and escapes", "x=hello; rec $x \"$x\" '$x' \"a b\" a\\ b a\\\\b ${x}s\n",
       "[hello][hello][$x][a b][a b][a\\b][hellos]", "", 0},
      {"unquoted values split, quoted ones do not", "v=\" 1  2 \"; rec $v \"$v\" a$v\n",
       "[1][2][ 1  2 ][a1][2]", "", 0},
      {"empty unquoted variable leaves no word", "rec $unset \"\" x\n", "[][x]", "", 0},
      {"translated string", "n=3; rec $\"n=$n\"\n", "[n=$n]", "", 0},
      {"status of the last command", "status 3; rec $?; rec $?\n", "[3] [0]", "", 0},
      {"if elif else", "if status 1; then rec a; elif status 0; then rec b; else rec c; fi\n",
       "[b]", "", 0},
      {"if without a taken branch", "if status 4; then rec a; fi; rec $?\n", "[0]", "", 0},
      {"for over words", "for i in 1 \"2 3\" $unset; do rec \"$i\"; done\n", "[1] [2 3]", "", 0},
      {"while and until", "n=a; while eq $n a; do rec $n; n=b; done; until eq $n a; do rec $n; n=a; done\n",
       "[a] [b]", "", 0},
      {"continue and break",
       "for i in 1 2 3 4; do if eq $i 2; then continue; fi; if eq $i 4; then break; fi; rec $i; "
       "done\n",
       "[1] [3]", "", 0},
      {"break 2", "for a in x y; do for b in 1 2; do if eq $b 2; then break 2; fi; rec $a$b; done; done; rec end\n",
       "[x1] [end]", "", 0},
      {"continue 2", "for a in x y; do for b in 1 2; do if eq $b 2; then continue 2; fi; rec $a$b; done; rec no; done\n",
       "[x1] [y1]", "", 0},
      {"break outside a loop", "break; rec ok\n", "[ok]", "", 0},
      {"function parameters, shift and return",
       "function f { rec $# $1 \"$@\" $*; shift; rec $1; return 5; rec no; }\nf \"a b\" c; rec $?\n",
       "[2][a][b][a b][c][a][b][c] [c] [5]", "", 0},
      {"functions keep their own parameters",
       "setparams x y\nfunction g { rec $1; }\ng in; rec $1 $#\n", "[in] [x][2]", "", 0},
      {"break does not leave the caller's loop",
       "function h { break; rec h; }\nfor i in 1 2; do h; rec $i; done\n", "[h] [1] [h] [2]", "", 0},
      {"return inside a loop of a function",
       "function k { for i in 1 2; do return 7; done; rec no; }\nk; rec $?\n", "[7]", "", 0},
      {"block argument of an extended command", "blk x { rec in; }\n", "[x][ rec in; ] [in]", "",
       0},
      {"lines joined through the reader", "if eq a a; then\nrec yes\nfi\nrec \"a\nb\"\n",
       "[yes] [a\nb]", "", 0},
      {"unknown command", "nosuch a; rec after\n", "[after]",
       "error: can't find command `nosuch'.\n", 0},
      {"failing last command", "fail\n", "", "error: failed.\n", vesk_err_invalid_arg},
      {"errors of a list reported in order", "fail; rec x; fail\n", "[x]",
       "error: failed.\nerror: failed.\n", vesk_err_invalid_arg},
      {"condition failure is no error", "if fail; then rec no; else rec yes; fi\n", "[yes]", "",
       0},
      {"an error left pending is the command's status", "pend; rec $?\n", "[8]",
       "error: unknown filesystem.\n", 0},
      {"and a condition's answer", "if pend; then rec no; else rec yes; fi\n", "[yes]", "", 0},
      {"and the status of the last command", "pend\n", "", "error: unknown filesystem.\n",
       vesk_err_no_fs},
      {"syntax error runs nothing", "rec a &&\n", "",
       "error: syntax error.\nerror: Incorrect command.\nerror: syntax error.\n", vesk_err_syntax},
      {"a syntax error ends the script", "rec a\nrec b &&\nrec c\n", "[a]",
       "error: syntax error.\nerror: Incorrect command.\nerror: syntax error.\n",
       vesk_err_syntax},
      {"a typo in an if runs neither branch",
       "if eq a a; thenn\n rec then\nelse\n rec else\nfi\nrec after\n", "",
       "error: syntax error.\nerror: Incorrect command.\nerror: syntax error.\n",
       vesk_err_syntax},
      {"return outside a function", "return\n", "", "error: not in function body.\n",
       vesk_err_invalid_arg},
      {"bad loop count", "for i in 1; do break x; done\n", "", "error: invalid loop count.\n",
       vesk_err_invalid_arg},
      {"shift past the parameters", "setparams a; shift 2\n", "",
       "error: can't shift 2 of 1 parameters.\n", vesk_err_invalid_arg},
      {"stop ends the script", "rec a; stop 42; rec b\nrec c\n", "[a]", "", 42},
      {"and every loop and function it runs in",
       "function f { for i in 1 2; do while eq a a; do rec $i; stop 7; done; done; rec f; }\n"
       "f; rec after\n",
       "[1]", "", 7},
      {"endless recursion is stopped", "function r { r; }\nr\n", "",
       "error: function calls nested deeper than 256.\n", vesk_err_range},
  };
  for (const auto &c : cases) {
    Run r = run(c.text);
    EXPECT_EQ(r.records, c.records) << c.what;
    EXPECT_EQ(r.errors, c.errors) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    // The status kept by the executor must agree with the one the run returned.
    EXPECT_EQ(vesk_executor_status(), c.status) << c.what;
    // Cases such as "setparams x y" set positional parameters that would otherwise carry into the
    // next row's $1 and $#.
    vesk_script_setparams(nullptr, 0, nullptr);
  }
}

TEST_F(Executor, ScriptFile)
{
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  // The last line has no newline, and its status 9 is still expected as the file's result.
  fputs("function f {\n  rec $1\n}\nfor x in a b; do\n  f $x\ndone\nstatus 9", f);
  // The file was just written, so it must be read from the start.
  rewind(f);
  records.clear();
  EXPECT_EQ(vesk_executor_run_file(nullptr, f), 9);
  fclose(f);
  EXPECT_EQ(records, (std::vector<std::string>{"[a]", "[b]"}));
}

TEST_F(Executor, LineEntry)
{
  // A line the parser rejects has printed its errors and runs nothing.
  testing::internal::CaptureStderr();
  // A rejected line still returns 0. Its errors only show on stderr, and none of its commands run,
  // not even the complete "rec a".
  EXPECT_EQ(vesk_normal_parse_line("rec a; if\n", nullptr, nullptr), 0);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("error: unexpected end of file.\n"), std::string::npos);
  EXPECT_TRUE(records.empty());

  // A failing command's error is what the line returns.
  EXPECT_EQ(vesk_normal_parse_line("rec a; fail", nullptr, nullptr), vesk_err_invalid_arg);
  // The error of the failing command stays in vesk_errmsg after the line returns.
  EXPECT_STREQ(vesk_errmsg, "failed");
  EXPECT_EQ(records, (std::vector<std::string>{"[a]"}));
  // Clears the error so the next line starts without one pending.
  vesk_errno = 0;

  // Continuation lines through the reader.
  struct Lines {
    // The two continuation lines the reader hands out, in order.
    const char *lines[2] = {"rec b", "done"};
    int next = 0;
  } lines;
  // Each call gives out the next line as a fresh copy. After both are used it returns 0 and leaves
  // *line untouched.
  auto reader = [](char **line, int, void *data) {
    auto *l = static_cast<Lines *>(data);
    if (l->next < 2)
      *line = vesk_strdup(l->lines[l->next++]);
    return 0;
  };
  // "do" leaves the loop open, so the parser asks the reader for more. "rec b" and "done" close
  // the loop, which then runs once.
  EXPECT_EQ(vesk_normal_parse_line("for i in 1; do", reader, &lines), 0);
  EXPECT_EQ(records.back(), "[b]");
}

// No fixture is used here: script support alone must register these five commands and remove them
// again.
TEST(ScriptCommands, RegisteredAndRemoved)
{
  vesk_script_init();
  struct {
    const char *name;
    const char *summary;
    const char *description;
  } expected[] = {
      {"break", "[NUM]", "Exit from loops"},
      {"continue", "[NUM]", "Continue loops"},
      {"shift", "[NUM]", "Shift positional parameters."},
      {"setparams", "[VALUE]...", "Set positional parameters."},
      {"return", "[NUM]", "Return from a function."},
  };
  for (const auto &e : expected) {
    vesk_command *c = vesk_command_find(e.name);
    ASSERT_NE(c, nullptr) << e.name;
    EXPECT_STREQ(c->summary, e.summary);
    EXPECT_STREQ(c->description, e.description);
    // The priority bits masked by VESK_COMMAND_PRIO_MASK must be zero.
    EXPECT_EQ(c->prio & VESK_COMMAND_PRIO_MASK, 0);
  }
  vesk_script_fini();
  // A second shutdown must do no harm, and the commands must still be gone afterwards.
  vesk_script_fini();
  for (const auto &e : expected)
    EXPECT_EQ(vesk_command_find(e.name), nullptr) << e.name;
}

}  // namespace
