/* The parts of the generated scanner's runtime that the lexer glue calls.
   The scanner's symbols stay inside the modules library. */
#ifndef VESK_SCRIPT_SCANNER_H
#define VESK_SCRIPT_SCANNER_H 1

#include <vesk/script.h>

#ifdef __cplusplus
extern "C" {
#endif

int yylex_init(void **scanner);
int yylex_destroy(void *scanner);
void yyset_extra(struct vesk_script_parser_state *state, void *scanner);
int yylex(union vesk_script_value *value, void *scanner);
/* yylex behind a guard: TOK_BAD when the scanner's runtime failed. */
int vesk_script_scanner_lex(void *scanner);
char *yyget_text(void *scanner);
int yywrap(void *scanner);
int vesk_script_scanner_new_line(void *scanner, const char *text);
int vesk_script_scanner_destroy(void *scanner);

#ifdef __cplusplus
}
#endif

#endif
