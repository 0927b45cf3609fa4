/* A small JSON reader for volume metadata. One call splits a text into
   tokens (non-strict: bare words are accepted as values); getters walk the
   token array. Nothing is copied: texts handed out are terminated in place
   in the caller's buffer, and child handles share their parent's tokens. */
#ifndef VESK_JSON_H
#define VESK_JSON_H 1

#include <vesk/types.h>

VESK_BEGIN_DECLS

enum vesk_json_token_type {
  VESK_JSMN_UNDEFINED = 0,
  VESK_JSMN_OBJECT = 1,
  VESK_JSMN_ARRAY = 2,
  VESK_JSMN_STRING = 3,
  VESK_JSMN_PRIMITIVE = 4
};

/* One element of the document, in document order. start and end are byte
   positions (end exclusive; strings without their quotes); size counts the
   direct children (an object's keys, a key's one value, an array's
   elements). */
struct vesk_json_token {
  int type;
  int start;
  int end;
  int size;
};

/* A handle on one token. The handle from vesk_json_parse owns the token
   array; handles filled by the getters own nothing. */
struct vesk_json {
  struct vesk_json_token *tokens;
  char *string;
  size_t idx;
  size_t count;  /* tokens in the array */
  size_t length; /* bytes of the text that were tokenised */
};
typedef struct vesk_json vesk_json_t;

/* Kinds reported by vesk_json_gettype. */
typedef enum vesk_json_type {
  VESK_JSON_OBJECT = 0,
  VESK_JSON_ARRAY = 1,
  VESK_JSON_STRING = 2,
  VESK_JSON_VALUE = 3
} vesk_json_type_t;

/* Tokenises at most length bytes of text (up to a NUL byte). On success
   *out is a new handle on the top value. 18 when there is nothing to parse
   or the text is malformed, 3 when memory runs out. */
VESK_EXPORT int vesk_json_parse(struct vesk_json **out, char *text, size_t length);
VESK_EXPORT void vesk_json_free(struct vesk_json *json);

VESK_EXPORT int vesk_json_getsize(size_t *size, const struct vesk_json *json);
VESK_EXPORT int vesk_json_gettype(vesk_json_type_t *type, const struct vesk_json *json);
/* The n-th direct child; for an object its n-th key (the key's value is
   child 0 of the key). 11 when there is no such child. */
VESK_EXPORT int vesk_json_getchild(struct vesk_json *out, const struct vesk_json *parent, size_t n);
/* The value of the member `key` of an object: 18 not an object, 5 missing. */
VESK_EXPORT int vesk_json_getvalue(struct vesk_json *out, const struct vesk_json *parent,
                                   const char *key);
/* With a key the member's value is read, otherwise the handle's own. The
   byte after the value in the caller's text is overwritten by a NUL. */
VESK_EXPORT int vesk_json_getstring(const char **out, const struct vesk_json *parent,
                                    const char *key);
VESK_EXPORT int vesk_json_getuint64(uint64_t *out, const struct vesk_json *parent,
                                    const char *key);
VESK_EXPORT int vesk_json_getint64(int64_t *out, const struct vesk_json *parent, const char *key);

VESK_END_DECLS

#endif
