/*
 * Tests the command registry and extended commands. Registration keeps one global list ordered by
 * name, then priority, then newest first, and only the head of each name is flagged active. Lookup
 * and the lockdown entry points work on that list. Extended commands add option parsing, help and
 * usage output, and the passing through of a script pointer. Every test must unregister all it
 * registers, because each case asserts that the global list starts empty. The global `seen` and
 * `console` collect what callbacks observe.
 */
#include <gtest/gtest.h>

#include <vesk/command.h>
#include <vesk/extcmd.h>
#include <vesk/util.h>

#include <string>
#include <vector>

namespace {

int noop(vesk_command *, int, char **) { return 0; }

// The whole registry as "name:prio*" (star: active), in list order.
std::string render_registry()
{
  std::string out;
  for (vesk_command *c = vesk_command_list; c; c = c->next) {
    if (!out.empty())
      out += ' ';
    // The low byte is the priority, and flag bits sit above it. For example, prio
    // 1|vesk_cmdp_active renders as "x:1*".
    out += std::string(c->name) + ":" + std::to_string(c->prio & 0xff);
    if (c->prio & vesk_cmdp_active)
      out += '*';
  }
  return out;
}

TEST(Command, OrderingPriorityAndActiveFlag)
{
  // A step registers name/prio (kept under the next free index) or, with a
  // null name, unregisters the command registered at step `prio`.
  struct Step {
    const char *name;
    int prio;
  };
  struct {
    const char *what;
    std::vector<Step> steps;
    const char *expected;
  } cases[] = {
      {"sorted by name", {{"b", 0}, {"a", 0}, {"c", 0}}, "a:0* b:0* c:0*"},
      {"higher priority first", {{"x", 0}, {"x", 5}}, "x:5* x:0"},
      {"newest first among equals", {{"x", 0}, {"x", 5}, {"x", 5}}, "x:5* x:5 x:0"},
      {"unregister the active one", {{"x", 0}, {"x", 5}, {"x", 5}, {nullptr, 2}}, "x:5* x:0"},
      {"equal priority, newer active", {{"x", 3}, {"x", 3}}, "x:3* x:3"},
      {"older regains activity", {{"x", 3}, {"x", 3}, {nullptr, 1}}, "x:3*"},
      {"lower priority stays inactive", {{"x", 5}, {"x", 0}}, "x:5* x:0"},
      {"unregister an inactive one", {{"x", 5}, {"x", 0}, {nullptr, 1}}, "x:5*"},
      {"passed over, then ties", {{"x", 9}, {"x", 5}, {"x", 3}, {"x", 5}}, "x:9* x:5 x:5 x:3"},
      {"neighbours keep their flags",
       {{"w", 0}, {"y", 0}, {"x", 1}, {"x", 2}, {nullptr, 3}, {nullptr, 2}},
       "w:0* y:0*"},
      {"last of a name hands nothing to the next name", {{"x", 1}, {"y", 0}, {nullptr, 0}}, "y:0*"},
  };
  for (auto &c : cases) {
    // Relies on every earlier case and test having unregistered all its commands.
    ASSERT_EQ(vesk_command_list, nullptr);
    std::vector<vesk_command *> made;
    for (const Step &s : c.steps) {
      if (s.name) {
        vesk_command *cmd = vesk_register_command_prio(s.name, noop, nullptr, "d", s.prio);
        ASSERT_NE(cmd, nullptr);
        // A null summary argument is stored as an empty string.
        EXPECT_STREQ(cmd->summary, "");
        made.push_back(cmd);
      } else {
        // For an unregister step, `prio` is the index of an earlier step in `made`. Nulling the
        // entry keeps the cleanup loop from unregistering it twice.
        vesk_unregister_command(made[s.prio]);
        made[s.prio] = nullptr;
      }
    }
    EXPECT_EQ(render_registry(), c.expected) << c.what;
    for (vesk_command *cmd : made)
      if (cmd)
        vesk_unregister_command(cmd);
  }
}

int mark(vesk_command *cmd, int argc, char **)
{
  // The result mixes argc with the priority byte, so the value shows which registration ran. With
  // argc 0 it returns the priority alone.
  return argc + (cmd->prio & 0xff);
}

TEST(Command, FindAndLockdown)
{
  vesk_command *low = vesk_register_command("t", noop, "ARG", "Low.");
  vesk_command *high = vesk_register_command_prio("t", mark, nullptr, "High.", 7);
  EXPECT_EQ(vesk_command_find("t"), high);
  // Only an exact name matches; "tt" is not found even though "t" exists.
  EXPECT_EQ(vesk_command_find("tt"), nullptr);
  vesk_unregister_command(high);
  EXPECT_EQ(vesk_command_find("t"), low);
  // The third argument, "ARG", becomes the summary when it is not null.
  EXPECT_STREQ(low->summary, "ARG");
  vesk_unregister_command(low);

  // Lockdown is never enforced here: the command's own function is kept.
  EXPECT_EQ(vesk_is_lockdown(), 0);
  vesk_command *cmd = vesk_register_command_lockdown("locked", mark, nullptr, nullptr);
  EXPECT_EQ(cmd->func, mark);
  // Called directly, the lockdown handler refuses, sets vesk_errmsg with the command's name and
  // returns vesk_err_denied.
  EXPECT_EQ(vesk_cmd_lockdown(cmd, 0, nullptr), vesk_err_denied);
  EXPECT_STREQ(vesk_errmsg, "locked: the command is not allowed when lockdown is enforced");
  vesk_unregister_command(cmd);
  // Cleared so later tests do not see this error.
  vesk_errno = 0;
}

// What the extended command's function saw.
struct Seen {
  int calls = 0;
  vesk_extcmd_invocation ctxt{};
  std::vector<std::string> args;
  bool args_null_ended = false;
  // Stays -1 when the invocation had no option state.
  int l_set = -1;
} seen;

int record_call(vesk_extcmd_invocation *ctxt, int argc, char **args)
{
  seen.calls++;
  seen.ctxt = *ctxt;
  seen.args.clear();
  for (int i = 0; i < argc; i++)
    seen.args.push_back(args[i]);
  // With argc 0, args is not read at all.
  seen.args_null_ended = argc == 0 ? true : args[argc] == nullptr;
  if (ctxt->state)
    seen.l_set = ctxt->state[0].set;
  // A distinctive value shows that the dispatcher returns the function's result unchanged.
  return 42;
}

std::string console;
void capture(const char *t) { console += t; }

// The all-null entry ends the table.
const vesk_arg_desc ls_options[] = {
    {"long", 'l', 0, "Long form.", nullptr, vesk_argk_none},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

TEST(Extcmd, DispatchWithAndWithoutOptions)
{
  vesk_extcmd *raw = vesk_register_extcmd("raw", record_call, 0, "ARGS", "Raw.", nullptr);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->cmd->flags, vesk_cmdf_extended);
  EXPECT_EQ(raw->cmd->data, raw);
  // Extended commands register at priority 1 and, as the only "raw", are active.
  EXPECT_EQ(raw->cmd->prio, 1 | vesk_cmdp_active);
  EXPECT_EQ(raw->cmd->func, vesk_extcmd_dispatch);

  // Without an option table the words go through untouched, state null.
  char w0[] = "-l", w1[] = "--x", w2[] = "y";
  char *words[] = {w0, w1, w2, nullptr};
  seen = {};
  // The script pointer is only compared, never dereferenced, so any distinct address serves.
  auto *script = reinterpret_cast<vesk_script *>(&seen);
  EXPECT_EQ(vesk_extcmd_dispatcher(raw->cmd, 3, words, script), 42);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.ctxt.extcmd, raw);
  EXPECT_EQ(seen.ctxt.state, nullptr);
  EXPECT_EQ(seen.ctxt.script, script);
  EXPECT_EQ(seen.args, (std::vector<std::string>{"-l", "--x", "y"}));

  vesk_extcmd *ls = vesk_register_extcmd("ls", record_call, vesk_cmdf_dash_args, "[-l] [FILE]",
                                         "List.", ls_options);
  EXPECT_EQ(ls->cmd->flags, vesk_cmdf_dash_args | vesk_cmdf_extended);

  // With a table: options parsed, the rest handed over null-ended.
  seen = {};
  // Calling through the registered func goes through vesk_extcmd_dispatch, which passes no script
  // (see the null check below).
  EXPECT_EQ(vesk_command_find("ls")->func(ls->cmd, 3, words), 42);
  EXPECT_EQ(seen.ctxt.script, nullptr);
  ASSERT_NE(seen.ctxt.state, nullptr);
  EXPECT_EQ(seen.l_set, 1);
  // "-l" is consumed as the option; the words after it are passed through.
  EXPECT_EQ(seen.args, (std::vector<std::string>{"--x", "y"}));
  EXPECT_TRUE(seen.args_null_ended);

  // --help and --usage answer by printing; the function does not run.
  auto saved = vesk_xputs;
  // Output is redirected into `console` and restored after the help and usage checks.
  vesk_xputs = capture;
  char help[] = "--help", usage[] = "-u";
  char *help_words[] = {help, nullptr};
  char *usage_words[] = {usage, nullptr};
  seen = {};
  console.clear();
  vesk_errno = 0;
  EXPECT_EQ(vesk_extcmd_dispatch(ls->cmd, 1, help_words), 0);
  // rfind at position 0 is a prefix test: help goes on to list the options after this heading.
  EXPECT_EQ(console.rfind("Usage: ls [-l] [FILE]\nList.\n\n", 0), 0u) << console;
  console.clear();
  EXPECT_EQ(vesk_extcmd_dispatch(ls->cmd, 1, usage_words), 0);
  EXPECT_EQ(console, "Usage: ls [-l] [FILE]\n");
  vesk_xputs = saved;
  EXPECT_EQ(seen.calls, 0);

  // A parse error is the command's result.
  vesk_extcmd *strict = vesk_register_extcmd("strict", record_call, 0, "", "S.", ls_options);
  char bad[] = "-z";
  char *bad_words[] = {bad, nullptr};
  // "-z" is not in the option table, so the parse error code is returned and record_call is never
  // reached.
  EXPECT_EQ(vesk_extcmd_dispatch(strict->cmd, 1, bad_words), vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "unknown argument `-z'");
  EXPECT_EQ(seen.calls, 0);
  vesk_errno = 0;

  vesk_unregister_extcmd(strict);
  vesk_unregister_extcmd(ls);
  vesk_unregister_extcmd(raw);
  // All three unregistrations must leave the registry empty for the tests that follow.
  EXPECT_EQ(vesk_command_list, nullptr);
}

TEST(Extcmd, Lockdown)
{
  vesk_extcmd *ext = vesk_register_extcmd_lockdown("lk", record_call, 0, nullptr, "L.", nullptr);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->func, record_call);  // lockdown is never enforced here
  // No option state and no script are needed for the handler to refuse.
  vesk_extcmd_invocation ctxt = {ext, nullptr, nullptr};
  EXPECT_EQ(vesk_extcmd_lockdown(&ctxt, 0, nullptr), vesk_err_denied);
  EXPECT_STREQ(vesk_errmsg, "lk: the command is not allowed when lockdown is enforced");
  vesk_errno = 0;
  vesk_unregister_extcmd(ext);
}

}  // namespace
