// The stream of gfstream, apart from its command line so that tests can
// give it a fixed seed.
#ifndef VESK_UTIL_GFSTREAM_H
#define VESK_UTIL_GFSTREAM_H

#include <cstdint>

// Writes `count` bytes of the sequence that starts at high:low to fd.
void gfstream_write(uint64_t count, uint64_t high, uint64_t low, int fd);
// Reads COUNT: true when it is a number without sign or trailing text.
bool gfstream_parse_count(const char *text, uint64_t *count);

#endif
