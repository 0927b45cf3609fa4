// What a driver worked out from disk bytes, kept across mounts. Drivers
// mount afresh for every operation, and checking or decoding the same
// structures again (ZFS labels and metadata blocks, SquashFS chunks, the
// F2FS checkpoint) would be most of their cost. A result is found by its
// key (where the bytes lie and how they are read) and served only when
// every byte read now equals the bytes it was made from: a changed disk is
// worked on afresh, and no answer depends on what was read before. So a
// result, being made from its key and raw bytes alone, needs no write
// generation (vesk_disk_generation): the raw bytes are read anew each time,
// through the sector cache, which serves what the disk holds after any
// write to it or under it. Failures are not kept.
//
// A mount may hold a result for a while (pin it) instead of copying it: a
// pinned result stays until it is unpinned. Everything is allocated with
// vesk_malloc; a result that does not fit is simply not kept.
#ifndef VESK_FS_KEPT_H
#define VESK_FS_KEPT_H 1

#include <vesk/err.h>
#include <vesk/mm.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk_fs_internal {

// At most N results in at most `max_bytes` bytes together (raw bytes and
// results, in buffers used again as results are replaced); the least
// recently used that no one holds goes first.
template <size_t N> class kept_results {
 public:
  static constexpr size_t max_key = 136;

  explicit kept_results(size_t max_bytes) : max_bytes_(max_bytes)
  {
    for (int &h : heads_)
      h = -1;
  }

  // The result kept for `key` made from exactly `raw`: its number, or -1.
  int find(const void *key, size_t keylen, const uint8_t *raw, size_t rawlen)
  {
    for (int i = heads_[bucket(key, keylen)]; i >= 0; i = entries_[i].next) {
      entry &e = entries_[i];
      if (e.keylen == keylen && e.rawlen == rawlen && std::memcmp(e.key, key, keylen) == 0
          && std::memcmp(e.bytes.get(), raw, rawlen) == 0) {
        e.used = ++clock_;
        return i;
      }
    }
    return -1;
  }

  // The result kept last for `key`, made from whatever bytes: its number,
  // or -1. For a caller that learns from the result how many bytes to
  // read (raw() gives them): it takes the result only when what it reads
  // now equals them.
  int find_key(const void *key, size_t keylen)
  {
    for (int i = heads_[bucket(key, keylen)]; i >= 0; i = entries_[i].next) {
      entry &e = entries_[i];
      if (e.keylen == keylen && std::memcmp(e.key, key, keylen) == 0) {
        e.used = ++clock_;
        return i;
      }
    }
    return -1;
  }
  const uint8_t *raw(int i, size_t *rawlen) const
  {
    *rawlen = entries_[i].rawlen;
    return entries_[i].bytes.get();
  }

  const uint8_t *result(int i, size_t *len) const
  {
    *len = entries_[i].len;
    return entries_[i].bytes.get() + entries_[i].rawlen;
  }
  void pin(int i) { entries_[i].pins++; }
  void unpin(int i) { entries_[i].pins--; }

  // Keeps `result` for `key` and `raw`: its number, or -1 when it is not
  // kept (too large, everything held, memory short). The buffer of the
  // result it replaces is used again when it is large enough: a driver
  // that keeps a block of the same size after each it decodes allocates
  // nothing once the entries are made.
  int keep(const void *key, size_t keylen, const uint8_t *raw, size_t rawlen,
           const uint8_t *result, size_t len)
  {
    const size_t need = rawlen + len;
    if (keylen > max_key || need > max_bytes_)
      return -1;
    // An entry that holds nothing, one whose buffer fits, else the least
    // recently used one no one holds.
    entry *slot = nullptr;
    for (entry &e : entries_)
      if (!e.pins && (!slot || better_slot(e, *slot, need)))
        slot = &e;
    if (!slot)
      return -1;
    unlink(slot);
    if (slot->room < need) {
      release(slot);
      // Older results go until the new one fits.
      while (held_ + need > max_bytes_) {
        entry *old = nullptr;
        for (entry &e : entries_)
          if (e.room && !e.pins && (!old || e.used < old->used))
            old = &e;
        if (!old)
          return -1;
        release(old);
      }
      slot->bytes.reset((uint8_t *) vesk_malloc(need ? need : 1));
      if (!slot->bytes) {
        vesk_errno = vesk_err_success;
        return -1;
      }
      slot->room = need;
      held_ += need;
    }
    std::memcpy(slot->bytes.get(), raw, rawlen);
    if (len)
      std::memcpy(slot->bytes.get() + rawlen, result, len);
    std::memcpy(slot->key, key, keylen);
    slot->keylen = keylen;
    slot->rawlen = rawlen;
    slot->len = len;
    slot->used = ++clock_;
    slot->live = true;
    const size_t b = bucket(key, keylen);
    slot->next = heads_[b];
    heads_[b] = (int) (slot - entries_);
    return heads_[b];
  }

  // Forgets every result no one holds.
  void clear()
  {
    for (entry &e : entries_)
      if (!e.pins)
        release(&e);
  }

 private:
  struct entry {
    uint8_t key[max_key];
    size_t keylen = 0, rawlen = 0, len = 0;
    size_t room = 0;  // of the buffer, kept while the entry is reused
    uint64_t used = 0;
    unsigned pins = 0;
    bool live = false;  // holds a result that find may give
    int next = -1;
    vesk_unique_ptr<uint8_t> bytes;  // raw, then the result
  };
  static constexpr size_t nbuckets = 2 * N;

  // Which of two entries no one holds to fill next: a buffer that fits
  // and holds no result, an empty entry, a buffer that holds no result,
  // then (a result lost) one whose buffer fits, then any; the least
  // recently used among equals.
  static bool better_slot(const entry &e, const entry &than, size_t need)
  {
    auto rank = [need](const entry &x) {
      return !x.live && x.room >= need ? 0 : !x.room ? 1 : !x.live ? 2 : x.room >= need ? 3 : 4;
    };
    const int re = rank(e), rt = rank(than);
    return re != rt ? re < rt : e.used < than.used;
  }

  // Keys are positions and block pointers: eight bytes at a time is
  // enough.
  static size_t bucket(const void *key, size_t keylen)
  {
    uint64_t h = keylen;
    for (size_t i = 0; i < keylen; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, (const uint8_t *) key + i, keylen - i < 8 ? keylen - i : 8);
      h = (h ^ w) * 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
    }
    return (size_t) (h % nbuckets);
  }

  // The entry's result is no longer found; its buffer stays.
  void unlink(entry *e)
  {
    if (!e->live)
      return;
    int *link = &heads_[bucket(e->key, e->keylen)];
    while (*link != e - entries_)
      link = &entries_[*link].next;
    *link = e->next;
    e->next = -1;
    e->live = false;
  }

  // The entry and its buffer go.
  void release(entry *e)
  {
    unlink(e);
    held_ -= e->room;
    *e = entry{};
  }

  entry entries_[N];
  int heads_[nbuckets];
  size_t held_ = 0;
  size_t max_bytes_;
  uint64_t clock_ = 0;
};

}  // namespace vesk_fs_internal

#endif
