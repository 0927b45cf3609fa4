// The host program's script executor: runs the syntax trees of the script
// front end. Its entries (vesk_executor_run_text, _run_file, _status, in
// <vesk/host.h>) feed script text to the parser one logical line at a time
// (continuation lines through the parser's line reader), run every line
// that parses and print the errors left behind, each with the script's
// name and line in front.
#ifndef VESK_HOST_EXECUTOR_H
#define VESK_HOST_EXECUTOR_H 1

#include <vesk/host.h>

#endif
