/* Intrusive lists. Every registrable record begins with `next` (the
   following record) and `prev` (the address of the field that points at this
   record), so registering never allocates. Named records carry their name as
   the third field. */
#ifndef VESK_LIST_H
#define VESK_LIST_H 1

#include <vesk/types.h>
#include <vesk/err.h>

VESK_BEGIN_DECLS

struct vesk_list {
  struct vesk_list *next;
  struct vesk_list **prev;
};
typedef struct vesk_list *vesk_list_t;

struct vesk_named_list {
  struct vesk_named_list *next;
  struct vesk_named_list **prev;
  char *name;
};
typedef struct vesk_named_list *vesk_named_list_t;

/* Both do nothing with a null item (a record the layout guard refused). */
VESK_EXPORT void vesk_list_push(vesk_list_t *head, vesk_list_t item);
VESK_EXPORT void vesk_list_remove(vesk_list_t item);
VESK_EXPORT void *vesk_named_list_find(vesk_named_list_t head, const char *name);

/* Layout guard on the conversion of a record to its list header: the record's
   first two fields must be the links. A record laid out otherwise gives no
   header (null, which the list operations pass over) and error 38. */
static inline void *vesk_list_cast_guard_(void *item, int layout_ok, int line, const char *file)
{
  if (!layout_ok) {
    vesk_bad_type_cast_real(line, file);
    return NULL;
  }
  return item;
}

#ifdef __cplusplus
}
template <typename T>
constexpr bool vesk_list_layout_ok_()
{
  return offsetof(T, next) == 0 && offsetof(T, prev) == sizeof(void *);
}
template <typename T>
constexpr bool vesk_named_list_layout_ok_()
{
  return vesk_list_layout_ok_<T>() && offsetof(T, name) == 2 * sizeof(void *);
}
#define VESK_AS_LIST(ptr)                                                                   \
  ([](auto *p_) {                                                                           \
    using T_ = std::remove_cv_t<std::remove_pointer_t<decltype(p_)>>;                       \
    static_assert(vesk_list_layout_ok_<T_>(), "record does not begin with list links");     \
    return (struct vesk_list *) vesk_list_cast_guard_((void *) p_, vesk_list_layout_ok_<T_>(), \
                                                      __LINE__, __FILE__);                  \
  }(ptr))
#define VESK_AS_LIST_P(pptr) ((struct vesk_list **) (pptr))
#define VESK_AS_NAMED_LIST(ptr)                                                                  \
  ([](auto *p_) {                                                                                \
    using T_ = std::remove_cv_t<std::remove_pointer_t<decltype(p_)>>;                            \
    static_assert(vesk_named_list_layout_ok_<T_>(), "record does not begin with named links");   \
    return (struct vesk_named_list *) vesk_list_cast_guard_(                                     \
        (void *) p_, vesk_named_list_layout_ok_<T_>(), __LINE__, __FILE__);                      \
  }(ptr))
#include <type_traits>
extern "C" {
#else
#define VESK_AS_LIST(ptr)                                                                      \
  ((struct vesk_list *) vesk_list_cast_guard_(                                                 \
      (void *) (ptr),                                                                          \
      offsetof(__typeof__(*(ptr)), next) == 0 && offsetof(__typeof__(*(ptr)), prev) == sizeof(void *), \
      __LINE__, __FILE__))
#define VESK_AS_LIST_P(pptr) ((struct vesk_list **) (pptr))
#define VESK_AS_NAMED_LIST(ptr)                                                                \
  ((struct vesk_named_list *) vesk_list_cast_guard_(                                           \
      (void *) (ptr),                                                                          \
      offsetof(__typeof__(*(ptr)), next) == 0 && offsetof(__typeof__(*(ptr)), prev) == sizeof(void *) \
          && offsetof(__typeof__(*(ptr)), name) == 2 * sizeof(void *),                         \
      __LINE__, __FILE__))
#endif

#define VESK_LIST_FOR_EACH(head, var) for ((var) = (head); (var); (var) = (var)->next)

VESK_END_DECLS

#endif
