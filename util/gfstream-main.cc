/*
 * Reads COUNT from the command line and writes COUNT bytes of the stream to standard output,
 * seeded from the time of day.
 */
#include "gfstream.h"

#include <cstdio>
#include <sys/time.h>

int main(int argc, char **argv)
{
  uint64_t count;
  if (argc != 2 || !gfstream_parse_count(argv[1], &count)) {
    fprintf(stderr, "usage: %s COUNT\n", argv[0]);
    return 2;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  uint64_t high = (uint64_t) tv.tv_sec, low = (uint64_t) tv.tv_usec;
  // A zero half of the seed is replaced by 1 or 2.
  gfstream_write(count, high ? high : 1, low ? low : 2, 1);
  return 0;
}
