// Helpers shared by the script tests: parse with a scripted line reader and
// render trees and token streams as short texts.
#ifndef VESK_TESTS_SCRIPT_HELPERS_H
#define VESK_TESTS_SCRIPT_HELPERS_H

#include <gtest/gtest.h>

#include <vesk/mm.h>
#include <vesk/script.h>
#include <vesk/str.h>

#include <string>
#include <vector>

namespace script_test {

// Hands out the given lines one per call, then nothing.
struct Reader {
  std::vector<std::string> lines;
  size_t next = 0;
  int calls = 0;
  std::vector<int> cont_args;

  static int read(char **line, int cont, void *data)
  {
    auto *self = static_cast<Reader *>(data);
    self->calls++;
    self->cont_args.push_back(cont);
    if (self->next < self->lines.size())
      *line = vesk_strdup(self->lines[self->next++].c_str());
    return 0;
  }
};

std::string render_cmd(const vesk_script_cmd *cmd);

// A piece as kind:text; a block piece also shows its own tree.
inline std::string render_piece(const vesk_script_arg *piece)
{
  std::string out = std::to_string(piece->kind) + ":" + piece->text;
  if (piece->kind == piece_block)
    out += piece->block_script ? "=>" + render_cmd(piece->block_script->tree) : "=>no script";
  return out;
}

// Pieces of a word joined by "|".
inline std::string render_pieces(const vesk_script_arg *piece)
{
  std::string out;
  for (; piece; piece = piece->next)
    out += (out.empty() ? "" : "|") + render_piece(piece);
  return out;
}

inline std::string render_words(const vesk_script_arglist *words)
{
  std::string out;
  for (const vesk_script_arglist *w = words; w; w = w->next)
    out += (out.empty() ? "" : " ") + render_pieces(w->piece);
  return out;
}

inline std::string render_cmd(const vesk_script_cmd *cmd)
{
  if (!cmd)
    return "-";
  if (cmd->exec == vesk_script_execute_cmdlist) {
    std::string out = "{";
    for (const vesk_script_cmd *c = cmd->next; c; c = c->next)
      out += (c == cmd->next ? "" : "; ") + render_cmd(c);
    return out + "}";
  }
  if (cmd->exec == vesk_script_execute_cmdline)
    return "(" + render_words(reinterpret_cast<const vesk_script_cmdline *>(cmd)->words) + ")";
  if (cmd->exec == vesk_script_execute_cmdif) {
    auto *n = reinterpret_cast<const vesk_script_cmdif *>(cmd);
    return "if" + render_cmd(n->condition) + "then" + render_cmd(n->then_list) + "else" +
           render_cmd(n->else_part);
  }
  if (cmd->exec == vesk_script_execute_cmdfor) {
    auto *n = reinterpret_cast<const vesk_script_cmdfor *>(cmd);
    return "for " + render_piece(n->variable) + " in [" + render_words(n->words) + "]" +
           render_cmd(n->body);
  }
  if (cmd->exec == vesk_script_execute_cmdwhile) {
    auto *n = reinterpret_cast<const vesk_script_cmdwhile *>(cmd);
    return std::string(n->until ? "until" : "while") + render_cmd(n->condition) + "do" +
           render_cmd(n->body);
  }
  return "?";
}

struct ParseResult {
  bool ok = false;
  std::string tree;    // rendering of the tree when the parse succeeded
  std::string errors;  // what the parser printed
  int reads = 0;       // calls of the line reader
};

inline ParseResult parse(const char *text, std::vector<std::string> lines = {},
                         bool with_reader = true)
{
  Reader reader;
  reader.lines = std::move(lines);
  ParseResult r;
  testing::internal::CaptureStderr();
  vesk_script *script =
      vesk_script_parse(text, with_reader ? Reader::read : nullptr, &reader);
  r.errors = testing::internal::GetCapturedStderr();
  r.reads = reader.calls;
  r.ok = script != nullptr;
  if (script)
    r.tree = render_cmd(script->tree);
  vesk_script_unref(script);
  return r;
}

}  // namespace script_test

#endif
