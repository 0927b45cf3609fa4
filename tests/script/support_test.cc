// Function table and argument vectors.
#include "script_helpers.h"

#include <vesk/err.h>

#include <string>
#include <vector>

namespace {

vesk_script *body(const char *text)
{
  vesk_script *s = vesk_script_parse(text, nullptr, nullptr);
  EXPECT_NE(s, nullptr) << text;
  return s;
}

bool define(const char *name, const char *text)
{
  vesk_script_arg piece{piece_text, const_cast<char *>(name), nullptr, nullptr};
  vesk_script *s = body(text);
  if (vesk_script_function_create(&piece, s))
    return true;
  vesk_script_free(s);
  return false;
}

std::string function_names()
{
  std::string out;
  for (vesk_script_function *f = vesk_script_function_list; f; f = f->next)
    out += (out.empty() ? "" : " ") + std::string(f->name);
  return out;
}

TEST(ScriptFunction, SortedAndRedefined)
{
  ASSERT_TRUE(define("b", "x\n"));
  ASSERT_TRUE(define("a", "y\n"));
  ASSERT_TRUE(define("c", "z\n"));
  EXPECT_EQ(function_names(), "a b c");

  vesk_script_function *b = vesk_script_function_find("b");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(define("b", "w\n"));
  EXPECT_EQ(vesk_script_function_find("b"), b);  // same record, same place
  EXPECT_EQ(script_test::render_cmd(b->script->tree), "{(1:w)}");
  EXPECT_EQ(function_names(), "a b c");

  b->executing = 1;
  EXPECT_FALSE(define("b", "v\n"));
  EXPECT_EQ(vesk_errno, vesk_err_invalid_arg);
  EXPECT_STREQ(vesk_errmsg, "attempt to redefine a function being executed");
  EXPECT_EQ(script_test::render_cmd(b->script->tree), "{(1:w)}");
  b->executing = 0;
  vesk_errno = 0;

  // A definition through the parser replaces the body the same way.
  vesk_script_unref(body("function c { q; }\n"));
  EXPECT_EQ(script_test::render_cmd(vesk_script_function_find("c")->script->tree), "{(1:q)}");

  vesk_script_function_remove("b");
  vesk_script_function_remove("nothing");
  EXPECT_EQ(function_names(), "a c");
  vesk_script_function_remove("a");
  vesk_script_function_remove("c");
  EXPECT_EQ(vesk_script_function_list, nullptr);
}

TEST(ScriptFunction, NotFoundMessageCutsTheName)
{
  struct {
    std::string name;
    const char *message;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyz0123", "can't find command `abcdefghijklmnopqrst'"},
      {"short", "can't find command `short'"},
      // "é" (2 bytes) at bytes 19-20: the cut drops the whole character.
      {std::string(19, 'x') + "\xc3\xa9yz", "can't find command `xxxxxxxxxxxxxxxxxxx'"},
      // A 3-byte character ending exactly at byte 20 stays.
      {std::string(17, 'x') + "\xe2\x82\xac" + "yz",
       "can't find command `xxxxxxxxxxxxxxxxx\xe2\x82\xac'"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vesk_script_function_find(c.name.c_str()), nullptr);
    EXPECT_EQ(vesk_errno, vesk_err_no_command);
    EXPECT_STREQ(vesk_errmsg, c.message);
  }
  vesk_errno = 0;
}

std::vector<std::string> words(const vesk_script_argv &argv)
{
  std::vector<std::string> out;
  for (unsigned i = 0; i < argv.argc; i++)
    out.push_back(argv.args[i] ? argv.args[i] : "<null>");
  EXPECT_TRUE(argv.argc == 0 || argv.args[argv.argc] == nullptr);
  return out;
}

TEST(ScriptArgv, BuildingWords)
{
  vesk_script_argv argv{0, nullptr, nullptr};
  // Starting a word twice without text gives one empty word.
  EXPECT_EQ(vesk_script_argv_next(&argv), 0);
  EXPECT_EQ(vesk_script_argv_next(&argv), 0);
  EXPECT_EQ(words(argv), (std::vector<std::string>{"<null>"}));

  EXPECT_EQ(vesk_script_argv_append(&argv, "x", 1), 0);
  EXPECT_EQ(vesk_script_argv_append(&argv, nullptr, 5), 0);
  struct {
    const char *text;
    std::vector<std::string> expected;
  } splits[] = {
      {"  a b  ", {"xa", "b"}},
      {"c", {"xa", "bc"}},  // no word started after the trailing blanks
      {"", {"xa", "bc"}},
      {" \t\r\n", {"xa", "bc"}},
      {"d\te\nf", {"xa", "bcd", "e", "f"}},
  };
  for (const auto &s : splits) {
    EXPECT_EQ(vesk_script_argv_split_append(&argv, s.text), 0);
    EXPECT_EQ(words(argv), s.expected) << s.text;
  }
  // An empty text still makes the word exist.
  EXPECT_EQ(vesk_script_argv_next(&argv), 0);
  EXPECT_EQ(vesk_script_argv_append(&argv, "", 0), 0);
  EXPECT_EQ(words(argv).back(), "");

  // Many words and long words grow their arrays.
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(vesk_script_argv_next(&argv), 0);
    for (int j = 0; j <= i; j++)
      EXPECT_EQ(vesk_script_argv_append(&argv, "z", 1), 0);
  }
  EXPECT_EQ(argv.argc, 105u);
  EXPECT_EQ(std::string(argv.args[104]), std::string(100, 'z'));
  vesk_script_argv_free(&argv);
  EXPECT_EQ(argv.argc, 0u);
  EXPECT_EQ(argv.args, nullptr);
}

TEST(ScriptArgv, Make)
{
  char a[] = "a", empty[] = "", c[] = "c d";
  char *texts[] = {a, empty, c};
  vesk_script_argv argv{0, nullptr, nullptr};
  ASSERT_EQ(vesk_script_argv_make(&argv, 3, texts), 0);
  EXPECT_EQ(argv.argc, 3u);
  EXPECT_EQ(argv.args[3], nullptr);
  EXPECT_EQ(words(argv), (std::vector<std::string>{"a", "", "c d"}));
  EXPECT_EQ(argv.script, nullptr);
  vesk_script_argv_free(&argv);

  ASSERT_EQ(vesk_script_argv_make(&argv, 0, nullptr), 0);
  EXPECT_EQ(argv.argc, 0u);
}

}  // namespace
