// Command registry: one list sorted by name; within a name by descending
// priority, newest first among equals. The first command of a name is the
// active one.
#include <vesk/command.h>
#include <vesk/list.h>
#include <vesk/mm.h>
#include <vesk/str.h>

static_assert(offsetof(vesk_command, next) == offsetof(vesk_named_list, next));
static_assert(offsetof(vesk_command, prev) == offsetof(vesk_named_list, prev));
static_assert(offsetof(vesk_command, name) == offsetof(vesk_named_list, name));

extern "C" {

struct vesk_command *vesk_command_list;

struct vesk_command *vesk_register_command_prio(const char *name, vesk_command_func_t func,
                                                const char *summary, const char *description,
                                                int prio)
{
  auto *cmd = static_cast<vesk_command *>(vesk_zalloc(sizeof(vesk_command)));
  if (!cmd)
    return nullptr;
  prio &= VESK_COMMAND_PRIO_MASK;
  cmd->name = name;
  cmd->func = func;
  cmd->summary = summary ? summary : "";
  cmd->description = description;
  cmd->prio = prio;

  // Find the insertion point: before the first command whose name sorts
  // after ours, or before the first namesake we outrank or tie with (which
  // loses the active bit). Namesakes of higher priority are passed over.
  bool outranked = false;
  vesk_command **slot = &vesk_command_list;
  for (vesk_command *q = *slot; q; slot = &q->next, q = q->next) {
    int r = vesk_strcmp(q->name, name);
    if (r > 0)
      break;
    if (r == 0) {
      if ((q->prio & VESK_COMMAND_PRIO_MASK) <= prio) {
        q->prio &= ~vesk_cmdp_active;
        break;
      }
      outranked = true;
    }
  }
  vesk_list_push(VESK_AS_LIST_P(slot), VESK_AS_LIST(cmd));
  if (!outranked)
    cmd->prio |= vesk_cmdp_active;
  return cmd;
}

void vesk_unregister_command(struct vesk_command *cmd)
{
  if ((cmd->prio & vesk_cmdp_active) && cmd->next)
    cmd->next->prio |= vesk_cmdp_active;
  vesk_list_remove(VESK_AS_LIST(cmd));
  vesk_free(cmd);
}

int vesk_is_lockdown(void)
{
  return 0;
}

int vesk_cmd_lockdown(struct vesk_command *cmd, int, char **)
{
  return vesk_error(vesk_err_denied, "%s: the command is not allowed when lockdown is enforced",
                    cmd->name);
}

struct vesk_command *vesk_register_command_lockdown(const char *name, vesk_command_func_t func,
                                                    const char *summary,
                                                    const char *description)
{
  if (vesk_is_lockdown() == 1)
    func = vesk_cmd_lockdown;
  return vesk_register_command_prio(name, func, summary, description, 0);
}

}
