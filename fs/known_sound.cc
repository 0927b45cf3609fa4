// Structures found sound, across mounts (see known_sound.h).
#include "known_sound.h"

#include <vesk/err.h>
#include <vesk/print.h>

#include "../kern/corrupt.h"

#include <cstdarg>
#include <cstring>

namespace vesk_fs_internal {

namespace {

using sound_detail::key_hash;

// Copies of the bytes: one slot per key's hash, the newest kept.
template <size_t Max, size_t Slots>
struct sound_table {
  struct slot {
    sound_key key;
    uint32_t len;  // 0: empty
    uint8_t bytes[Max];
  };
  slot slots[Slots];

  slot &of(sound_key key) { return slots[key_hash(key) % Slots]; }
  bool known(sound_key key, const uint8_t *bytes, size_t len)
  {
    const slot &s = of(key);
    return s.len == len && s.key.number == key.number && s.key.seed == key.seed
           && s.key.kind == key.kind && std::memcmp(s.bytes, bytes, len) == 0;
  }
  void remember(sound_key key, const uint8_t *bytes, size_t len)
  {
    if (len == 0 || len > Max)
      return;
    slot &s = of(key);
    s.key = key;
    s.len = (uint32_t) len;
    std::memcpy(s.bytes, bytes, len);
  }
};

// Small structures (superblocks, descriptors, inodes up to 1 KiB: larger
// ones are summed every time they are read unstamped), and blocks of up to
// 4 KiB.
sound_table<1024, 256> sound_small;
sound_table<4096, 128> sound_blocks;

}  // namespace

namespace sound_detail {

bool known_bytes(sound_key key, const uint8_t *bytes, size_t len)
{
  return sound_is_block(key.kind) ? sound_blocks.known(key, bytes, len)
                                  : sound_small.known(key, bytes, len);
}

}  // namespace sound_detail

void remember_sound(sound_key key, const uint8_t *bytes, size_t len, uint64_t stamp)
{
  if (stamp != 0)
    sound_detail::sound_stamps.remember(key, len, stamp);
  else if (sound_is_block(key.kind))
    sound_blocks.remember(key, bytes, len);
  else
    sound_small.remember(key, bytes, len);
}

int check_csum(uint32_t stored, uint32_t computed, const char *fmt, ...)
{
  if (stored == computed)
    return vesk_err_success;
  char what[VESK_MAX_ERRMSG];
  va_list ap;
  va_start(ap, fmt);
  vesk_vsnprintf(what, sizeof what, fmt, ap);
  va_end(ap);
  return vesk_corrupt("%s: checksum 0x%08x, computed 0x%08x", what, stored, computed);
}

}  // namespace vesk_fs_internal
