// Encoding and judging the record of a key-store write (pse_record.h).
#include "crypto/nordaio/pse_record.h"

#include <string.h>

#include "crypto/internal.h"

namespace {

const uint8_t kHeadMark[8] = {'n', 'd', 'P', 'S', 'E', 'r', 'e', 'c'};
const uint8_t kTailMark[8] = {'n', 'd', 'P', 'S', 'E', 'e', 'n', 'd'};
constexpr uint32_t kVersion = 1;
// The checksum's key: a record is judged by this library's rule only.
const uint8_t kKey[8] = {0x6e, 0x64, 0x2d, 0x70, 0x73, 0x65, 0x2d, 0x31};

using nordaio::GetU32;
using nordaio::PutU32;

// Keyed 64-bit FNV-1a: the key bytes go in first, then the data, then the data's length as 8
// little-endian bytes, so the same bytes of another length give another sum; for n = 300 the
// length bytes are 0x2C, 0x01 and six zeros.
uint64_t Checksum(const uint8_t *p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint8_t c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (uint8_t c : kKey) mix(c);
  for (size_t i = 0; i < n; ++i) mix(p[i]);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i));
  for (uint8_t c : len) mix(c);
  return h;
}

// Kinds 0..3, each at most once, the master key among them.
bool KindsOk(const int *kinds, int count) {
  // A count outside 1..4 fails before `seen` is indexed, so the loop below never reads past
  // `kinds`.
  if (count < 1 || count > PSE_RECORD_COMPONENTS) return false;
  bool seen[PSE_RECORD_COMPONENTS] = {};
  for (int i = 0; i < count; ++i) {
    if (kinds[i] < 0 || kinds[i] >= PSE_RECORD_COMPONENTS || seen[kinds[i]]) return false;
    seen[kinds[i]] = true;
  }
  // Kind 0 is the master key; a record without it is refused even when every other kind is unique.
  return seen[0];
}

// What a record cut short leaves when neither mark is whole: zeros only
// (created at its size, or zeroed by an erase), or zeros with nothing but
// the beginning of the head mark before them (a creation cut short) or the
// end of the tail mark after them (an erase cut short).
bool Remnant(const uint8_t *b, size_t size) {
  size_t first = 0;
  while (first < size && b[first] == 0) ++first;
  // An empty buffer or one of zeros only counts as a remnant.
  if (first == size) return true;
  size_t last = size - 1;
  while (b[last] == 0) --last;
  // Every non-zero byte lies within the first 8 and starts the head mark; for "ndP" followed by
  // zeros, last = 2 and 3 bytes are compared.
  if (last < 8 && memcmp(b, kHeadMark, last + 1) == 0) return true;
  size_t n = size - first;  // bytes from the first that is not zero
  // Every non-zero byte lies within the last 8 and ends the tail mark; for zeros followed by
  // "end", n = 3 and those bytes are compared with the mark from its sixth byte on.
  return n <= 8 && memcmp(b + first, kTailMark + (8 - n), n) == 0;
}

}  // namespace

size_t PSE_record_size(const PSE_RECORD *r) {
  if (r == nullptr) return 0;
  int kinds[PSE_RECORD_COMPONENTS] = {};
  if (r->count < 1 || r->count > PSE_RECORD_COMPONENTS) return 0;
  size_t n = PSE_RECORD_HEAD + PSE_RECORD_TAIL;
  for (int i = 0; i < r->count; ++i) {
    const PSE_RECORD_ITEM &it = r->items[i];
    kinds[i] = it.kind;
    // Bounded by the field, so a path without a NUL is measured as the full buffer and then
    // refused by the limit below.
    size_t path = strnlen(it.path, sizeof(it.path));
    if (path == 0 || path >= CADB_PATH_MAX || it.length < 0 || it.length > PSE_COMPONENT_MAX ||
        (it.length > 0 && it.content == nullptr))
      return 0;
    // For one master key with a 10-byte path and 100 bytes of content: 32 + 16 + 12 + 10 + 100 =
    // 170.
    n += PSE_RECORD_ENTRY_HEAD + path + static_cast<size_t>(it.length);
  }
  return KindsOk(kinds, r->count) ? n : 0;
}

size_t PSE_record_encode(const PSE_RECORD *r, uint8_t *out, size_t cap) {
  size_t n = PSE_record_size(r);
  if (n == 0 || out == nullptr || cap < n) return 0;
  // Head layout: mark at 0, version at 8, 16-byte generation at 12, count at 28, entries from 32.
  uint8_t *p = out;
  memcpy(p, kHeadMark, 8);
  PutU32(p + 8, kVersion);
  memcpy(p + 12, r->generation, PSE_RECORD_GENERATION);
  PutU32(p + 28, static_cast<uint32_t>(r->count));
  p += PSE_RECORD_HEAD;
  for (int i = 0; i < r->count; ++i) {
    const PSE_RECORD_ITEM &it = r->items[i];
    size_t path = strnlen(it.path, sizeof(it.path));
    PutU32(p, static_cast<uint32_t>(it.kind));
    PutU32(p + 4, static_cast<uint32_t>(path));
    PutU32(p + 8, static_cast<uint32_t>(it.length));
    p += PSE_RECORD_ENTRY_HEAD;
    memcpy(p, it.path, path);
    p += path;
    if (it.length > 0) memcpy(p, it.content, static_cast<size_t>(it.length));
    p += it.length;
  }
  // The sum covers the head and every entry, which is everything before the checksum, as parse
  // recomputes it.
  uint64_t sum = Checksum(out, static_cast<size_t>(p - out));
  // The low 32 bits go first, then the high ones.
  PutU32(p, static_cast<uint32_t>(sum));
  PutU32(p + 4, static_cast<uint32_t>(sum >> 32));
  memcpy(p + 8, kTailMark, 8);
  return n;
}

PseRecordKind PSE_record_parse(const uint8_t *bytes, size_t size, PSE_RECORD *out) {
  if (bytes == nullptr || size == 0) return kPseRecordDamaged;  // created, nothing written yet
  bool head = size >= 8 && memcmp(bytes, kHeadMark, 8) == 0;
  bool tail = size >= 8 && memcmp(bytes + size - 8, kTailMark, 8) == 0;
  // With neither mark, only zeros or a mark fragment make the file the library's own.
  if (!head && !tail) return Remnant(bytes, size) ? kPseRecordDamaged : kPseRecordForeign;
  // A single mark, or a size no record can have, means a write or erase that was cut short.
  if (!head || !tail || size < PSE_RECORD_HEAD + PSE_RECORD_TAIL || size > PSE_RECORD_MAX) return kPseRecordDamaged;
  // The checksum's 8 bytes start 16 before the end, right before the tail mark.
  const uint8_t *sum_at = bytes + size - PSE_RECORD_TAIL;
  uint64_t sum = Checksum(bytes, static_cast<size_t>(sum_at - bytes));
  if (GetU32(sum_at) != static_cast<uint32_t>(sum) || GetU32(sum_at + 4) != static_cast<uint32_t>(sum >> 32))
    return kPseRecordDamaged;
  if (GetU32(bytes + 8) != kVersion) return kPseRecordDamaged;
  uint32_t count = GetU32(bytes + 28);
  if (count < 1 || count > PSE_RECORD_COMPONENTS) return kPseRecordDamaged;
  PSE_RECORD r;
  memset(&r, 0, sizeof(r));
  memcpy(r.generation, bytes + 12, PSE_RECORD_GENERATION);
  r.count = static_cast<int>(count);
  int kinds[PSE_RECORD_COMPONENTS] = {};
  const uint8_t *p = bytes + PSE_RECORD_HEAD;
  for (uint32_t i = 0; i < count; ++i) {
    // Each bounds check measures against `sum_at`, so an entry can never reach into the checksum
    // or the tail.
    if (static_cast<size_t>(sum_at - p) < PSE_RECORD_ENTRY_HEAD) return kPseRecordDamaged;
    uint32_t kind = GetU32(p), path = GetU32(p + 4), length = GetU32(p + 8);
    p += PSE_RECORD_ENTRY_HEAD;
    if (kind >= PSE_RECORD_COMPONENTS || path == 0 || path >= CADB_PATH_MAX || length > PSE_COMPONENT_MAX)
      return kPseRecordDamaged;
    if (static_cast<size_t>(sum_at - p) < static_cast<size_t>(path) + length) return kPseRecordDamaged;
    PSE_RECORD_ITEM &it = r.items[i];
    it.kind = static_cast<int>(kind);
    kinds[i] = it.kind;
    // A NUL inside the path would let the stored name differ from the length that was checked.
    if (memchr(p, 0, path) != nullptr) return kPseRecordDamaged;
    memcpy(it.path, p, path);
    it.path[path] = '\0';
    p += path;
    it.content = p;
    it.length = static_cast<int>(length);
    p += length;
  }
  // The entries must end exactly at the checksum, so extra bytes between them make the record
  // damaged.
  if (p != sum_at || !KindsOk(kinds, r.count)) return kPseRecordDamaged;
  // `out` is left untouched unless the whole record passes.
  if (out != nullptr) *out = r;
  return kPseRecordValid;
}
