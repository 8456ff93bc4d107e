// The keyed digest of a PIN and the process's memory of refused PINs (see
// pin_memory.h).
#include "crypto/nordaio/pin_memory.h"

#include <string.h>

#include <atomic>
#include <random>

#include "crypto/internal.h"

namespace nordaio {
namespace {

// ---- SipHash-2-4 ----------------------------------------------------------------

struct Key {
  uint64_t k[2];
  Key() {
    std::random_device rd;
    for (uint64_t &w : k) w = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    // Mixed with an address, in case the device gives a fixed sequence.
    k[1] ^= reinterpret_cast<uintptr_t>(this);
  }
};

const Key &ProcessKey() {
  static const Key key;  // made once, on first use (thread-safe)
  return key;
}

uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void SipRound(uint64_t *v) {
  v[0] += v[1];
  v[1] = Rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = Rotl(v[0], 32);
  v[2] += v[3];
  v[3] = Rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = Rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = Rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = Rotl(v[2], 32);
}

uint64_t SipHash(const uint64_t key[2], const unsigned char *m, size_t n) {
  uint64_t v[4] = {key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
                   key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  size_t full = n - n % 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | m[i + static_cast<size_t>(k)];
    v[3] ^= w;
    SipRound(v);
    SipRound(v);
    v[0] ^= w;
  }
  uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56;
  for (size_t k = 0; k < n % 8; ++k) last |= static_cast<uint64_t>(m[full + k]) << (8 * k);
  v[3] ^= last;
  SipRound(v);
  SipRound(v);
  v[0] ^= last;
  v[2] ^= 0xFF;
  for (int r = 0; r < 4; ++r) SipRound(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

constexpr size_t kPinMax = 256;
constexpr size_t kIdMax = 320;

// ---- The table of tokens ------------------------------------------------------------

constexpr int kTokens = 32;
constexpr int kKept = 4;  // refused PINs kept per token (the latest)

struct Entry {
  bool used;
  int path_class;
  uint64_t id;  // digest of the identity (no PIN)
  unsigned long stamp;
  int count;
  uint64_t digest[kKept];
  PinRefusal how[kKept];
};

Entry g_entries[kTokens];
unsigned long g_clock = 0;
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;

class Hold {
 public:
  Hold() {
    while (g_busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Hold() { g_busy.clear(std::memory_order_release); }
  Hold(const Hold &) = delete;
  Hold &operator=(const Hold &) = delete;
};

uint64_t IdDigest(int path_class, const char *token_id) {
  unsigned char buf[kIdMax + 8];
  size_t n = BoundedLength(token_id != nullptr ? token_id : "", kIdMax);
  memcpy(buf, &path_class, sizeof(path_class));
  memcpy(buf + sizeof(path_class), token_id != nullptr ? token_id : "", n);
  return SipHash(ProcessKey().k, buf, sizeof(path_class) + n);
}

uint64_t Digest(int path_class, const char *token_id, const char *pin) {
  unsigned char id[kIdMax + 8];
  size_t n = BoundedLength(token_id != nullptr ? token_id : "", kIdMax);
  memcpy(id, &path_class, sizeof(path_class));
  memcpy(id + sizeof(path_class), token_id != nullptr ? token_id : "", n);
  // A NUL between identity and PIN: no identity ends where a PIN begins.
  id[sizeof(path_class) + n] = '\0';
  return PinDigest(id, sizeof(path_class) + n + 1, pin);
}

Entry *Find(int path_class, uint64_t id) {
  for (Entry &e : g_entries) {
    if (e.used && e.path_class == path_class && e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace

uint64_t PinDigest(const void *id, size_t id_len, const char *pin) {
  unsigned char buf[kIdMax + 8 + kPinMax];
  if (id_len > kIdMax + 8) id_len = kIdMax + 8;
  size_t n = BoundedLength(pin != nullptr ? pin : "", kPinMax);
  if (id_len > 0) memcpy(buf, id, id_len);
  if (n > 0) memcpy(buf + id_len, pin, n);
  uint64_t d = SipHash(ProcessKey().k, buf, id_len + n);
  SecureZero(buf, sizeof(buf));
  return d;
}

bool PinRefusedBefore(int path_class, const char *token_id, const char *pin, PinRefusal *how) {
  if (pin == nullptr) return false;
  uint64_t id = IdDigest(path_class, token_id);
  uint64_t d = Digest(path_class, token_id, pin);
  Hold hold;
  Entry *e = Find(path_class, id);
  if (e == nullptr) return false;
  for (int i = 0; i < e->count; ++i) {
    if (e->digest[i] == d) {
      if (how != nullptr) *how = e->how[i];
      return true;
    }
  }
  return false;
}

void PinRemember(int path_class, const char *token_id, const char *pin, PinRefusal how) {
  if (pin == nullptr) return;
  uint64_t id = IdDigest(path_class, token_id);
  uint64_t d = Digest(path_class, token_id, pin);
  Hold hold;
  Entry *e = Find(path_class, id);
  if (e == nullptr) {
    // A free record, else the one refused longest ago.
    for (Entry &c : g_entries) {
      if (!c.used) {
        e = &c;
        break;
      }
      if (e == nullptr || c.stamp < e->stamp) e = &c;
    }
    SecureZero(e, sizeof(*e));
    e->used = true;
    e->path_class = path_class;
    e->id = id;
  }
  e->stamp = ++g_clock;
  for (int i = 0; i < e->count; ++i) {
    if (e->digest[i] == d) {
      e->how[i] = how;
      return;
    }
  }
  if (e->count == kKept) {
    memmove(e->digest, e->digest + 1, sizeof(e->digest[0]) * (kKept - 1));
    memmove(e->how, e->how + 1, sizeof(e->how[0]) * (kKept - 1));
    --e->count;
  }
  e->digest[e->count] = d;
  e->how[e->count] = how;
  ++e->count;
}

void PinForget(int path_class, const char *token_id) {
  uint64_t id = token_id != nullptr ? IdDigest(path_class, token_id) : 0;
  Hold hold;
  for (Entry &e : g_entries) {
    if (e.used && e.path_class == path_class && (token_id == nullptr || e.id == id)) SecureZero(&e, sizeof(e));
  }
}

}  // namespace nordaio
