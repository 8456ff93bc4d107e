// A small open-addressing hash map from 32-bit keys to plain values, whose
// growth reports failure instead of throwing. Used for the map of
// per-thread error queues and for the error string map.
#ifndef NORDAIO_CRYPTO_INTERNAL_MAP_H
#define NORDAIO_CRYPTO_INTERNAL_MAP_H

#include <stdint.h>

#include "crypto/internal.h"

namespace nordaio {

template <typename V>
class U32Map {
  static_assert(std::is_trivially_copyable<V>::value, "U32Map holds plain data only");
  enum : uint8_t { kEmpty = 0, kFull = 1, kGone = 2 };
  struct Slot {
    uint32_t key;
    uint8_t state;
    V value;
  };

 public:
  U32Map() = default;
  U32Map(const U32Map &) = delete;
  U32Map &operator=(const U32Map &) = delete;
  ~U32Map() { LIB_free(slots_); }

  // Prepares room for `n` entries; false on allocation failure.
  bool Init(size_t n) { return Rehash(CapacityFor(n)); }

  // Looks a key up; true and *out set when present.
  bool Find(uint32_t key, V *out) const {
    if (cap_ == 0) return false;
    size_t mask = cap_ - 1;
    for (size_t i = Hash(key) & mask, probes = 0; probes < cap_; i = (i + 1) & mask, ++probes) {
      const Slot &s = slots_[i];
      if (s.state == kEmpty) return false;
      if (s.state == kFull && s.key == key) {
        if (out != nullptr) *out = s.value;
        return true;
      }
    }
    return false;
  }

  // Inserts or replaces. When a value was replaced, *old receives it and
  // *replaced is set. False (map unchanged) when the map cannot grow.
  bool Insert(uint32_t key, const V &value, V *old = nullptr, bool *replaced = nullptr) {
    if (replaced != nullptr) *replaced = false;
    if (cap_ != 0) {
      Slot *hit = Lookup(key);
      if (hit != nullptr) {
        if (old != nullptr) *old = hit->value;
        if (replaced != nullptr) *replaced = true;
        hit->value = value;
        return true;
      }
    }
    if ((used_ + 1) * 2 > cap_) {
      size_t want = CapacityFor(size_ + 1);
      if (!Rehash(want)) return false;
    }
    Place(key, value);
    return true;
  }

  // Removes a key; true and *out set when it was present.
  bool Erase(uint32_t key, V *out) {
    if (cap_ == 0) return false;
    Slot *hit = Lookup(key);
    if (hit == nullptr) return false;
    if (out != nullptr) *out = hit->value;
    // A slot followed by an empty one ends every probe sequence through it,
    // so it can become empty again instead of a tombstone.
    size_t i = static_cast<size_t>(hit - slots_);
    if (slots_[(i + 1) & (cap_ - 1)].state == kEmpty) {
      hit->state = kEmpty;
      --used_;
    } else {
      hit->state = kGone;
    }
    --size_;
    return true;
  }

  template <typename F>
  void ForEach(F f) const {
    for (size_t i = 0; i < cap_; ++i)
      if (slots_[i].state == kFull) f(slots_[i].key, slots_[i].value);
  }

  size_t size() const { return size_; }

 private:
  static size_t Hash(uint32_t k) {
    k ^= k >> 16;
    k *= 0x7feb352dU;
    k ^= k >> 15;
    k *= 0x846ca68bU;
    k ^= k >> 16;
    return k;
  }
  static size_t CapacityFor(size_t n) {
    size_t c = 16;
    while (c < n * 2 + 2) c *= 2;
    return c;
  }
  Slot *Lookup(uint32_t key) {
    size_t mask = cap_ - 1;
    for (size_t i = Hash(key) & mask, probes = 0; probes < cap_; i = (i + 1) & mask, ++probes) {
      Slot &s = slots_[i];
      if (s.state == kEmpty) return nullptr;
      if (s.state == kFull && s.key == key) return &s;
    }
    return nullptr;
  }
  void Place(uint32_t key, const V &value) {
    size_t mask = cap_ - 1;
    for (size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
      Slot &s = slots_[i];
      if (s.state != kFull) {
        if (s.state == kEmpty) ++used_;
        s.key = key;
        s.value = value;
        s.state = kFull;
        ++size_;
        return;
      }
    }
  }
  bool Rehash(size_t cap) {
    if (cap > SIZE_MAX / sizeof(Slot)) return false;
    Slot *fresh = static_cast<Slot *>(LIB_malloc(cap * sizeof(Slot)));
    if (fresh == nullptr) return false;
    memset(fresh, 0, cap * sizeof(Slot));
    Slot *old = slots_;
    size_t old_cap = cap_;
    slots_ = fresh;
    cap_ = cap;
    size_ = used_ = 0;
    for (size_t i = 0; i < old_cap; ++i)
      if (old[i].state == kFull) Place(old[i].key, old[i].value);
    LIB_free(old);
    return true;
  }

  Slot *slots_ = nullptr;
  size_t cap_ = 0;   // power of two
  size_t size_ = 0;  // live entries
  size_t used_ = 0;  // live entries and tombstones
};

}  // namespace nordaio

#endif  // NORDAIO_CRYPTO_INTERNAL_MAP_H
