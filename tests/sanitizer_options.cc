// Hostile sizes must come back as "out of memory", not abort the test run.
extern "C" const char *__asan_default_options()
{
  return "allocator_may_return_null=1:detect_leaks=1";
}
