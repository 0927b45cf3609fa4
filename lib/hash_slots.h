// A small hash table for what a walk over an archive or a directory has
// met so far: (hash, value) pairs in open addressing, in memory from
// vesk_zalloc, growing by doubling. Several values may share a hash (two
// names whose hashes collide); a caller that needs exact answers keeps
// what it compares in the value and looks at each one of the hash.
// Header only, so both libraries build it in.
#ifndef VESK_LIB_HASH_SLOTS_H
#define VESK_LIB_HASH_SLOTS_H 1

#include <vesk/mm.h>

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(hidden)

namespace vesk_hash_internal {

// A 64-bit FNV-1a hash of `len` bytes (fold several pieces by passing the
// previous result as the seed).
inline uint64_t fnv1a(const void *bytes, size_t len, uint64_t seed = 0xcbf29ce484222325ULL)
{
  const auto *p = (const uint8_t *) bytes;
  uint64_t h = seed;
  for (size_t i = 0; i < len; i++) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

template <class V> class hash_slots {
 public:
  hash_slots() = default;
  hash_slots(const hash_slots &) = delete;
  hash_slots &operator=(const hash_slots &) = delete;
  ~hash_slots() { vesk_free(slots_); }

  // Calls fn(value) for each value added under `hash`, in the order added,
  // until fn returns true; whether one did.
  template <class Fn> bool any(uint64_t hash, Fn &&fn) const
  {
    if (!slots_)
      return false;
    hash = stored(hash);
    for (size_t i = hash & mask_; slots_[i].hash != 0; i = (i + 1) & mask_)
      if (slots_[i].hash == hash && fn(slots_[i].value))
        return true;
    return false;
  }

  // The first value added under `hash` (to change in place), or null.
  V *first(uint64_t hash)
  {
    if (!slots_)
      return nullptr;
    hash = stored(hash);
    for (size_t i = hash & mask_; slots_[i].hash != 0; i = (i + 1) & mask_)
      if (slots_[i].hash == hash)
        return &slots_[i].value;
    return nullptr;
  }

  // Adds a value under `hash`. False when there is no memory for it (the
  // error state then says "out of memory").
  bool add(uint64_t hash, V value)
  {
    if (2 * (count_ + 1) > mask_ + 1 && !grow())
      return false;
    place(slots_, mask_, {stored(hash), value});
    count_++;
    return true;
  }

  // Calls fn(value) for every value.
  template <class Fn> void each(Fn &&fn) const
  {
    each_slot([&](const slot &s) { fn(s.value); });
  }

  size_t count() const { return count_; }
  // The bytes its slots take.
  size_t bytes() const { return slots_ ? (mask_ + 1) * sizeof(slot) : 0; }

 private:
  struct slot {
    uint64_t hash;  // 0: free
    V value;
  };

  static uint64_t stored(uint64_t hash) { return hash ? hash : 1; }

  static void place(slot *slots, size_t mask, const slot &s)
  {
    size_t i = s.hash & mask;
    while (slots[i].hash)
      i = (i + 1) & mask;
    slots[i] = s;
  }

  bool grow()
  {
    size_t room = slots_ ? 2 * (mask_ + 1) : 64;
    auto *bigger = (slot *) vesk_calloc(room, sizeof(slot));
    if (!bigger)
      return false;
    each_slot([&](const slot &s) { place(bigger, room - 1, s); });
    vesk_free(slots_);
    slots_ = bigger;
    mask_ = room - 1;
    return true;
  }

  template <class Fn> void each_slot(Fn &&fn) const
  {
    for (size_t i = 0; slots_ && i <= mask_; i++)
      if (slots_[i].hash)
        fn(slots_[i]);
  }

  slot *slots_ = nullptr;
  size_t count_ = 0;
  size_t mask_ = 0;
};

}  // namespace vesk_hash_internal

#pragma GCC visibility pop

#endif
