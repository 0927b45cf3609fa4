// Structures found sound, across mounts (see known_sound.h).
#include "known_sound.h"

#include <vesk/err.h>
#include <vesk/print.h>

#include "../kern/corrupt.h"

#include <cstdarg>
#include <cstring>

namespace vesk_fs_internal {

namespace {

uint32_t key_hash(const sound_key &key)
{
  uint32_t h = ((uint32_t) key.number * 0x9E3779B1u) ^ key.seed
               ^ ((uint32_t) key.kind * 0x85EBCA77u) ^ ((uint32_t) (key.number >> 32) * 0xC2B2AE3Du);
  return h ^ (h >> 15);
}

bool same_key(const sound_key &a, const sound_key &b)
{
  return a.seed == b.seed && a.number == b.number && a.kind == b.kind;
}

// Copies of the bytes: one slot per key's hash, the newest kept.
template <size_t Max, size_t Slots>
struct sound_table {
  struct slot {
    sound_key key;
    uint32_t len;  // 0: empty
    uint8_t bytes[Max];
  };
  slot slots[Slots];

  slot &of(const sound_key &key) { return slots[key_hash(key) % Slots]; }
  bool known(const sound_key &key, const uint8_t *bytes, size_t len)
  {
    const slot &s = of(key);
    return s.len == len && same_key(s.key, key) && std::memcmp(s.bytes, bytes, len) == 0;
  }
  void remember(const sound_key &key, const uint8_t *bytes, size_t len)
  {
    if (len == 0 || len > Max)
      return;
    slot &s = of(key);
    s.key = key;
    s.len = (uint32_t) len;
    std::memcpy(s.bytes, bytes, len);
  }
};

// Stamps: small slots, so enough of them for every inode of a large
// directory listed (its inodes read once by the listing, then again by
// each entry's open). Sets of four per key's hash, the newest first.
struct stamp_table {
  struct slot {
    uint64_t stamp;  // 0: empty
    sound_key key;
    uint32_t len;
  };
  static constexpr size_t ways = 4;
  static constexpr size_t sets = 2048;
  slot slots[sets][ways];

  slot *set_of(const sound_key &key) { return slots[key_hash(key) % sets]; }
  bool known(const sound_key &key, size_t len, uint64_t stamp)
  {
    const slot *set = set_of(key);
    for (size_t w = 0; w < ways; w++)
      if (set[w].stamp == stamp && set[w].len == len && same_key(set[w].key, key))
        return true;
    return false;
  }
  void remember(const sound_key &key, size_t len, uint64_t stamp)
  {
    if (len > UINT32_MAX)
      return;
    slot *set = set_of(key);
    // The key's own slot when it has one (its older stamp is of no more
    // use), else the oldest; the ones before it move down.
    size_t w = 0;
    while (w < ways - 1 && !(set[w].stamp != 0 && same_key(set[w].key, key)))
      w++;
    for (; w > 0; w--)
      set[w] = set[w - 1];
    set[0] = {stamp, key, (uint32_t) len};
  }
};

// Small structures (superblocks, descriptors, inodes up to 1 KiB: larger
// ones are summed every time they are read unstamped), and blocks of up to
// 4 KiB.
sound_table<1024, 256> sound_small;
sound_table<4096, 128> sound_blocks;
stamp_table sound_stamps;

}  // namespace

bool known_sound(const sound_key &key, const uint8_t *bytes, size_t len, uint64_t stamp)
{
  if (stamp != 0 && sound_stamps.known(key, len, stamp))
    return true;
  return sound_is_block(key.kind) ? sound_blocks.known(key, bytes, len)
                                  : sound_small.known(key, bytes, len);
}

void remember_sound(const sound_key &key, const uint8_t *bytes, size_t len, uint64_t stamp)
{
  if (stamp != 0)
    sound_stamps.remember(key, len, stamp);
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
