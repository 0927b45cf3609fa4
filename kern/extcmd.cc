// Extended commands: registration and the dispatcher that parses options
// before calling the command's own function.
#include <vesk/extcmd.h>
#include <vesk/mm.h>

extern "C" {

// Ties a registered command to a vesk_extcmd record kept in the command's data, and on each call
// routes through that record to the command's own function. A command without options gets argc
// and argv unchanged. Otherwise an option state is allocated, vesk_arg_parse fills it and yields
// the remaining arguments, and the function gets those arguments with the state in its invocation;
// the argument array is freed once it returns. A failed allocation or parse returns the error
// state without calling the function. Registration allocates the record before the command, frees
// it if the command cannot be registered, and marks the command extended. Under lockdown, the
// function is swapped for one that always refuses with a denied error naming the command.
int vesk_extcmd_dispatcher(struct vesk_command *cmd, int argc, char **argv,
                           struct vesk_script *script)
{
  auto *ext = static_cast<vesk_extcmd *>(cmd->data);
  vesk_extcmd_invocation ctxt = {ext, nullptr, script};

  if (!ext->options)
    return ext->func(&ctxt, argc, argv);

  vesk_unique_ptr<vesk_arg_list> state(vesk_arg_list_alloc(ext, argc, argv));
  if (!state)
    return vesk_errno;

  char **args = nullptr;
  int count = 0;
  if (!vesk_arg_parse(ext, argc, argv, state.get(), &args, &count))
    return vesk_errno;

  ctxt.state = state.get();
  int ret = ext->func(&ctxt, count, args);
  vesk_free(args);
  return ret;
}

int vesk_extcmd_dispatch(struct vesk_command *cmd, int argc, char **argv)
{
  return vesk_extcmd_dispatcher(cmd, argc, argv, nullptr);
}

int vesk_extcmd_lockdown(struct vesk_extcmd_invocation *ctxt, int, char **)
{
  return vesk_error(vesk_err_denied, "%s: the command is not allowed when lockdown is enforced",
                    ctxt->extcmd->cmd->name);
}

struct vesk_extcmd *vesk_register_extcmd_prio(const char *name, vesk_extcmd_func_t func, int flags,
                                              const char *summary, const char *description,
                                              const struct vesk_arg_desc *options, int prio)
{
  auto *ext = static_cast<vesk_extcmd *>(vesk_malloc(sizeof(vesk_extcmd)));
  if (!ext)
    return nullptr;
  vesk_command *cmd =
      vesk_register_command_prio(name, vesk_extcmd_dispatch, summary, description, prio);
  if (!cmd) {
    vesk_free(ext);
    return nullptr;
  }
  cmd->flags = flags | vesk_cmdf_extended;
  cmd->data = ext;
  ext->cmd = cmd;
  ext->func = func;
  ext->options = options;
  ext->data = nullptr;
  return ext;
}

struct vesk_extcmd *vesk_register_extcmd(const char *name, vesk_extcmd_func_t func, int flags,
                                         const char *summary, const char *description,
                                         const struct vesk_arg_desc *options)
{
  return vesk_register_extcmd_prio(name, func, flags, summary, description, options, 1);
}

struct vesk_extcmd *vesk_register_extcmd_lockdown(const char *name, vesk_extcmd_func_t func,
                                                  int flags, const char *summary,
                                                  const char *description,
                                                  const struct vesk_arg_desc *options)
{
  if (vesk_is_lockdown() == 1)
    func = vesk_extcmd_lockdown;
  return vesk_register_extcmd(name, func, flags, summary, description, options);
}

void vesk_unregister_extcmd(struct vesk_extcmd *ext)
{
  vesk_unregister_command(ext->cmd);
  vesk_free(ext);
}

}
