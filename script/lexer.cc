// Lexer glue between the generated scanner and the parser: feeds the scanner
// one line at a time, asks the caller for continuation lines while a
// construct is open or a word unfinished, records the raw text of brace
// blocks and merges the pieces of one word into one token value.
#include <vesk/debug.h>
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/script.h>
#include <vesk/str.h>

#include <climits>

#include "parser.h"
#include "scanner.h"

namespace {

// Starting sizes of the piece buffer and the record buffer; both buffers are grown elsewhere when
// text outgrows them.
constexpr int initial_piece_capacity = 32;
constexpr int initial_record_capacity = 256;

// Zeroing the position and capacity too means the next record_start allocates a fresh buffer
// instead of reusing stale sizes.
void release_record_buffer(vesk_script_lexer_state *lexer)
{
  vesk_free(lexer->record_buffer);
  lexer->record_buffer = nullptr;
  lexer->record_pos = 0;
  lexer->record_capacity = 0;
}

// A new text holding `a` followed by `b`, or null (error 3).
char *concat(const char *a, const char *b)
{
  size_t la = vesk_strlen(a), lb = vesk_strlen(b);
  // If the sum wraps around, it comes out smaller than la; that case is reported as out of memory
  // rather than under-allocating.
  if (la + lb + 1 < la) {
    vesk_error(vesk_err_nomem, "out of memory");
    return nullptr;
  }
  auto *text = static_cast<char *>(vesk_malloc(la + lb + 1));
  if (!text)
    return nullptr;
  vesk_memcpy(text, a, la);
  // Copying lb + 1 bytes brings b's terminator along, so the result is a complete string.
  vesk_memcpy(text + la, b, lb + 1);
  return text;
}

}  // namespace

extern "C" {

struct vesk_script_lexer_state *vesk_script_lexer_init(struct vesk_script_parser_state *state,
                                                       const char *text,
                                                       vesk_script_read_line_fn read_line,
                                                       void *read_line_data)
{
  // Zeroed allocation starts nesting, prefix, record state and at_end at zero or null, which
  // yywrap and yylex rely on.
  auto *lexer = static_cast<vesk_script_lexer_state *>(vesk_zalloc(sizeof(vesk_script_lexer_state)));
  if (!lexer)
    return nullptr;
  lexer->piece_capacity = initial_piece_capacity;
  lexer->piece_buffer = static_cast<char *>(vesk_malloc(initial_piece_capacity));
  if (!lexer->piece_buffer) {
    vesk_free(lexer);
    return nullptr;
  }
  lexer->piece_buffer[0] = '\0';
  // piece_size counts the terminator, so an empty piece has size 1.
  lexer->piece_size = 1;
  lexer->read_line = read_line;
  lexer->read_line_data = read_line_data;

  if (yylex_init(&lexer->scanner) != 0) {
    vesk_error(vesk_err_nomem, "out of memory");
    vesk_free(lexer->piece_buffer);
    vesk_free(lexer);
    return nullptr;
  }
  yyset_extra(state, lexer->scanner);
  // yywrap reads state->lexer, so it must be set before the first line is fed. On failure it is
  // cleared again so the state does not point at freed memory.
  state->lexer = lexer;

  // Without text, a single newline is fed so the scanner always starts with a line.
  if (vesk_script_lexer_yywrap(state, text ? text : "\n") != 0) {
    state->lexer = nullptr;
    vesk_script_lexer_fini(lexer);
    return nullptr;
  }
  return lexer;
}

void vesk_script_lexer_fini(struct vesk_script_lexer_state *lexer)
{
  if (!lexer)
    return;
  if (lexer->scanner)
    vesk_script_scanner_destroy(lexer->scanner);
  vesk_free(lexer->record_buffer);
  vesk_free(lexer->piece_buffer);
  vesk_free(lexer->prefix);
  vesk_free(lexer);
}

void vesk_script_lexer_ref(struct vesk_script_lexer_state *lexer)
{
  // nesting counts open constructs. While it is above zero, yywrap asks the reader for a
  // continuation line instead of ending the input.
  lexer->nesting++;
}

void vesk_script_lexer_deref(struct vesk_script_lexer_state *lexer)
{
  lexer->nesting--;
}

int vesk_script_lexer_record_start(struct vesk_script_parser_state *state)
{
  vesk_script_lexer_state *lexer = state->lexer;
  // Nested recordings share one buffer: depth counts them and the returned offset marks where this
  // one begins. On allocation failure the depth is still raised, so the matching stop stays
  // balanced.
  lexer->record_depth++;
  if (lexer->record_buffer)
    return lexer->record_pos;

  lexer->record_pos = 0;
  lexer->record_capacity = initial_record_capacity;
  lexer->record_buffer = static_cast<char *>(vesk_malloc(initial_record_capacity));
  if (!lexer->record_buffer) {
    lexer->record_capacity = 0;
    vesk_script_yyerror(state, nullptr);
    return 0;
  }
  lexer->record_buffer[0] = '\0';
  return lexer->record_pos;
}

void vesk_script_lexer_record(struct vesk_script_parser_state *state, const char *text)
{
  vesk_script_lexer_state *lexer = state->lexer;
  // Nothing is stored outside a recording, or after a failed growth has dropped the buffer.
  if (lexer->record_depth <= 0 || !lexer->record_buffer)
    return;

  size_t len = vesk_strlen(text);
  size_t needed = (size_t) lexer->record_pos + len + 1;
  if (needed > (size_t) lexer->record_capacity) {
    size_t capacity = (size_t) lexer->record_capacity;
    // The new size is twice the larger of the old capacity and the text length. For example,
    // capacity 256 with position 250 and 20 new bytes needs 271, so it grows to 512; 600 new bytes
    // give 1200.
    if (capacity < len)
      capacity = len;
    capacity *= 2;
    char *grown = nullptr;
    // Positions are ints, so the buffer may not exceed INT_MAX.
    if (capacity <= INT_MAX && capacity >= needed)
      grown = static_cast<char *>(vesk_realloc(lexer->record_buffer, capacity));
    else
      vesk_error(vesk_err_nomem, "out of memory");
    if (!grown) {
      // Losing the buffer ends recording for every open level: later records are ignored and each
      // stop returns null.
      release_record_buffer(lexer);
      vesk_script_yyerror(state, nullptr);
      return;
    }
    lexer->record_buffer = grown;
    lexer->record_capacity = (int) capacity;
  }
  // The terminator is copied too, and the position stays on it, so the buffer is always a string
  // and the next text overwrites the terminator.
  vesk_memcpy(lexer->record_buffer + lexer->record_pos, text, len + 1);
  lexer->record_pos += (int) len;
}

char *vesk_script_lexer_record_stop(struct vesk_script_parser_state *state, int offset)
{
  vesk_script_lexer_state *lexer = state->lexer;
  // An unmatched stop returns null and leaves the depth unchanged.
  if (lexer->record_depth <= 0)
    return nullptr;
  lexer->record_depth--;
  if (!lexer->record_buffer)
    return nullptr;

  char *result = nullptr;
  if (offset >= 0 && offset <= lexer->record_pos) {
    const char *start = lexer->record_buffer + offset;
    size_t len = 0;
    // The copy runs from the start offset to the current position, ending early at any NUL. It
    // goes into the parser's pool so it lives and dies with the script tree.
    while (len < (size_t) (lexer->record_pos - offset) && start[len])
      len++;
    result = static_cast<char *>(vesk_script_malloc(state, len + 1));
    if (result) {
      vesk_memcpy(result, start, len);
      result[len] = '\0';
    }
  }
  // The buffer is freed only when the outermost recording ends, because inner recordings index
  // into the same buffer.
  if (lexer->record_depth == 0)
    release_record_buffer(lexer);
  return result;
}

int vesk_script_lexer_yywrap(struct vesk_script_parser_state *state, const char *input)
{
  vesk_script_lexer_state *lexer = state->lexer;
  // Returns 0 once a new line has been handed to the scanner and 1 to end the input. The input
  // ends quietly only when no construct is open, no word part is carried over and no text is
  // given.
  if (lexer->nesting == 0 && !lexer->prefix && !input)
    return 1;
  if (!lexer->read_line && !input) {
    vesk_script_yyerror(state, "unexpected end of file");
    return 1;
  }

  char *line = nullptr;
  if (input) {
    line = vesk_strdup(input);
  } else {
    lexer->read_line(&line, 1, lexer->read_line_data);
    // A reader that runs dry while a construct is still open ends the
    // script in the middle of it.
    if (!line && vesk_errno != vesk_err_nomem) {
      vesk_script_yyerror(state, "unexpected end of file");
      return 1;
    }
  }
  // Reached when strdup fails, or when the reader returned nothing with vesk_err_nomem set.
  if (!line) {
    vesk_script_yyerror(state, "out of memory");
    return 1;
  }

  size_t len = vesk_strlen(line);
  // Every line handed on ends with a newline; an empty line becomes just "\n". The two extra bytes
  // hold the newline and the terminator.
  if (len == 0 || line[len - 1] != '\n') {
    if (len + 2 < len) {
      vesk_script_yyerror(state, "overflow is detected");
      vesk_free(line);
      return 1;
    }
    auto *longer = static_cast<char *>(vesk_realloc(line, len + 2));
    if (!longer) {
      vesk_free(line);
      vesk_script_yyerror(state, "out of memory");
      return 1;
    }
    line = longer;
    line[len] = '\n';
    line[len + 1] = '\0';
  }

  // The carried-over prefix goes in front of the new line, so a word left unfinished at a line end
  // continues on the next line.
  if (lexer->prefix) {
    char *joined = concat(lexer->prefix, line);
    vesk_free(lexer->prefix);
    lexer->prefix = nullptr;
    vesk_free(line);
    if (!joined) {
      vesk_script_yyerror(state, nullptr);
      return 1;
    }
    line = joined;
  }

  int failed = vesk_script_scanner_new_line(lexer->scanner, line);
  // The line is freed here whether or not the scanner accepted it.
  vesk_free(line);
  if (failed) {
    vesk_script_yyerror(state, nullptr);
    return 1;
  }
  return 0;
}

int vesk_script_yylex(union vesk_script_value *value, struct vesk_script_parser_state *state)
{
  vesk_script_lexer_state *lexer = state->lexer;
  value->arg = nullptr;
  // After any counted error, every call returns TOK_BAD, and after the end of input every call
  // returns TOK_END, so the parser cannot resume mid-error.
  if (state->error_count > 0)
    return TOK_BAD;
  if (lexer->at_end)
    return TOK_END;

  lexer->merge_open = 0;
  lexer->merge_closed = 0;
  int token;
  do {
    lexer->piece_buffer[0] = '\0';
    lexer->piece_size = 1;
    token = vesk_script_scanner_lex(lexer->scanner);
    if (token == TOK_BAD)
      break;
    const char *text;
    int kind;
    // Inside a merge, the scanner leaves the piece's text and kind in piece_buffer, which is reset
    // each round. Otherwise the matched text itself is the piece.
    if (lexer->merge_open) {
      text = lexer->piece_buffer;
      kind = lexer->piece_kind;
    } else {
      // At the end of the input the scanner's buffer is gone.
      text = token == TOK_END ? "" : yyget_text(lexer->scanner);
      kind = piece_text;
    }
    vesk_dprintf("lexer", "token %u text [%s]\n", (unsigned) token, text);
    value->arg = vesk_script_arg_add(state, value->arg, kind, text);
  } while (lexer->merge_open && !lexer->merge_closed && !lexer->at_end);

  // A null arg list means storing a piece failed, so the token is reported as TOK_BAD.
  if (value->arg && state->error_count == 0)
    return token;
  return TOK_BAD;
}

void vesk_script_yyerror(struct vesk_script_parser_state *state, const char *message)
{
  // A null message prints the error already set, such as an allocation failure. Counting it makes
  // yylex return TOK_BAD from then on.
  if (message)
    vesk_error(vesk_err_syntax, "%s", message);
  vesk_print_error();
  state->error_count++;
}

}
