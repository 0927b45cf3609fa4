// Argument vectors: the words of one command as the executor expands a
// command line. Arrays and words grow in powers of two so that appending a
// character at a time does not reallocate each time.
#include <vesk/err.h>
#include <vesk/mm.h>
#include <vesk/script.h>
#include <vesk/str.h>

namespace {

constexpr size_t word_limit = size_t(1) << 31;

// The next power of two at or above n (a size of 0 counts as 1); 0 when
// there is none.
size_t round_up(size_t n)
{
  size_t p = 1;
  while (p < n) {
    if (p > SIZE_MAX / 2)
      return 0;
    p <<= 1;
  }
  return p;
}

void *resize(void *block, size_t count, size_t unit)
{
  size_t bytes = round_up(count);
  if (bytes == 0 || bytes > SIZE_MAX / unit) {
    vesk_error(vesk_err_nomem, "out of memory");
    return nullptr;
  }
  return vesk_realloc(block, bytes * unit);
}

}  // namespace

extern "C" {

int vesk_script_argv_next(struct vesk_script_argv *argv)
{
  if (argv->argc > 0 && argv->args[argv->argc - 1] == nullptr)
    return 0;
  auto *args = static_cast<char **>(resize(argv->args, (size_t) argv->argc + 2, sizeof(char *)));
  if (!args)
    return 1;
  argv->args = args;
  argv->args[argv->argc] = nullptr;
  argv->argc++;
  argv->args[argv->argc] = nullptr;
  return 0;
}

int vesk_script_argv_append(struct vesk_script_argv *argv, const char *text, size_t length)
{
  if (!text)
    return 0;
  if (argv->argc == 0)
    return 1;
  char *word = argv->args[argv->argc - 1];
  size_t have = word ? vesk_strlen(word) : 0;
  if (length >= word_limit || have + length + 1 >= word_limit)
    return 1;
  auto *grown = static_cast<char *>(resize(word, have + length + 1, 1));
  if (!grown)
    return 1;
  vesk_memcpy(grown + have, text, length);
  grown[have + length] = '\0';
  argv->args[argv->argc - 1] = grown;
  return 0;
}

int vesk_script_argv_split_append(struct vesk_script_argv *argv, const char *text)
{
  if (!text)
    return 0;
  int errors = 0;
  const char *p = text;
  while (*p && vesk_isspace((unsigned char) *p))
    p++;
  bool first = true;
  while (*p) {
    if (!first)
      errors += vesk_script_argv_next(argv);
    const char *start = p;
    while (*p && !vesk_isspace((unsigned char) *p))
      p++;
    errors += vesk_script_argv_append(argv, start, (size_t) (p - start));
    if (errors)
      break;
    while (*p && vesk_isspace((unsigned char) *p))
      p++;
    first = false;
  }
  return errors;
}

int vesk_script_argv_make(struct vesk_script_argv *argv, int argc, char **args)
{
  vesk_script_argv made = {0, nullptr, nullptr};
  for (int i = 0; i < argc; i++) {
    if (vesk_script_argv_next(&made) != 0 ||
        vesk_script_argv_append(&made, args[i], vesk_strlen(args[i])) != 0) {
      vesk_script_argv_free(&made);
      return 1;
    }
  }
  *argv = made;
  return 0;
}

void vesk_script_argv_free(struct vesk_script_argv *argv)
{
  if (argv->args)
    for (unsigned i = 0; i < argv->argc; i++)
      vesk_free(argv->args[i]);
  vesk_free(argv->args);
  argv->argc = 0;
  argv->args = nullptr;
  argv->script = nullptr;
}

}
