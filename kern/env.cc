// Environment variables of the current context.
#include <vesk/env.h>
#include <vesk/mm.h>
#include <vesk/str.h>

namespace {

// Keeps the variables of the current context in a hash table of chains. Each entry's prevp points
// at the link that points at it, so an entry can be unlinked without a walk. Reads and writes pass
// through an entry's optional read and write hooks. Every set, unset or hook registration bumps
// vesk_env_changes, even one that fails or finds nothing, so a reader can tell the variables may
// have changed.
vesk_context initial_context;

// Sums five times each byte, so "ab" gives 5*97 + 5*98 = 975, then folds that into a bucket; names
// with the same bytes in any order share a bucket.
unsigned bucket_of(const char *name)
{
  unsigned sum = 0;
  for (const unsigned char *p = (const unsigned char *) name; *p; p++)
    sum += 5u * *p;
  return sum % VESK_ENV_HASHSIZE;
}

vesk_env_entry *find(const char *name)
{
  for (vesk_env_entry *e = vesk_current_context->vars[bucket_of(name)]; e; e = e->next)
    if (vesk_strcmp(e->name, name) == 0)
      return e;
  return nullptr;
}

void link_entry(vesk_env_entry *e)
{
  vesk_env_entry **head = &vesk_current_context->vars[bucket_of(e->name)];
  e->prevp = head;
  // The old head's prevp moves to the new entry's next field, which is now the link that points at
  // it.
  if (*head)
    (*head)->prevp = &e->next;
  e->next = *head;
  *head = e;
}

void unlink_entry(vesk_env_entry *e)
{
  if (e->prevp)
    *e->prevp = e->next;
  if (e->next)
    e->next->prevp = e->prevp;
  e->next = nullptr;
  e->prevp = nullptr;
}

// Finds a variable, creating it with the value "" when it does not exist.
vesk_env_entry *find_or_create(const char *name)
{
  vesk_env_entry *e = find(name);
  if (e)
    return e;
  if (vesk_env_set(name, "") != vesk_err_success)
    return nullptr;
  return find(name);
}

}  // namespace

extern "C" {

struct vesk_context *vesk_current_context = &initial_context;
unsigned long long vesk_env_changes = 1;

const char *vesk_env_get(const char *name)
{
  vesk_env_entry *e = find(name);
  if (!e)
    return nullptr;
  if (e->read_hook)
    return e->read_hook(e, e->value);
  return e->value;
}

int vesk_env_set(const char *name, const char *value)
{
  vesk_env_changes++;
  vesk_env_entry *e = find(name);
  if (e) {
    // A write hook returns the text to keep; a null from it fails the set and leaves the old value
    // in place.
    char *text = e->write_hook ? e->write_hook(e, value) : vesk_strdup(value);
    if (!text)
      return vesk_errno;
    vesk_free(e->value);
    e->value = text;
    return vesk_err_success;
  }

  e = static_cast<vesk_env_entry *>(vesk_zalloc(sizeof *e));
  if (!e)
    return vesk_errno;
  e->name = vesk_strdup(name);
  e->value = e->name ? vesk_strdup(value) : nullptr;
  if (!e->name || !e->value) {
    vesk_free(e->name);
    vesk_free(e->value);
    vesk_free(e);
    return vesk_errno;
  }
  link_entry(e);
  return vesk_err_success;
}

void vesk_env_unset(const char *name)
{
  vesk_env_changes++;
  vesk_env_entry *e = find(name);
  if (!e)
    return;
  // A hooked variable is not removed but emptied through vesk_env_set, so its write hook sees ""
  // and its hooks stay registered.
  if (e->read_hook || e->write_hook) {
    vesk_env_set(name, "");
    return;
  }
  unlink_entry(e);
  vesk_free(e->name);
  vesk_free(e->value);
  vesk_free(e);
}

int vesk_register_variable_hook(const char *name, vesk_env_read_fn read_hook,
                                vesk_env_write_fn write_hook)
{
  vesk_env_entry *e = find_or_create(name);
  if (!e)
    return vesk_errno;
  e->read_hook = read_hook;
  e->write_hook = write_hook;
  vesk_env_changes++;
  return vesk_err_success;
}

int vesk_env_export(const char *name)
{
  vesk_env_entry *e = find_or_create(name);
  if (!e)
    return vesk_errno;
  e->global = 1;
  return vesk_err_success;
}

struct vesk_env_entry *vesk_env_update_get_sorted(void)
{
  vesk_env_entry *sorted = nullptr;
  for (int i = 0; i < VESK_ENV_HASHSIZE; i++)
    for (vesk_env_entry *e = vesk_current_context->vars[i]; e; e = e->next) {
      vesk_env_entry **p = &sorted;
      // Insertion by name: each entry goes after every entry already placed whose name compares
      // equal or lower; this rewrites sorted_next of every entry.
      while (*p && vesk_strcmp((*p)->name, e->name) <= 0)
        p = &(*p)->sorted_next;
      e->sorted_next = *p;
      *p = e;
    }
  return sorted;
}

}
