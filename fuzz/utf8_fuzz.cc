// The UTF-8 decoder against a model built on Python's own decoder (run once
// as a co-process under /usr/bin/python3): Python with an error handler
// that writes one "?" per malformed sequence decodes as ours does, except
// where ours deliberately differs, which the handler models: encoded
// surrogates decode, an unfinished last sequence gives nothing, and input
// with sequences above U+10FFFF (F4 90.., F5-F7) is left out of the
// comparison. The same model says whether the input is valid.
//
// Every input also goes through the invariants that need no model: the
// decoder never writes past the room it is given, and encoding what it
// decoded and decoding again gives the same code points (surrogates
// becoming "?").
#include <vesk/charset.h>
#include <vesk/mm.h>

#include <csignal>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char model_script[] = R"(
import codecs, struct, sys

class Skip(Exception):
    pass

def model(e):
    d, s = e.object, e.start
    b = d[s]
    if e.reason == 'unexpected end of data':
        return ('', e.end)                  # an unfinished last sequence
    if b == 0xED and s + 1 < len(d) and 0xA0 <= d[s + 1] <= 0xBF:
        if s + 2 == len(d):
            return ('', s + 2)
        if 0x80 <= d[s + 2] <= 0xBF:
            invalid.append(False)
            return (chr(0xD000 | (d[s + 1] & 0x3F) << 6 | (d[s + 2] & 0x3F)), s + 3)
        invalid.append(True)
        return ('?', s + 2)
    if 0xF5 <= b <= 0xF7 or (b == 0xF4 and s + 1 < len(d) and 0x90 <= d[s + 1] <= 0xBF):
        raise Skip()
    invalid.append(True)
    return ('?', e.end)

codecs.register_error('model', model)
read, write = sys.stdin.buffer, sys.stdout.buffer
while True:
    head = read.read(4)
    if len(head) < 4:
        break
    data = read.read(struct.unpack('<I', head)[0])
    nul = data.find(b'\0')
    if nul >= 0:
        data = data[:nul + 1]
    invalid = []
    try:
        text = data.decode('utf-8', 'model')
    except Skip:
        write.write(struct.pack('<I', 0xFFFFFFFF))
        write.flush()
        continue
    if '\0' in text:
        text = text[:text.index('\0')]
    codes = [ord(c) for c in text]
    write.write(struct.pack('<II', len(codes), 0 if any(invalid) else 1))
    write.write(struct.pack('<%dI' % len(codes), *codes))
    write.flush()
)";

// The co-process; started on first use and left to end with the program.
struct python_model {
  FILE *to = nullptr, *from = nullptr;

  bool start()
  {
    int in[2], out[2];
    if (pipe(in) || pipe(out))
      return false;
    std::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char *argv[] = {(char *) "/usr/bin/python3", (char *) "-c", (char *) model_script, nullptr};
    pid_t pid;
    int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (err)
      return false;
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
    return to && from;
  }

  // The model's code points; false when the input is left out.
  bool decode(const uint8_t *data, size_t size, std::vector<uint32_t> *codes, bool *valid)
  {
    if (!to && !start())
      abort();
    uint32_t len = (uint32_t) size;
    if (fwrite(&len, 4, 1, to) != 1 || (size && fwrite(data, size, 1, to) != 1) || fflush(to))
      abort();
    uint32_t head[2];
    if (fread(head, 4, 1, from) != 1)
      abort();
    if (head[0] == 0xFFFFFFFF)
      return false;
    if (fread(&head[1], 4, 1, from) != 1)
      abort();
    codes->resize(head[0]);
    if (head[0] && fread(codes->data(), 4, head[0], from) != head[0])
      abort();
    *valid = head[1];
    return true;
  }
};

python_model model;

std::vector<uint32_t> decode(const uint8_t *data, size_t size, size_t room)
{
  // Exactly `room` slots, so the sanitizer sees a write past them.
  uint32_t *out = (uint32_t *) malloc((room ? room : 1) * 4);
  size_t n = vesk_utf8_to_ucs4(out, room, data, size, nullptr);
  if (n > room)
    abort();
  std::vector<uint32_t> v(out, out + n);
  free(out);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::vector<uint32_t> ours = decode(data, size, size);
  // With less room the decoder stops early, never elsewhere.
  size_t half = size / 2;
  std::vector<uint32_t> prefix(ours.begin(), ours.begin() + (ptrdiff_t) std::min(ours.size(), half));
  if (decode(data, size, half) != prefix)
    abort();

  // Encode what was decoded and decode it again.
  size_t need = vesk_get_num_of_utf8_bytes(ours.data(), ours.size());
  std::vector<uint8_t> text(need + 1);
  if (vesk_ucs4_to_utf8(ours.data(), ours.size(), text.data(), text.size()) != need)
    abort();
  std::vector<uint32_t> again = decode(text.data(), need, need);
  std::vector<uint32_t> expected = ours;
  for (uint32_t &c : expected)
    if (c >= 0xD800 && c <= 0xDFFF)
      c = '?';
  if (again != expected)
    abort();

  std::vector<uint32_t> theirs;
  bool valid;
  if (model.decode(data, size, &theirs, &valid)) {
    if (theirs != ours) {
      fprintf(stderr, "decoded %zu code points, the model %zu\n", ours.size(), theirs.size());
      abort();
    }
    if (vesk_is_valid_utf8(data, size) != (int) valid) {
      fprintf(stderr, "validity %d, the model %d\n", vesk_is_valid_utf8(data, size), valid);
      abort();
    }
  }
  return 0;
}
