%{
/* Grammar of the script language and the actions that build its syntax
   tree. */
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/script.h>
#include <vesk/str.h>
%}

%code requires {
#include <vesk/script.h>
}

%code {
/* Gives a pending block's chain and sibling scripts back when the parser
   drops the block (a syntax error inside it). */
static void release_start(struct vesk_script_block_start *start)
{
  struct vesk_script *script = start->scripts;
  vesk_script_mem_free(start->chain);
  start->chain = NULL;
  while (script) {
    struct vesk_script *next = script->next_sibling;
    vesk_script_unref(script);
    script = next;
  }
  start->scripts = NULL;
}

/* Joins the word list `rest` after `first`, keeping the count at the head. */
static struct vesk_script_arglist *join_words(struct vesk_script_arglist *first,
                                              struct vesk_script_arglist *rest)
{
  struct vesk_script_arglist *last;
  if (!first)
    return rest;
  if (!rest)
    return first;
  last = first;
  while (last->next)
    last = last->next;
  last->next = rest;
  first->count += rest->count;
  rest->count = 0;
  return first;
}
}

%define api.pure full
%define api.prefix {vesk_script_yy}
%define api.value.type {union vesk_script_value}
%param {struct vesk_script_parser_state *state}

%token TOK_END 0
%token TOK_BAD 258
%token TOK_NEWLINE 259 TOK_ANDAND 260 TOK_OROR 261 TOK_DSEMI 262 TOK_PIPE 263
%token TOK_AMP 264 TOK_SEMI 265 TOK_LBRACE 266 TOK_RBRACE 267 TOK_RESERVED 268
%token TOK_DLBRACKET 269 TOK_DRBRACKET 270 TOK_LESS 271 TOK_GREATER 272
%token <arg> TOK_CASE 273 TOK_DO 274 TOK_DONE 275 TOK_ELIF 276 TOK_ELSE 277
%token <arg> TOK_ESAC 278 TOK_FI 279 TOK_FOR 280 TOK_IF 281 TOK_IN 282
%token <arg> TOK_SELECT 283 TOK_THEN 284 TOK_UNTIL 285 TOK_WHILE 286
%token <arg> TOK_FUNCTION 287 TOK_NAME 288 TOK_WORD 289

%type <arglist> word argument opt_arguments argument_run
%type <arg> brace_block opt_block
%type <cmd> line_list statement command simple_command command_list
%type <cmd> if_statement if_clause for_loop while_loop until_loop

%destructor { release_start(&$$); } <start>

%start input

%%

input:
    { state->error_count = 0; } line_list
    {
      state->tree = $2;
      state->error_count = 0;
    }
  ;

line_list:
    opt_newlines
    { $$ = NULL; }
  | line_list statement separator opt_newlines
    { $$ = vesk_script_append_cmd(state, $1, $2); }
  | error
    {
      $$ = NULL;
      vesk_script_yyerror(state, "Incorrect command");
      yyerrok;
    }
  ;

opt_newlines: %empty | newline_run ;
newline_run: opt_newlines TOK_NEWLINE ;

separator: TOK_SEMI | TOK_NEWLINE ;
opt_separators: %empty | separator_run ;
separator_run: separator | separator_run TOK_NEWLINE ;

word:
    TOK_NAME { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_WORD { $$ = vesk_script_add_arglist(state, NULL, $1); }
  ;

statement:
    command { $$ = $1; }
  | function_definition { $$ = NULL; }
  ;

argument:
    TOK_CASE     { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_DO       { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_DONE     { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_ELIF     { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_ELSE     { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_ESAC     { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_FI       { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_FOR      { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_IF       { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_IN       { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_SELECT   { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_THEN     { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_UNTIL    { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_WHILE    { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | TOK_FUNCTION { $$ = vesk_script_add_arglist(state, NULL, $1); }
  | word         { $$ = $1; }
  ;

brace_block:
    TOK_LBRACE
    <start>{
      vesk_script_lexer_ref(state->lexer);
      $$.offset = vesk_script_lexer_record_start(state);
      $$.chain = vesk_script_mem_record(state);
      $$.scripts = state->nested_scripts;
      state->nested_scripts = NULL;
    }
    command_list opt_separators TOK_RBRACE
    {
      struct vesk_script_mem *block_chain = vesk_script_mem_record_stop(state, $2.chain);
      struct vesk_script *block = NULL;
      char *text = vesk_script_lexer_record_stop(state, $2.offset);
      char *brace = text ? vesk_strrchr(text, '}') : NULL;
      $2.chain = NULL;
      $$ = NULL;
      if (brace)
        *brace = '\0';
      if (text)
        $$ = vesk_script_arg_add(state, NULL, piece_block, text);
      if (!$$) {
        vesk_script_mem_free(block_chain);
      } else {
        block = vesk_script_create($3, block_chain);
        if (!block) {
          vesk_script_mem_free(block_chain);
        } else {
          $$->block_script = block;
          block->children = state->nested_scripts;
          if ($2.scripts) {
            struct vesk_script *last = $2.scripts;
            while (last->next_sibling)
              last = last->next_sibling;
            last->next_sibling = block;
            state->nested_scripts = $2.scripts;
          } else {
            state->nested_scripts = block;
          }
        }
      }
      if (!block) {
        /* The blocks nested in this one have no owner now. */
        struct vesk_script *inner = state->nested_scripts;
        while (inner) {
          struct vesk_script *next = inner->next_sibling;
          vesk_script_unref(inner);
          inner = next;
        }
        state->nested_scripts = $2.scripts;
      }
      $2.scripts = NULL;
      vesk_script_lexer_deref(state->lexer);
    }
  ;

opt_block:
    %empty { $$ = NULL; }
  | brace_block { $$ = $1; }
  ;

opt_arguments:
    %empty { $$ = NULL; }
  | argument_run { $$ = $1; }
  ;

argument_run:
    argument opt_arguments { $$ = join_words($1, $2); }
  ;

simple_command:
    word opt_arguments opt_block
    {
      struct vesk_script_arglist *rest = $2;
      if ($3)
        rest = vesk_script_add_arglist(state, rest, $3);
      $$ = vesk_script_create_cmdline(state, join_words($1, rest));
    }
  ;

command:
    simple_command { $$ = $1; }
  | if_statement { $$ = $1; }
  | for_loop { $$ = $1; }
  | while_loop { $$ = $1; }
  | until_loop { $$ = $1; }
  ;

command_list:
    opt_newlines command { $$ = vesk_script_append_cmd(state, NULL, $2); }
  | command_list separator_run command { $$ = vesk_script_append_cmd(state, $1, $3); }
  ;

function_definition:
    TOK_FUNCTION TOK_NAME
    <start>{
      vesk_script_lexer_ref(state->lexer);
      $$.offset = 0;
      $$.chain = NULL;
      state->function_chain = vesk_script_mem_record(state);
      $$.scripts = state->nested_scripts;
      state->nested_scripts = NULL;
    }
    opt_newlines TOK_LBRACE command_list separator_run TOK_RBRACE
    {
      struct vesk_script *script;
      state->function_chain = vesk_script_mem_record_stop(state, state->function_chain);
      script = vesk_script_create($6, state->function_chain);
      if (!script) {
        vesk_script_mem_free(state->function_chain);
        script = state->nested_scripts;
        while (script) {
          struct vesk_script *next = script->next_sibling;
          vesk_script_unref(script);
          script = next;
        }
      } else {
        script->children = state->nested_scripts;
        if (!vesk_script_function_create($2, script))
          vesk_script_free(script);
      }
      state->function_chain = NULL;
      state->nested_scripts = $3.scripts;
      $3.scripts = NULL;
      vesk_script_lexer_deref(state->lexer);
    }
  ;

if_statement:
    TOK_IF { vesk_script_lexer_ref(state->lexer); } if_clause TOK_FI
    {
      $$ = $3;
      vesk_script_lexer_deref(state->lexer);
    }
  ;

if_clause:
    command_list separator_run TOK_THEN command_list separator_run
    { $$ = vesk_script_create_cmdif(state, $1, $4, NULL); }
  | command_list separator_run TOK_THEN command_list separator_run
    TOK_ELSE command_list separator_run
    { $$ = vesk_script_create_cmdif(state, $1, $4, $7); }
  | command_list separator_run TOK_THEN command_list separator_run
    TOK_ELIF if_clause
    { $$ = vesk_script_create_cmdif(state, $1, $4, $7); }
  ;

for_loop:
    TOK_FOR TOK_NAME { vesk_script_lexer_ref(state->lexer); }
    TOK_IN opt_arguments separator_run TOK_DO command_list separator_run TOK_DONE
    {
      $$ = vesk_script_create_cmdfor(state, $2, $5, $8);
      vesk_script_lexer_deref(state->lexer);
    }
  ;

while_loop:
    TOK_WHILE { vesk_script_lexer_ref(state->lexer); }
    command_list separator_run TOK_DO command_list separator_run TOK_DONE
    {
      $$ = vesk_script_create_cmdwhile(state, $3, $6, 0);
      vesk_script_lexer_deref(state->lexer);
    }
  ;

until_loop:
    TOK_UNTIL { vesk_script_lexer_ref(state->lexer); }
    command_list separator_run TOK_DO command_list separator_run TOK_DONE
    {
      $$ = vesk_script_create_cmdwhile(state, $3, $6, 1);
      vesk_script_lexer_deref(state->lexer);
    }
  ;
