// Syntax-tree records, the memory pool every record of one parse comes from,
// and the parse entry that ties the lexer and the parser together.
#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/script.h>
#include <vesk/str.h>

#include <cstddef>

// A pool block: the link to the block allocated before it in the same chain,
// then the caller's bytes, aligned for any type.
struct vesk_script_mem {
  // Each block points at the block allocated before it, so a chain runs newest first and is freed
  // as a whole.
  struct vesk_script_mem *next;
  // The alignment lets pool_new cast the data to any record type.
  alignas(std::max_align_t) char data[];
};

namespace {

// Every allocation costs this many bytes of header and padding on top of the request.
constexpr size_t data_offset = offsetof(vesk_script_mem, data);

template <typename T>
T *pool_new(vesk_script_parser_state *state)
{
  // The memory is not initialised, so each constructor below sets every field it uses.
  return static_cast<T *>(vesk_script_malloc(state, sizeof(T)));
}

}  // namespace

extern "C" {

void *vesk_script_malloc(struct vesk_script_parser_state *state, size_t size)
{
  // Refuses sizes whose total with the header would wrap around size_t.
  if (size > SIZE_MAX - data_offset) {
    vesk_error(vesk_err_nomem, "out of memory");
    return nullptr;
  }
  auto *mem = static_cast<vesk_script_mem *>(vesk_malloc(data_offset + size));
  if (!mem)
    return nullptr;
  vesk_dprintf("scripting", "malloc %p\n", (void *) mem);
  // Each request is its own heap block pushed onto the parser state's current chain. Nothing is
  // freed singly; the chain is released all at once.
  mem->next = state->chain;
  state->chain = mem;
  return mem->data;
}

void vesk_script_mem_free(struct vesk_script_mem *chain)
{
  // A null chain frees nothing.
  while (chain) {
    vesk_script_mem *next = chain->next;
    vesk_dprintf("scripting", "free %p\n", (void *) chain);
    vesk_free(chain);
    chain = next;
  }
}

struct vesk_script_mem *vesk_script_mem_record(struct vesk_script_parser_state *state)
{
  // Starts an empty chain and returns the previous one. Records allocated until the matching stop
  // are collected apart, so calls must pair up in nested order.
  vesk_script_mem *saved = state->chain;
  state->chain = nullptr;
  return saved;
}

struct vesk_script_mem *vesk_script_mem_record_stop(struct vesk_script_parser_state *state,
                                                    struct vesk_script_mem *saved)
{
  // Hands back what was collected and restores the saved chain, so allocations continue on the
  // outer chain.
  vesk_script_mem *collected = state->chain;
  state->chain = saved;
  return collected;
}

struct vesk_script_arg *vesk_script_arg_add(struct vesk_script_parser_state *state,
                                            struct vesk_script_arg *list, int kind,
                                            const char *text)
{
  auto *piece = pool_new<vesk_script_arg>(state);
  // On allocation failure the list comes back unchanged and the piece is dropped. A piece whose
  // text failed stays in the pool and is freed with the chain.
  if (!piece)
    return list;
  size_t len = vesk_strlen(text) + 1;
  piece->text = static_cast<char *>(vesk_script_malloc(state, len));
  if (!piece->text)
    return list;
  vesk_memcpy(piece->text, text, len);
  piece->kind = kind;
  piece->block_script = nullptr;
  piece->next = nullptr;

  if (!list)
    return piece;
  vesk_script_arg *last = list;
  // Appends at the tail, so pieces keep their order in the word at the cost of a walk per piece.
  while (last->next)
    last = last->next;
  last->next = piece;
  return list;
}

struct vesk_script_arglist *vesk_script_add_arglist(struct vesk_script_parser_state *state,
                                                    struct vesk_script_arglist *list,
                                                    struct vesk_script_arg *piece)
{
  vesk_dprintf("scripting", "arglist\n");
  auto *word = pool_new<vesk_script_arglist>(state);
  if (!word)
    return list;
  word->next = nullptr;
  word->piece = piece;
  word->count = 0;
  // Only the head's count is maintained. For three words, the head holds 3 and the two other nodes
  // hold 0.
  if (!list) {
    word->count = 1;
    return word;
  }
  list->count++;
  vesk_script_arglist *last = list;
  while (last->next)
    last = last->next;
  last->next = word;
  return list;
}

struct vesk_script_cmd *vesk_script_create_cmdline(struct vesk_script_parser_state *state,
                                                   struct vesk_script_arglist *words)
{
  vesk_dprintf("scripting", "cmdline\n");
  auto *node = pool_new<vesk_script_cmdline>(state);
  if (!node)
    return nullptr;
  // The generic command part is returned, and exec names the matching execute function, so the
  // executor dispatches on node kind without knowing the type.
  node->cmd.exec = vesk_script_execute_cmdline;
  node->cmd.next = nullptr;
  node->words = words;
  return &node->cmd;
}

struct vesk_script_cmd *vesk_script_create_cmdif(struct vesk_script_parser_state *state,
                                                 struct vesk_script_cmd *condition,
                                                 struct vesk_script_cmd *then_list,
                                                 struct vesk_script_cmd *else_part)
{
  vesk_dprintf("scripting", "cmdif\n");
  auto *node = pool_new<vesk_script_cmdif>(state);
  if (!node)
    return nullptr;
  node->cmd.exec = vesk_script_execute_cmdif;
  node->cmd.next = nullptr;
  node->condition = condition;
  node->then_list = then_list;
  node->else_part = else_part;
  return &node->cmd;
}

struct vesk_script_cmd *vesk_script_create_cmdfor(struct vesk_script_parser_state *state,
                                                  struct vesk_script_arg *variable,
                                                  struct vesk_script_arglist *words,
                                                  struct vesk_script_cmd *body)
{
  vesk_dprintf("scripting", "cmdfor\n");
  auto *node = pool_new<vesk_script_cmdfor>(state);
  if (!node)
    return nullptr;
  node->cmd.exec = vesk_script_execute_cmdfor;
  node->cmd.next = nullptr;
  node->variable = variable;
  node->words = words;
  node->body = body;
  return &node->cmd;
}

struct vesk_script_cmd *vesk_script_create_cmdwhile(struct vesk_script_parser_state *state,
                                                    struct vesk_script_cmd *condition,
                                                    struct vesk_script_cmd *body, int until)
{
  auto *node = pool_new<vesk_script_cmdwhile>(state);
  if (!node)
    return nullptr;
  node->cmd.exec = vesk_script_execute_cmdwhile;
  node->cmd.next = nullptr;
  node->condition = condition;
  node->body = body;
  // One node type serves both loops; until selects which result of the condition ends the loop.
  node->until = until;
  return &node->cmd;
}

struct vesk_script_cmd *vesk_script_append_cmd(struct vesk_script_parser_state *state,
                                               struct vesk_script_cmd *list,
                                               struct vesk_script_cmd *cmd)
{
  vesk_dprintf("scripting", "append command\n");
  if (!cmd)
    return list;
  // The first command creates a list head whose next holds it; later commands chain from the last
  // one. Appending a and b gives head, a, b. A null command leaves the list as it was.
  if (!list) {
    auto *node = pool_new<vesk_script_cmdlist>(state);
    if (!node)
      return nullptr;
    node->cmd.exec = vesk_script_execute_cmdlist;
    node->cmd.next = cmd;
    return &node->cmd;
  }
  vesk_script_cmd *last = list;
  while (last->next)
    last = last->next;
  last->next = cmd;
  return list;
}

struct vesk_script *vesk_script_create(struct vesk_script_cmd *tree, struct vesk_script_mem *chain)
{
  auto *script = static_cast<vesk_script *>(vesk_malloc(sizeof(vesk_script)));
  if (!script)
    return nullptr;
  // A count of zero means a single owner; see vesk_script_unref.
  script->refcount = 0;
  script->chain = chain;
  script->tree = tree;
  script->next_sibling = nullptr;
  script->children = nullptr;
  return script;
}

void vesk_script_free(struct vesk_script *script)
{
  if (!script)
    return;
  // The pool chain holds every record of the tree, so freeing it releases the whole tree. Block
  // scripts are only unref'd, since they are counted separately.
  vesk_script_mem_free(script->chain);
  vesk_script *child = script->children;
  while (child) {
    vesk_script *next = child->next_sibling;
    vesk_script_unref(child);
    child = next;
  }
  vesk_free(script);
}

struct vesk_script *vesk_script_parse(const char *text, vesk_script_read_line_fn read_line,
                                      void *read_line_data)
{
  vesk_script *script = vesk_script_create(nullptr, nullptr);
  if (!script)
    return nullptr;
  // Zeroed allocation starts the pool chain, error count, tree and nested lists empty.
  auto *state = static_cast<vesk_script_parser_state *>(vesk_zalloc(sizeof(vesk_script_parser_state)));
  if (!state) {
    vesk_free(script);
    return nullptr;
  }
  vesk_script_lexer_state *lexer = vesk_script_lexer_init(state, text, read_line, read_line_data);
  if (!lexer) {
    vesk_free(state);
    vesk_free(script);
    return nullptr;
  }
  state->lexer = lexer;

  // Recording starts only after the lexer is set up, so every record the parser makes, and nothing
  // else, is collected for this script.
  vesk_script_mem *saved = vesk_script_mem_record(state);
  int result = vesk_script_yyparse(state);
  vesk_script_mem *collected = vesk_script_mem_record_stop(state, saved);

  // The parser may return 0 although errors were counted, such as failures reported through
  // yyerror, so both are checked.
  if (result != 0 || state->error_count != 0) {
    // What unfinished brace blocks had saved (the enclosing chain and block
    // scripts) the parser released as it dropped them; left here are the
    // chain being collected, the chain a function definition set aside and
    // the block scripts of the level the parse stopped in.
    vesk_script_mem_free(collected);
    vesk_script_mem_free(state->function_chain);
    vesk_script *nested = state->nested_scripts;
    while (nested) {
      vesk_script *next = nested->next_sibling;
      vesk_script_unref(nested);
      nested = next;
    }
    vesk_script_lexer_fini(lexer);
    vesk_free(state);
    vesk_free(script);
    return nullptr;
  }

  // On success the script takes over the chain, tree and block scripts, so only the lexer and the
  // state shell are freed.
  script->chain = collected;
  script->tree = state->tree;
  script->children = state->nested_scripts;
  vesk_script_lexer_fini(lexer);
  vesk_free(state);
  return script;
}

}
