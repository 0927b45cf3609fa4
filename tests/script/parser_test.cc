// Scanner, lexer glue and grammar: script texts against the trees and the
// error messages they give.
#include "script_helpers.h"

#include <vesk/env.h>
#include <vesk/err.h>

#include <set>
#include <sstream>

namespace {

using script_test::parse;
using script_test::ParseResult;

// Trees are rendered as {list}, (words of a command line), a word's pieces
// as kind:text joined by "|", if..then..else, for VAR in [words]{body},
// while/until{condition}do{body}; a block piece shows its own tree after
// "=>"; "-" is no tree.
TEST(ScriptParser, Trees)
{
  struct Case {
    const char *what;
    const char *text;
    std::vector<std::string> lines;  // continuation lines the reader hands out
    const char *tree;
  } cases[] = {
      {"empty line", "\n", {}, "-"},
      {"null text", nullptr, {}, "-"},
      {"newlines only", "\n\n\n", {}, "-"},
      {"no final newline", "echo a", {}, "{(1:echo 1:a)}"},
      {"identifier is one text piece", "abc\n", {}, "{(1:abc)}"},
      {"double quotes inside a word", "a\"b c\"d\n", {}, "{(1:a|4:b c|1:d)}"},
      {"bare variable", "$x\n", {}, "{(1:|0:x|1:)}"},
      {"variables inside double quotes", "\"a${x}b\"\n", {}, "{(1:|4:a|3:x|4:b|1:)}"},
      {"single quotes keep $", "'$x'\n", {}, "{(1:|5:$x|1:)}"},
      {"escape stays in plain text", "x\\ y\n", {}, "{(1:x\\ y)}"},
      {"variable after text", "echo a$b\n", {}, "{(1:echo 1:a|0:b|1:)}"},
      {"digits end a variable name", "$1a\n", {}, "{(1:|0:1|1:a)}"},
      {"special and braced variables", "$? ${#} $*$@ ${12}\n", {},
       "{(1:|0:?|1: 1:|0:#|1: 1:|0:*|1:|0:@|1: 1:|0:12|1:)}"},
      {"translated string and the text before it", "a$\"b\"\n", {}, "{(2:a|2:b|1:)}"},
      {"escapes in double quotes", "echo \"a\\nb\\$c\\\\d\\\"e\"\n", {},
       "{(1:echo 1:|4:a\\nb$c\\d\"e|1:)}"},
      {"escapes in a translated string", "echo $\"a\\\\b$x\\\"\"\n", {},
       "{(1:echo 2:|2:a\\\\b$x\"|1:)}"},
      {"backslash stays in single quotes", "echo 'a\\b'\n", {}, "{(1:echo 1:|5:a\\b|1:)}"},
      {"hash inside a word", "a#b\n", {}, "{(1:a#b)}"},
      {"comment after a word", "a #b c\n", {}, "{(1:a)}"},
      {"single brackets are words", "echo [ x ]\n", {}, "{(1:echo 1:[ 1:x 1:])}"},
      {"keywords as arguments", "echo if then fi\n", {}, "{(1:echo 1:if 1:then 1:fi)}"},
      {"keyword prefix is a name", "iff x\n", {}, "{(1:iff 1:x)}"},
      {"commands on separate lines", "a;b\nc\n", {}, "{(1:a); (1:b); (1:c)}"},
      {"if on one line", "if true; then echo a; fi\n", {},
       "{if{(1:true)}then{(1:echo 1:a)}else-}"},
      {"elif chain", "if a; then b; elif c; then d; else e; fi\n", {},
       "{if{(1:a)}then{(1:b)}elseif{(1:c)}then{(1:d)}else{(1:e)}}"},
      {"for with empty word list", "for x in; do y; done\n", {}, "{for 1:x in []{(1:y)}}"},
      {"for with words", "for v in a \"b c\" $d; do echo $v; done\n", {},
       "{for 1:v in [1:a 1:|4:b c|1: 1:|0:d|1:]{(1:echo 1:|0:v|1:)}}"},
      {"while and until", "while a; do b; done; until c; do d; e; done\n", {},
       "{while{(1:a)}do{(1:b)}; until{(1:c)}do{(1:d); (1:e)}}"},
      {"brace block text", "f x { y; }\n", {}, "{(1:f 1:x 6: y; =>{(1:y)})}"},
      {"block needs no separator", "x { y }\n", {}, "{(1:x 6: y =>{(1:y)})}"},
      {"nested blocks", "a { b { c } }\n", {}, "{(1:a 6: b { c } =>{(1:b 6: c =>{(1:c)})})}"},
      {"function definition leaves no node", "function f { y; }\nz\n", {}, "{(1:z)}"},
      {"newlines between function name and body", "function f\n\n{ y; }\n", {}, "-"},
      // Continuation lines come from the reader.
      {"if over three lines", "if true; then", {"echo b", "fi"},
       "{if{(1:true)}then{(1:echo 1:b)}else-}"},
      {"open double quote runs into the next line", "echo \"abc", {"def\""},
       "{(1:echo 1:|4:abc\ndef|1:)}"},
      {"open single quote", "echo 'a", {"b'"}, "{(1:echo 1:|5:a\nb|1:)}"},
      {"backslash joins lines", "echo ab\\", {"cd"}, "{(1:echo 1:abcd)}"},
      {"backslash alone at the end", "echo a \\", {"b"}, "{(1:echo 1:a 1:b)}"},
      {"backslash newline inside one text", "echo a\\\nb\n", {}, "{(1:echo 1:ab)}"},
      {"empty reader line", "while x; do", {"", "y", "done"}, "{while{(1:x)}do{(1:y)}}"},
      {"block over lines", "menu {", {"  a", "  b", "}"},
       "{(1:menu 6:\n  a\n  b\n=>{(1:a); (1:b)})}"},
      {"function over lines", "function f {", {"a $1", "}"}, "-"},
  };
  for (const auto &c : cases) {
    ParseResult r = parse(c.text, c.lines);
    EXPECT_TRUE(r.ok) << c.what << ": " << r.errors;
    EXPECT_EQ(r.tree, c.tree) << c.what;
    EXPECT_EQ(r.errors, "") << c.what;
  }
  vesk_script_function_remove("f");
}

// Messages as the error printer shows them, one per line.
TEST(ScriptParser, SyntaxErrors)
{
  const std::string se = "error: syntax error.\n";
  const std::string ic = "error: Incorrect command.\n";
  const std::string eof = "error: unexpected end of file.\n";
  struct Case {
    const char *what;
    const char *text;
    bool reader;
    std::string errors;
  } cases[] = {
      {"lone dollar", "echo $\n", true, "error: $.\n" + se + ic + se},
      {"unclosed brace variable", "echo ${x\n", true, "error: $.\n" + se + ic + se},
      {"double brackets", "echo [[ x\n", true, se + ic + se},
      {"and-and", "echo a && echo b\n", true, se + ic + se},
      {"pipe", "a | b\n", true, se + ic + se},
      {"no separator before then", "if true then echo a; fi\n", true, se + ic + se},
      {"dollar alone in double quotes", "echo \"$\"\n", true, se + ic + se},
      // A rejected token that can begin a statement is taken up again once
      // the error is recovered, so the recovery runs twice.
      {"for variable must be a name", "for 1 in a; do y; done\n", true, se + ic + se + ic + se},
      {"word after a block", "x { y } z\n", true, se + ic + se + ic + se},
      {"second block", "x { y } { z }\n", true, se + ic + se},
      {"function inside a block", "if a; then function f { b; }; fi\n", true,
       se + ic + se + ic + se},
      {"function body needs a separator", "function f { y }\n", true, se + ic + se},
      // Found only after the default reductions completed the input: no
      // state is left to recover in.
      {"newline then semicolon", "a\n;\n", true, se},
      // The end of the input cuts an open construct; the parser then sees
      // only bad tokens.
      {"open if without a reader", "if true; then\n", false, eof + se + ic + se},
      {"open quote without a reader", "echo \"abc\n", false, eof + se + ic + se},
      {"reader runs dry", "if true; then\n", true, eof + se + ic + se},
  };
  for (const auto &c : cases) {
    ParseResult r = parse(c.text, {}, c.reader);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.errors, c.errors) << c.what;
  }
  EXPECT_EQ(vesk_errno, 0);
}

// A token past the scanner's limit is a syntax error in the script; the
// program goes on.
TEST(ScriptParser, TokenLengthLimit)
{
  std::string longest = "echo " + std::string(8191, 'a') + "\n";
  EXPECT_TRUE(parse(longest.c_str()).ok);

  for (std::string word : {std::string(8192, 'a'), "\"" + std::string(8200, 'b') + "\"",
                           std::string(9000, ' ') + "x"}) {
    std::string text = "echo " + word + "\n";
    ParseResult r = parse(text.c_str());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errors.substr(0, 46), "error: token too large, exceeds YYLMAX.\nerror:");
  }
}

TEST(ScriptParser, ReaderCalls)
{
  ParseResult r = parse("if true; then", {"echo b", "fi"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.reads, 2);

  script_test::Reader reader;
  reader.lines = {"", "echo b", "fi"};
  vesk_script *s = vesk_script_parse("if true; then", script_test::Reader::read, &reader);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(reader.cont_args, (std::vector<int>{1, 1, 1}));
  vesk_script_unref(s);

  // A complete line asks for nothing more.
  r = parse("echo a\n", {"never"});
  EXPECT_EQ(r.reads, 0);
}

// Token numbers and the piece lists the glue hands to the parser.
std::vector<std::string> tokens(const char *text, int extra_calls = 0)
{
  vesk_script_parser_state state{};
  testing::internal::CaptureStderr();
  vesk_script_lexer_state *lexer = vesk_script_lexer_init(&state, text, nullptr, nullptr);
  EXPECT_NE(lexer, nullptr);
  std::vector<std::string> out;
  for (int guard = 0; guard < 100; guard++) {
    vesk_script_value value;
    int token = vesk_script_yylex(&value, &state);
    std::string item = std::to_string(token);
    if (value.arg)
      item += "=" + script_test::render_pieces(value.arg);
    out.push_back(item);
    if ((token == 0 || token == 258) && extra_calls-- <= 0)
      break;
  }
  testing::internal::GetCapturedStderr();
  vesk_script_lexer_fini(lexer);
  vesk_script_mem_free(state.chain);
  return out;
}

TEST(ScriptLexer, TokenNumbers)
{
  std::vector<std::string> got =
      tokens("|| && ;; | & ; < > { } [[ ]] case do done elif else esac fi for if in select "
             "then until while function iff if= a.b\n");
  std::vector<std::string> expected;
  int numbers[] = {261, 260, 262, 263, 264, 265, 271, 272, 266, 267, 269, 270,
                   273, 274, 275, 276, 277, 278, 279, 280, 281, 282, 283, 284, 285, 286, 287};
  const char *texts[] = {"||", "&&", ";;", "|", "&", ";", "<", ">", "{", "}", "[[", "]]",
                         "case", "do", "done", "elif", "else", "esac", "fi", "for", "if", "in",
                         "select", "then", "until", "while", "function"};
  for (size_t i = 0; i < std::size(numbers); i++)
    expected.push_back(std::to_string(numbers[i]) + "=1:" + texts[i]);
  expected.insert(expected.end(),
                  {"288=1:iff", "289=1:if=", "289=1:a.b", "259=1:\n", "0=1:"});
  EXPECT_EQ(got, expected);
}

TEST(ScriptLexer, AfterAnErrorOnlyBadTokens)
{
  // The first error is counted; from then on every call gives 258 and no
  // value, without scanning further.
  EXPECT_EQ(tokens("echo $ x\n", 3),
            (std::vector<std::string>{"288=1:echo", "258", "258", "258", "258"}));
  EXPECT_EQ(tokens("a\n", 2), (std::vector<std::string>{"288=1:a", "259=1:\n", "0=1:", "0", "0"}));
}

TEST(ScriptTree, Constructors)
{
  vesk_script_parser_state state{};
  EXPECT_EQ(vesk_script_append_cmd(&state, nullptr, nullptr), nullptr);

  vesk_script_arg *a = vesk_script_arg_add(&state, nullptr, piece_text, "a");
  vesk_script_arglist *words = nullptr;
  for (int i = 0; i < 3; i++)
    words = vesk_script_add_arglist(&state, words, a);
  EXPECT_EQ(words->count, 3);
  EXPECT_EQ(words->next->count, 0);
  EXPECT_EQ(words->next->next->count, 0);

  // Lists grow at the end.
  vesk_script_cmd *x = vesk_script_create_cmdline(&state, words);
  vesk_script_cmd *y = vesk_script_create_cmdwhile(&state, nullptr, nullptr, 1);
  vesk_script_cmd *list = vesk_script_append_cmd(&state, nullptr, x);
  EXPECT_EQ(vesk_script_append_cmd(&state, list, y), list);
  EXPECT_EQ(vesk_script_append_cmd(&state, list, nullptr), list);
  EXPECT_EQ(list->exec, vesk_script_execute_cmdlist);
  EXPECT_EQ(list->next, x);
  EXPECT_EQ(x->next, y);
  EXPECT_EQ(y->exec, vesk_script_execute_cmdwhile);
  EXPECT_EQ(reinterpret_cast<vesk_script_cmdwhile *>(y)->until, 1);

  // The pool chain owns everything: one free releases it.
  vesk_script *s = vesk_script_create(list, vesk_script_mem_record(&state));
  EXPECT_EQ(state.chain, nullptr);
  vesk_script_free(s);
}

// Every pool block of a parse is freed with its script, nested block
// scripts included; the debug lines show both sides.
TEST(ScriptTree, PoolDebugLines)
{
  ASSERT_EQ(vesk_env_set("debug", "scripting"), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  vesk_script *failed = vesk_script_parse("a { b { c } } d\n", nullptr, nullptr);
  vesk_script *s = vesk_script_parse("a { b { c } }\n", nullptr, nullptr);
  bool nested = s && s->children && s->children->children;
  vesk_script_unref(s);
  // Debug lines go to the console (standard output here), the parse error
  // to standard error.
  testing::internal::GetCapturedStderr();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  vesk_env_unset("debug");
  EXPECT_EQ(failed, nullptr);  // a word after the block
  EXPECT_TRUE(nested);

  std::multiset<std::string> allocated, freed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto pos = line.find(": malloc ");
    if (pos != std::string::npos)
      allocated.insert(line.substr(pos + 9));
    pos = line.find(": free ");
    if (pos != std::string::npos)
      freed.insert(line.substr(pos + 7));
  }
  EXPECT_GT(allocated.size(), 10u);
  EXPECT_EQ(allocated, freed);
}

TEST(ScriptTree, BlockScriptsHangOffTheirLevel)
{
  vesk_script *s = vesk_script_parse("a { b { c }; d { e } }; f { g }\n", nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  // Top level: the blocks of a and of f, in order; the two inner blocks
  // belong to a's block.
  vesk_script *first = s->children;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->next_sibling, nullptr);
  EXPECT_EQ(first->next_sibling->next_sibling, nullptr);
  EXPECT_EQ(script_test::render_cmd(first->next_sibling->tree), "{(1:g)}");
  ASSERT_NE(first->children, nullptr);
  EXPECT_EQ(script_test::render_cmd(first->children->tree), "{(1:c)}");
  ASSERT_NE(first->children->next_sibling, nullptr);
  EXPECT_EQ(script_test::render_cmd(first->children->next_sibling->tree), "{(1:e)}");
  vesk_script_unref(s);
}

// Syntax errors in the middle of blocks and function bodies release all
// they built (the leak checker watches), and functions defined before the
// error stay defined.
TEST(ScriptTree, FailedParseReleasesEverything)
{
  const char *texts[] = {
      "a { b { c } } && d\n",
      "a { b { c && } }\n",
      "function g { a { b }; c { d && } }\n",
      "x { y }; function g { a; } ; z { w } ||\n",
      "if a; then b { c; d { e\n",
  };
  for (const char *text : texts) {
    ParseResult r = parse(text, {}, false);
    EXPECT_FALSE(r.ok) << text;
  }
  EXPECT_NE(vesk_script_function_find("g"), nullptr);
  vesk_script_function_remove("g");
}

}  // namespace
