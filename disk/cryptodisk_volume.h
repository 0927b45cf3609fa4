// Shared by the encrypted-volume list and its backends: wiping secrets,
// asking for a passphrase, saying what a volume was unlocked from and
// releasing a volume record that was never inserted. Not installed.
#ifndef VESK_DISK_CRYPTODISK_VOLUME_H
#define VESK_DISK_CRYPTODISK_VOLUME_H 1

#include <vesk/cryptodisk.h>
#include <vesk/disk.h>
#include <vesk/mm.h>

#include <cstddef>
#include <cstdint>
#include <string.h>

#include "../kern/held_source.h"

namespace vesk::cryptodisk {

// Clears memory that held a passphrase or key; the compiler may not drop it.
inline void wipe(void *p, size_t n)
{
  if (p && n)
    explicit_bzero(p, n);
}

// A fixed buffer for a secret, cleared when it goes out of scope.
template <size_t N>
struct secret {
  uint8_t bytes[N] = {};
  secret() = default;
  secret(const secret &) = delete;
  secret &operator=(const secret &) = delete;
  ~secret() { wipe(bytes, N); }
  uint8_t *data() { return bytes; }
  char *text() { return reinterpret_cast<char *>(bytes); }
  static constexpr size_t size() { return N; }
};

// A heap buffer (vesk_malloc) that held secrets: cleared, then released.
class secret_buffer {
 public:
  secret_buffer() = default;
  secret_buffer(const secret_buffer &) = delete;
  secret_buffer &operator=(const secret_buffer &) = delete;
  ~secret_buffer() { reset(); }
  // Zeroed; null with error 3 when memory runs out.
  uint8_t *allocate(size_t n)
  {
    reset();
    p_ = static_cast<uint8_t *>(vesk_zalloc(n ? n : 1));
    n_ = p_ ? n : 0;
    return p_;
  }
  void reset()
  {
    wipe(p_, n_);
    vesk_free(p_);
    p_ = nullptr;
    n_ = 0;
  }
  uint8_t *get() const { return p_; }

 private:
  uint8_t *p_ = nullptr;
  size_t n_ = 0;
};

// Asks for the passphrase of the volume `uuid` on source and reads it into
// buf (at most size - 1 characters): 0, or error 18 ("Passphrase not
// supplied" at the end of the input; naming the volume when there is no
// place to read it from).
int read_passphrase(struct vesk_disk *source, const char *uuid, char *buf, size_t size);

// Said by a backend whose recover_key unlocked a volume: how to read the
// header it unlocked it from again (kern/held_source.h, What was learnt),
// `what` ("LUKS1 header") naming it. The volume serves only while its
// source reads the same; the header of another volume in its place fails
// it, and cryptomount unlocks that one anew.
void unlocked_from(vesk::identity_reader read, const char *what);

// Releases a record that is not (or could not be) on the volume list: its
// cipher handles, LRW table, texts, and the key it held.
void release_record(vesk_cryptodisk_t dev);

}  // namespace vesk::cryptodisk

#endif
