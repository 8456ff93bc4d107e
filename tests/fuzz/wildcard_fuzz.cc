// libFuzzer target over the name matcher of the disk file search.
//
// Input: a pattern, a NUL byte, a name. Checked on every input: the
// matcher gives what a plain model of the wildcard rules gives (by dynamic
// programming over pattern and name positions), and letter case of either
// side never changes the answer.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/wildcard.h"

namespace {

// Long enough for every name the file search hands over, short enough to
// keep the model's table small.
constexpr size_t kMaxPart = 300;

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// m[i][j]: pattern from i matches name from j.
//   name used up: what is left of the pattern is only '.' and '*';
//   '*': matches nothing here, or one more character of the name;
//   '?': one character; any other: the same letter, case ignored.
bool Model(const std::string &p, const std::string &n) {
  const size_t P = p.size(), N = n.size();
  std::vector<char> m((P + 1) * (N + 1), 0);
  auto at = [&](size_t i, size_t j) -> char & { return m[i * (N + 1) + j]; };
  for (size_t i = P + 1; i-- > 0;) {
    for (size_t j = N + 1; j-- > 0;) {
      bool r;
      if (j == N) {
        r = i == P || ((p[i] == '.' || p[i] == '*') && at(i + 1, j));
      } else if (i == P) {
        r = false;
      } else if (p[i] == '*') {
        r = at(i + 1, j) || at(i, j + 1);
      } else {
        r = (p[i] == '?' || Fold(p[i]) == Fold(n[j])) && at(i + 1, j + 1);
      }
      at(i, j) = r ? 1 : 0;
    }
  }
  return at(0, 0) != 0;
}

std::string Upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

[[noreturn]] void Fault(const char *what, const std::string &p, const std::string &n) {
  fprintf(stderr, "wildcard_fuzz: %s (pattern \"%s\", name \"%s\")\n", what, p.c_str(), n.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t nul = in.find('\0');
  std::string pat = in.substr(0, nul);
  std::string name = nul == std::string::npos ? std::string() : in.substr(nul + 1);
  name = name.substr(0, name.find('\0'));
  if (pat.size() > kMaxPart || name.size() > kMaxPart) return 0;

  namespace plat = nordaio::platform;
  bool got = plat::WildcardMatch(pat.c_str(), name.c_str());
  if (got != Model(pat, name)) Fault(got ? "matches against the rules" : "misses a match", pat, name);
  if (plat::WildcardMatch(Upper(pat).c_str(), name.c_str()) != got ||
      plat::WildcardMatch(pat.c_str(), Upper(name).c_str()) != got)
    Fault("letter case changes the answer", pat, name);
  return 0;
}
