// Functions defined by scripts: one global list sorted by name that outlives
// the parse which defined them.
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/script.h>
#include <vesk/str.h>

namespace {

// Caps how many bytes of an unknown name the not-found error shows, so a long command name cannot
// flood the message.
constexpr size_t name_report_limit = 20;

// Length of the longest prefix of `name` of at most `limit` bytes that ends
// on a complete UTF-8 character.
size_t utf8_prefix(const char *name, size_t limit)
{
  // First finds the length actually available, stopping at the limit or the terminator, so the
  // scan below never reads past either.
  size_t len = 0;
  while (len < limit && name[len])
    len++;
  size_t end = 0, i = 0;
  while (i < len) {
    auto lead = static_cast<unsigned char>(name[i]);
    // Sequence lengths come from the lead byte alone: 0xF0–0xF7 gives four, 0xE0–0xEF three and
    // 0xC0–0xDF two. Any other byte, including a continuation byte or 0xF8 and above, counts as
    // one.
    size_t seq = 1;
    if (lead >= 0xF0 && lead < 0xF8)
      seq = 4;
    else if (lead >= 0xE0)
      seq = lead < 0xF0 ? 3 : 1;
    else if (lead >= 0xC0)
      seq = 2;
    // A character cut by the limit ends the scan at the last whole one. For example, with a limit
    // of 20, 19 ASCII bytes and then a three-byte character give 22 > 20, so 19 is returned.
    if (i + seq > len)
      break;
    i += seq;
    end = i;
  }
  return end;
}

}  // namespace

extern "C" {

// Kept in ascending vesk_strcmp order by create; find and remove walk it from the head.
struct vesk_script_function *vesk_script_function_list;

struct vesk_script_function *vesk_script_function_create(struct vesk_script_arg *name,
                                                         struct vesk_script *script)
{
  auto *func = static_cast<vesk_script_function *>(vesk_malloc(sizeof(vesk_script_function)));
  if (!func)
    return nullptr;
  func->name = vesk_strdup(name->text);
  if (!func->name) {
    vesk_free(func);
    return nullptr;
  }
  func->script = nullptr;
  func->next = nullptr;
  func->executing = 0;

  // Walking a pointer to the link makes inserting at the head the same as inserting anywhere else.
  // The walk stops at the first name not below the new one.
  vesk_script_function **link = &vesk_script_function_list;
  while (*link && vesk_strcmp((*link)->name, func->name) < 0)
    link = &(*link)->next;

  vesk_script_function *existing = *link;
  // For example, with "a" and "c" listed, creating "b" stops at "c" and links "b" in before it. A
  // new name takes ownership of the script.
  if (!existing || vesk_strcmp(existing->name, func->name) != 0) {
    func->script = script;
    func->next = existing;
    *link = func;
    return func;
  }

  vesk_free(func->name);
  vesk_free(func);
  // A function whose body is running must keep its tree. Here, as on every null return, the list
  // does not take the passed script.
  if (existing->executing) {
    vesk_error(vesk_err_invalid_arg, "attempt to redefine a function being executed");
    return nullptr;
  }
  // The old body is freed and the new one takes its place in the same node, so the node's position
  // and name stay as they were.
  vesk_script_free(existing->script);
  existing->script = script;
  return existing;
}

struct vesk_script_function *vesk_script_function_find(const char *name)
{
  // Compares against every entry; it does not stop early, although the list is sorted.
  for (vesk_script_function *func = vesk_script_function_list; func; func = func->next)
    if (vesk_strcmp(func->name, name) == 0)
      return func;

  // Only a prefix ending on a whole UTF-8 character goes into the message. If copying it fails,
  // null is returned without the not-found error.
  char *shown = vesk_strndup(name, utf8_prefix(name, name_report_limit));
  if (!shown)
    return nullptr;
  vesk_error(vesk_err_no_command, "can't find command `%s'", shown);
  vesk_free(shown);
  return nullptr;
}

void vesk_script_function_remove(const char *name)
{
  // Unlinks and frees only the first node with that name, including its script. A name that is not
  // listed changes nothing.
  for (vesk_script_function **link = &vesk_script_function_list; *link; link = &(*link)->next) {
    vesk_script_function *func = *link;
    if (vesk_strcmp(func->name, name) != 0)
      continue;
    *link = func->next;
    vesk_free(func->name);
    vesk_script_free(func->script);
    vesk_free(func);
    return;
  }
}

}
