// The host program's script executor: runs the syntax trees of the script
// front end. These entries feed script text to the parser one logical line
// at a time (continuation lines through the parser's line reader), run
// every line that parses and print the errors left behind.
#ifndef VESK_HOST_EXECUTOR_H
#define VESK_HOST_EXECUTOR_H 1

#include <cstdio>

// Runs a whole script text (the text of `vesk-shell -c`). Returns the status
// of the last command: its error code or the value it returned, or the code
// of a syntax error when the last line did not parse.
int vesk_executor_run_text(const char *text);

// The same for a script read from an open stream to its end.
int vesk_executor_run_file(FILE *in);

// `$?`: the status of the last command run.
int vesk_executor_status();

#endif
