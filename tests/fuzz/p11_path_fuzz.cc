// libFuzzer target over the PKCS#11 path and URI parser.
//
// Checked on every input: the parser stays inside its buffers; a path it
// accepts has a well-formed object label ('/' first, no empty, "." or ".."
// component, no trailing '/', shorter than a path buffer) and selection
// fields within their token-field sizes; and the accepted result survives
// a round trip through a fully %-encoded URI.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crypto/p11/p11.h"

namespace {

[[noreturn]] void Fault(const char *what, const std::string &input) {
  fprintf(stderr, "p11_path_fuzz: %s (input \"%s\")\n", what, input.c_str());
  abort();
}

void CheckObject(const char *o, const std::string &in) {
  size_t n = strlen(o);
  if (n == 0 || o[0] != '/') Fault("object label without leading '/'", in);
  if (n >= P11_PATH_BUF) Fault("object label too long", in);
  if (n > 1 && o[n - 1] == '/') Fault("trailing '/'", in);
  for (const char *c = o; *c != '\0'; ++c) {
    if (*c == '\\') Fault("'\\' left in the label", in);
    if (*c != '/') continue;
    const char *next = c + 1;
    if (*next == '/') Fault("empty component", in);
    if (next[0] == '.' && (next[1] == '/' || next[1] == '\0')) Fault("'.' component", in);
    if (next[0] == '.' && next[1] == '.' && (next[2] == '/' || next[2] == '\0')) Fault("'..' component", in);
  }
}

std::string Encode(const char *s) {
  std::string out;
  char buf[4];
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; ++p) {
    snprintf(buf, sizeof(buf), "%%%02X", *p);
    out += buf;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Inputs are paths with or without the class prefix.
  std::string in(reinterpret_cast<const char *>(data), size);
  in = in.substr(0, strnlen(in.c_str(), in.size()));
  std::string variants[2] = {in, "PKCS11" + in};
  for (const std::string &v : variants) {
    P11_PATH p;
    int r = P11_parse_path(v.c_str(), &p);
    if (r != 0) {
      if (r < P11_R_MALLOC_FAILURE || r > P11_R_NOT_A_DIR) Fault("reason outside the table", v);
      continue;
    }
    CheckObject(p.object, v);
    if (strlen(p.label) > P11_FIELD_LABEL || strlen(p.serial) > P11_FIELD_SERIAL ||
        strlen(p.manufacturer) > P11_FIELD_LABEL || strlen(p.model) > P11_FIELD_SERIAL)
      Fault("selection field too long", v);
    if (p.form == P11_FORM_LABEL && !p.has_label) Fault("label form without label", v);

    // Round trip through an encoded URI.
    std::string uri = "pkcs11:";
    const char *sep = "";
    auto add = [&](bool has, const char *name, const char *value) {
      if (!has) return;
      uri += sep;
      uri += name;
      uri += "=";
      uri += Encode(value);
      sep = ";";
    };
    add(p.has_label, "token", p.label);
    add(p.has_serial, "serial", p.serial);
    add(p.has_manufacturer, "manufacturer", p.manufacturer);
    add(p.has_model, "model", p.model);
    add(strcmp(p.object, "/") != 0, "object", p.object);
    if (uri.size() >= P11_PATH_MAX) continue;  // longer than any path may be
    P11_PATH q;
    if (P11_parse_path(uri.c_str(), &q) != 0) Fault("encoded URI refused", v + " -> " + uri);
    if (strcmp(q.object, p.object) != 0 || q.has_label != p.has_label || strcmp(q.label, p.label) != 0 ||
        strcmp(q.serial, p.serial) != 0 || strcmp(q.manufacturer, p.manufacturer) != 0 ||
        strcmp(q.model, p.model) != 0)
      Fault("URI round trip differs", v + " -> " + uri);
  }
  return 0;
}
