// libFuzzer target over the PIN text conversions for the token vendors:
// the unchanged copy and the ANSI code page to UTF-8, under every code
// page the platform layer accepts (found at start by asking it), under the
// default one and under a refused one.
//
// Input: a selector byte (code page and length form), then the PIN text.
// Checked on every input: a copy is byte for byte the input and ends in a
// NUL; a conversion either fails with its error queued or gives
// well-formed UTF-8 of a plausible length that ends in a NUL, the same
// bytes for ASCII text, and the input itself when the code page is UTF-8
// and the input is well-formed UTF-8.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/x509/x509.h"
#include "platform/platform.h"

namespace {

namespace plat = nordaio::platform;

std::vector<unsigned int> *g_code_pages = nullptr;

[[noreturn]] void Fault(const char *what, unsigned int cp, const std::string &pin) {
  fprintf(stderr, "pin_fuzz: %s (code page %u, %zu bytes:", what, cp, pin.size());
  for (unsigned char c : pin) fprintf(stderr, " %02X", c);
  fprintf(stderr, ")\n");
  abort();
}

// Length of the well-formed UTF-8 sequence at s (at most n bytes), 0 when
// it is not one: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8Sequence(const unsigned char *s, size_t n) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool WellFormedUtf8(const unsigned char *s, size_t n) {
  for (size_t i = 0; i < n;) {
    size_t k = Utf8Sequence(s + i, n - i);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

bool Ascii(const std::string &s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

void SetCodePage(unsigned int cp) {
  char v[16];
  snprintf(v, sizeof(v), "%u", cp);
  setenv("NORDAIO_ACP", v, 1);
}

void CheckCopy(const std::string &pin, int len) {
  int out_len = -7;
  unsigned char *copy = X509_text_dup(pin.c_str(), len, &out_len);
  if (copy == nullptr) Fault("copy failed", 0, pin);
  std::string want = len < 1 ? std::string(pin.c_str()) : pin.substr(0, static_cast<size_t>(len));
  if (out_len != static_cast<int>(want.size()) || memcmp(copy, want.data(), want.size()) != 0 ||
      copy[out_len] != '\0')
    Fault("copy differs from the input", 0, pin);
  X509_text_clear_free(copy, out_len);
}

void CheckUtf8(unsigned int cp, const std::string &pin, int len) {
  ERR_clear_queue();
  int out_len = -7;
  unsigned char *u = X509_ansi_to_utf8(pin.c_str(), len, &out_len);
  // The text the conversion was asked for.
  std::string in = len < 0 ? std::string(pin.c_str()) : pin.substr(0, static_cast<size_t>(len));
  if (u == nullptr) {
    if (ERR_pop_error(nullptr, nullptr, nullptr, nullptr) != ERR_PACK(ERR_LIB_X509, X509_F_X509_ANSI_TO_UTF8, ERR_R_MALLOC_FAILURE))
      Fault("failure without its error", cp, pin);
    if (out_len != -7) Fault("length word written on failure", cp, pin);
    return;
  }
  size_t n = static_cast<size_t>(out_len);
  if (out_len < 0 || u[n] != '\0') Fault("result not terminated at its length", cp, pin);
  if (in.empty()) {
    // Length 0 is the plain copy of the NUL-terminated text.
    if (std::string(reinterpret_cast<char *>(u), n) != std::string(pin.c_str())) Fault("empty length", cp, pin);
  } else {
    if (!WellFormedUtf8(u, n)) Fault("result is not well-formed UTF-8", cp, pin);
    // One input byte gives at most one character of at most 3 bytes (a
    // replacement character for what cannot be read).
    if (n == 0 || n > 3 * in.size()) Fault("implausible length", cp, pin);
    std::string got(reinterpret_cast<char *>(u), n);
    if (Ascii(in) && got != in) Fault("ASCII text changed", cp, pin);
    if (cp == plat::kCodePageUtf8 && WellFormedUtf8(reinterpret_cast<const unsigned char *>(in.data()), in.size()) &&
        got != in)
      Fault("UTF-8 text changed under the UTF-8 code page", cp, pin);
  }
  X509_text_clear_free(u, out_len);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_code_pages = new std::vector<unsigned int>;
  uint16_t unit = 0;
  for (unsigned int cp = 1; cp <= 65535; ++cp) {
    if (plat::MultiByteToWide(cp, "a", 1, &unit, 1) == 1 && unit == 'a') g_code_pages->push_back(cp);
  }
  fprintf(stderr, "pin_fuzz: %zu code pages accepted\n", g_code_pages->size());
  if (g_code_pages->empty()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  std::string pin(reinterpret_cast<const char *>(data + 1), size - 1);
  if (pin.size() > 4096) return 0;

  // Bits 0-5 pick the code page: an accepted one, the default (no setting)
  // or one that is refused; bits 6-7 the length form.
  const size_t choices = g_code_pages->size() + 2;
  const size_t pick = (sel & 0x3F) % choices;
  unsigned int cp;
  if (pick < g_code_pages->size()) {
    cp = (*g_code_pages)[(pick + (size > 1 ? data[1] : 0) * 64) % g_code_pages->size()];
    SetCodePage(cp);
  } else if (pick == g_code_pages->size()) {
    unsetenv("NORDAIO_ACP");
    cp = plat::AnsiCodePage();
  } else {
    cp = 9;  // no such code page
    SetCodePage(cp);
  }
  int len;
  switch (sel >> 6) {
    case 0: len = static_cast<int>(pin.size()); break;        // exact, NULs included
    case 1: len = -1; break;                                  // up to the first NUL
    case 2: len = 0; break;                                   // copy form
    default: len = static_cast<int>(pin.size() / 2); break;   // a prefix
  }
  CheckCopy(pin, len);
  CheckUtf8(cp, pin, len);
  ERR_clear_queue();
  return 0;
}
