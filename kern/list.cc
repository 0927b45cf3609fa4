// Intrusive list primitives shared by every registry.
#include <vesk/list.h>
#include <vesk/str.h>

extern "C" {

// Pushes at the front. Each item's prev holds the address of the pointer that points at it (the
// head or the previous item's next), which lets removal work without the head. A null item is
// ignored.
void vesk_list_push(vesk_list_t *head, vesk_list_t item)
{
  if (!item)
    return;
  item->prev = head;
  if (*head)
    (*head)->prev = &item->next;
  item->next = *head;
  *head = item;
}

// Unlinks the item by writing through prev. It clears both links, so removing the same item a
// second time changes nothing.
void vesk_list_remove(vesk_list_t item)
{
  if (!item)
    return;
  if (item->prev)
    *item->prev = item->next;
  if (item->next)
    item->next->prev = item->prev;
  item->next = nullptr;
  item->prev = nullptr;
}

void *vesk_named_list_find(vesk_named_list_t head, const char *name)
{
  for (vesk_named_list_t item = head; item; item = item->next)
    if (vesk_strcmp(item->name, name) == 0)
      return item;
  return nullptr;
}

}
