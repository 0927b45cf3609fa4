/*
 * Tests for the vesk_json parser and its getters. Doc copies each text into a writable buffer,
 * parses it with vesk_json_parse and keeps the result in a json_ptr that vesk_json_free releases.
 * The tests check refused texts, the token layout of a small object, and walking nested containers
 * by key and by child index. They also cover number conversion with its error codes, strings
 * terminated in place inside the copied text, lenient input, and a bare value that ends exactly at
 * the buffer's end.
 */
#include <gtest/gtest.h>

#include <vesk/err.h>
#include <vesk/json.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets json_ptr release a parse result through vesk_json_free when the owning Doc is destroyed.
struct json_deleter {
  void operator()(vesk_json *j) const { vesk_json_free(j); }
};
using json_ptr = std::unique_ptr<vesk_json, json_deleter>;

// A parsed document over a private, writable copy of the text (the getters
// terminate values in place).
struct Doc {
  std::vector<char> text;
  json_ptr json;
  int err;
  // With with_nul false the parser gets exactly the bytes of s and no terminator, so the given
  // length ends at the last character. err is kept even on failure, and json takes whatever the
  // parse left in j.
  explicit Doc(const std::string &s, bool with_nul = true)
  {
    text.assign(s.begin(), s.end());
    if (with_nul)
      text.push_back('\0');
    vesk_json *j = nullptr;
    err = vesk_json_parse(&j, text.data(), text.size());
    json.reset(j);
  }
};

TEST(Json, MalformedTextsAreRefused)
{
  // The list includes the empty text, a text that starts with a NUL byte (length 3), bad escapes
  // and a control byte.
  const std::string bad[] = {"", std::string("\0{}", 3), "{", "{\"a\":1", "\"abc", "[1}]", "{]",
                             "]", "{\"a\\q\":1}", "\"\\u12G4\"", "ab\x01"};
  for (const std::string &text : bad) {
    SCOPED_TRACE(text);
    Doc d(text);
    EXPECT_EQ(d.err, vesk_err_invalid_arg);
    EXPECT_EQ(d.json, nullptr);
  }
  // out starts as a non-null marker, so the check after the call shows that a null text is refused
  // without writing to out.
  vesk_json *out = reinterpret_cast<vesk_json *>(1);
  EXPECT_EQ(vesk_json_parse(&out, nullptr, 4), vesk_err_invalid_arg);
  EXPECT_EQ(out, reinterpret_cast<vesk_json *>(1));
}

TEST(Json, SmallObjectTokens)
{
  Doc d("{\"a\":1}");
  ASSERT_EQ(d.err, 0);
  // In {"a":1} the object spans bytes 0 to 7. The key covers only its letters, bytes 2 to 3, and
  // has size 1 because its value is its child.
  const vesk_json_token *t = d.json->tokens;
  ASSERT_EQ(d.json->count, 3u);
  EXPECT_EQ(t[0].type, VESK_JSMN_OBJECT);
  EXPECT_EQ(t[0].size, 1);
  EXPECT_EQ(t[0].start, 0);
  EXPECT_EQ(t[0].end, 7);
  EXPECT_EQ(t[1].type, VESK_JSMN_STRING);
  EXPECT_EQ(t[1].size, 1);
  EXPECT_EQ(t[1].start, 2);
  EXPECT_EQ(t[1].end, 3);
  EXPECT_EQ(t[2].type, VESK_JSMN_PRIMITIVE);
  EXPECT_EQ(t[2].size, 0);

  vesk_json v;
  ASSERT_EQ(vesk_json_getvalue(&v, d.json.get(), "a"), 0);
  vesk_json_type_t kind;
  ASSERT_EQ(vesk_json_gettype(&kind, &v), 0);
  EXPECT_EQ(kind, VESK_JSON_VALUE);
  int64_t n;
  EXPECT_EQ(vesk_json_getint64(&n, &v, nullptr), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(vesk_json_getvalue(&v, d.json.get(), "b"), vesk_err_not_found);
  // v views the primitive 1, not an object, so looking up a name inside it is refused.
  EXPECT_EQ(vesk_json_getvalue(&v, &v, "a"), vesk_err_invalid_arg);
}

// Nested containers must be skipped as a whole when counting children.
TEST(Json, ChildrenAfterNestedValues)
{
  Doc d("{\"x\":{\"p\":[1,[2,3],{\"q\":4}]},\"y\":[5,6],\"z\":\"last\"}");
  ASSERT_EQ(d.err, 0);
  size_t size;
  ASSERT_EQ(vesk_json_getsize(&size, d.json.get()), 0);
  EXPECT_EQ(size, 3u);
  const char *s;
  ASSERT_EQ(vesk_json_getstring(&s, d.json.get(), "z"), 0);
  EXPECT_STREQ(s, "last");

  vesk_json y, e;
  ASSERT_EQ(vesk_json_getvalue(&y, d.json.get(), "y"), 0);
  ASSERT_EQ(vesk_json_getchild(&e, &y, 1), 0);
  uint64_t u;
  ASSERT_EQ(vesk_json_getuint64(&u, &e, nullptr), 0);
  EXPECT_EQ(u, 6u);
  // y holds two elements, so index 2 is out of range.
  EXPECT_EQ(vesk_json_getchild(&e, &y, 2), vesk_err_range);

  vesk_json x, p, third;
  ASSERT_EQ(vesk_json_getvalue(&x, d.json.get(), "x"), 0);
  ASSERT_EQ(vesk_json_getvalue(&p, &x, "p"), 0);
  ASSERT_EQ(vesk_json_getchild(&third, &p, 2), 0);
  ASSERT_EQ(vesk_json_getuint64(&u, &third, "q"), 0);
  EXPECT_EQ(u, 4u);

  // A key is a child of the object; its value is the key's child 0.
  vesk_json key, val;
  ASSERT_EQ(vesk_json_getchild(&key, d.json.get(), 2), 0);
  ASSERT_EQ(vesk_json_getstring(&s, &key, nullptr), 0);
  EXPECT_STREQ(s, "z");
  ASSERT_EQ(vesk_json_getchild(&val, &key, 0), 0);
  ASSERT_EQ(vesk_json_getstring(&s, &val, nullptr), 0);
  EXPECT_STREQ(s, "last");
}

TEST(Json, NumberGetters)
{
  // Each row gives the expected code and value for the unsigned and the signed getter. Because 7
  // is the preset, rows expecting 7 show the output left untouched; other failing rows show what
  // was still stored, such as 12 for "12ab".
  struct {
    const char *value;
    int uerr;
    uint64_t u;
    int ierr;
    int64_t i;
  } cases[] = {
      {"\"16384\"", 0, 16384, 0, 16384},
      {"16384", 0, 16384, 0, 16384},
      {"\"12ab\"", vesk_err_not_number, 12, vesk_err_not_number, 12},
      {"-5", vesk_err_not_number, 0, 0, -5},
      {"\"\"", vesk_err_not_number, 0, vesk_err_not_number, 0},
      {"18446744073709551615", 0, UINT64_MAX, vesk_err_not_number, INT64_MAX},
      {"18446744073709551616", vesk_err_not_number, UINT64_MAX, vesk_err_not_number, INT64_MAX},
      {"-9223372036854775808", vesk_err_not_number, 0, 0, INT64_MIN},
      {"true", vesk_err_not_number, 0, vesk_err_not_number, 0},
      {"{}", vesk_err_invalid_arg, 7, vesk_err_invalid_arg, 7},
      {"[1]", vesk_err_invalid_arg, 7, vesk_err_invalid_arg, 7},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.value);
    Doc d(std::string("{\"n\":") + c.value + "}");
    ASSERT_EQ(d.err, 0);
    uint64_t u = 7;
    EXPECT_EQ(vesk_json_getuint64(&u, d.json.get(), "n"), c.uerr);
    EXPECT_EQ(u, c.u);
    // A second, fresh copy of the text is used, since the first getter may have terminated the
    // value in place.
    Doc d2(std::string("{\"n\":") + c.value + "}");
    int64_t i = 7;
    EXPECT_EQ(vesk_json_getint64(&i, d2.json.get(), "n"), c.ierr);
    EXPECT_EQ(i, c.i);
    // Clears the error state so that one row's failure does not carry into the next row.
    vesk_errno = vesk_err_success;
  }
  Doc d("{\"n\":1}");
  uint64_t u;
  EXPECT_EQ(vesk_json_getuint64(&u, d.json.get(), "m"), vesk_err_not_found);
}

TEST(Json, StringsTerminateInPlace)
{
  Doc d("{\"k\":\"value\",\"n\":\"x\"}");
  ASSERT_EQ(d.err, 0);
  const char *s;
  ASSERT_EQ(vesk_json_getstring(&s, d.json.get(), "k"), 0);
  EXPECT_STREQ(s, "value");
  // In {"k":"value",...} the value starts at byte 6, and its closing quote at byte 11 becomes the
  // NUL.
  EXPECT_EQ(s, d.text.data() + 6);
  EXPECT_EQ(d.text[11], '\0');  // was the closing quote
  EXPECT_EQ(d.text[12], ',');
  // Non-strings are not strings, and reading them as such leaves the text.
  Doc o("{\"o\":{},\"p\":1}");
  ASSERT_EQ(o.err, 0);
  EXPECT_EQ(vesk_json_getstring(&s, o.json.get(), "o"), vesk_err_invalid_arg);
  EXPECT_EQ(vesk_json_getstring(&s, o.json.get(), "p"), vesk_err_invalid_arg);
  // Byte 7 is the comma after {}, and the refused reads leave it as it was.
  EXPECT_EQ(o.text[7], ',');
}

TEST(Json, LenientInput)
{
  // Bare words are values; unquoted keys are never matched by name.
  Doc d("{abc: 1, \"abc\": 2}");
  ASSERT_EQ(d.err, 0);
  int64_t n;
  // The unquoted abc holds 1 and the quoted one holds 2, so getting 2 proves that only the quoted
  // key matched.
  ASSERT_EQ(vesk_json_getint64(&n, d.json.get(), "abc"), 0);
  EXPECT_EQ(n, 2);
  Doc bare("abc ");
  ASSERT_EQ(bare.err, 0);
  vesk_json_type_t kind;
  ASSERT_EQ(vesk_json_gettype(&kind, bare.json.get()), 0);
  EXPECT_EQ(kind, VESK_JSON_VALUE);
  // Parsing stops at a NUL byte.
  std::string s("{\"a\":1}\0garbage{", 16);
  Doc n2(s);
  EXPECT_EQ(n2.err, 0);
  EXPECT_EQ(n2.json->count, 3u);
}

// A bare word that runs to the end of the given length has no byte after it
// to terminate it in place: reading it is refused instead of writing past
// the buffer.
TEST(Json, ValueAtEndOfBufferIsNotTerminatedOutside)
{
  Doc d("123", false);
  ASSERT_EQ(d.err, 0);
  uint64_t u = 0;
  EXPECT_EQ(vesk_json_getuint64(&u, d.json.get(), nullptr), vesk_err_invalid_arg);
  // The trailing space gives the value a byte inside the buffer to terminate, so this read
  // succeeds.
  Doc ok("123 ", false);
  ASSERT_EQ(vesk_json_getuint64(&u, ok.json.get(), nullptr), 0);
  EXPECT_EQ(u, 123u);
}

}  // namespace
