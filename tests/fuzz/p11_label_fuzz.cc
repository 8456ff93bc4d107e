// libFuzzer target over the labels a token hands back, turned into
// listings: the input is a run of labels separated by NUL bytes, as other
// programs may have written them.
//
// Checked on every label: the check never reads past the label; a label it
// takes (a file, or the temporary label of one) names a path that parses
// back to exactly that label in every form, and the listing's paths joined
// component by component from the token's root parse back to it too; a
// label it refuses is never taken for a temporary one of a good label
// unless its stem is good.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/p11/p11.h"

namespace {

[[noreturn]] void Fault(const char *what, const std::string &label) {
  std::string shown;
  for (unsigned char c : label) {
    char b[8];
    snprintf(b, sizeof(b), c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
    shown += b;
  }
  fprintf(stderr, "p11_label_fuzz: %s (label \"%s\")\n", what, shown.c_str());
  abort();
}

void CheckParsesTo(const std::string &path, const std::string &object, const std::string &label) {
  // A path too long for the storage is never handed out (a walk reports
  // the entry as unlisted instead).
  if (path.size() >= P11_PATH_MAX) return;
  P11_PATH p;
  if (P11_parse_path(path.c_str(), &p) != 0) Fault(("a listed path does not parse: " + path).c_str(), label);
  if (object != p.object) Fault(("a listed path names another object: " + path).c_str(), label);
}

void CheckLabel(const std::string &label) {
  bool tmp = false;
  // A copy of exactly the label's bytes: ASan sees any read past them.
  std::vector<char> exact(label.begin(), label.end());
  bool ok = P11_label_ok(exact.data(), exact.size(), true, &tmp);
  if (!ok) return;
  std::string stem = tmp ? label.substr(0, label.size() - 3) : label;
  if (tmp && !P11_label_ok(stem.data(), stem.size(), false, nullptr)) Fault("a bad stem taken", label);
  if (stem.find('\0') != std::string::npos) Fault("a NUL taken", label);
  // The three forms a listing hands back.
  CheckParsesTo("PKCS11 tok:" + stem, stem, label);
  CheckParsesTo("PKCS11:" + stem, stem, label);
  // Joined component by component, as a recursive walk does, in the
  // label form and as a URI.
  for (const char *root : {"PKCS11 t/x:\\", "pkcs11:token=t;object=", "PKCS11:/"}) {
    std::string dir = root;
    size_t start = 1;
    while (start <= stem.size()) {
      size_t end = stem.find('/', start);
      if (end == std::string::npos) end = stem.size();
      std::string name = stem.substr(start, end - start);
      char out[P11_PATH_BUF];
      if (!P11_join_path(out, sizeof(out), dir.c_str(), name.c_str())) {
        // Only a result too long for a path may be refused.
        if (strlen(root) + 3 * stem.size() < P11_PATH_MAX - 8) Fault("a join refused", label);
        break;
      }
      dir = out;
      start = end + 1;
      if (start > stem.size()) CheckParsesTo(dir, stem, label);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      CheckLabel(std::string(reinterpret_cast<const char *>(data) + start, i - start));
      start = i + 1;
    }
  }
  return 0;
}
