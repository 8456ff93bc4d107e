// libFuzzer target over the eToken R2 back-end's path handling: the
// normalisation below 3f00\e007, the reader name of each attempt and the
// identifier chain the library is handed.
//
// Input: a control byte, then the path. The control byte can stretch the
// path to 240..303 characters (filler in the token path or in a written
// reader name), so that short inputs reach the 260-character limit too.
//
// Checked on every input:
// - normalisation writes into a heap block of exactly 261 bytes, is
//   refused exactly when the input or its result exceeds the limit,
//   equals a plain model of it, and is idempotent;
// - when the reader part holds no ':', the chain of a normalised eTR2 path
//   with a ":\" or ":/" begins with 3f00;
// - the chain holds no separator and equals the model;
// - the reader name of every attempt (and of indexes past the last) stays
//   inside its 256-byte buffer and equals the model; a digit reader allows
//   one attempt, any other reader part ten;
// - the presence test of an unbound back-end answers 0 whatever the path.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/bio/bss_et.h"
#include "crypto/cadb/cadb.h"
#include "crypto/nordaio/lib.h"
#include "tests/fuzz/path_input.h"

namespace {

[[noreturn]] void Fault(const char *what, const std::string &input) {
  fprintf(stderr, "etr2_path_fuzz: %s (input \"%s\")\n", what, input.c_str());
  abort();
}

// Where the token path begins: behind the first ":\", else the first ":/";
// npos when there is neither.
size_t TokenPathStart(const std::string &p) {
  size_t pair = p.find(":\\");
  if (pair == std::string::npos) pair = p.find(":/");
  return pair == std::string::npos ? pair : pair + 2;
}

// The normalised form, or false when it is refused.
bool ModelNormalize(const std::string &p, std::string *out) {
  if (p.size() >= CADB_PATH_MAX) return false;
  *out = p;
  if (!StartsNoCase(p, 0, "eTR2")) return true;
  size_t at = TokenPathStart(p);
  if (at == std::string::npos || StartsNoCase(p, at, "3f00")) return true;
  *out = p.substr(0, at) + "3f00\\e007";
  if (at < p.size()) *out += "\\" + p.substr(at);
  return out->size() <= CADB_PATH_MAX;
}

std::string ModelChain(const std::string &norm) {
  size_t colon = norm.find(':');
  std::string rest = colon == std::string::npos ? norm : norm.substr(colon + 1);
  std::string chain;
  for (char c : rest)
    if (c != '\\' && c != '/') chain += c;
  return chain;
}

// The reader name of an attempt, and the number of attempts.
int ModelReader(const std::string &norm, int index, std::string *name) {
  *name = ETR2_READER_PREFIX + std::to_string(index);
  if (!StartsNoCase(norm, 0, "eTR2")) return ETR2_READERS;
  size_t p = 4;
  while (p < norm.size() && norm[p] == ' ') ++p;
  if (p >= norm.size()) return ETR2_READERS;
  if (norm[p] >= '0' && norm[p] <= '9') {
    *name = std::string(ETR2_READER_PREFIX) + norm[p];
    return 1;
  }
  if (norm[p] == '/' || norm[p] == '\\') {
    size_t end = norm.find(":/", p + 1);
    if (end == std::string::npos) end = norm.find(":\\", p + 1);
    if (end != std::string::npos) *name = norm.substr(p + 1, std::min<size_t>(end - p - 1, ETR2_READER_NAME_MAX));
  }
  return ETR2_READERS;
}

// ---- Checks ----------------------------------------------------------------------------------

bool Normalize(const std::string &path, std::string *out) {
  std::vector<char> block(CADB_PATH_BUF, '\x5a');  // exact size: ASan reports a byte past it
  char *r = ETR2_normalize_path(block.data(), path.c_str());
  if (r == nullptr) return false;
  if (r != block.data()) Fault("normalisation answers another buffer", path);
  if (memchr(block.data(), '\0', block.size()) == nullptr) Fault("normalised path not terminated in its buffer", path);
  *out = block.data();
  return true;
}

void CheckChain(const std::string &norm, const std::string &path) {
  char *chain = ETR2_token_path(norm.c_str());
  if (chain == nullptr) Fault("no chain for a normalised path", path);
  std::string got = chain;
  LIB_free(chain);
  if (got != ModelChain(norm)) Fault("chain differs from the model", norm + " -> " + got);
  if (got.find_first_of("\\/") != std::string::npos) Fault("separator left in the chain", norm);
  size_t at = TokenPathStart(norm);
  if (StartsNoCase(norm, 0, "eTR2") && at != std::string::npos && norm.find(':') == at - 2 &&
      !StartsNoCase(got, 0, "3f00"))
    Fault("chain of an eTR2 path outside 3f00", norm + " -> " + got);
}

void CheckReaders(const std::string &norm) {
  std::vector<char> block(ETR2_READER_NAME_MAX + 1);
  int attempts = ETR2_reader_name(norm.c_str(), 0, block.data());
  if (attempts != 1 && attempts != ETR2_READERS) Fault("number of attempts outside 1 and 10", norm);
  std::vector<int> indexes;
  for (int i = 0; i < attempts; ++i) indexes.push_back(i);
  for (int i : {ETR2_READERS, ETR2_READERS + 1, 99, -1, INT_MIN, INT_MAX}) indexes.push_back(i);
  for (int index : indexes) {
    memset(block.data(), 0x5a, block.size());
    int n = ETR2_reader_name(norm.c_str(), index, block.data());
    if (memchr(block.data(), '\0', block.size()) == nullptr) Fault("reader name not terminated in its buffer", norm);
    std::string want;
    if (n != ModelReader(norm, index, &want)) Fault("number of attempts differs from the model", norm);
    if (n != attempts) Fault("number of attempts changes with the index", norm);
    if (want != block.data()) Fault("reader name differs from the model", norm + " -> " + block.data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in;
  if (!StretchedPath(data, size, 'R', "a001\\", &in)) return 0;

  std::string want, norm;
  bool want_ok = ModelNormalize(in, &want);
  bool ok = Normalize(in, &norm);
  if (ok != want_ok) Fault("normalisation refused although it fits, or the reverse", in);
  if (ok) {
    if (norm != want) Fault("normalised path differs from the model", in + " -> " + norm);
    if (norm.size() > CADB_PATH_MAX) Fault("normalised path too long", in);
    std::string again;
    if (norm.size() < CADB_PATH_MAX && (!Normalize(norm, &again) || again != norm))
      Fault("normalisation not idempotent", in + " -> " + norm);
    CheckChain(norm, in);
    CheckReaders(norm);
  }
  // The reader name is also safe on text that was never normalised (any
  // length).
  CheckReaders(in);
  if (ETR2_token_inserted(in.c_str()) != 0) Fault("an unbound back-end finds a token", in);
  return 0;
}
