// Script text comes from configuration files and from the user: the scanner,
// the lexer glue and the parser must take any bytes without a crash, a leak
// or a hang. The first line is the text handed to the parser, the remaining
// lines are what the line reader hands out for continuation lines. Syntax
// errors are printed on standard error (run libFuzzer with -close_fd_mask=2).
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/script.h>
#include <vesk/str.h>
#include <vesk/util.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Lines {
  std::vector<std::string> lines;
  size_t next = 1;
};

int read_line(char **line, int, void *data)
{
  auto *l = static_cast<Lines *>(data);
  if (l->next < l->lines.size())
    *line = vesk_strdup(l->lines[l->next++].c_str());
  return 0;
}

void walk(const vesk_script_cmd *cmd, int depth);

void walk_words(const vesk_script_arglist *words, int depth)
{
  for (; words; words = words->next)
    for (const vesk_script_arg *p = words->piece; p; p = p->next) {
      (void) vesk_strlen(p->text);
      if (p->block_script)
        walk(p->block_script->tree, depth + 1);
    }
}

// Touches every node, piece and block script of a tree.
void walk(const vesk_script_cmd *cmd, int depth)
{
  if (!cmd || depth > 100000)
    return;
  if (cmd->exec == vesk_script_execute_cmdlist) {
    for (const vesk_script_cmd *c = cmd->next; c; c = c->next)
      walk(c, depth + 1);
  } else if (cmd->exec == vesk_script_execute_cmdline) {
    walk_words(reinterpret_cast<const vesk_script_cmdline *>(cmd)->words, depth);
  } else if (cmd->exec == vesk_script_execute_cmdif) {
    auto *n = reinterpret_cast<const vesk_script_cmdif *>(cmd);
    walk(n->condition, depth + 1);
    walk(n->then_list, depth + 1);
    walk(n->else_part, depth + 1);
  } else if (cmd->exec == vesk_script_execute_cmdfor) {
    auto *n = reinterpret_cast<const vesk_script_cmdfor *>(cmd);
    (void) vesk_strlen(n->variable->text);
    walk_words(n->words, depth);
    walk(n->body, depth + 1);
  } else if (cmd->exec == vesk_script_execute_cmdwhile) {
    auto *n = reinterpret_cast<const vesk_script_cmdwhile *>(cmd);
    walk(n->condition, depth + 1);
    walk(n->body, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  Lines lines;
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    lines.lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  vesk_script *script = vesk_script_parse(lines.lines[0].c_str(), read_line, &lines);
  if (script)
    walk(script->tree, 0);
  vesk_script_unref(script);

  for (vesk_script_function *f = vesk_script_function_list; f; f = f->next)
    walk(f->script->tree, 0);
  while (vesk_script_function_list)
    vesk_script_function_remove(vesk_script_function_list->name);
  vesk_errno = 0;
  return 0;
}
