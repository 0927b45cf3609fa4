// Line entry of the script front end and the loop and function control
// commands whose handlers the host program's executor supplies.
#include <vesk/command.h>
#include <vesk/err.h>
#include <vesk/script.h>

namespace {

// These handles are kept so fini can unregister exactly the commands init registered.
vesk_command *cmd_break;
vesk_command *cmd_continue;
vesk_command *cmd_shift;
vesk_command *cmd_setparams;
vesk_command *cmd_return;

void unregister(vesk_command *&cmd)
{
  // Taking the handle by reference lets it be cleared, so a second fini, or one after a failed
  // registration, unregisters nothing.
  if (cmd)
    vesk_unregister_command(cmd);
  cmd = nullptr;
}

}  // namespace

extern "C" {

int vesk_normal_parse_line(const char *text, vesk_script_read_line_fn read_line,
                           void *read_line_data)
{
  // A failed parse executes nothing; in either case vesk_errno carries the parse or execution
  // status back to the caller.
  vesk_script *script = vesk_script_parse(text, read_line, read_line_data);
  if (script) {
    vesk_script_execute(script);
    vesk_script_unref(script);
  }
  return vesk_errno;
}

void vesk_script_unref(struct vesk_script *script)
{
  if (!script)
    return;
  // A count of zero means one owner is left, so that owner's unref frees the script. For example,
  // a count of 1 needs two unrefs before it is freed.
  if (script->refcount == 0)
    vesk_script_free(script);
  else
    script->refcount--;
}

void vesk_script_init(void)
{
  cmd_break = vesk_register_command_prio("break", vesk_script_break, "[NUM]", "Exit from loops", 0);
  cmd_continue =
      vesk_register_command_prio("continue", vesk_script_break, "[NUM]", "Continue loops", 0);
  cmd_shift = vesk_register_command_prio("shift", vesk_script_shift, "[NUM]",
                                         "Shift positional parameters.", 0);
  cmd_setparams = vesk_register_command_prio("setparams", vesk_script_setparams, "[VALUE]...",
                                             "Set positional parameters.", 0);
  cmd_return = vesk_register_command_prio("return", vesk_script_return, "[NUM]",
                                          "Return from a function.", 0);
}

void vesk_script_fini(void)
{
  unregister(cmd_break);
  unregister(cmd_continue);
  unregister(cmd_shift);
  unregister(cmd_setparams);
  unregister(cmd_return);
}

}
