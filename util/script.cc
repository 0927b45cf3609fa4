// The script-execution entry points of a host program without a script
// engine. The node entry points and the control commands are weak: a host
// program that brings its own executor overrides them.
#include <vesk/script.h>
#include <vesk/util.h>

#define WEAK __attribute__((weak))

extern "C" {

int vesk_script_execute(struct vesk_script *script)
{
  if (!script || !script->tree)
    return 0;
  return script->tree->exec(script->tree);
}

WEAK int vesk_script_execute_cmdline(struct vesk_script_cmd *) { return 0; }
WEAK int vesk_script_execute_cmdlist(struct vesk_script_cmd *) { return 0; }
WEAK int vesk_script_execute_cmdif(struct vesk_script_cmd *) { return 0; }
WEAK int vesk_script_execute_cmdfor(struct vesk_script_cmd *) { return 0; }
WEAK int vesk_script_execute_cmdwhile(struct vesk_script_cmd *) { return 0; }

WEAK int vesk_script_break(struct vesk_command *, int, char **) { return 0; }
WEAK int vesk_script_shift(struct vesk_command *, int, char **) { return 0; }
WEAK int vesk_script_setparams(struct vesk_command *, int, char **) { return 0; }
WEAK int vesk_script_return(struct vesk_command *, int, char **) { return 0; }

}
