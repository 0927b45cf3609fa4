// What the wrapping files share (those of the decompressing file filters,
// and the buffered reader's): a file whose file system offers read and
// close only, whose data is the wrapper's state (which holds the inner
// file), and which shares the inner file's device. Internal to the modules
// library.
#ifndef VESK_IO_FILTER_WRAPPER_H
#define VESK_IO_FILTER_WRAPPER_H 1

#include <vesk/err.h>
#include <vesk/file.h>
#include <vesk/mm.h>

namespace vesk::filter {

// Makes `file` (zeroed) the wrapper of `inner` with `state`; its size is
// unknown (all ones) until the filter has read it. What it decodes is of
// the inner file's bytes: it is stamped as the inner file is.
inline void wrap(vesk_file *file, vesk_file *inner, vesk_fs *fs, void *state)
{
  file->device = inner->device;
  file->opened_under = inner->opened_under;
  file->data = state;
  file->fs = fs;
  file->size = ~0ull;
  file->slow_seek = 1;
}

// The close operation of a wrapper whose state type has the inner file in
// `file` and is released by `release`: the inner file is closed (it owns
// the device, which the wrapper then no longer refers to) and the
// wrapper's own copy of the name, if it has one, freed. Returns the error
// state's code.
template <class State, void (*release)(State *)>
int close(vesk_file *file)
{
  auto *st = static_cast<State *>(file->data);
  vesk_file_close(st->file);
  release(st);
  file->data = nullptr;
  file->device = nullptr;
  vesk_free(file->name);
  file->name = nullptr;
  return vesk_errno;
}

}  // namespace vesk::filter

#endif
