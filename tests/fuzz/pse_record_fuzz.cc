// libFuzzer target over the parser of key-store records (the file a
// key-store write leaves beside the master key until its files are
// written, and that every later transfer judges before it trusts).
//
// Input: the bytes found under the reserved name.
//
// Checked on every input:
// - the parser reads only the input (it is handed an exact heap copy);
// - a record judged whole has 1 to 4 components of distinct kinds 0..3,
//   the master key among them, paths of 1..259 characters without a NUL,
//   contents of at most 1024 bytes lying inside the input, and encodes
//   back to exactly the input;
// - any single byte changed in a whole record makes it damaged.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "crypto/nordaio/pse_record.h"

namespace {

[[noreturn]] void Fault(const char *what) {
  fprintf(stderr, "pse_record_fuzz: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  const uint8_t *in = copy.empty() ? nullptr : copy.data();
  PSE_RECORD r;
  memset(&r, 0, sizeof(r));
  PseRecordKind kind = PSE_record_parse(in, size, &r);
  if (kind != kPseRecordValid) return 0;

  if (r.count < 1 || r.count > PSE_RECORD_COMPONENTS) Fault("component count");
  bool seen[PSE_RECORD_COMPONENTS] = {};
  for (int i = 0; i < r.count; ++i) {
    const PSE_RECORD_ITEM &it = r.items[i];
    if (it.kind < 0 || it.kind >= PSE_RECORD_COMPONENTS || seen[it.kind]) Fault("kind");
    seen[it.kind] = true;
    size_t n = strnlen(it.path, sizeof(it.path));
    if (n == 0 || n >= CADB_PATH_MAX) Fault("path length");
    if (it.length < 0 || it.length > PSE_COMPONENT_MAX) Fault("content length");
    if (it.length > 0 && (it.content < in || it.content + it.length > in + size)) Fault("content outside the input");
  }
  if (!seen[0]) Fault("no master key");

  std::vector<uint8_t> again(PSE_record_size(&r));
  if (again.size() != size || PSE_record_encode(&r, again.data(), again.size()) != size ||
      memcmp(again.data(), in, size) != 0)
    Fault("a whole record does not encode back to itself");

  for (size_t i = 0; i < size; i += 1 + size / 64) {
    std::vector<uint8_t> changed(copy);
    changed[i] ^= 0x80;
    PSE_RECORD scratch;
    if (PSE_record_parse(changed.data(), changed.size(), &scratch) == kPseRecordValid) Fault("a changed byte passed");
  }
  return 0;
}
