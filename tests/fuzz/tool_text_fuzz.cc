// libFuzzer target over the nordaio tool's escaping and JSON strings
// (tools/text.cc): any bytes as a name.
//
// Checked on every input: the escaped text holds no ASCII control, no
// byte that is no UTF-8, no C1 control and no bidirectional embedding,
// override or isolate, and no text that followed "pin-value="; the JSON
// string is valid UTF-8, starts and ends with a quote, holds no raw
// control and no unescaped quote, and decodes back to the input when the
// input was valid UTF-8 without any of the shown-escaped characters.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/text.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  fprintf(stderr, "tool_text_fuzz: %s\n", what);
  abort();
}

// Decodes one code point of valid UTF-8 at s[i] (checked before).
unsigned Decode(const std::string &s, size_t *i) {
  unsigned char c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    ++*i;
    return c;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  unsigned v = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3F);
  *i += n;
  return v;
}

bool Hidden(unsigned cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void CheckShown(const std::string &shown) {
  if (!nordaio_tool::ValidUtf8(shown)) Fail("escaped text is no UTF-8");
  for (size_t i = 0; i < shown.size();) {
    if (Hidden(Decode(shown, &i))) Fail("escaped text holds a control or bidi character");
  }
}

// Decodes a JSON string literal (only the escapes JsonString writes).
bool JsonDecode(const std::string &j, std::string *out) {
  if (j.size() < 2 || j.front() != '"' || j.back() != '"') return false;
  for (size_t i = 1; i + 1 < j.size(); ++i) {
    char c = j[i];
    if (c == '"') return false;
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i + 1 >= j.size() + 1) return false;
    char e = j[i];
    if (e == '"' || e == '\\') {
      *out += e;
    } else if (e == 'u') {
      if (i + 4 >= j.size()) return false;
      unsigned v = static_cast<unsigned>(strtoul(j.substr(i + 1, 4).c_str(), nullptr, 16));
      i += 4;
      if (v < 0x80) {
        *out += static_cast<char>(v);
      } else if (v < 0x800) {
        *out += static_cast<char>(0xC0 | (v >> 6));
        *out += static_cast<char>(0x80 | (v & 0x3F));
      } else {
        *out += static_cast<char>(0xE0 | (v >> 12));
        *out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (v & 0x3F));
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  std::string shown = nordaio_tool::Escape(in);
  CheckShown(shown);
  CheckShown(nordaio_tool::Shown(in));
  std::string hidden = nordaio_tool::HidePin(in);
  // Nothing that followed "pin-value=" up to the end of its value survives.
  for (size_t at = 0; (at = hidden.find("pin-value=", at)) != std::string::npos; ++at) {
    if (hidden.compare(at + 10, 8, "(hidden)") != 0) Fail("a PIN value survived");
  }

  std::string json = nordaio_tool::JsonString(in);
  if (!nordaio_tool::ValidUtf8(json)) Fail("JSON string is no UTF-8");
  std::string decoded;
  if (!JsonDecode(json, &decoded)) Fail("JSON string does not decode");
  bool plain = nordaio_tool::ValidUtf8(in) && in.find("pin-value=") == std::string::npos &&
               in.find("PIN-VALUE=") == std::string::npos;
  if (plain && decoded != in && hidden == in) Fail("JSON string does not decode to the input");
  return 0;
}
